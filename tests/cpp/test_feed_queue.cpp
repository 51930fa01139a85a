// The feed queue's thread protocol with threads of its own and a mutex standing in for the
// interpreter lock: the bound on every append, the first-come line, progress on every delivery,
// the interrupt rule, refusal where a wait would close a cycle, and the end at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/feed_queue.hpp"

namespace test_feed_queue {

namespace {

using wv::runtime::FeedQueue;
using namespace std::chrono_literals;

constexpr size_t kBound = 1000;

// The interpreter lock's stand-in and the hooks that reach it. An interrupt is asked for per
// thread and taken by the next wait's check. A feed still waiting 5 s into a test fails it and is
// interrupted, so that a broken rule shows as a failure, not as a hang.
struct Outer final : FeedQueue::Hooks {
    std::mutex gil;
    std::atomic<bool> closing{false};
    static thread_local bool interrupt;
    const std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + 5s;

    void unlocked(void (*wait)(void*), void* arg) override {
        gil.unlock();
        wait(arg);
        gil.lock();
    }
    Check before_wait() override {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "a feed waited for room for 5 s";
            return Check::Interrupted;
        }
        if (closing) return Check::Closing;
        if (std::exchange(interrupt, false)) return Check::Interrupted;
        return Check::Wait;
    }
    // Runs f with the lock released, as Python code in a callable lets other threads run.
    template <class F>
    void released(F f) {
        gil.unlock();
        f();
        gil.lock();
    }
};
thread_local bool Outer::interrupt = false;

// A chunk names its feeder and sequence number in its first bytes.
std::vector<uint8_t> chunk(int feeder, int seq, size_t size) {
    std::vector<uint8_t> b(std::max<size_t>(size, 8), 0);
    std::memcpy(b.data(), &feeder, 4);
    std::memcpy(b.data() + 4, &seq, 4);
    return b;
}

struct Taken {
    int feeder;
    int seq;
    std::thread::id on;
};

// Records every chunk it takes (with the queued bytes at that moment) and runs `during` inside
// each take, as the kit's callable runs inside a delivery.
struct Recorder final : FeedQueue::Consumer {
    FeedQueue* q = nullptr;
    std::vector<Taken> taken;
    size_t most_queued = 0;
    bool stop = false;
    std::function<size_t(const Taken&, size_t size)> during;  // returns the bytes not taken

    size_t take(const std::string&, std::span<const uint8_t> bytes) override {
        Taken t{-1, -1, std::this_thread::get_id()};  // -1: the rest of a chunk, too short to name it
        if (bytes.size() >= 8) {
            std::memcpy(&t.feeder, bytes.data(), 4);
            std::memcpy(&t.seq, bytes.data() + 4, 4);
        }
        taken.push_back(t);
        most_queued = std::max(most_queued, q->queued_bytes());
        return during ? during(t, bytes.size()) : 0;
    }
    bool stopping() const override { return stop; }
};

// One feed with the outer lock held, delivering when the feed takes the role.
FeedQueue::Fed::Kind feed(FeedQueue& q, Recorder& r, std::vector<uint8_t> data,
                          FeedQueue::Delivered* delivered = nullptr) {
    std::string id = "kit";
    const FeedQueue::Fed fed = q.feed(id, data);
    if (fed.kind == FeedQueue::Fed::Deliver) {
        const auto d = q.deliver(fed.left, "kit", data, r);
        if (delivered != nullptr) *delivered = d;
    }
    return fed.kind;
}

void wait_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ready()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
        std::this_thread::sleep_for(200us);
    }
}

struct FeedQueueTest : ::testing::Test {
    Outer outer;
    FeedQueue q{kBound, outer};
    Recorder r;
    void SetUp() override { r.q = &q; }

    // Each thread: `feeds` chunks of `size` in order, with the outer lock held around each feed.
    void feeders(int n, int feeds, size_t size) {
        std::vector<std::thread> ts;
        for (int f = 0; f < n; ++f) {
            ts.emplace_back([&, f] {
                for (int i = 0; i < feeds; ++i) {
                    {
                        std::lock_guard lk(outer.gil);
                        feed(q, r, chunk(f, i, size));
                    }
                    std::this_thread::yield();  // a plain mutex is no fair lock: let the others in
                }
            });
        }
        for (auto& t : ts) t.join();
    }
    // Every chunk of every feeder taken once, each feeder's in order.
    void expect_each_once_in_order(int n, int feeds) {
        std::map<int, std::vector<int>> by_feeder;
        for (const auto& t : r.taken) by_feeder[t.feeder].push_back(t.seq);
        ASSERT_EQ(by_feeder.size(), static_cast<size_t>(n));
        for (auto& [f, seqs] : by_feeder) {
            std::vector<int> want(feeds);
            for (int i = 0; i < feeds; ++i) want[i] = i;
            EXPECT_EQ(seqs, want) << "feeder " << f;
        }
    }
};

// Table: (feeders, chunk size as a share of the bound, feeds each). A callable that lets other
// threads run keeps the queue at its bound; no append goes beyond it and nothing is lost.
TEST_F(FeedQueueTest, KeepsItsBoundOnEveryAppendWithManyFeeders) {
    struct Case {
        int feeders;
        size_t size;
        int feeds;
    };
    for (const Case c : {Case{2, 400, 100}, Case{3, 300, 60}, Case{9, 450, 20}, Case{4, 1, 100}}) {
        SCOPED_TRACE(testing::Message() << c.feeders << " feeders of " << c.size << " bytes");
        r.taken.clear();
        r.most_queued = 0;
        r.during = [&](const Taken&, size_t) {
            outer.released([] { std::this_thread::yield(); });
            return size_t{0};
        };
        feeders(c.feeders, c.feeds, c.size);
        EXPECT_EQ(q.appends_beyond_bound(), 0u);
        EXPECT_LE(r.most_queued, kBound);
        EXPECT_EQ(q.queued_bytes(), 0u);
        EXPECT_FALSE(q.busy());
        expect_each_once_in_order(c.feeders, c.feeds);
    }
}

// A chunk larger than the bound is taken when it finds the queue empty, and only then.
TEST_F(FeedQueueTest, TakesAChunkLargerThanTheBoundOnlyIntoAnEmptyQueue) {
    std::atomic<int> stage{0};
    std::thread big;
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0) {
            outer.released([&] {
                big = std::thread([&] {
                    std::lock_guard lk(outer.gil);
                    EXPECT_EQ(feed(q, r, chunk(1, 0, 3 * kBound)), FeedQueue::Fed::Queued);
                    stage = 1;
                    // Waits until the big chunk is delivered, then delivers itself.
                    EXPECT_EQ(feed(q, r, chunk(1, 1, 10)), FeedQueue::Fed::Deliver);
                    stage = 2;
                });
                wait_until([&] { return stage.load() == 1 && q.waiting() == 1; });
                EXPECT_EQ(q.queued_bytes(), 3 * kBound);  // the second feed waits behind it
            });
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    }
    big.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(q.appends_beyond_bound(), 0u);
    ASSERT_EQ(r.taken.size(), 3u);
    EXPECT_EQ(r.taken[1].feeder, 1);
    EXPECT_EQ(r.taken[2].seq, 1);
}

// Feeds that find no room are served in the order they came.
TEST_F(FeedQueueTest, ServesWaitingFeedsInTheOrderTheyCame) {
    std::vector<std::thread> waiting;
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0 && t.seq == 0) {
            outer.released([&] {
                {
                    std::lock_guard lk(outer.gil);
                    EXPECT_EQ(feed(q, r, chunk(9, 0, kBound)), FeedQueue::Fed::Queued);  // fills the queue
                }
                for (int f = 1; f <= 4; ++f) {
                    waiting.emplace_back([&, f] {
                        std::lock_guard lk(outer.gil);
                        feed(q, r, chunk(f, 0, kBound / 2));
                    });
                    wait_until([&] { return q.waiting() == static_cast<size_t>(f); });
                }
            });
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    }
    for (auto& t : waiting) t.join();
    std::vector<int> order;
    for (const auto& t : r.taken) order.push_back(t.feeder);
    EXPECT_EQ(order, (std::vector<int>{0, 9, 1, 2, 3, 4}));
    EXPECT_EQ(q.appends_beyond_bound(), 0u);
}

// A delivering call hands the role over only after it delivered a queued chunk: with a feed
// waiting from the start, the deliverer still takes the chunk queued before it stepped down.
TEST_F(FeedQueueTest, DeliversAQueuedChunkBeforeHandingTheRoleOver) {
    std::thread queued, waiter;
    const auto me = std::this_thread::get_id();
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0) {
            outer.released([&] {
                queued = std::thread([&] {
                    std::lock_guard lk(outer.gil);
                    EXPECT_EQ(feed(q, r, chunk(1, 0, kBound)), FeedQueue::Fed::Queued);
                });
                queued.join();
                waiter = std::thread([&] {
                    std::lock_guard lk(outer.gil);
                    feed(q, r, chunk(2, 0, kBound));
                });
                wait_until([&] { return q.waiting() == 1; });
            });
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    }
    waiter.join();
    ASSERT_EQ(r.taken.size(), 3u);
    EXPECT_EQ(r.taken[1].feeder, 1);
    EXPECT_EQ(r.taken[1].on, me) << "the queued chunk was left for the next feed";
    EXPECT_EQ(r.taken[2].feeder, 2);
}

// A feed waiting for room moves as soon as a delivery drains the queue, not when its wait for room
// times out (100 ms): here the deliverer goes on to its own chunk after the drain and neither steps
// down nor appends, so the drain alone can wake the feed. Best of three rounds, against half that
// timeout, so that a loaded machine does not fail it.
TEST_F(FeedQueueTest, AWaitingFeedMovesAsSoonAsADrainMakesRoom) {
    using Clock = std::chrono::steady_clock;
    auto fastest = Clock::duration::max();
    for (int round = 0; round < 3; ++round) {
        // A stop leaves a full queue with the role free...
        r.during = [&](const Taken& t, size_t) {
            if (t.feeder == 0) {
                outer.released([&] {
                    std::lock_guard lk(outer.gil);
                    EXPECT_EQ(feed(q, r, chunk(1, round, kBound)), FeedQueue::Fed::Queued);
                });
                r.stop = true;
            }
            return size_t{0};
        };
        {
            std::lock_guard lk(outer.gil);
            feed(q, r, chunk(0, round, 10));
        }
        r.stop = false;
        // ...and the next call delivers that chunk before its own, while a feed waits for room.
        std::thread waiter;
        std::atomic<bool> moved{false};
        Clock::duration took{};
        r.during = [&](const Taken& t, size_t) {
            if (t.feeder == 1) {
                outer.released([&] {
                    waiter = std::thread([&] {
                        const auto began = Clock::now();
                        std::lock_guard lk(outer.gil);
                        EXPECT_EQ(feed(q, r, chunk(3, round, kBound / 2)), FeedQueue::Fed::Queued);
                        took = Clock::now() - began;
                        moved = true;
                    });
                    wait_until([&] { return q.waiting() == 1; });
                });
            } else if (t.feeder == 2) {
                outer.released([&] { wait_until([&] { return moved.load(); }); });
            }
            return size_t{0};
        };
        {
            std::lock_guard lk(outer.gil);
            feed(q, r, chunk(2, round, 10));
        }
        waiter.join();
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, 50ms) << "the waiting feed moved only when its wait timed out";
    EXPECT_EQ(q.queued_bytes(), 0u);
}

// The feed behind one that takes the role moves as soon as that one leaves the line, where its
// chunk fits: the new deliverer holds its first chunk until then, so nothing else wakes it. The
// call that gives the role up keeps the outer lock a while, so that the feed behind has seen the
// role free and gone back to its wait before the head takes the role.
TEST_F(FeedQueueTest, TheNextFeedInLineMovesOnceTheHeadTakesTheRole) {
    using Clock = std::chrono::steady_clock;
    auto fastest = Clock::duration::max();
    for (int round = 0; round < 3; ++round) {
        std::thread head, next;
        std::atomic<bool> moved{false};
        Clock::duration took{};
        r.during = [&](const Taken& t, size_t) {
            if (t.feeder == 0) {
                // Half the bound queued, then a feed that does not fit and a small one behind it.
                outer.released([&] {
                    {
                        std::lock_guard lk(outer.gil);
                        EXPECT_EQ(feed(q, r, chunk(9, round, kBound / 2)), FeedQueue::Fed::Queued);
                    }
                    head = std::thread([&] {
                        std::lock_guard lk(outer.gil);
                        EXPECT_EQ(feed(q, r, chunk(1, round, kBound / 2 + 100)), FeedQueue::Fed::Deliver);
                    });
                    wait_until([&] { return q.waiting() == 1; });
                    next = std::thread([&] {
                        const auto began = Clock::now();
                        std::lock_guard lk(outer.gil);
                        EXPECT_EQ(feed(q, r, chunk(2, round, 10)), FeedQueue::Fed::Queued);
                        took = Clock::now() - began;
                        moved = true;
                    });
                    wait_until([&] { return q.waiting() == 2; });
                });
                r.stop = true;  // the role is given up with the queue as it is
            } else if (t.feeder == 9) {
                outer.released([&] { wait_until([&] { return moved.load(); }); });
            }
            return size_t{0};
        };
        {
            std::lock_guard lk(outer.gil);
            feed(q, r, chunk(0, round, 10));
            r.stop = false;
            std::this_thread::sleep_for(20ms);
        }
        head.join();
        next.join();
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, 50ms) << "the next feed moved only when its wait timed out";
    EXPECT_EQ(q.queued_bytes(), 0u);
}

// A feed behind the head of the line waits for its turn even where its chunk would fit, also once
// its wait for room has timed out.
TEST_F(FeedQueueTest, AFeedBehindTheHeadWaitsForItsTurnWhereItsChunkWouldFit) {
    std::vector<std::thread> waiting;
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0) {
            outer.released([&] {
                {
                    std::lock_guard lk(outer.gil);
                    EXPECT_EQ(feed(q, r, chunk(9, 0, kBound / 2)), FeedQueue::Fed::Queued);
                }
                for (const auto& [f, size] : {std::pair{1, kBound / 2 + 100}, std::pair{2, size_t{10}}}) {
                    waiting.emplace_back([&, f, size] {
                        std::lock_guard lk(outer.gil);
                        feed(q, r, chunk(f, 0, size));
                    });
                    wait_until([&] { return q.waiting() == static_cast<size_t>(f); });
                }
                // Longer than two waits for room: each wait of the second feed times out meanwhile.
                std::this_thread::sleep_for(250ms);
                EXPECT_EQ(q.waiting(), 2u);
            });
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    }
    for (auto& t : waiting) t.join();
    std::vector<int> order;
    for (const auto& t : r.taken) order.push_back(t.feeder);
    EXPECT_EQ(order, (std::vector<int>{0, 9, 1, 2}));
}

// A delivering call that has done its share hands the role over: a feed that comes now joins the
// line, rather than the queue, gets the role once it is free and delivers what is queued from
// then on itself. The share: a queued chunk delivered, one queued while the call delivered, or one
// left queued before the call took the role (delivered before its own chunk).
TEST_F(FeedQueueTest, AFeedThatComesOnceTheDelivererHasDoneItsShareDeliversItself) {
    struct Case {
        const char* name;
        bool left_queued;              // a stopped call left chunk 1 queued: the call of chunk 2 takes it first
        std::vector<int> meanwhile;    // queued by another thread while the call delivers its own chunk
        std::vector<int> before_late;  // chunks of the bound's size queued just before the late feed
        int late;                      // the late feed's chunk
        std::vector<int> order;
    };
    const Case cases[] = {
        {"queued while it delivered", false, {1, 2}, {}, 3, {0, 1, 2, 3}},
        {"queued before it took the role", true, {}, {3}, 4, {0, 1, 2, 3, 4}},
    };
    // Each case on a queue of its own.
    struct Fresh {
        Outer outer;
        FeedQueue q{kBound, outer};
        Recorder r;
        Fresh() { r.q = &q; }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh s;
        const int own = c.left_queued ? 2 : 0;
        if (c.left_queued) {
            s.r.during = [&](const Taken& t, size_t) {
                if (t.feeder == 0) {
                    s.outer.released([&] {
                        std::lock_guard lk(s.outer.gil);
                        EXPECT_EQ(feed(s.q, s.r, chunk(1, 0, 10)), FeedQueue::Fed::Queued);
                    });
                    s.r.stop = true;  // leaves chunk 1 queued with the role free
                }
                return size_t{0};
            };
            {
                std::lock_guard lk(s.outer.gil);
                feed(s.q, s.r, chunk(0, 0, 10));
                s.r.stop = false;
            }
        }
        std::thread late;
        std::thread::id late_id;
        FeedQueue::Fed::Kind kind{};
        s.r.during = [&](const Taken& t, size_t) {
            if (t.feeder == own && !c.meanwhile.empty()) {
                s.outer.released([&] {
                    std::lock_guard lk(s.outer.gil);
                    for (int m : c.meanwhile) EXPECT_EQ(feed(s.q, s.r, chunk(m, 0, 10)), FeedQueue::Fed::Queued);
                });
            } else if (t.feeder == 2) {  // the share is done
                s.outer.released([&] {
                    for (int b : c.before_late) {
                        std::lock_guard lk(s.outer.gil);
                        EXPECT_EQ(feed(s.q, s.r, chunk(b, 0, kBound)), FeedQueue::Fed::Queued);
                    }
                    late = std::thread([&] {
                        std::lock_guard lk(s.outer.gil);
                        kind = feed(s.q, s.r, chunk(c.late, 0, 10));
                    });
                    late_id = late.get_id();
                    wait_until([&] { return s.q.waiting() == 1; });
                });
            }
            return size_t{0};
        };
        {
            std::lock_guard lk(s.outer.gil);
            feed(s.q, s.r, chunk(own, 0, 10));
        }
        late.join();
        EXPECT_EQ(kind, FeedQueue::Fed::Deliver);
        std::vector<int> order;
        for (const auto& t : s.r.taken) order.push_back(t.feeder);
        EXPECT_EQ(order, c.order);
        ASSERT_EQ(s.r.taken.size(), c.order.size());
        EXPECT_EQ(s.r.taken[3].on, late_id) << "the deliverer went on past its share";
    }
}

// A feed whose wait for room an interrupt ends has taken its chunk: it is queued beyond the
// bound (the interrupt's one allowance) and delivered by the next call, once. An empty feed
// then returns at once.
TEST_F(FeedQueueTest, AFeedInterruptedWhileWaitingHasTakenItsChunk) {
    std::thread interrupted;
    FeedQueue::Fed::Kind kind{};
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0) {
            outer.released([&] {
                {
                    std::lock_guard lk(outer.gil);
                    EXPECT_EQ(feed(q, r, chunk(1, 0, kBound)), FeedQueue::Fed::Queued);
                }
                interrupted = std::thread([&] {
                    Outer::interrupt = true;
                    std::lock_guard lk(outer.gil);
                    kind = feed(q, r, chunk(2, 0, kBound));
                });
                interrupted.join();
                EXPECT_EQ(q.queued_bytes(), 2 * kBound);
                std::lock_guard lk(outer.gil);  // an empty feed asks for no room: it never waits
                EXPECT_EQ(feed(q, r, {}), FeedQueue::Fed::Queued);
            });
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    }
    EXPECT_EQ(kind, FeedQueue::Fed::Interrupted);
    EXPECT_EQ(q.appends_beyond_bound(), 0u);
    std::vector<int> order;
    for (const auto& t : r.taken) order.push_back(t.feeder);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, -1}));  // -1: the empty chunk
}

// A stop inside the consumer ends the delivery: the rest of that chunk stays at the front and the
// own chunk behind what was queued before; the next call delivers them first, each once.
TEST_F(FeedQueueTest, AStopLeavesTheRestAtTheFrontForTheNextCall) {
    std::vector<size_t> sizes;
    r.during = [&](const Taken& t, size_t size) {
        sizes.push_back(size);
        if (t.feeder == 0 && !r.stop && size == 100) {
            outer.released([&] {
                std::lock_guard lk(outer.gil);
                EXPECT_EQ(feed(q, r, chunk(1, 0, 50)), FeedQueue::Fed::Queued);
            });
            r.stop = true;
            return size_t{40};  // its last 40 bytes not taken
        }
        return size_t{0};
    };
    FeedQueue::Delivered d{};
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 100), &d);
    }
    EXPECT_EQ(d, FeedQueue::Delivered::Stopped);
    EXPECT_EQ(q.queued_bytes(), 40u + 50u);
    r.stop = false;
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(2, 0, 30), &d);
    }
    EXPECT_EQ(d, FeedQueue::Delivered::Done);
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 40, 50, 30}));
    EXPECT_EQ(q.queued_bytes(), 0u);
}

// A stop before the own chunk was delivered: it goes behind the chunks queued before the call.
TEST_F(FeedQueueTest, AStopBeforeTheOwnChunkQueuesItBehindWhatWasLeft) {
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0) {
            outer.released([&] {
                std::lock_guard lk(outer.gil);
                EXPECT_EQ(feed(q, r, chunk(5, 0, 10)), FeedQueue::Fed::Queued);
            });
            r.stop = true;
            return size_t{5};  // its rest (5 bytes) goes to the front, before chunk 5
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 20));
    }
    r.taken.clear();
    r.stop = false;
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == -1) r.stop = true;  // stops again on the rest: chunk 5 is still queued
        return size_t{0};
    };
    FeedQueue::Delivered d{};
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(1, 0, 20), &d);
    }
    EXPECT_EQ(d, FeedQueue::Delivered::Stopped);
    EXPECT_EQ(q.queued_bytes(), 10u + 20u);
    r.stop = false;
    r.during = nullptr;
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(2, 0, 10), &d);
    }
    EXPECT_EQ(d, FeedQueue::Delivered::Done);
    std::vector<int> order;
    for (const auto& t : r.taken) order.push_back(t.feeder);
    EXPECT_EQ(order, (std::vector<int>{-1, 5, 1, 2}));
}

// A call whose consumer stops before its own chunk queues that chunk under the queue's lock: a
// feeder's thread that looks at the queue right after (asked from inside the consumer's next
// check) sees it. The handshake with that thread is relaxed, so that only the queue's lock orders
// its look after the append: what ThreadSanitizer checks in its build.
TEST_F(FeedQueueTest, AStoppedCallQueuesItsOwnChunkUnderTheLockForOtherThreads) {
    struct Looker {
        FeedQueue* q;
        std::atomic<int> asked{0}, answered{0};
        std::atomic<size_t> seen{0};
        std::atomic<bool> end{false};
        void serve() {
            for (int done = 0; !end.load(std::memory_order_relaxed);) {
                if (asked.load(std::memory_order_relaxed) == done) {
                    std::this_thread::yield();
                    continue;
                }
                seen.store(q->queued_bytes(), std::memory_order_relaxed);
                answered.store(++done, std::memory_order_relaxed);
            }
        }
        size_t look() {
            const int n = asked.fetch_add(1, std::memory_order_relaxed) + 1;
            while (answered.load(std::memory_order_relaxed) < n) std::this_thread::yield();
            return seen.load(std::memory_order_relaxed);
        }
    };
    struct Stopped final : FeedQueue::Consumer {
        Looker* looker;
        mutable std::vector<size_t> seen;  // what the other thread saw queued at each check
        size_t take(const std::string&, std::span<const uint8_t>) override {
            ADD_FAILURE() << "a stopped consumer was handed a chunk";
            return 0;
        }
        bool stopping() const override {
            seen.push_back(looker->look());
            return true;
        }
    };
    Looker looker{&q};
    std::thread other([&] { looker.serve(); });
    Stopped c;
    c.looker = &looker;
    {
        std::lock_guard lk(outer.gil);
        std::string id = "kit";
        const auto data = chunk(1, 0, 20);
        const FeedQueue::Fed fed = q.feed(id, data);
        ASSERT_EQ(fed.kind, FeedQueue::Fed::Deliver);
        EXPECT_EQ(q.deliver(fed.left, "kit", data, c), FeedQueue::Delivered::Stopped);
    }
    looker.end.store(true, std::memory_order_relaxed);
    other.join();
    ASSERT_GE(c.seen.size(), 2u);
    EXPECT_EQ(c.seen.front(), 0u);
    EXPECT_EQ(c.seen.back(), 20u) << "the stopped call's own chunk was not queued";
}

// A feed from inside its own delivery that finds no room is refused (its wait would be for
// itself); a feed that fits is queued.
TEST_F(FeedQueueTest, RefusesAFeedThatWouldWaitForItsOwnDelivery) {
    std::vector<FeedQueue::Fed::Kind> kinds;
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0) {
            kinds.push_back(feed(q, r, chunk(1, 0, kBound)));
            kinds.push_back(feed(q, r, chunk(1, 1, 10)));
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    }
    EXPECT_EQ(kinds, (std::vector<FeedQueue::Fed::Kind>{FeedQueue::Fed::Queued, FeedQueue::Fed::Refused}));
    EXPECT_EQ(q.appends_beyond_bound(), 0u);
    EXPECT_EQ(r.taken.size(), 2u);
}

// The bound is inclusive: a chunk that fills the queue exactly is queued, one byte more is not.
// From inside the delivery a feed that finds no room is refused, so each case shows at once.
TEST_F(FeedQueueTest, AChunkThatFillsTheQueueExactlyIsQueued) {
    using K = FeedQueue::Fed::Kind;
    struct Case {
        std::vector<size_t> sizes;
        std::vector<K> want;
    };
    for (const Case& c : {Case{{600, 400, 1}, {K::Queued, K::Queued, K::Refused}},
                          Case{{600, 401}, {K::Queued, K::Refused}}}) {
        std::vector<K> kinds;
        r.during = [&](const Taken& t, size_t) {
            if (t.feeder == 0)
                for (size_t i = 0; i < c.sizes.size(); ++i) kinds.push_back(feed(q, r, chunk(1, int(i), c.sizes[i])));
            return size_t{0};
        };
        {
            std::lock_guard lk(outer.gil);
            feed(q, r, chunk(0, 0, 10));
        }
        EXPECT_EQ(kinds, c.want) << c.sizes.size() << " feeds";
        EXPECT_EQ(q.queued_bytes(), 0u);
    }
}

// Two threads each deliver a queue whose callable feeds the other's full queue: the second wait
// would close the cycle and is refused, so both deliveries end.
TEST_F(FeedQueueTest, RefusesTheWaitThatWouldCloseACycleBetweenTwoQueues) {
    FeedQueue q2{kBound, outer};
    Recorder r2;
    r2.q = &q2;
    std::atomic<int> in_delivery{0};
    std::vector<FeedQueue::Fed::Kind> kinds;
    const auto cross = [&](FeedQueue& other, Recorder& other_r, int tag) {
        return [&, tag](const Taken& t, size_t) {
            if (t.feeder == tag) {
                ++in_delivery;
                outer.released([&] { wait_until([&] { return in_delivery.load() == 2; }); });
                // Fill the other queue, then feed it once more: one of the two waits, the other
                // would wait for the first and is refused.
                kinds.push_back(feed(other, other_r, chunk(tag + 10, 0, kBound)));
                kinds.push_back(feed(other, other_r, chunk(tag + 10, 1, kBound)));
            }
            return size_t{0};
        };
    };
    r.during = cross(q2, r2, 0);
    r2.during = cross(q, r, 1);
    std::thread a([&] {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    });
    std::thread b([&] {
        std::lock_guard lk(outer.gil);
        feed(q2, r2, chunk(1, 0, 10));
    });
    a.join();
    b.join();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), FeedQueue::Fed::Refused), 1);
    EXPECT_FALSE(q.busy());
    EXPECT_FALSE(q2.busy());
}

// Once the outer world closes (the interpreter finalises), a feed that would wait is refused
// with nothing taken; one that finds room is still queued.
TEST_F(FeedQueueTest, AFeedThatWouldWaitAtTheCloseIsRefusedWithNothingTaken) {
    std::vector<FeedQueue::Fed::Kind> kinds;
    r.during = [&](const Taken& t, size_t) {
        if (t.feeder == 0) {
            outer.released([&] {
                outer.closing = true;
                std::thread other([&] {
                    std::lock_guard lk(outer.gil);
                    kinds.push_back(feed(q, r, chunk(1, 0, kBound)));
                    kinds.push_back(feed(q, r, chunk(2, 0, 10)));
                });
                other.join();
            });
        }
        return size_t{0};
    };
    {
        std::lock_guard lk(outer.gil);
        feed(q, r, chunk(0, 0, 10));
    }
    EXPECT_EQ(kinds, (std::vector<FeedQueue::Fed::Kind>{FeedQueue::Fed::Queued, FeedQueue::Fed::Closing}));
    EXPECT_EQ(q.waiting(), 0u);  // the refused feed left the line
    std::vector<int> order;
    for (const auto& t : r.taken) order.push_back(t.feeder);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// A consumer whose allocation fails ends the delivery with its std::bad_alloc: that chunk's rest
// is dropped (its bytes leave the count), the role is free and the next call delivers what was
// queued meanwhile. Table: the own chunk fails, or the queued one.
TEST_F(FeedQueueTest, AFailedAllocationInTheConsumerDropsThatChunkAndFreesTheRole) {
    for (const int failing : {0, 1}) {
        SCOPED_TRACE(failing == 0 ? "the own chunk fails" : "a queued chunk fails");
        r.taken.clear();
        r.during = [&](const Taken& t, size_t) -> size_t {
            if (t.feeder == 0) {
                outer.released([&] {
                    std::lock_guard lk(outer.gil);
                    EXPECT_EQ(feed(q, r, chunk(1, 0, 10)), FeedQueue::Fed::Queued);
                });
            }
            if (t.feeder == failing) throw std::bad_alloc();
            return 0;
        };
        FeedQueue::Delivered d{};
        {
            std::lock_guard lk(outer.gil);
            EXPECT_THROW(feed(q, r, chunk(0, 0, 10), &d), std::bad_alloc);
        }
        // The queued chunk waits for the next call, unless it was the one dropped.
        EXPECT_EQ(q.busy(), failing == 0);
        EXPECT_EQ(q.queued_bytes(), failing == 0 ? 10u : 0u);
        {
            std::lock_guard lk(outer.gil);
            feed(q, r, chunk(2, 0, 10), &d);
        }
        EXPECT_EQ(d, FeedQueue::Delivered::Done);
        std::vector<int> order;
        for (const auto& t : r.taken) order.push_back(t.feeder);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_FALSE(q.busy());
        EXPECT_EQ(q.queued_bytes(), 0u);
    }
}

}  // namespace

}  // namespace test_feed_queue
