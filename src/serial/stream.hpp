#pragma once
// The stream reader: a serial port opened as two halves, and the task that feeds what it reads to
// a byte-stream parser.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "runtime/async_mutex.hpp"
#include "utils/error.hpp"

namespace wv::serial {

// Two halves of one open stream, each behind its own lock. The halves use separate descriptors
// of the same port, so reading and writing proceed independently. Both are served by one runtime
// worker: spawn the reader task on `reader->stream.get_executor()` to keep reads on that thread.
struct SerialHalf {
    explicit SerialHalf(asio::posix::stream_descriptor d) : stream(std::move(d)) {}
    wv::runtime::AsyncMutex lock;
    asio::posix::stream_descriptor stream;
};
using SharedSerialReader = std::shared_ptr<SerialHalf>;
using SharedSerialWriter = std::shared_ptr<SerialHalf>;

Result<std::pair<SharedSerialReader, SharedSerialWriter>> open_serial_stream(const std::string& path, uint32_t baud);

// What the reader feeds: the framed-message parser implements this.
class StreamParser {
public:
    virtual ~StreamParser() = default;
    virtual void receive_data(std::span<const uint8_t> data, const std::string& device_id) = 0;
};

// Reads until end of stream or a read error, handing every chunk to the parser. A failed
// allocation costs at most the chunk in hand: the reader reads on after a pause (runtime/outage.hpp),
// and says at Warn when it starts dropping and when it delivers again, with the bytes dropped.
asio::awaitable<void> listen_serial_stream(SharedSerialReader reader, std::shared_ptr<StreamParser> parser,
                                           std::string device_id);

}  // namespace wv::serial
