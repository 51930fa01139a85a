// PostRoom: one handler at a time posted to a worker's context without allocating. Its room
// running a call's way back when the ordinary post fails is in tests/alloc/test_post_room_alloc.cpp;
// a handler too large for it is refused by the compiler (tests/compile/post_room_too_large.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include <asio/io_context.hpp>

#include "runtime/loop_exec.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"

namespace test_post_room {

using wv::runtime::Executor;
using wv::runtime::PostRoom;

namespace {

// A handler that notes that it ran, and holds a text that a refused post leaves with the caller.
struct Note {
    std::shared_ptr<int> runs;
    std::string text;
    void operator()() { ++*runs; }
};

}  // namespace

TEST(PostRoom, OneHandlerAtATimeRunsOnTheContextAndFreesTheRoom) {
    asio::io_context ctx;
    PostRoom room;
    auto runs = std::make_shared<int>(0);
    Note first{runs, "first"}, second{runs, "second"};
    EXPECT_TRUE(room.post(ctx.get_executor(), std::move(first)));
    EXPECT_EQ(*runs, 0);  // queued, not run in place
    // Taken until the first has run: the second stays the caller's.
    EXPECT_FALSE(room.post(ctx.get_executor(), std::move(second)));
    EXPECT_EQ(second.text, "second");
    EXPECT_EQ(ctx.poll(), 1u);
    EXPECT_EQ(*runs, 1);
    EXPECT_TRUE(room.post(ctx.get_executor(), std::move(second)));
    ctx.restart();
    EXPECT_EQ(ctx.poll(), 1u);
    EXPECT_EQ(*runs, 2);
}

TEST(PostRoom, AHandlerDroppedUnrunFreesTheRoom) {
    PostRoom room;
    auto runs = std::make_shared<int>(0);
    {
        asio::io_context gone;
        EXPECT_TRUE(room.post(gone.get_executor(), Note{runs, "dropped"}));
    }
    EXPECT_EQ(runs.use_count(), 1) << "the dropped handler was not destroyed";
    asio::io_context ctx;
    EXPECT_TRUE(room.post(ctx.get_executor(), Note{runs, "next"}));
    ctx.poll();
    EXPECT_EQ(*runs, 1);
}

TEST(PostRoom, AnExecutorOnNoContextIsRefused) {
    PostRoom room;
    auto runs = std::make_shared<int>(0);
    Note n{runs, "kept"};
    EXPECT_FALSE(room.post(Executor(), std::move(n)));
    EXPECT_EQ(n.text, "kept");
}

// A task's executor is defined above the room's unit, which learns its worker from the loop's
// executors: the handler goes to that worker's context itself, not through the task's steps.
TEST(PostRoom, ATasksExecutorPostsToItsWorkersContext) {
    asio::io_context ctx;
    const Executor task = wv::runtime::task_executor(ctx.get_executor(), 1, nullptr);
    ASSERT_NE(task.target_type(), typeid(asio::io_context::executor_type));
    EXPECT_EQ(wv::runtime::worker_context(task), &ctx);
    PostRoom room;
    auto runs = std::make_shared<int>(0);
    EXPECT_TRUE(room.post(task, Note{runs, "way back"}));
    EXPECT_EQ(ctx.poll(), 1u);
    EXPECT_EQ(*runs, 1);
}

// With memory to spare the ordinary post is used: the room stays free for a later way back.
TEST(PostRoom, PostElseInRoomLeavesTheRoomFreeWhileMemoryLasts) {
    asio::io_context ctx;
    PostRoom room;
    auto runs = std::make_shared<int>(0);
    EXPECT_TRUE(room.post_else_in_room(ctx.get_executor(), Note{runs, "ordinary"}));
    EXPECT_TRUE(room.post(ctx.get_executor(), Note{runs, "in the room"}));
    EXPECT_EQ(ctx.poll(), 2u);
    EXPECT_EQ(*runs, 2);
}

}  // namespace test_post_room
