#pragma once
// The queue in front of a consumer that several threads feed in chunks while one of them, the
// deliverer, hands the chunks to the consumer (a kit MessageParser's frame parser, whose consumer
// runs the application's code). Calls run under an outer lock (the interpreter lock) that the
// queue never takes itself: it reaches it, and the pending interrupts, through two hooks, so the
// queue builds and runs without Python.
//
// Contract, on every path:
// - The bytes queued never exceed the bound, apart from the one chunk that finds the queue empty
//   and at most one chunk per interrupt (the rest of a chunk whose delivery a stop ended, or the
//   chunk of a feed interrupted while it waited for room: a feed that ends in an interrupt has
//   taken its chunk). No call appends without asking whether its chunk fits.
// - A call that takes the delivering role delivers at least one queued chunk before it may hand
//   the role over, so every delivery makes progress.
// - Feeds that find no room wait in a line, without the outer lock, and are served in the order
//   they came, so none starves; where a wait could close a cycle of waits (the thread delivers
//   this queue, or delivers one whose deliverer waits for it, directly or through others) the
//   feed is refused instead.
// - Threads start and stop delivering and waiting only with the outer lock held.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace wv::runtime {

class FeedQueue {
public:
    struct Chunk {
        std::string device_id;
        std::vector<uint8_t> bytes;
    };

    // What the queue asks of the world around it. Called with the outer lock held.
    class Hooks {
    public:
        enum class Check { Wait, Interrupted, Closing };
        // Runs wait(arg) with the outer lock released, then takes the lock back.
        virtual void unlocked(void (*wait)(void*), void* arg) = 0;
        // Before each wait for room: Wait, or Interrupted (an interrupt is pending and now the
        // feed's outcome), or Closing (the threads that would make room may never run again).
        virtual Check before_wait() = 0;

    protected:
        ~Hooks() = default;
    };

    // What the delivering call hands the chunks to. Called with the outer lock held.
    class Consumer {
    public:
        // Takes the chunk; returns how many bytes at its end it did not take (it was asked to
        // stop). May throw std::bad_alloc: the chunk's rest is then dropped.
        virtual size_t take(const std::string& device_id, std::span<const uint8_t> bytes) = 0;
        // True once the delivering call is asked to stop (an interrupt in the consumer).
        virtual bool stopping() const = 0;

    protected:
        ~Consumer() = default;
    };

    // How a feed ended. Deliver: the call holds the delivering role and must call deliver().
    struct Fed {
        enum Kind { Deliver, Queued, Refused, Interrupted, Closing } kind;
        size_t left = 0;  // Deliver: the chunks queued before the role was taken
    };
    // How a delivery ended; the role is given up in every case.
    enum class Delivered { Done, Stopped };

    FeedQueue(size_t bound, Hooks& hooks) : bound_(bound), hooks_(&hooks) {}
    FeedQueue(const FeedQueue&) = delete;
    FeedQueue& operator=(const FeedQueue&) = delete;

    // The feed of one chunk (the bytes stay the caller's until it returns; `device_id` is moved
    // from when the chunk is queued). Waits for room where there is none. Throws std::bad_alloc
    // when the chunk's copy cannot be made: then nothing was taken.
    Fed feed(std::string& device_id, std::span<const uint8_t> data);
    // With the role taken by feed(): the `left` chunks queued before, the own chunk, then the
    // queue, until it is empty or, once a queued chunk was delivered, a feed waits in the line.
    // A stop ends it after the consumer's current step: the rest of that chunk stays at the front,
    // and the own chunk, if not delivered yet, behind what was left before it. A std::bad_alloc
    // of the consumer's ends it too, passed on with the role given up: the rest of that chunk is
    // dropped, what is queued waits for the next call.
    Delivered deliver(size_t left, const std::string& device_id, std::span<const uint8_t> own, Consumer& consumer);

    // A call delivers, or chunks wait for the next one.
    bool busy() const;
    size_t queued_bytes() const;
    // Feeds waiting in the line.
    size_t waiting() const;
    // Appends that went beyond the bound without an interrupt's allowance (none, by contract).
    size_t appends_beyond_bound() const;

private:
    struct Feeder;
    struct Ticket;
    enum class Step { Deliver, Queued, Copy, Wait };

    static Feeder& this_thread();
    Step decide(Ticket& t, std::string& device_id, std::span<const uint8_t> data, size_t& left);
    bool wait_closes_cycle() const;
    void wait_for_room(size_t n);
    bool fits(size_t n) const { return fed_bytes_ == 0 || fed_bytes_ + n <= bound_; }
    void append(Chunk c, bool interrupt, std::ptrdiff_t at = -1);
    void leave_line(const Feeder* f);
    bool deliver_front(Consumer& consumer);

    const size_t bound_;
    Hooks* hooks_;
    mutable std::mutex m_;
    std::condition_variable changed_;  // room, the line moved, or the role is free
    // The thread delivering, or null. Guarded by m_, and changed only with the outer lock held.
    Feeder* deliverer_ = nullptr;
    std::deque<Feeder*> line_;  // guarded by m_: feeds waiting, first come first served
    // Guarded by m_: the deliverer has done its share (its own chunk and a queued one) and hands
    // the role to the next feed, which joins the line rather than the queue.
    bool handing_over_ = false;
    // Guarded by m_. The chunk at the front stays there, and counted, while it is delivered: only
    // the deliverer takes chunks out, the others append at the back.
    std::deque<Chunk> fed_;
    size_t fed_bytes_ = 0;
    size_t beyond_bound_ = 0;
};

}  // namespace wv::runtime
