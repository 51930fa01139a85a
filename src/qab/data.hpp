#pragma once
// The kit dispatch: every decoded message of a parser passes here. Sample parts of sensor
// messages go to the four sample buffers; every other kit message goes to the application's
// response callback with the parser's device id; hand messages are only logged.
#include <span>
#include <string>

#include "proto/messages.hpp"
#include "proto/msg_parser.hpp"

namespace wv::qab {

// Hands the kit messages of one stretch of input that are no samples, in order, to the
// application (the Python face installs it; it renders and calls only when a callable is
// registered). Until one is installed such messages are dropped.
using MsgRespHook = void (*)(const std::string& device_id, std::span<const proto::QabMessage* const> replies);
void set_msg_resp_hook(MsgRespHook hook);

// One message; never fails; holds no lock of its own while it calls the response hook.
void handle_parsed_message(std::string device_id, const proto::ParsedMessage& message);

// The module's parsers' sink: handle_parsed_message for each message, with the replies of a
// stretch handed to the response hook together once its samples are buffered.
proto::MessageSink& kit_dispatch();

}  // namespace wv::qab
