#pragma once
// The Python face of the frame parser: the classes MsgType, MessageParser and MessageStream, and
// what the serial stream classes take from a MessageParser.
#include <optional>

#include "proto/msg_parser.hpp"
#include "python/py/python.hpp"

namespace wv::python {

PyTypeObject* msg_type_type();
PyTypeObject* message_parser_type();
PyTypeObject* message_stream_type();

// A copy of the whole parser of a MessageParser argument (buffer with any unparsed bytes
// included); nullopt with the argument error naming `param` set when `obj` is no MessageParser.
// Throws std::bad_alloc when the copy cannot be made.
std::optional<wv::proto::MsgParser> copy_message_parser(PyObject* obj, const char* param);

// MessageParser.start_message_stream on a parser (or a copy of one): the awaitable, or nullptr
// with the bridge's error set when no event loop runs.
PyObject* start_message_stream(const wv::proto::MsgParser& parser);

}  // namespace wv::python
