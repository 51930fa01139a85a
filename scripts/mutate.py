#!/usr/bin/env python3
"""Mutation pass over the core units: which planted faults does the test suite miss?

Not part of CI (it is long). For each unit it plants faults one at a time in the unit's own
sources: rule-based mutants made by `universalmutator` (sampled to a bounded number per unit with
a fixed seed), plus a table of hand-planted semantic faults a rule cannot reach (a missed notify,
a reordered line, a bound checked before the new size, ...). Each mutant is compiled into a
scratch object, linked into a small test executable made of the unit's own C++ tests, and run
with a timeout (a hang counts as killed). Survivors then run the Python tests that name the
unit, against the module relinked with the mutant. A mutant that does not compile is stillborn
and not counted.

Nothing in the source tree is touched: the mutated file lives in a scratch folder per job, and
only the objects that depend on it are recompiled (from the base build's own compile commands
and dependency lists) and put in front of the unmodified libraries at the link.

    .venv/bin/python -m pip install universalmutator    # once; the script says so if missing
    taskset -c 2-7 .venv/bin/python scripts/mutate.py --jobs 3               # every unit
    taskset -c 2-7 .venv/bin/python scripts/mutate.py --unit feed_queue --rules 40
    .venv/bin/python scripts/mutate.py --list

The report (unit, mutants, killed by C++, killed by Python, survived, equivalent, timeouts,
stillborn) is printed and written to <build>/mutate-report.md with the diff of every survivor.
Survivors reviewed as equivalent are listed in EQUIVALENT below, by mutant id, with why.
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import dataclasses
import difflib
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


@dataclasses.dataclass
class Plant:
    """A hand-planted fault: `old` (found exactly once in `file`) becomes `new`."""
    name: str
    file: str
    old: str
    new: str


@dataclasses.dataclass
class Unit:
    files: list[str]            # the unit's sources, mutated by the rules
    tests: list[str]            # its C++ test files, linked into the unit's executable
    gtest_filter: str = "*"
    python: list[str] = dataclasses.field(default_factory=list)  # Python tests that name it
    plants: list[Plant] = dataclasses.field(default_factory=list)


UNITS: dict[str, Unit] = {
    "feed_queue": Unit(
        files=["src/runtime/feed_queue.cpp"],
        tests=["tests/cpp/test_feed_queue.cpp"],
        gtest_filter="FeedQueueTest.*",
        python=["tests/python/test_kit_feed_bound.py"],
        plants=[
            Plant("drain does not wake the waiting feeds", "src/runtime/feed_queue.cpp",
                  "    fed_bytes_ -= taken;\n    changed_.notify_all();\n    return rest == 0;",
                  "    fed_bytes_ -= taken;\n    return rest == 0;"),
            Plant("stepping down does not wake the line", "src/runtime/feed_queue.cpp",
                  "        handing_over_ = false;\n        changed_.notify_all();",
                  "        handing_over_ = false;"),
            Plant("leaving the line wakes nobody", "src/runtime/feed_queue.cpp",
                  "            line_.erase(it);\n            changed_.notify_all();",
                  "            line_.erase(it);"),
            Plant("an append wakes nobody", "src/runtime/feed_queue.cpp",
                  "    fed_bytes_ += n;\n    changed_.notify_all();", "    fed_bytes_ += n;"),
            Plant("the bound checked without the chunk's size", "src/runtime/feed_queue.hpp",
                  "fed_bytes_ + n <= bound_", "fed_bytes_ <= bound_"),
            Plant("the bound is exclusive", "src/runtime/feed_queue.hpp",
                  "fed_bytes_ + n <= bound_", "fed_bytes_ + n < bound_"),
            Plant("the deliverer hands over without a queued chunk delivered", "src/runtime/feed_queue.cpp",
                  "if (fed_.empty() || (from_queue > 0 && !line_.empty())) break;",
                  "if (fed_.empty() || !line_.empty()) break;"),
            Plant("the line is not first come first served", "src/runtime/feed_queue.cpp",
                  "const bool head = t.in_line ? line_.front() == &t.me : line_.empty();",
                  "const bool head = t.in_line || line_.empty();"),
            Plant("a handing-over deliverer still takes a newcomer's chunk", "src/runtime/feed_queue.cpp",
                  "(jump || (head && !handing_over_)) && fits(data.size())",
                  "(jump || head) && fits(data.size())"),
            Plant("an interrupted feed drops its chunk", "src/runtime/feed_queue.cpp",
                  "                append({std::move(device_id), std::move(*t.copy)}, true);\n"
                  "                return {Fed::Interrupted};",
                  "                return {Fed::Interrupted};"),
            Plant("a stop's rest goes to the back", "src/runtime/feed_queue.cpp",
                  "append({device_id, {own.end() - static_cast<std::ptrdiff_t>(rest), own.end()}}, true, 0);",
                  "append({device_id, {own.end() - static_cast<std::ptrdiff_t>(rest), own.end()}}, true);"),
            Plant("the own chunk queued in front of what was left", "src/runtime/feed_queue.cpp",
                  "append({device_id, std::move(copy)}, true, static_cast<std::ptrdiff_t>(left));",
                  "append({device_id, std::move(copy)}, true, 0);"),
            Plant("no cycle check across queues", "src/runtime/feed_queue.cpp",
                  "        q = d->waiting_on;", "        q = nullptr;"),
            Plant("the chunks left before the call are not its share", "src/runtime/feed_queue.cpp",
                  "for (; left > 0 && !consumer.stopping(); ++from_queue)", "for (; left > 0 && !consumer.stopping();)"),
            Plant("a feed that ends in the line stays in it", "src/runtime/feed_queue.cpp",
                  "        std::lock_guard lk(q.m_);\n        q.leave_line(&me);", "        std::lock_guard lk(q.m_);"),
            Plant("the dropped chunk's bytes stay counted", "src/runtime/feed_queue.cpp",
                  "        fed_bytes_ -= fed_.front().bytes.size();\n        fed_.pop_front();",
                  "        fed_.pop_front();"),
        ],
    ),
    "broadcast": Unit(
        files=["src/runtime/broadcast.hpp"],
        tests=["tests/cpp/test_broadcast.cpp"],
        gtest_filter="Broadcast.*",
        python=["tests/python/test_touch_stream.py", "tests/python/test_serial_stream.py"],
        plants=[
            Plant("a send wakes no waiting receiver", "src/runtime/broadcast.hpp",
                  "                ++st.head;\n                wake = s_->take_waiters();",
                  "                ++st.head;"),
            Plant("the last sender's end wakes nobody", "src/runtime/broadcast.hpp",
                  "                    last = true;\n                    wake = s_->take_waiters();",
                  "                    last = true;"),
            Plant("a wait begun after the end parks", "src/runtime/broadcast.hpp",
                  "ready = next < s->head || s->senders == 0;", "ready = next < s->head;"),
            Plant("the oldest item held is one later", "src/runtime/broadcast.hpp",
                  "return head > capacity ? head - capacity : 0;", "return head > capacity ? head - capacity + 1 : 0;"),
            Plant("a cancelled wait stays parked", "src/runtime/broadcast.hpp",
                  "                        w->decided = true;\n                        st->unpark(w);",
                  "                        w->decided = true;"),
            Plant("a passive receiver's first read reports no loss", "src/runtime/broadcast.hpp",
                  "                if (next_ < s_->head) {\n                    Lagged lag{s_->head - next_};",
                  "                if (false) {\n                    Lagged lag{s_->head - next_};"),
            Plant("the last reader leaves the item in the ring", "src/runtime/broadcast.hpp",
                  "                    BroadcastNext<T> out(std::in_place_index<0>, std::move(*slot.value));\n"
                  "                    slot.value.reset();",
                  "                    BroadcastNext<T> out(std::in_place_index<0>, *slot.value);"),
            Plant("a receiver that leaves still counts", "src/runtime/broadcast.hpp",
                  "            for (uint64_t q = std::max(next, oldest()); q < head; ++q) release(q);\n            --receivers;",
                  "            for (uint64_t q = std::max(next, oldest()); q < head; ++q) release(q);"),
            Plant("a resubscribed receiver holds nothing", "src/runtime/broadcast.hpp",
                  "                s_->hold_from(next_);\n                r.counted_ = true;",
                  "                ++s_->receivers;\n                r.counted_ = true;"),
            Plant("an unread item replaced with no receiver is kept", "src/runtime/broadcast.hpp",
                  "                    st.ring[at].value.reset();  // nobody is left to read the item it replaces",
                  "                    ;"),
            Plant("a wake that fails drops the waiter", "src/runtime/broadcast.hpp",
                  "                    w->next_parked = std::move(failed);\n                    failed = std::move(w);",
                  "                    w->next_parked = nullptr;"),
        ],
    ),
    "loop_scheduler": Unit(
        files=["src/runtime/loop_scheduler.cpp"],
        tests=["tests/cpp/test_loop_scheduler.cpp"],
        gtest_filter="LoopScheduler.*",
        python=["tests/python/test_loop_seam.py", "tests/python/test_bridge_delivery.py",
                "tests/python/test_loops_share_link.py", "tests/python/test_hand_client.py"],
        plants=[
            Plant("a push to an idle loop does not wake it", "src/runtime/loop_scheduler.cpp",
                  "    seam_counts().pushes.fetch_add(1, std::memory_order_relaxed);\n    if (wake_it) wake();\n    return true;\n}\n\nbool LoopScheduler::push_reserved",
                  "    seam_counts().pushes.fetch_add(1, std::memory_order_relaxed);\n    return true;\n}\n\nbool LoopScheduler::push_reserved"),
            Plant("a push skips the wake while a reserved step waits", "src/runtime/loop_scheduler.cpp",
                  "        items_.reserve(items_.size() + 1);\n        wake_it = items_.empty() && reserved_.empty() && !running_;",
                  "        items_.reserve(items_.size() + 1);\n        wake_it = items_.empty() && !running_;"),
            Plant("the loop never takes its steps back", "src/runtime/loop_scheduler.cpp",
                  "        handed_over_ = false;\n        with_workers_.store(on_workers_ > 0",
                  "        with_workers_.store(on_workers_ > 0"),
            Plant("steps follow the loop back while a worker still has some", "src/runtime/loop_scheduler.cpp",
                  "if (fallback != nullptr && (handed_over_ || on_workers_ > 0)) {",
                  "if (fallback != nullptr && handed_over_) {"),
            Plant("a hand-over while steps run inline", "src/runtime/loop_scheduler.cpp",
                  "        if (closed_ || running_ || inline_runs_ > 0) return;\n        handed_over_ = true;",
                  "        if (closed_ || running_) return;\n        handed_over_ = true;"),
            Plant("the stale watch ignores inline runs", "src/runtime/loop_scheduler.cpp",
                  "const bool busy = running_ || inline_runs_ > 0;", "const bool busy = running_;"),
            Plant("a worker's last step forgets the hand-over", "src/runtime/loop_scheduler.cpp",
                  "    --on_workers_;\n    with_workers_.store(handed_over_ || on_workers_ > 0",
                  "    --on_workers_;\n    with_workers_.store(on_workers_ > 0"),
            Plant("at close the waits end before the queued steps go", "src/runtime/loop_scheduler.cpp",
                  "    for (auto& q : dropped)\n        if (q.fallback != nullptr) {",
                  "    for (auto& w : waits) w.done->complete(asio::error::operation_aborted);\n"
                  "    waits.clear();\n    for (auto& q : dropped)\n        if (q.fallback != nullptr) {"),
            Plant("steps left over a turn go behind the new ones", "src/runtime/loop_scheduler.cpp",
                  "                for (auto& q : items_) rest.push_back(std::move(q));\n                items_.swap(rest);",
                  "                for (auto& q : rest) items_.push_back(std::move(q));"),
            Plant("unwaited input keeps the port watched", "src/runtime/loop_scheduler.cpp",
                  "    if (!waited) {\n        forget_port(fd);\n        return;",
                  "    if (!waited) {\n        return;"),
            Plant("a stale wait under the same number never ends", "src/runtime/loop_scheduler.cpp",
                  "    if (stale) stale->complete(asio::error::operation_aborted);", "    stale.release();"),
            Plant("a cancelled wait ends as if the port were readable", "src/runtime/loop_scheduler.cpp",
                  "    if (!done) return;\n    done->complete(asio::error::operation_aborted);",
                  "    if (!done) return;\n    done->complete({});"),
            Plant("the stale watch measures from now", "src/runtime/loop_scheduler.cpp",
                  "arm_stale_timer(oldest->fallback, busy ? now : oldest->since);",
                  "arm_stale_timer(oldest->fallback, now);"),
        ],
    ),
    "reply_check": Unit(
        files=["src/modbus/reply_check.cpp"],
        tests=["tests/cpp/test_reply_check.cpp"],
        gtest_filter="ReplyCheck.*",
        python=["tests/python/test_hand_client.py", "tests/python/test_hand_canfd.py"],
        plants=[
            Plant("a four-byte frame passes the length check", "src/modbus/reply_check.cpp",
                  "if (f.size() < 5) return", "if (f.size() < 4) return"),
            Plant("the slave checked before the checksum", "src/modbus/reply_check.cpp",
                  "    if (d.checksum == Dialect::Checksum::FrameEnd) {",
                  "    if (f[0] != slave) return refused(K::InvalidSlave, d.wrong_slave, f[0], slave);\n"
                  "    if (d.checksum == Dialect::Checksum::FrameEnd) {"),
            Plant("an exception reply loses its code", "src/modbus/reply_check.cpp",
                  "        r.exception_code = f[2];\n", ""),
            Plant("an exact dialect ignores trailing bytes", "src/modbus/reply_check.cpp",
                  "(n != expected || f.size() != needed)", "(n != expected)"),
            Plant("a short read passes by one byte", "src/modbus/reply_check.cpp",
                  ": f.size() < needed)", ": f.size() + 1 < needed)"),
            Plant("an echo's checksum taken low byte first only", "src/modbus/reply_check.cpp",
                  "if (low_first != calculated && be16(f, 6) != calculated)", "if (low_first != calculated)"),
            Plant("a wrong echo of a secret shows the values", "src/modbus/reply_check.cpp",
                  "        if (secret) return refused(K::InvalidEcho, d.echo_mismatch_secret, req.address);\n", ""),
            Plant("a secret frame's checksum is shown", "src/modbus/reply_check.cpp",
                  "return secret ? std::string(utils::kRedacted)", "return false ? std::string(utils::kRedacted)"),
            Plant("the echo's value goes unchecked", "src/modbus/reply_check.cpp",
                  "if (addr != req.address || word != req.echo_word())", "if (addr != req.address)"),
            Plant("an odd register count is read", "src/modbus/reply_check.cpp",
                  "if (d.odd_count != nullptr && n % 2 != 0)", "if (d.odd_count != nullptr && n % 2 > 1)"),
        ],
    ),
    "serial_link": Unit(
        files=["src/modbus/serial_link.cpp"],
        tests=["tests/cpp/test_answer_window.cpp", "tests/cpp/test_cancel_before_write.cpp",
               "tests/cpp/test_client_loop.cpp", "tests/cpp/test_reply_check.cpp", "tests/cpp/test_port_registry.cpp"],
        python=["tests/python/test_hand_client.py", "tests/python/test_hand_links.py", "tests/python/test_rtu_interop.py"],
        plants=[
            Plant("the attempt's line time counts one silence", "src/modbus/serial_link.cpp",
                  "+ req.reply_length()) + 2 * 3.5;", "+ req.reply_length()) + 3.5;"),
            Plant("the settle time ignores the adapter's latency", "src/modbus/serial_link.cpp",
                  "return std::max<microseconds>(chars, milliseconds(20));", "return chars;"),
            Plant("a quiet stretch inside the window ends the drain", "src/modbus/serial_link.cpp",
                  "            if (!in_window) break;  // quiet for a whole stretch after the window\n            continue;",
                  "            break;"),
            Plant("the drain's limit counts from now, not from the window's end", "src/modbus/serial_link.cpp",
                  "const auto give_up = std::max(clock::now(), not_before) + kDrainLimit;",
                  "const auto give_up = clock::now() + kDrainLimit;"),
            Plant("the drain ignores its cancellation", "src/modbus/serial_link.cpp",
                  "        auto got = co_await read_within(port_->stream(), junk, wait);\n        co_await wv::runtime::throw_if_cancelled();",
                  "        auto got = co_await read_within(port_->stream(), junk, wait);"),
            Plant("a foreign cancellation counts as quiet", "src/modbus/serial_link.cpp",
                  "if (clock->fired && end.ec == asio::error::operation_aborted) co_return std::nullopt;",
                  "if (end.ec == asio::error::operation_aborted) co_return std::nullopt;"),
            Plant("an exception reply is read to four bytes", "src/modbus/serial_link.cpp",
                  "if (got[1] == (req.code() | 0x80)) return 5;", "if (got[1] == (req.code() | 0x80)) return 4;"),
            Plant("a wrong byte count is read to its length", "src/modbus/serial_link.cpp",
                  "    if (got[2] != 2u * req.count) return got.size();\n", ""),
            Plant("stale input stays before the request", "src/modbus/serial_link.cpp",
                  "        port_->discard_pending_input();\n", ""),
            Plant("the reply wait runs from before the write", "src/modbus/serial_link.cpp",
                  "        io_.extend(sent + deadline);\n", ""),
            Plant("bytes beyond the reply go unnoticed", "src/modbus/serial_link.cpp",
                  "                    surplus = true;  // dropped here; the line is settled before the next request\n", ""),
            Plant("an abandoned exchange counts as silence", "src/modbus/serial_link.cpp",
                  "if (ec == asio::error::operation_aborted && timed_out) {", "if (ec == asio::error::operation_aborted) {"),
            Plant("a failed port leaves the link open", "src/modbus/serial_link.cpp",
                  "    closed_.store(true, std::memory_order_release);\n    WV_ERROR(", "    WV_ERROR("),
        ],
    ),
    "canfd_link": Unit(
        files=["src/modbus/canfd_link.cpp"],
        tests=["tests/cpp/test_canfd.cpp", "tests/cpp/test_answer_window.cpp", "tests/cpp/test_cancel_before_write.cpp",
               "tests/cpp/test_client_loop.cpp"],
        python=["tests/python/test_hand_canfd.py", "tests/python/test_hand_links.py"],
        plants=[
            Plant("eight bytes take a twelve-byte frame", "src/modbus/canfd_link.cpp",
                  "    if (n <= 8) return n;", "    if (n < 8) return n;"),
            Plant("no twenty-byte frame", "src/modbus/canfd_link.cpp",
                  "{12u, 16u, 20u, 24u, 32u, 48u, 64u}", "{12u, 16u, 24u, 32u, 48u, 64u}"),
            Plant("the frame is padded with ones", "src/modbus/canfd_link.cpp",
                  "    frame.resize(dlc, 0);", "    frame.resize(dlc, 0xFF);"),
            Plant("the driver checked before the length", "src/modbus/canfd_link.cpp",
                  "    const size_t n = payload.size();\n    if (n > CANFD_MAX_PAYLOAD)",
                  "    const size_t n = payload.size();\n    if (!canfd_driver) return op_error(\"Driver not initialized\");\n    if (n > CANFD_MAX_PAYLOAD)"),
            Plant("a reply from another master is taken", "src/modbus/canfd_link.cpp",
                  "    if (((reply_id >> 8) & 0xFF) != 1) return op_error(\"Invalid master ID\");\n", ""),
            Plant("a reply from another slave is taken", "src/modbus/canfd_link.cpp",
                  "    if (((reply_id >> 16) & 0xFF) != slave_id) return op_error(\"Invalid slave ID\");\n", ""),
            Plant("the reply wait starts before the transmit", "src/modbus/canfd_link.cpp",
                  "        Status st = inner_->transmit(slave_id, can_id, frame);\n        sent_.at = std::chrono::steady_clock::now();",
                  "        sent_.at = std::chrono::steady_clock::now();\n        Status st = inner_->transmit(slave_id, can_id, frame);"),
            Plant("the deadline is not moved on by a slow transmit", "src/modbus/canfd_link.cpp",
                  "            if (until > clock::now()) {", "            if (false) {"),
            Plant("a late transmit still calls receive", "src/modbus/canfd_link.cpp",
                  "        if (!phase_.compare_exchange_strong(expected, kReceiving, std::memory_order_acq_rel))\n"
                  "            return op_error(\"given up\");",
                  "        phase_.compare_exchange_strong(expected, kReceiving, std::memory_order_acq_rel);"),
            Plant("a given-up exchange leaves the link stuck", "src/modbus/canfd_link.cpp",
                  "    // Given up at the deadline: what the callables brought is dropped; the link serves again.\n"
                  "    call->stuck->store(CanFdLink::kNotStuck, std::memory_order_release);", ""),
            Plant("a stuck link queues another call", "src/modbus/canfd_link.cpp",
                  "stuck != kNotStuck) [[unlikely]]", "false) [[unlikely]]"),
            Plant("a given-up receive dates its request now", "src/modbus/canfd_link.cpp",
                  "m.sent = phase == kReceiving ? call->sent.at : clock::now();", "m.sent = clock::now();"),
            Plant("the stuck callable is misnamed", "src/modbus/canfd_link.cpp",
                  "stuck == kTransmitStuck ? \"transmit\" : \"receive\"", "stuck == kTransmitStuck ? \"receive\" : \"transmit\""),
        ],
    ),
    "msg_parser": Unit(
        files=["src/proto/msg_parser.cpp"],
        tests=["tests/cpp/test_msg_parser.cpp", "tests/cpp/test_msg_parser_property.cpp",
               "tests/cpp/test_msg_parser_reference.cpp", "tests/cpp/test_msg_parser_recycle.cpp",
               "tests/cpp/test_msg_parser_serial.cpp", "tests/cpp/test_msg_parser_stream.cpp"],
        python=["tests/python/test_message_parser.py", "tests/python/test_kit_device.py"],
        plants=[
            Plant("a failed call keeps the bytes it cut off", "src/proto/msg_parser.cpp",
                  "        cutter_.clear();\n        stop_ = stopped_ = false;\n        throw;",
                  "        stop_ = stopped_ = false;\n        throw;"),
            Plant("a call stopped again while resuming takes the chunk", "src/proto/msg_parser.cpp",
                  "        stopped_ = false;\n        parse();\n        if (stopped_) return data.size();",
                  "        stopped_ = false;\n        parse();\n        if (stopped_) return 0;"),
            Plant("resumed frames carry the new call's id", "src/proto/msg_parser.cpp",
                  "    stop_ = false;\n    if (stopped_) {",
                  "    stop_ = false;\n    if (!data.empty()) device_id_ = device_id;\n    if (stopped_) {"),
            Plant("the sink misses the message", "src/proto/msg_parser.cpp",
                  "    if (sink_ != nullptr) sink_->deliver(device_id_, message);\n", ""),
            Plant("a dropped message's storage is not recycled", "src/proto/msg_parser.cpp",
                  "    if (!sender_.offer(item)) recycle_storage(item.second);", "    (void)sender_.offer(item);"),
            Plant("a v2 header's source and destination swapped", "src/proto/msg_parser.cpp",
                  "const uint8_t source = frame[H - 3], destination = frame[H - 2];",
                  "const uint8_t source = frame[H - 2], destination = frame[H - 3];"),
            Plant("a v0 header's source read from the destination", "src/proto/msg_parser.cpp",
                  "const uint8_t source = frame[H - 3], destination = frame[H - 4];",
                  "const uint8_t source = frame[H - 4], destination = frame[H - 3];"),
            Plant("an undecodable frame is not rejected", "src/proto/msg_parser.cpp",
                  "                    cutter_.reject();\n", ""),
            Plant("a copy keeps the bytes", "src/proto/msg_parser.cpp",
                  "    copy.cutter_.clear();\n", ""),
            Plant("a full buffer is not cleared", "src/proto/msg_parser.cpp",
                  "            cutter_.clear();\n            taken = cutter_.lend(data);", "            taken = cutter_.lend(data);"),
            Plant("the stop is checked after the next cut", "src/proto/msg_parser.cpp",
                  "            return;\n        }\n        const Cut c = cutter_.next();",
                  "        }\n        const Cut c = cutter_.next();\n        if (stopped_) return;"),
        ],
    ),
    "cmd_flow": Unit(
        files=["src/zelto/device_ota_cmd.cpp"],
        tests=["tests/cpp/test_dfu_canfd.cpp", "tests/cpp/test_dfu_table.cpp"],
        python=["tests/python/test_dfu_cmd.py", "tests/python/test_dfu_calls.py"],
        plants=[
            Plant("replies of other devices are taken", "src/zelto/device_ota_cmd.cpp",
                  "        if (device != u->slave_id) {", "        if (false) {"),
            Plant("a reply to another command is taken", "src/zelto/device_ota_cmd.cpp",
                  "        } else if (reply_code(*resp) != code) {", "        } else if (false) {"),
            Plant("one send more than allowed", "src/zelto/device_ota_cmd.cpp",
                  "            if (sends < max_sends) {", "            if (sends <= max_sends) {"),
            Plant("the last offset sends an empty chunk", "src/zelto/device_ota_cmd.cpp",
                  "            if (n >= size) {", "            if (n > size) {"),
            Plant("a chunk asked again once more than allowed", "src/zelto/device_ota_cmd.cpp",
                  "                    if (sends >= max_sends)", "                    if (sends > max_sends)"),
            Plant("progress counts the chunk before it is sent", "src/zelto/device_ota_cmd.cpp",
                  "report_progress = (static_cast<float>(n) + static_cast<float>(len)) / static_cast<float>(size);",
                  "report_progress = static_cast<float>(n) / static_cast<float>(size);"),
            Plant("the first chunk is never sent again", "src/zelto/device_ota_cmd.cpp",
                  "                chunk_offset = 0;\n                max_sends = 1 + kMaxResends;",
                  "                chunk_offset = 0;"),
            Plant("a CAN FD frame from another master is taken", "src/zelto/device_ota_cmd.cpp",
                  "if (((id >> 8) & 0xFF) == 1) co_return", "if (true) co_return"),
            Plant("the serial header is left out of the reply wait", "src/zelto/device_ota_cmd.cpp",
                  "return reply_wait(out + (raw ? 0 : 4), in + (raw ? 0 : 4),", "return reply_wait(out, in,"),
            Plant("a refused start gives no reason", "src/zelto/device_ota_cmd.cpp",
                  "                exit_reason = fmt::format(\"slave[{}] refused StartUpgrade, status: {}\", slave, start->status);\n", ""),
            Plant("the start command's guard is shown", "src/zelto/device_ota_cmd.cpp",
                  "            max_sends = 1;\n            redact = true;", "            max_sends = 1;"),
            Plant("the serial road keeps its port", "src/zelto/device_ota_cmd.cpp",
                  "    u->link.reset();\n}", "}"),
            Plant("a CAN FD poll that finds nothing does not pause", "src/zelto/device_ota_cmd.cpp",
                  "            if (!*got) co_await wv::runtime::sleep_for(kCanFdPollInterval);", ""),
        ],
    ),
    "ota_flow": Unit(
        files=["src/zelto/device_ota_msg.cpp"],
        tests=["tests/cpp/test_dfu_ota_start.cpp", "tests/cpp/test_dfu_table.cpp"],
        python=["tests/python/test_dfu_ota.py", "tests/python/test_dfu_v1_canfd.py"],
        plants=[
            Plant("the board addressed by the slave id is not heard", "src/zelto/device_ota_msg.cpp",
                  " || source == slave_id;", ";"),
            Plant("a completion naming another command is passed over", "src/zelto/device_ota_msg.cpp",
                  "        if (static_cast<zp::OtaStatus>((*r)->cmd_status) == zp::OtaStatus::OkFwUpdated) {",
                  "        if (static_cast<zp::OtaCmd>((*r)->cmd_code) == cmd && static_cast<zp::OtaStatus>((*r)->cmd_status) == zp::OtaStatus::OkFwUpdated) {"),
            Plant("the prep report ends the update", "src/zelto/device_ota_msg.cpp",
                  "        if (status == zp::OtaStatus::OkEnterOtaPrep) {", "        if (false) {"),
            Plant("the completion wait starts again at each last chunk", "src/zelto/device_ota_msg.cpp",
                  "                wait = kOtaCompletionWait;\n                if (!completion_until) completion_until = Clock::now() + wait;",
                  "                wait = kOtaCompletionWait;\n                completion_until = Clock::now() + wait;"),
            Plant("one send fewer than allowed", "src/zelto/device_ota_msg.cpp",
                  "!completion_until && sends <= kMaxResends", "!completion_until && sends < kMaxResends"),
            Plant("one offset correction fewer", "src/zelto/device_ota_msg.cpp",
                  "if (++corrections > kMaxOffsetCorrections)", "if (++corrections >= kMaxOffsetCorrections)"),
            Plant("corrections are not reset by an accepted chunk", "src/zelto/device_ota_msg.cpp",
                  "            corrections = 0;\n", ""),
            Plant("a chunk asked again once fewer than allowed", "src/zelto/device_ota_msg.cpp",
                  "if (next_offset == sent_offset && sends > kMaxResends)", "if (next_offset == sent_offset && sends >= kMaxResends)"),
            Plant("progress reported for the first chunk", "src/zelto/device_ota_msg.cpp",
                  "            if (offset != 0)\n                run.progress(", "            run.progress("),
            Plant("no pause before a restart at offset 0", "src/zelto/device_ota_msg.cpp",
                  "                if (offset == 0) co_await wv::runtime::sleep_for(kOtaPause);\n", ""),
            Plant("the offset the info answer names is ignored", "src/zelto/device_ota_msg.cpp",
                  "        if (a.resp->cmd_extra_info) offset = a.resp->cmd_extra_info->next_offset_expected().value_or(0);\n", ""),
            Plant("the end offset sends an empty chunk", "src/zelto/device_ota_msg.cpp",
                  "        if (next_offset >= size) {", "        if (next_offset > size) {"),
            Plant("a failed image check does not end the update", "src/zelto/device_ota_msg.cpp",
                  "        case zp::OtaStatus::ErrFwCrcCheck:\n", ""),
        ],
    ),
    "frame_cutter": Unit(
        files=["src/proto/frame_cutter.cpp", "src/proto/frame_cutter.hpp"],
        tests=["tests/cpp/test_msg_parser_cutter.cpp"],
        gtest_filter="FrameCutter.*",
        python=["tests/python/test_message_parser.py", "tests/python/test_kit_device.py"],
        plants=[
            Plant("the lent chunk's rest is not kept", "src/proto/frame_cutter.cpp",
                  "        buffer_.insert(buffer_.end(), pending_->begin(), pending_->end());\n        pending_.reset();",
                  "        pending_.reset();"),
            Plant("a chunk going on is given the room the buffer's start had", "src/proto/frame_cutter.cpp",
                  "std::min(capacity_ - (view_size_ - pos_), data.size());", "std::min(capacity_ - view_size_, data.size());"),
            Plant("the reach stays at the floor", "src/proto/frame_cutter.cpp",
                  "    reach_ = std::max(lend_floor, E);\n", ""),
            Plant("a bad frame completed from a lent chunk drops the chunk's rest", "src/proto/frame_cutter.cpp",
                  "        if (pending_) keep_lent();\n", ""),
            Plant("a rejected frame in the buffer loses the lent rest", "src/proto/frame_cutter.cpp",
                  "        buffer_.insert(buffer_.end(), rest.begin(), rest.end());\n        last_frame_ = 0;",
                  "        last_frame_ = 0;"),
            Plant("a held frame is topped up after a frame was handed out", "src/proto/frame_cutter.cpp",
                  "if (!after_frame_ && top_up(window)) return take;", "if (top_up(window)) return take;"),
            Plant("a top-up reads the held frame's stale length", "src/proto/frame_cutter.cpp",
                  "    Extent x{expected_length_, pad_len_};", "    Extent x{0, 0};"),
            Plant("a copy starts past the bytes consumed twice", "src/proto/frame_cutter.cpp",
                  "      reach_(o.reach_),\n      copy_below_(bound()) {",
                  "      reach_(o.reach_),\n      after_frame_(o.after_frame_),\n      copy_below_(bound()) {"),
            Plant("the inline copy's bound ignores the held frame", "src/proto/frame_cutter.hpp",
                  "std::min(capacity_, expected_length_ + reach_);", "std::min(capacity_, reach_);"),
            Plant("the inline copy goes past the capacity", "src/proto/frame_cutter.hpp",
                  "size_t bound() const { return std::min(capacity_, expected_length_ + reach_); }",
                  "size_t bound() const { return expected_length_ + reach_; }"),
            Plant("keep() does nothing while a chunk is lent", "src/proto/frame_cutter.hpp",
                  "if (copy_below_ == 0) keep_lent();", "if (copy_below_ == 1) keep_lent();"),
            Plant("a measured frame does not move the bound", "src/proto/frame_cutter.cpp",
                  "        pad_len_ = P;\n        aim();\n    }", "        pad_len_ = P;\n    }"),
            Plant("the resynchronisation keeps no prefix still arriving", "src/proto/frame_cutter.cpp",
                  "    pos_ = end() - partial_prefix_tail(rest);\n}", "    pos_ = end();\n}"),
        ],
    ),
    "async_mutex": Unit(
        files=["src/runtime/async_mutex.cpp"],
        tests=["tests/cpp/test_async_mutex.cpp"],
        gtest_filter="AsyncMutex.*",
        python=["tests/python/test_hand_client.py", "tests/python/test_serial_stream.py"],
        plants=[
            Plant("a cancelled wait stays parked", "src/runtime/async_mutex.cpp",
                  "        waiter->decided = true;\n        unpark(waiter.get());", "        waiter->decided = true;"),
            Plant("a granted wait is cancelled all the same", "src/runtime/async_mutex.cpp",
                  "        if (waiter->decided) return;  // granted already: its Guard releases the lock\n", ""),
            Plant("the lock is freed while it is handed over", "src/runtime/async_mutex.cpp",
                  "        next = pop_front();\n        if (!next) {\n            locked_ = false;",
                  "        locked_ = false;\n        next = pop_front();\n        if (!next) {"),
            Plant("a newcomer queues in front", "src/runtime/async_mutex.cpp",
                  "        } else {\n            park_back(p);", "        } else {\n            park_front(p);"),
            Plant("the last waiter's leaving keeps it as the tail", "src/runtime/async_mutex.cpp",
                  "        if (tail_ == w) tail_ = prev;\n", ""),
            Plant("the queue emptied keeps its tail", "src/runtime/async_mutex.cpp",
                  "    if (!head_) tail_ = nullptr;\n    --parked_;", "    --parked_;"),
            Plant("a leaving waiter still counts", "src/runtime/async_mutex.cpp",
                  "        if (tail_ == w) tail_ = prev;\n        --parked_;", "        if (tail_ == w) tail_ = prev;"),
            Plant("try_lock jumps the queue", "src/runtime/async_mutex.cpp", "if (locked_ || head_) return Guard();", "if (locked_) return Guard();"),
            Plant("a wait granted on arrival is not marked decided", "src/runtime/async_mutex.cpp",
                  "            locked_ = true;\n            p->decided = true;\n            granted_now = true;",
                  "            locked_ = true;\n            granted_now = true;"),
            Plant("a handover dropped while queued keeps the lock", "src/runtime/async_mutex.cpp",
                  "        if (dropped) unlock();  // dropped unrun while being queued: the lock goes on to the next\n", ""),
            Plant("a cancelled wait ends as granted", "src/runtime/async_mutex.cpp",
                  "    end_wait(std::move(waiter), asio::error::operation_aborted);", "    end_wait(std::move(waiter), {});"),
        ],
    ),
}

# Survivors reviewed as equivalent (no test can tell them apart from the original), by mutant id.
EQUIVALENT: dict[str, str] = {
    "521ddd8e96": "loop scheduler: state < Refused for state != Refused where the state is Asked, Watched or "
                  "Refused (Stale entries were skipped just above)",
    "2a647496a9": "serial link: 5 + 1e7/baud instead of 5 * 1e7/baud microseconds stays below the 20 ms floor "
                  "for every rate the hand takes (both are under it above 2500 baud)",
    "3ee3c2263e": "reply check: the exception code set in the Reply is overwritten with the frame's on the next line",
    "e7c70109d0": "feed queue: n <= 0 for n == 0 on an unsigned size",
    "4dcba60271": "broadcast: the last sender's drop takes the waiters again in wake_at_end() right after, and wakes them",
    "dad75417f9": "broadcast: with no counted receiver every slot is empty already (an item lives only while its count "
                  "of readers is above zero)",
    "7945425d51": "broadcast: senders <= 0 for senders == 0 on an unsigned count",
    "88a77e5791": "broadcast: Closed's comparison is used nowhere (a use of == would not compile with it)",
    "c6c2116f3f": "feed queue: append()'s default position -2 instead of -1: any negative position appends at the back",
    "b0335bedd6": "feed queue: an append only takes room, so it makes no waiting feed's condition true; "
                  "a feed that appends from the line leaves it, and leaving wakes the line",
    "bd6d884579": "frame cutter: a top-up that reads the held frame's header again finds the length next() measured "
                  "from that same header; only the read is saved",
    "6bf31c208a": "frame cutter: where the last frame starts is read only after a frame was handed out, which sets it",
    "7aea793ac0": "frame cutter: topping up a held frame right after a Frame gives the same results (next() checks the "
                  "frame either way) and changes only whether the rest is cut in place; the parser always calls "
                  "next() before it lends again, so it never lends right after a Frame",
    "5a8efea451": "V1 update: an OTA response (UMtrToApp) is decoded only from the motor board (2) or a board "
                  "10..253, so sources 0 and 1 that source <= 2 lets in never carry one",
    "bf1c757144": "V1 update: the image's default size is never read; load_ota_file sets it before the image is used",
    "7bdb2a0a23": "V2 serial update: the run's end closes the port and gives up its hold before the task returns; "
                  "the link itself goes with the task's frame right after (nothing else holds the update)",
}


# ---------------------------------------------------------------------------------------------
# The base build: compile commands, dependency lists and link commands.

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


class Base:
    def __init__(self, build: Path):
        self.build = build
        self.compdb = {}  # object (absolute) -> (directory, argv)
        for e in json.loads(run(["ninja", "-C", str(build), "-t", "compdb"])):
            if not e.get("command") or not e["output"].endswith(".o"):
                continue
            self.compdb[os.path.normpath(os.path.join(e["directory"], e["output"]))] = (e["directory"], e["command"])
        self.deps = {}  # object -> set of absolute paths it was built from
        cur = None
        for line in run(["ninja", "-C", str(build), "-t", "deps"]).splitlines():
            if line and not line[0].isspace():
                cur = os.path.normpath(os.path.join(build, line.split(":")[0]))
                self.deps[cur] = set()
            elif line.strip() and cur:
                self.deps[cur].add(os.path.normpath(os.path.join(build, line.strip())))
        self.test_link = self._link("wv_core_tests")
        self.module_link = self._link("wv_zelto_sdk")

    def _link(self, target):
        last = run(["ninja", "-C", str(self.build), "-t", "commands", target]).strip().splitlines()[-1]
        # ": && c++ ... -o target ... && :": the linker's own part
        return next(p for p in last.split(" && ") if " -o " in p)

    def source(self, obj: str) -> str:
        return shlex.split(self.compdb[obj][1])[-1]

    def dependents(self, path: Path) -> set[str]:
        p = str(path)
        return {o for o, d in self.deps.items() if p in d and o in self.compdb}


# ---------------------------------------------------------------------------------------------
# Mutants.

@dataclasses.dataclass
class Mutant:
    unit: str
    file: str        # relative to ROOT
    text: str        # the whole mutated file
    kind: str        # "rule" or "planted"
    desc: str
    id: str = ""

    def diff(self) -> str:
        orig = (ROOT / self.file).read_text().splitlines(keepends=True)
        return "".join(difflib.unified_diff(orig, self.text.splitlines(keepends=True), self.file, self.file, n=1))


def strip_comments(code: str) -> str:
    code = re.sub(r"/\*.*?\*/", "", code, flags=re.S)
    return "\n".join(re.sub(r"//.*", "", l).strip() for l in code.splitlines() if re.sub(r"//.*", "", l).strip())


ANGLE = re.compile(r"\w<|<\w|\w>|>[\w(:&*]")
IDENT = re.compile(r"\b[A-Za-z_]\w*\b")
JUNK = re.compile(r"[|+\-/%^]\)|\([|/%^]|[+\-]/[^/]|/[+\-]|\(\)\s*[|&]|[<>]=?\s*nullptr|\+[*%-]\w|-[*%+]\w|%[+-]|\w\|\s")
TRIVIAL_LINE = re.compile(r"^\s*(#|namespace\b|}\s*(//.*)?$|//|$|#pragma)")


def balance(line: str) -> tuple[int, int]:
    code = re.sub(r"/\*.*?\*/|//.*", "", line)
    return code.count("(") - code.count(")"), code.count("{") - code.count("}")


def rule_mutants(unit_name: str, unit: Unit, limit: int, seed: int) -> list[Mutant]:
    exe = shutil.which("mutate", path=str(Path(sys.executable).parent)) or shutil.which("mutate")
    if exe is None:
        sys.exit("universalmutator is not installed: run  .venv/bin/python -m pip install universalmutator")
    found = []
    for f in unit.files:
        src = (ROOT / f).read_text()
        base = strip_comments(src)
        lines = src.splitlines()
        names = set(IDENT.findall(src)) | {"true", "false", "nullptr", "break", "continue", "return"}
        with tempfile.TemporaryDirectory() as tmp:
            # universalmutator names a language by the file's suffix; headers are C++ too.
            target = Path(tmp) / (Path(f).stem + ".cpp")
            target.write_text(src)
            out = Path(tmp) / "out"
            out.mkdir()
            subprocess.run([exe, str(target), "cpp", "--noCheck", "--mutantDir", str(out)], cwd=tmp,
                           capture_output=True, text=True, check=True)
            seen = set()
            for m in sorted(out.iterdir()):
                text = m.read_text()
                key = strip_comments(text)
                if key == base or key in seen:
                    continue  # the change was inside a comment, or made twice
                seen.add(key)
                changed = [i for i, (a, b) in enumerate(zip(lines, text.splitlines())) if a != b]
                if changed and TRIVIAL_LINE.match(lines[changed[0]]):
                    continue  # a preprocessor line, a namespace or a lone brace
                added = [b for a, b in zip(lines, text.splitlines()) if a != b]
                if any(JUNK.search(b) for b in added):
                    continue  # an operator where none can stand: it would not compile
                if any(set(IDENT.findall(b)) - names for b in added):
                    continue  # a name made up inside another one: it would not compile
                if any(ANGLE.findall(a) != ANGLE.findall(b) for a, b in zip(lines, text.splitlines()) if a != b):
                    continue  # a template's bracket made an operator (relations here are spaced)
                if any(balance(a) != balance(b) for a, b in zip(lines, text.splitlines()) if a != b):
                    continue  # a bracket lost, or one commented out with its line
                if len(text.splitlines()) != len(lines):
                    continue  # an inserted break or continue: mostly outside a loop
                found.append(Mutant(unit_name, f, text, "rule", ""))
    rng = random.Random(f"{seed}:{unit_name}")
    rng.shuffle(found)
    found = found[:limit]
    for m in found:
        d = [l for l in m.diff().splitlines()[2:] if l[:1] in "+-"]
        m.desc = " | ".join(l.strip() for l in d)[:160]
    return found


def planted_mutants(unit_name: str, unit: Unit) -> list[Mutant]:
    out = []
    for p in unit.plants:
        src = (ROOT / p.file).read_text()
        n = src.count(p.old)
        if n != 1:
            print(f"  planted fault '{p.name}' matches {n} places in {p.file}: skipped (update the table)")
            continue
        out.append(Mutant(unit_name, p.file, src.replace(p.old, p.new), "planted", p.name))
    return out


def mutant_id(m: Mutant) -> str:
    return hashlib.sha1(f"{m.file}\n{m.text}".encode()).hexdigest()[:10]


# ---------------------------------------------------------------------------------------------
# Building and running one mutant.

@dataclasses.dataclass
class Outcome:
    mutant: Mutant
    verdict: str     # killed-cpp, killed-python, survived, equivalent, stillborn
    timeout: bool = False
    detail: str = ""


class Job:
    def __init__(self, base: Base, unit: Unit, root: Path):
        self.base, self.unit, self.root = base, unit, root
        shutil.rmtree(root, ignore_errors=True)
        (root / "overlay").mkdir(parents=True)
        (root / "obj").mkdir()
        (root / "mod").mkdir()

    def compile(self, obj: str, mutant: Mutant, overlay_file: Path) -> str:
        directory, command = self.base.compdb[obj]
        argv = shlex.split(command)
        if argv[0] == "ccache":
            argv = argv[1:]
        out, drop, args = None, False, []
        for i, a in enumerate(argv):
            if drop:
                drop = False
                continue
            if a in ("-MT", "-MF"):
                drop = True
                continue
            if a in ("-MD", "-g") or re.fullmatch(r"-O[0-3s]", a):
                continue
            if a == "-o":
                drop = True
                continue
            args.append(a)
        src = str(ROOT / mutant.file)
        if args[-1] == src:  # the mutated source itself
            args[-1] = str(overlay_file)
        out = str(self.root / "obj" / (hashlib.sha1(obj.encode()).hexdigest()[:12] + ".o"))
        # The overlay's folder first: a mutated header is found there before the original.
        args = [args[0], "-O1", "-g0", "-I" + str(self.root / "overlay" / "src")] + args[1:] + ["-o", out]
        r = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr[-3000:])
        return out

    def link(self, command: str, keep_objects, replaced: dict, output: Path) -> None:
        argv = shlex.split(command)
        directory = self.base.build
        new, inserted = [], False
        wrap_ok = keep_objects is None or any("test_msg_parser_cutter" in o for o in keep_objects)
        for i, a in enumerate(argv):
            if a == "-o" or (i > 0 and argv[i - 1] == "-o"):
                continue
            if a.startswith("-Wl,--wrap=") and not wrap_ok:
                continue
            if a.endswith(".o"):
                absolute = os.path.normpath(os.path.join(directory, a))
                if keep_objects is not None and absolute not in keep_objects:
                    continue
                new.append(replaced.pop(absolute, absolute))
                continue
            if a.endswith(".a") and not inserted:
                # Recompiled library members go first: the archive's own is then never pulled in.
                new.extend(replaced.values())
                inserted = True
            new.append(a)
        new[1:1] = ["-o", str(output)]
        r = subprocess.run(new, cwd=directory, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr[-3000:])

    def test_objects(self) -> set[str]:
        objs = set()
        for t in self.unit.tests:
            o = os.path.normpath(os.path.join(self.base.build, f"CMakeFiles/wv_core_tests.dir/{t}.o"))
            if o not in self.base.compdb:
                raise SystemExit(f"{t}: no object in the base build")
            objs.add(o)
        return objs

    def build_exe(self, mutant: Mutant | None) -> Path:
        tests = self.test_objects()
        replaced = {}
        if mutant is not None:
            overlay = self.root / "overlay" / mutant.file
            shutil.rmtree(self.root / "overlay" / "src", ignore_errors=True)
            overlay.parent.mkdir(parents=True, exist_ok=True)
            overlay.write_text(mutant.text)
            own = {str(ROOT / f) for f in self.unit.files if f.endswith(".cpp")}
            for obj in self.base.dependents(ROOT / mutant.file):
                # The unit's tests and its own sources: what the unit's executable runs of it.
                if obj in tests or self.base.source(obj) in own:
                    replaced[obj] = self.compile(obj, mutant, overlay)
        exe = self.root / "unit_tests"
        self.link(self.base.test_link, tests, replaced, exe)
        return exe

    def build_module(self, mutant: Mutant) -> Path:
        overlay = self.root / "overlay" / mutant.file
        replaced = {}
        for obj in self.base.dependents(ROOT / mutant.file):
            if "/wv_core_tests.dir/" in obj or "/wv_stub_types.dir/" in obj or "/tests/" in obj:
                continue
            if "/wv_zelto_sdk.dir/" in obj or "/wv_" in obj:
                replaced[obj] = self.compile(obj, mutant, overlay)
        name = Path(shlex.split(self.base.module_link)[shlex.split(self.base.module_link).index("-o") + 1]).name
        self.link(self.base.module_link, None, replaced, self.root / "mod" / name)
        return self.root / "mod"

    def run_cpp(self, exe: Path, timeout: float) -> tuple[bool, bool, str]:
        try:
            r = subprocess.run([str(exe), f"--gtest_filter={self.unit.gtest_filter}", "--gtest_brief=1"],
                               capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return False, True, "timed out"
        fails = [l for l in r.stdout.splitlines() if l.startswith("[  FAILED  ]")]
        return r.returncode == 0, False, "; ".join(fails[:3]) or f"exit {r.returncode}"

    def run_python(self, moddir: Path, timeout: float) -> tuple[bool, bool, str]:
        env = dict(os.environ, PYTHONPATH=str(moddir))
        try:
            r = subprocess.run([str(ROOT / ".venv/bin/python"), "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                                *[str(ROOT / p) for p in self.unit.python]],
                               capture_output=True, text=True, timeout=timeout, env=env, cwd=ROOT)
        except subprocess.TimeoutExpired:
            return False, True, "timed out"
        tail = [l for l in r.stdout.splitlines() if l.startswith("FAILED") or "passed" in l or "failed" in l]
        return r.returncode == 0, False, "; ".join(tail[-2:])


def run_unit(name: str, unit: Unit, base: Base, args) -> list[Outcome]:
    mutants = planted_mutants(name, unit) + rule_mutants(name, unit, args.rules, args.seed)
    for m in mutants:
        m.id = mutant_id(m)
    if args.only:
        mutants = [m for m in mutants if m.id in args.only.split(",")]
    print(f"== {name}: {len(mutants)} mutants ({sum(m.kind == 'planted' for m in mutants)} planted)", flush=True)
    # The unmutated unit must pass, and its time sets the timeout.
    probe = Job(base, unit, base.build / "mutate-jobs" / f"{os.getpid()}-{name}-base")
    exe = probe.build_exe(None)
    # A loaded machine can fail a timing test now and then: the unmutated unit gets three tries.
    for _ in range(3):
        began = time.monotonic()
        ok, _, detail = probe.run_cpp(exe, 600)
        cpp_time = time.monotonic() - began
        if ok:
            break
    if not ok:
        print(f"  the unmutated unit fails its own tests ({detail}): skipped")
        shutil.rmtree(probe.root, ignore_errors=True)
        return []
    timeout = max(30.0, 8 * cpp_time)
    python_checked = {}
    lock = threading.Lock()
    free = list(range(args.jobs))

    def one(m: Mutant) -> Outcome:
        with lock:
            slot = free.pop()
        try:
            job = Job(base, unit, base.build / "mutate-jobs" / f"{os.getpid()}-{name}-{slot}")
            try:
                exe = job.build_exe(m)
            except RuntimeError as e:
                return Outcome(m, "stillborn", detail=str(e).strip().splitlines()[-1][:200] if str(e).strip() else "")
            ok, hung, detail = job.run_cpp(exe, timeout)
            if not ok and not hung:
                # Killed when two of three runs fail: one failure alone may be the machine's load.
                ok = job.run_cpp(exe, timeout)[0] and job.run_cpp(exe, timeout)[0]
            if not ok:
                return Outcome(m, "killed-cpp", hung, detail)
            if unit.python and not args.no_python:
                with lock:
                    if "base" not in python_checked:
                        python_checked["base"] = None
                        first = True
                    else:
                        first = False
                if first:
                    bok, _, bdetail = job.run_python(base.build, 900)
                    python_checked["base"] = (bok, bdetail)
                while python_checked["base"] is None:
                    time.sleep(1)
                if not python_checked["base"][0]:
                    return Outcome(m, "survived", detail="Python tests fail unmutated: " + python_checked["base"][1])
                try:
                    moddir = job.build_module(m)
                except RuntimeError as e:
                    return Outcome(m, "survived", detail="module link failed: " + str(e)[-200:])
                ok, hung, detail = job.run_python(moddir, 900)
                if not ok:
                    return Outcome(m, "killed-python", hung, detail)
            if m.id in EQUIVALENT:
                return Outcome(m, "equivalent", detail=EQUIVALENT[m.id])
            return Outcome(m, "survived")
        finally:
            with lock:
                free.append(slot)

    outcomes = []
    with cf.ThreadPoolExecutor(args.jobs) as pool:
        for o in pool.map(one, mutants):
            mark = {"killed-cpp": "killed (C++)", "killed-python": "killed (Python)"}.get(o.verdict, o.verdict)
            print(f"  {o.mutant.id} {o.mutant.kind:7} {mark:15}{' [timeout]' if o.timeout else ''} "
                  f"{o.mutant.desc[:90]}", flush=True)
            outcomes.append(o)
    for slot in ["base", *range(args.jobs)]:
        shutil.rmtree(base.build / "mutate-jobs" / f"{os.getpid()}-{name}-{slot}", ignore_errors=True)
    return outcomes


def report(results: dict[str, list[Outcome]], args) -> str:
    rows = ["| unit | mutants | killed (C++) | killed (Python) | survived | equivalent | timeouts | stillborn |",
            "|---|---|---|---|---|---|---|---|"]
    for name, outs in results.items():
        c = lambda v: sum(o.verdict == v for o in outs)
        counted = [o for o in outs if o.verdict != "stillborn"]
        rows.append(f"| {name} | {len(counted)} | {c('killed-cpp')} | {c('killed-python')} | {c('survived')} | "
                    f"{c('equivalent')} | {sum(o.timeout for o in outs)} | {c('stillborn')} |")
    text = [f"Mutation pass: {args.rules} rule-based mutants at most per unit (seed {args.seed}), "
            f"plus the planted faults.", "", *rows, ""]
    for name, outs in results.items():
        for o in outs:
            if o.verdict in ("survived", "equivalent"):
                text += [f"### {name} {o.mutant.id} ({o.verdict}, {o.mutant.kind}): {o.mutant.desc}",
                         *( [f"equivalent: {o.detail}"] if o.verdict == "equivalent" else
                            [o.detail] if o.detail else []),
                         "```diff", o.mutant.diff().rstrip(), "```", ""]
    return "\n".join(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--unit", action="append", help="a unit to mutate (repeatable; default: all)")
    ap.add_argument("--list", action="store_true", help="list the units and their files")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--rules", type=int, default=40, help="rule-based mutants per unit at most")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", help="run only the mutants with these ids (comma-separated)")
    ap.add_argument("--planted-only", action="store_true")
    ap.add_argument("--no-python", action="store_true", help="C++ tests only")
    ap.add_argument("--build", default="build/mutate", help="the base build (configured here if missing)")
    ap.add_argument("--report", help="where the report goes (default: <build>/mutate-report.md)")
    args = ap.parse_args()
    if args.list:
        for n, u in UNITS.items():
            print(f"{n:16} {' '.join(u.files)}\n{'':16} tests: {' '.join(u.tests)} {' '.join(u.python)}")
        return
    if args.planted_only:
        args.rules = 0
    build = (ROOT / args.build).resolve()
    if not (build / "build.ninja").exists():
        env = dict(os.environ)
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DWV_BUILD_PYTHON=ON",
                        "-DWV_BUILD_TESTS=ON", f"-DPython_EXECUTABLE={ROOT / '.venv/bin/python'}",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, env=env)
    subprocess.run(["cmake", "--build", str(build), "-j", str(max(2, args.jobs)), "--target", "wv_core_tests",
                    "wv_zelto_sdk"], check=True)
    base = Base(build)
    names = args.unit or list(UNITS)
    results = {}
    for n in names:
        if n not in UNITS:
            sys.exit(f"no unit {n}: see --list")
        results[n] = run_unit(n, UNITS[n], base, args)
    text = report(results, args)
    print(text)
    Path(args.report or build / "mutate-report.md").write_text(text + "\n")


if __name__ == "__main__":
    main()
