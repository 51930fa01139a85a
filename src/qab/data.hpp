#pragma once
// The kit dispatch: every decoded message of a parser passes here. Sample parts of sensor
// messages go to the four sample buffers; every other kit message goes to the application's
// response callback with the parser's device id; hand messages are only logged.
#include <string>

#include "proto/messages.hpp"

namespace wv::qab {

// Hands one kit message to the application (the Python face installs it; it builds the JSON only
// when a callable is registered). Until one is installed such messages are dropped.
using MsgRespHook = void (*)(std::string device_id, const proto::QabMessage& msg);
void set_msg_resp_hook(MsgRespHook hook);

// Never fails; holds no lock of its own while it calls the response hook.
void handle_parsed_message(std::string device_id, const proto::ParsedMessage& message);

// Makes handle_parsed_message the parsers' dispatch.
void install_kit_dispatch();

}  // namespace wv::qab
