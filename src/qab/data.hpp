#pragma once
// The kit dispatch: every decoded message of a parser passes here. Sample parts of sensor
// messages go to the four sample buffers; every other kit message goes to the application's
// response callback with the parser's device id; hand messages are only logged.
#include <string>

#include "proto/messages.hpp"
#include "proto/msg_parser.hpp"

namespace wv::qab {

// Where the kit messages that are no samples go: the application's response callback, which the
// Python face supplies. It throws nothing but std::bad_alloc.
class MsgRespHook {
public:
    virtual void deliver(const std::string& device_id, const proto::QabMessage& reply) = 0;

protected:
    ~MsgRespHook() = default;
};

// The sink of the module's parsers: buffers the samples of sensor messages and hands the other
// kit messages to its response hook (none: they are dropped); hand messages are only logged.
// One message at a time, as the parser decodes it: a reply's hook sees the samples decoded
// before it and none after. Holds no lock of its own while it calls the hook.
class KitDispatch final : public proto::MessageSink {
public:
    // `replies` may be null; it outlives the dispatch.
    explicit KitDispatch(MsgRespHook* replies) : replies_(replies) {}

    // One message. False when an allocation fails here (a sample's record, a log line) or in the
    // hook: the message's rest is then not dispatched.
    bool deliver(const std::string& device_id, const proto::ParsedMessage& message) override;

private:
    MsgRespHook* replies_;
};

}  // namespace wv::qab
