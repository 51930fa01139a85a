#include "serial/port_io.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/posix/descriptor_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/loop_exec.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"

namespace wv::serial {

namespace {
std::system_error os_error(int err) { return std::system_error(std::error_code(err, asio::error::get_system_category())); }

// The rest of a request that the driver did not take at once.
asio::awaitable<std::size_t> write_rest(asio::posix::stream_descriptor* stream, std::span<const uint8_t> rest) {
    auto writing = write_all(stream, rest);
    const WriteEnd end = co_await std::move(writing);
    wv::runtime::throw_if_failed(end.ec);
    co_return end.n;
}
}  // namespace

// Step by step, each set up here before the task suspends: a composed write sets its next step up
// inside the last one's completion, where a failed allocation loses the write.
asio::awaitable<WriteEnd> write_all(asio::posix::stream_descriptor* stream, std::span<const uint8_t> bytes) {
    WriteEnd done;
    while (done.n < bytes.size()) {
        const auto rest = bytes.subspan(done.n);
        auto writing = wv::runtime::await_end([stream, rest](auto wake) {
            stream->async_write_some(asio::buffer(rest.data(), rest.size()), std::move(wake));
        });
        const WriteEnd step = co_await std::move(writing);
        done.n += step.n;
        if (step.ec) {
            done.ec = step.ec;
            break;
        }
    }
    co_return done;
}

PortIo::PortIo(SerialPort& port, WriteCall write_call) : port_(port), write_call_(write_call), watch_(*this) {}

wv::runtime::FdWaiter* PortIo::waiter_for(const asio::any_io_executor& ex, int fd) {
    wv::runtime::FdWaiter* w = fd >= 0 ? wv::runtime::fd_waiter(ex) : nullptr;
    bool armed = w != nullptr && w == armed_by_;
    armed_by_ = nullptr;
    if (w != nullptr && !armed) armed = port_.hand_to_loop(*w);
    watched_by_.store(armed ? w : nullptr, std::memory_order_release);
    return armed ? w : nullptr;
}

void PortIo::expect_input(const asio::any_io_executor& ex) {
    wv::runtime::FdWaiter* w = port_.is_open() ? wv::runtime::fd_waiter(ex) : nullptr;
    armed_by_ = nullptr;
    if (w != nullptr && port_.hand_to_loop(*w)) armed_by_ = w;
}

std::optional<asio::awaitable<std::size_t>> PortIo::write(std::span<const uint8_t> bytes) {
    const int fd = port_.native_handle();
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = write_call_(fd, bytes.data() + sent, bytes.size() - sent);
        const int err = errno;
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
            // The driver's buffer is full: the rest waits for room on the port's worker.
            return write_rest(&port_.stream(), bytes.subspan(sent));
        } else if (err != EINTR) {
            throw os_error(err);
        }
    }
    return std::nullopt;
}

// Completes `handler` with what one read brought once the port was readable; waits again when
// nothing was there after all. Runs where the wait's end is delivered: on the reading task's
// executor, as the task's own step would.
template <class Handler>
class PortIo::ReadStep {
public:
    ReadStep(PortIo& io, std::span<uint8_t> buf, Handler&& handler)
        : io_(&io), buf_(buf), handler_(std::move(handler)) {}
    ReadStep(ReadStep&& o) noexcept
        : fd(o.fd), io_(std::exchange(o.io_, nullptr)), buf_(o.buf_), handler_(std::move(o.handler_)) {}
    ReadStep& operator=(ReadStep&&) = delete;

    // Whether this step still holds the read's handler (it was not moved on).
    bool holds() const { return io_ != nullptr; }
    // Completes the read with `ec` at once.
    void fail(std::error_code ec) {
        io_ = nullptr;
        std::move(handler_)(ReadEnd{ec, 0});
    }

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler_); }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return asio::get_associated_cancellation_slot(handler_);
    }

    int fd = -1;  // the descriptor waited for

    void operator()(std::error_code ec) {
        if (!ec) {
            const ssize_t n = ::read(fd, buf_.data(), buf_.size());
            const int err = errno;
            if (n > 0) {
                std::move(handler_)(ReadEnd{ec, static_cast<std::size_t>(n)});
                return;
            }
            if (n == 0) {
                ec = asio::error::eof;
            } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
                ec = std::error_code(err, asio::error::get_system_category());
            } else if (io_->cancel_asked()) {
                ec = asio::error::operation_aborted;
            } else {
                PortIo& io = *io_;
                const executor_type ex = get_executor();
                const int again = io.port_.native_handle();
                io.start_wait(io.waiter_for(ex, again), again, std::move(*this));
                return;
            }
        }
        std::move(handler_)(ReadEnd{ec, 0});
    }

private:
    PortIo* io_;
    std::span<uint8_t> buf_;
    Handler handler_;
};

namespace {
// The end of a wait that the task's loop watches: handed on to the task's own executor, where the
// task's cancellation slot belongs. Made empty, possibly before the task suspends; the read's step
// moves in when its wait starts. Handing it on needs memory (Asio's type-erased function) where
// there may be none: then it goes to the task's worker in the room made with the wait.
template <class Step>
struct LoopWaitDone final : wv::runtime::FdWaiter::Done {
    // Shared with the handler that hands it on: a handler that could not be queued leaves it here.
    struct Back {
        std::optional<Step> step;
        asio::cancellation_slot slot;
        std::error_code ec;
        wv::runtime::PostRoom room;
    };
    LoopWaitDone() : back(std::make_shared<Back>()) {}
    void hold(Step&& s) {
        back->step.emplace(std::move(s));
        back->slot = back->step->get_cancellation_slot();
    }
    asio::cancellation_slot slot() const { return back->slot; }
    void complete(std::error_code ec) noexcept override {
        back->ec = ec;
        const auto resume = [b = back] {
            if (b->slot.is_connected()) b->slot.clear();
            (*b->step)(b->ec);
        };
        // The room is this wait's own, and a loop's task runs on a worker: it always takes it.
        (void)back->room.post_else_in_room(back->step->get_executor(), resume);
    }
    std::shared_ptr<Back> back;
};
}  // namespace

// A worker wait's handler: the step it ends, kept outside Asio's operation. It names no executor:
// Asio calls it on the port's worker, and it hands the step over to the task's executor itself,
// into the room made with the wait when there is no memory for it (Asio's own hand-over allocates,
// and one that fails loses the step and the read).
template <class Step>
struct HeldStep {
    struct Held {
        std::optional<Step> step;
        wv::runtime::PostRoom room;
    };
    std::shared_ptr<Held> held;

    using cancellation_slot_type = typename Step::cancellation_slot_type;
    cancellation_slot_type get_cancellation_slot() const noexcept { return held->step->get_cancellation_slot(); }

    void operator()(std::error_code ec) {  // not noexcept: see PostRoom::hand_over()
        const auto resume = [h = held, ec] {
            Step s = std::move(*h->step);
            h->step.reset();
            s(ec);
        };
        held->room.hand_over(held->step->get_executor(), resume);
    }
};

// Starts the wait of `step`. `made`: a loop wait's end, made before the task suspended. Inside
// Asio's initiation, whose suspension must not fail, a read's first wait allocates nothing else
// that the module can see to; what does fail (the worker's wait) completes the read at once with
// ENOMEM, with the step the failure left in place.
template <class Step>
void PortIo::start_wait(wv::runtime::FdWaiter* w, int fd, Step&& step, std::unique_ptr<wv::runtime::FdWaiter::Done> made) {
    step.fd = fd;
    using Done = LoopWaitDone<std::decay_t<Step>>;
    try {
        if (w != nullptr) {
            std::unique_ptr<Done> done(made != nullptr ? static_cast<Done*>(made.release()) : new Done());
            done->hold(std::move(step));
            auto slot = done->slot();
            w->wait_readable(fd, std::move(done), slot);
        } else {
            // Asio is handed a pointer to the step: a wait that fails after Asio took its handler
            // (its cancellation slot's memory) destroys only that, and the read still ends.
            using Held = typename HeldStep<std::decay_t<Step>>::Held;
            auto held = std::make_shared<Held>();
            held->step.emplace(std::move(step));
            try {
                port_.stream().async_wait(asio::posix::descriptor_base::wait_read, HeldStep<std::decay_t<Step>>{held});
            } catch (...) {
                if (held->step) held->step->fail(wv::runtime::no_memory());
            }
        }
    } catch (...) {
        if (step.holds()) step.fail(wv::runtime::no_memory());
    }
}

asio::awaitable<ReadEnd> PortIo::read_some(const asio::any_io_executor& ex, std::span<uint8_t> buf) {
    // A cancellation asked between two waits (the deadline fired while the task was between
    // them) is not lost.
    if (cancel_asked()) throw std::system_error(asio::error::operation_aborted);
    const int fd = port_.native_handle();
    wv::runtime::FdWaiter* w = waiter_for(ex, fd);
    using Signature = void(ReadEnd);
    using Step = ReadStep<asio::async_result<asio::use_awaitable_t<>, Signature>::handler_type>;
    // Made before the task suspends, where a failed allocation ends the read like any other;
    // dropped if the read never starts.
    std::unique_ptr<wv::runtime::FdWaiter::Done> made(w != nullptr ? new LoopWaitDone<Step>() : nullptr);
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [this, w, fd, buf, made = std::move(made)](auto handler) mutable {
            static_assert(std::is_same_v<Step, ReadStep<std::decay_t<decltype(handler)>>>);
            Step step(*this, buf, std::move(handler));
            start_wait(w, fd, std::move(step), std::move(made));
        },
        asio::use_awaitable);
}

void PortIo::cancel_wait() {
    ask_cancel();
    if (auto* w = watched_by()) w->cancel_wait(port_.native_handle());
    port_.cancel_worker_wait();
}

struct DeadlineWatch::State {
    explicit State(PortIo& p) : io(&p), home(p.port().executor()), timer(p.port().executor()) {}

    std::mutex m;  // guards everything below, the timer object included
    PortIo* io;
    asio::any_io_executor home;
    asio::steady_timer timer;
    bool closed = false;
    // The operation in progress.
    bool active = false;
    bool fired = false;
    bool cancelled = false;  // the cancellation posted at its deadline has run
    uint64_t op = 0;
    std::chrono::steady_clock::time_point until{};
    asio::any_io_executor ex;
    // The timer: whether a wait of it is pending, for when, and which of its waits counts.
    bool pending = false;
    std::chrono::steady_clock::time_point expiry{};
    uint64_t wait_no = 0;

    // Lock held.
    void start_timer(const std::shared_ptr<State>& self, std::chrono::steady_clock::time_point at) {
        pending = true;
        expiry = at;
        const uint64_t no = ++wait_no;
        timer.expires_at(at);  // a wait still pending ends as cancelled, and is ignored
        timer.async_wait(asio::bind_executor(home, [self, no](std::error_code) { self->on_timer(self, no); }));
    }

    void on_timer(const std::shared_ptr<State>& self, uint64_t no) {
        std::lock_guard lk(m);
        if (no != wait_no) return;
        pending = false;
        if (closed || !active) return;  // nothing to watch: the next operation starts the timer
        const auto now = std::chrono::steady_clock::now();
        if (now < until) {
            start_timer(self, until);  // an operation that started after the one it was set for
            return;
        }
        if (fired) {
            // The cancellation has waited in line too long: the thread that runs the operation
            // is busy elsewhere.
            if (!cancelled)
                if (auto* w = io->watched_by()) w->hand_over();
            return;
        }
        fired = true;
        io->ask_cancel();
        asio::post(ex, [self, which = op] {
            std::lock_guard lk(self->m);
            if (self->closed || !self->active || self->op != which) return;  // it ended meanwhile
            self->cancelled = true;
            self->io->cancel_wait();
        });
        // How long the cancellation may wait for the operation's thread before the operation is
        // handed to its worker.
        start_timer(self, now + wv::runtime::kHandOverAfter);
    }
};

DeadlineWatch::DeadlineWatch(PortIo& io) : state_(std::make_shared<State>(io)) {}

DeadlineWatch::~DeadlineWatch() {
    std::lock_guard lk(state_->m);
    state_->closed = true;
    state_->active = false;
    if (state_->pending) state_->timer.cancel();
}

void DeadlineWatch::arm(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point until) {
    std::lock_guard lk(state_->m);
    auto& s = *state_;
    ++s.op;
    s.active = true;
    s.fired = false;
    s.cancelled = false;
    s.io->begin_operation();
    s.until = until;
    s.ex = ex;
    // A timer set for a later time is brought forward; one set for an earlier time moves on when
    // it fires.
    if (!s.pending || s.expiry > until) s.start_timer(state_, until);
}

void DeadlineWatch::extend(std::chrono::steady_clock::time_point until) {
    std::lock_guard lk(state_->m);
    auto& s = *state_;
    // The timer set for the earlier time moves on when it fires.
    if (s.active && !s.fired && until > s.until) s.until = until;
}

bool DeadlineWatch::disarm() {
    std::lock_guard lk(state_->m);
    if (!state_->active) return false;
    state_->io->end_operation();
    state_->active = false;
    return state_->fired;
}

}  // namespace wv::serial
