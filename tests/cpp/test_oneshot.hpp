/*
 * A one-shot channel built as a Sender and a Receiver sharing one mutex-guarded State: a sent
 * value goes straight to a parked receive, or is stored until a receive takes it. `closed` marks
 * the sending side as finished, `taken` marks the value as delivered, and `waiter` holds at most
 * one parked receive. Every completion runs outside the lock, after `decided` has been set under
 * it, so send, drop and cancellation never complete the same wait twice. A receive that comes
 * after the value is gone, or after the sender was dropped unsent, completes at once with nullopt.
 */
#pragma once
// A one-shot channel: one value, sent at most once, received at most once. Dropping the sender
// without sending closes the channel. Receiving honours the cancellation slot.
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/detail/suspended_wait.hpp"

namespace wvtest {

template <class T>
class OneShot {
    using WaitT = wv::runtime::detail::SuspendedWait<std::error_code, std::optional<T>>;

    struct State {
        std::mutex m;
        std::optional<T> value;
        bool closed = false;  // sender sent or was dropped
        bool taken = false;
        std::shared_ptr<WaitT> waiter;

        // Under m: hands the outcome to a waiter, if one is parked.
        std::shared_ptr<WaitT> take_waiter() {
            // Setting `decided` here is what makes a later cancellation handler back off for this
            // wait.
            auto w = std::move(waiter);
            if (w) w->decided = true;
            return w;
        }
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        // Dropping an unsent sender wakes a parked receiver with nullopt.
        ~Sender() { close(); }
        // False when the value was sent already.
        bool send(T v) {
            // A moved-from or already-used sender holds no state and refuses.
            if (!s_) return false;
            std::shared_ptr<WaitT> w;
            {
                std::lock_guard lk(s_->m);
                if (s_->closed) return false;
                s_->closed = true;
                if (s_->waiter) {
                    w = s_->take_waiter();
                    // The value bypasses `value` and goes to the waiter, so `taken` is set now; a
                    // later receive then gets nullopt.
                    s_->taken = true;
                } else {
                    s_->value = std::move(v);
                }
            }
            if (w) w->complete(std::error_code{}, std::optional<T>(std::move(v)));
            // Clearing the state makes the destructor's close a no-op after a successful send.
            s_.reset();
            return true;
        }

    private:
        void close() {
            if (!s_) return;
            std::shared_ptr<WaitT> w;
            {
                std::lock_guard lk(s_->m);
                if (!s_->closed) {
                    s_->closed = true;
                    w = s_->take_waiter();
                }
            }
            if (w) w->complete(std::error_code{}, std::nullopt);
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

        // Completes with the value, or nullopt once the sender is gone without sending (or the
        // value was received already). operation_aborted when cancelled.
        template <class Token = const asio::use_awaitable_t<>&>
        auto async_receive(Token&& token = asio::use_awaitable) {
            return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
                [s = s_](auto handler) { initiate(s, WaitT::make(std::move(handler))); }, token);
        }
        asio::awaitable<std::optional<T>> receive() { return async_receive(asio::use_awaitable); }

    private:
        static void initiate(std::shared_ptr<State> s, std::shared_ptr<WaitT> p) {
            std::optional<T> now;
            bool ready = false;
            {
                std::lock_guard lk(s->m);
                // The call completes at once if the sender is finished, the value was taken, or
                // another receive is already parked; the second receive does not replace the
                // first. For example, send then receive yields the value and sets `taken`; a
                // receive after that yields nullopt.
                if (s->closed || s->taken || s->waiter) {
                    ready = true;
                    if (!s->taken && s->value) {
                        now = std::move(s->value);
                        s->value.reset();
                        s->taken = true;
                    }
                } else {
                    s->waiter = p;
                }
                if (ready) p->decided = true;
            }
            if (ready) {
                p->complete(std::error_code{}, std::move(now));
                return;
            }
            // The cancel handler holds the wait only weakly and does nothing once it is gone.
            std::weak_ptr<WaitT> weak = p;
            p->on_cancel([s, weak](asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                {
                    std::lock_guard lk(s->m);
                    // If send or drop already decided this wait, cancellation is too late and must
                    // not complete it again.
                    if (w->decided) return;
                    w->decided = true;
                    // Clearing the waiter means a later send stores its value for the next receive
                    // instead.
                    s->waiter.reset();
                }
                w->complete(asio::error::operation_aborted, std::nullopt);
            });
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        // Both ends share the one State, which lives as long as either end holds it.
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace wvtest
