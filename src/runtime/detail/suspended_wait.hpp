#pragma once
// One suspended asynchronous wait with a type-erased completion handler. Our own primitives (the
// mutex, the broadcast channel) keep their waiters as these. Completion always goes through the
// handler's own executor, and the cancellation slot is cleared there too: asio's slots are not
// thread-safe, and the handler's executor is where the slot is emitted from.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

namespace wv::runtime::detail {

asio::any_io_executor default_executor();

template <class... Args>
class SuspendedWait : public std::enable_shared_from_this<SuspendedWait<Args...>> {
public:
    // Guarded by the owning primitive's mutex: true once completion has been decided.
    bool decided = false;
    // Guarded by the owning primitive's mutex: the next wait parked behind this one, for a
    // primitive that parks its waiters in a list and so never allocates to park or to wake.
    std::shared_ptr<SuspendedWait> next_parked;
    // Free for the owning primitive: set while it queues a completion through complete_with(),
    // to tell a `make` destroyed by a failure to queue from one dropped unrun afterwards.
    std::atomic<bool> queuing{false};

    template <class Handler>
    static std::shared_ptr<SuspendedWait> make(Handler&& h) {
        auto p = std::shared_ptr<SuspendedWait>(new SuspendedWait());
        p->ex_ = asio::get_associated_executor(h, default_executor());
        p->slot_ = asio::get_associated_cancellation_slot(h);
        p->handler_ = std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h));
        return p;
    }

    // A wait whose handler, of type H, is installed later without allocating: what it needs is
    // allocated here, before the caller suspends (an initiation runs where nothing may throw).
    template <class H>
    static std::shared_ptr<SuspendedWait> prepare() {
        auto p = std::shared_ptr<SuspendedWait>(new SuspendedWait());
        p->handler_ = std::make_unique<Impl<H>>();
        p->ex_ = default_executor();  // the fallback, taken here: it may have to start the runtime
        return p;
    }
    // Once, on a wait made by prepare<H>().
    template <class H>
    void install(H h) noexcept {
        ex_ = asio::get_associated_executor(h, ex_);
        slot_ = asio::get_associated_cancellation_slot(h);
        static_cast<Impl<H>*>(handler_.get())->h_.emplace(std::move(h));
    }

    // Installs the cancellation callback (runs on the handler's executor when emitted).
    template <class F>
    void on_cancel(F f) {
        if (slot_.is_connected()) slot_.assign(std::move(f));
    }

    // Call exactly once, after setting `decided` under the owner's mutex. When the completion
    // cannot be queued (std::bad_alloc), nothing has changed: the wait may be completed later.
    void complete(Args... args) {
        auto self = this->shared_from_this();
        asio::post(ex_, [self, tup = std::make_tuple(std::move(args)...)]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            auto h = std::move(self->handler_);
            std::apply([&](auto&&... a) { h->invoke(std::move(a)...); }, std::move(tup));
        });
    }

    // As complete(), with the arguments made by `make()` when the completion runs. When the
    // completion cannot be queued, `make` is destroyed unused, during the std::bad_alloc's unwinding;
    // when it is queued and then dropped unrun (its executor gone), `make` is destroyed unused too.
    template <class Make>
    void complete_with(Make make) {
        auto self = this->shared_from_this();
        asio::post(ex_, [self, make = std::move(make)]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            auto h = std::move(self->handler_);
            std::apply([&](auto&&... a) { h->invoke(std::move(a)...); }, make());
        });
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void invoke(Args... args) = 0;
    };
    template <class H>
    struct Impl final : Base {
        Impl() = default;
        explicit Impl(H h) : h_(std::move(h)) {}
        void invoke(Args... args) override { std::move(*h_)(std::move(args)...); }
        std::optional<H> h_;
    };

    SuspendedWait() = default;
    asio::any_io_executor ex_;
    asio::cancellation_slot slot_;
    std::unique_ptr<Base> handler_;
};

}  // namespace wv::runtime::detail
