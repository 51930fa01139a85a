#pragma once
// The kit dispatch: every decoded message of a parser passes here. Sample parts of sensor
// messages go to the four sample buffers; every other kit message goes to the application's
// response callback with the parser's device id; hand messages are only logged.
#include <span>
#include <string>

#include "proto/messages.hpp"
#include "proto/msg_parser.hpp"

namespace wv::qab {

// Where the kit messages of one stretch of input that are no samples go, in order: the
// application's response callback, which the Python face supplies. It must not fail.
class MsgRespHook {
public:
    virtual void deliver(const std::string& device_id, std::span<const proto::QabMessage* const> replies) = 0;

protected:
    ~MsgRespHook() = default;
};

// The sink of the module's parsers: buffers the samples of sensor messages and hands the other
// kit messages to its response hook (none: they are dropped); hand messages are only logged.
// The replies of a stretch go to the hook together, once its samples are buffered. Holds no lock
// of its own while it calls the hook.
class KitDispatch final : public proto::MessageSink {
public:
    // `replies` may be null; it outlives the dispatch.
    explicit KitDispatch(MsgRespHook* replies) : replies_(replies) {}

    bool gathers(const proto::ParsedMessage& message) const override;
    void deliver(const std::string& device_id, std::span<const proto::ParsedMessage> messages) override;
    // One message; never fails.
    void handle(const std::string& device_id, const proto::ParsedMessage& message);

private:
    void respond(const std::string& device_id, std::span<const proto::QabMessage* const> replies);

    MsgRespHook* replies_;
};

}  // namespace wv::qab
