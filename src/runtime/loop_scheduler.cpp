#include "runtime/loop_scheduler.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "runtime/out_of_memory.hpp"

namespace wv::runtime {

namespace {
// Steps run in one turn of the loop at most; what is left waits for the loop's next turn, so
// that a task that keeps queueing work never holds up the loop's other callbacks.
constexpr size_t kStepsPerTurn = 1024;
}  // namespace

LoopScheduler::LoopScheduler(std::shared_ptr<LoopSelector> selector) : selector_(std::move(selector)) {}

LoopScheduler::~LoopScheduler() = default;

void LoopScheduler::wake() {
    seam_counts().wakes.fetch_add(1, std::memory_order_relaxed);
    selector_->wake();
}

size_t LoopScheduler::open_waits() {
    std::lock_guard lk(m_);
    return waits_.size();
}

// A step handed to a worker: counted until it has run there (or is dropped unrun), so that the
// loop takes its tasks' steps back only once none of them is left on a worker.
struct LoopScheduler::Handed {
    std::shared_ptr<LoopScheduler> self;
    Step step;
    Handed(std::shared_ptr<LoopScheduler> s, Step st) : self(std::move(s)), step(std::move(st)) {}
    Handed(Handed&&) noexcept = default;
    Handed& operator=(Handed&&) = delete;
    ~Handed() {
        if (self) self->worker_step_done();
    }
    void operator()() {
        Step s = std::move(step);  // gone before the count goes down
        s();
    }
};

void LoopScheduler::worker_step_done() noexcept {
    std::lock_guard lk(m_);
    --on_workers_;
    with_workers_.store(handed_over_ || on_workers_ > 0, std::memory_order_release);
}

bool LoopScheduler::steps_with_workers() const noexcept { return with_workers_.load(std::memory_order_acquire); }

void LoopScheduler::enter_steps() noexcept {
    std::lock_guard lk(m_);
    ++inline_runs_;
}

void LoopScheduler::leave_steps() noexcept {
    std::lock_guard lk(m_);
    --inline_runs_;
}

bool LoopScheduler::push(Step& step, asio::io_context* fallback) {
    bool wake_it;
    {
        std::unique_lock lk(m_);
        if (closed_) return false;
        if (fallback != nullptr && (handed_over_ || on_workers_ > 0)) {
            // The loop's tasks' steps are with their workers: this one follows them there.
            ++on_workers_;
            lk.unlock();
            seam_counts().worker_steps.fetch_add(1, std::memory_order_relaxed);
            asio::post(*fallback, Handed(shared_from_this(), std::move(step)));
            return true;
        }
        // Room first: a failed allocation leaves `step` with the caller and nothing queued.
        items_.reserve(items_.size() + 1);
        wake_it = items_.empty() && reserved_.empty() && !running_;
        const auto now = std::chrono::steady_clock::now();
        items_.push_back(Work{std::move(step), fallback, now});
        // Queued: from here on the loop is woken whatever fails. Without memory for the stale
        // watch the step waits for the loop's turn; the next push watches again.
        if (fallback != nullptr && !stale_pending_) arm_stale_timer(fallback, now);
    }
    seam_counts().pushes.fetch_add(1, std::memory_order_relaxed);
    if (wake_it) wake();
    return true;
}

bool LoopScheduler::push_reserved(ReservedPtr& r) noexcept {
    bool wake_it;
    {
        std::lock_guard lk(m_);
        if (closed_) return false;
        wake_it = items_.empty() && reserved_.empty() && !running_;
        reserved_.push(std::move(r));
    }
    seam_counts().pushes.fetch_add(1, std::memory_order_relaxed);
    if (wake_it) wake();
    return true;
}

void LoopScheduler::arm_stale_timer(asio::io_context* fallback, std::chrono::steady_clock::time_point first) noexcept {
    // Without memory for the watch, the steps wait for the loop's turn; the next push watches
    // again.
    try {
        if (!stale_timer_) stale_timer_ = std::make_unique<asio::steady_timer>(*fallback);
        stale_timer_->expires_at(first + kHandOverAfter);
        stale_timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->on_stale_timer();
        });
        stale_pending_ = true;
    } catch (const std::exception&) {
        stale_pending_ = false;
    }
}

// On the timer's worker.
void LoopScheduler::on_stale_timer() {
    {
        std::lock_guard lk(m_);
        stale_pending_ = false;
        if (closed_) return;
        const Work* oldest = nullptr;
        for (const auto& w : items_)
            if (w.fallback != nullptr) {
                oldest = &w;
                break;
            }
        if (oldest == nullptr) return;  // taken: the next push watches again
        const auto now = std::chrono::steady_clock::now();
        const bool busy = running_ || inline_runs_ > 0;
        if (busy || now < oldest->since + kHandOverAfter) {
            // Taking them now, or queued since the last look.
            arm_stale_timer(oldest->fallback, busy ? now : oldest->since);
            return;
        }
    }
    hand_over();
}

void LoopScheduler::run_ready() {
    if (inherited()) return;  // the parent's
    turn(-1);
}

void LoopScheduler::port_ready(int fd) {
    if (inherited()) return;
    bool waited;
    {
        std::lock_guard lk(m_);
        waited = std::any_of(waits_.begin(), waits_.end(), [fd](const Wait& w) { return w.fd == fd; });
    }
    // Input that no task of this loop waits for (another loop's reply, a stray byte): the
    // selector would report it again and again. The port is watched again at its next wait.
    if (!waited) {
        forget_port(fd);
        return;
    }
    turn(fd);
}

void LoopScheduler::turn(int port_fd) {
    {
        std::lock_guard lk(m_);
        running_ = true;
        // Running again: the loop takes its tasks' steps back, once their workers ran those they
        // were handed.
        handed_over_ = false;
        with_workers_.store(on_workers_ > 0, std::memory_order_release);
    }
    Runner runner(this, 0, current_runner());
    current_runner() = &runner;
    // Whatever fails in this turn, the loop is not left marked as running: every later push
    // would then skip the wake-up, and the loop's calls would wait for ever.
    struct Ending {
        LoopScheduler& s;
        bool done = false;
        ~Ending() {
            if (done) return;
            std::lock_guard lk(s.m_);
            s.running_ = false;
        }
    } ending{*this};
    // Its completion is queued on this runner, ahead of the rest.
    if (port_fd >= 0)
        if (auto done = take_wait(port_fd)) done->complete({});
    // m_ held. False when there is no room to take the queued steps: they stay queued.
    auto take_items = [&]() {
        runner.reserved.append(reserved_);
        if (!unless_allocation_fails(
                [&] {
                    runner.work.reserve(runner.work.size() + items_.size());
                    return true;
                },
                [] { return false; }))
            return false;
        for (auto& q : items_) runner.work.push_back(std::move(q));
        items_.clear();
        return true;
    };
    bool starved;
    {
        std::lock_guard lk(m_);
        starved = !take_items();
    }
    for (;;) {
        runner.run_steps(kStepsPerTurn);
        std::lock_guard lk(m_);
        if (starved || runner.next < runner.work.size() || (items_.empty() && reserved_.empty())) {
            running_ = false;
            break;
        }
        starved = !take_items();
    }
    ending.done = true;
    // Steps left queued for want of memory: the loop's next turn tries again.
    if (starved) wake();
    current_runner() = runner.outer;
    after_steps();
    if (runner.next < runner.work.size()) {
        // Left for the loop's next turn, ahead of what came meanwhile.
        std::vector<Work> rest;
        for (size_t i = runner.next; i < runner.work.size(); ++i) rest.push_back(std::move(runner.work[i]));
        {
            std::lock_guard lk(m_);
            if (!closed_) {
                for (auto& q : items_) rest.push_back(std::move(q));
                items_.swap(rest);
            }
        }
        wake();
    }
}

void LoopScheduler::close() {
    selector_gone_ = true;
    ports_.clear();  // the selector that watched them is gone
    std::vector<Work> dropped;
    ReservedQueue dropped_reserved;  // steps for the loop only: gone with it
    std::vector<Wait> waits;
    std::vector<LetGo> gone;
    {
        std::lock_guard lk(m_);
        closed_ = true;
        dropped_reserved.append(reserved_);
        dropped.swap(items_);
        waits.swap(waits_);
        gone.swap(let_go_);
        if (stale_pending_) stale_timer_->cancel();
    }
    // What was queued goes to the workers first, ahead of the waits' ends: a task's cancellation
    // queued before the close (its loop's last word) reaches the task before the end of its wait,
    // which it would otherwise take for a failed attempt and try again.
    for (auto& q : dropped)
        if (q.fallback != nullptr) {
            seam_counts().worker_steps.fetch_add(1, std::memory_order_relaxed);
            asio::post(*q.fallback, std::move(q.step));
        }
    // A task waiting here goes on on its worker, as if its wait had been cancelled.
    for (auto& w : waits) w.done->complete(asio::error::operation_aborted);
}

void LoopScheduler::hand_over() noexcept {
    std::vector<Work> moved;
    std::vector<Wait> waits;
    {
        std::lock_guard lk(m_);
        if (closed_ || running_ || inline_runs_ > 0) return;
        handed_over_ = true;
        // Results stay for the loop; the tasks' steps go to their workers, counted there.
        std::vector<Work> kept;
        for (auto& q : items_) (q.fallback != nullptr ? moved : kept).push_back(std::move(q));
        items_.swap(kept);
        waits.swap(waits_);
        on_workers_ += moved.size();
        with_workers_.store(true, std::memory_order_release);
    }
    // A waiting task looks at its port again from its worker (and waits there if nothing came).
    // The loop's selector goes on watching the port: at its next turn, with no wait left, the
    // loop stops that.
    for (auto& w : waits) w.done->complete({});
    seam_counts().worker_steps.fetch_add(moved.size(), std::memory_order_relaxed);
    if (moved.empty()) return;
    auto self = shared_from_this();
    for (auto& q : moved) asio::post(*q.fallback, Handed(self, std::move(q.step)));
}

bool LoopScheduler::arm(int fd, uint64_t source, wv::runtime::WatchedFile& file) noexcept {
    if (inherited() || fd < 0 || selector_gone_) return false;
    // Called under a task's step: the selector is changed later, from the top frame of this
    // thread's call (after_steps), before the loop polls again.
    Port* stale = nullptr;
    for (auto& p : ports_) {
        if (p.fd != fd || p.state == Port::State::Stale) continue;
        if (p.source == source) return p.state != Port::State::Refused;
        stale = &p;
    }
    // Another file under the same number: the selector's entry is stale (its file was closed).
    if (stale != nullptr) stale->state = Port::State::Stale;
    if (!unless_allocation_fails(
            [&] {
                file.add(weak_from_this());
                ports_.push_back(Port{fd, source, Port::State::Asked, {}});
                return true;
            },
            [] { return false; }))
        return false;
    ports_asked_ = true;
    return true;
}

void LoopScheduler::let_go(int fd, uint64_t source, wv::runtime::FdHold hold) noexcept {
    bool wake_it = false;
    {
        std::lock_guard lk(m_);
        if (closed_) return;  // the selector is gone: `hold` goes now
        // Without memory to queue it, the descriptor closes now, as before this waiter watched it.
        if (!unless_allocation_fails(
                [&] {
                    let_go_.push_back(LetGo{fd, source, std::move(hold)});
                    return true;
                },
                [] { return false; }))
            return;
        let_go_asked_.store(true, std::memory_order_release);
        wake_it = !running_ && !running_steps_of(this, 0);
    }
    if (wake_it) wake();
}

bool LoopScheduler::unwatched(int fd) {
    if (selector_gone_) return true;
    return unless_allocation_fails(
        [&] {
            selector_->unwatch(fd);
            return true;
        },
        [] { return false; });
}

void LoopScheduler::forget_port(int fd) {
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i].fd != fd || ports_[i].state == Port::State::Stale) continue;
        // Without memory to unwatch it the port stays watched: the next report tries again.
        if (ports_[i].state == Port::State::Watched && !unwatched(fd)) return;
        ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

void LoopScheduler::after_steps() {
    if (!ports_asked_ && !let_go_asked_.load(std::memory_order_acquire)) return;
    if (inherited()) return;
    std::vector<LetGo> gone;
    {
        std::lock_guard lk(m_);
        gone.swap(let_go_);
        let_go_asked_.store(false, std::memory_order_relaxed);
    }
    // Ports being closed: out of the selector first, then their descriptors may close. One that
    // cannot leave the selector now (no memory) stays as a stale entry holding its descriptor
    // open, and leaves after a later step.
    for (auto& g : gone) {
        for (size_t i = 0; i < ports_.size(); ++i) {
            if (ports_[i].fd != g.fd || ports_[i].source != g.source) continue;
            if (ports_[i].state == Port::State::Watched && !unwatched(g.fd)) {
                ports_[i].state = Port::State::Stale;
                ports_[i].hold = std::move(g.hold);
                ports_asked_ = true;
            } else {
                ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            break;
        }
        g.hold.reset();
    }
    if (!ports_asked_) return;
    ports_asked_ = false;
    // In the order asked: a stale entry leaves before the new file under its number comes in.
    for (size_t i = 0; i < ports_.size();) {
        const Port p = ports_[i];
        if (p.state == Port::State::Stale) {
            if (unwatched(p.fd)) {
                ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ports_asked_ = true;  // tried again after a later step
            ++i;
            continue;
        }
        const auto stale_before = [&] {
            return std::any_of(ports_.begin(), ports_.begin() + static_cast<std::ptrdiff_t>(i),
                               [&](const Port& q) { return q.fd == p.fd && q.state == Port::State::Stale; });
        };
        if (p.state == Port::State::Asked && stale_before()) {
            ports_asked_ = true;  // watched once the stale entry under its number has left
            ++i;
            continue;
        }
        if (p.state == Port::State::Asked) {
            const bool ok = !selector_gone_ && selector_->watch(p.fd);
            // The entry may have gone while the loop watched it (a closed loop clears them).
            for (auto& q : ports_)
                if (q.fd == p.fd && q.source == p.source && q.state == Port::State::Asked)
                    q.state = ok ? Port::State::Watched : Port::State::Refused;
            // A wait already asked of the loop looks again, and then waits on its worker.
            if (!ok)
                if (auto done = take_wait(p.fd)) done->complete({});
        }
        ++i;
    }
}

void LoopScheduler::wait_readable(int fd, std::unique_ptr<Done> done, asio::cancellation_slot slot) {
    // The cancellation is connected before the wait is entered: its handler may need memory, and
    // a wait entered without it would end only when its port or its deadline ends it.
    if (slot.is_connected() && !unless_allocation_fails(
                                   [&] {
                                       slot.assign([this, fd](asio::cancellation_type) { cancel_wait(fd); });
                                       return true;
                                   },
                                   [] { return false; })) {
        done->complete(no_memory());
        return;
    }
    std::unique_ptr<Done> stale;
    bool no_room = false;
    {
        std::lock_guard lk(m_);
        // Room first: a failed allocation leaves `done` here, to end the wait with.
        if (!closed_)
            no_room = !unless_allocation_fails(
                [&] {
                    waits_.reserve(waits_.size() + 1);
                    return true;
                },
                [] { return false; });
        if (!closed_ && !no_room) {
            // A wait left for this descriptor number belongs to a port closed under it.
            for (auto& w : waits_) {
                if (w.fd != fd) continue;
                stale = std::move(w.done);
                w = std::move(waits_.back());
                waits_.pop_back();
                break;
            }
            waits_.push_back(Wait{fd, std::move(done)});
        }
    }
    if (stale) stale->complete(asio::error::operation_aborted);
    if (done) {  // the loop is gone, or it had no room for the wait
        if (slot.is_connected()) slot.clear();
        done->complete(no_room ? no_memory() : std::error_code(asio::error::operation_aborted));
        return;
    }
}

std::unique_ptr<wv::runtime::FdWaiter::Done> LoopScheduler::take_wait(int fd) {
    std::lock_guard lk(m_);
    for (auto& w : waits_) {
        if (w.fd != fd) continue;
        auto done = std::move(w.done);
        w = std::move(waits_.back());
        waits_.pop_back();
        return done;
    }
    return nullptr;
}

void LoopScheduler::cancel_wait(int fd) noexcept {
    auto done = take_wait(fd);
    if (!done) return;
    done->complete(asio::error::operation_aborted);
}

}  // namespace wv::runtime
