// PostRoom when memory has run out: the room takes a call's way back that the ordinary post could
// not queue, for the largest handler that compiles too, and allocates nothing.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include <asio/io_context.hpp>

#include "failing_alloc.hpp"
#include "runtime/out_of_memory.hpp"

namespace test_post_room_alloc {

using wv::runtime::PostRoom;
using wvalloc::arm;
using wvalloc::disarm;
using wvalloc::every_later;

namespace {

// The largest handler the room takes: with the room's pointer, and Asio's operation around it.
struct Largest {
    std::shared_ptr<int> runs;
    std::array<unsigned char, PostRoom::kSize - PostRoom::kQueueing - sizeof(void*) - sizeof(std::shared_ptr<int>)>
        bytes{};
    void operator()() { ++*runs; }
};

}  // namespace

TEST(PostRoomAlloc, TheRoomResolvesWhenTheOrdinaryPostFails) {
    asio::io_context ctx;
    auto runs = std::make_shared<int>(0);
    PostRoom room;
    arm(1, every_later);
    const bool posted = room.post_else_in_room(ctx.get_executor(), Largest{runs});
    const bool reached = disarm();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(reached) << "the ordinary post allocated nothing: the room was not needed";
    EXPECT_EQ(ctx.poll(), 1u);
    EXPECT_EQ(*runs, 1);
}

TEST(PostRoomAlloc, WithTheRoomTakenAFailedPostIsRefusedNotLost) {
    asio::io_context ctx;
    auto runs = std::make_shared<int>(0);
    PostRoom room;
    ASSERT_TRUE(room.post(ctx.get_executor(), [runs] { ++*runs; }));
    arm(1, every_later);
    const bool posted = room.post_else_in_room(ctx.get_executor(), [runs] { *runs += 10; });
    disarm();
    EXPECT_FALSE(posted);
    EXPECT_EQ(ctx.poll(), 1u);
    EXPECT_EQ(*runs, 1);
}

}  // namespace test_post_room_alloc
