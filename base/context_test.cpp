// Tests of cancellation, deadlines and parent contexts.
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Long enough that a passing test never waits it out.
constexpr auto kLongWait = 20s;

// A null parent is a background parent without the link.
TEST(ContextTest, CancelEndsWithCanceledAndWakesWaiters) {
  // The same checks run with a background parent and with a null parent.
  for (const ContextPtr& parent : {Context::background(), ContextPtr()}) {
    auto ctx = Context::with_cancel(parent);
    EXPECT_FALSE(ctx->done());
    EXPECT_FALSE(ctx->err().has_value());
    // A running context lets a 1ms wait time out and return false.
    EXPECT_FALSE(ctx->wait_for(1ms));

    std::atomic<bool> woke{false};
    // The waiter blocks in wait(). If cancel did not notify, join would hang.
    std::thread waiter([&] {
      ctx->wait();
      woke = true;
    });
    ctx->cancel();
    waiter.join();
    EXPECT_TRUE(woke);
    ASSERT_TRUE(ctx->err().has_value());
    EXPECT_TRUE(ctx->err()->is(canceled_error()));
    EXPECT_EQ(ctx->err()->message(), "context canceled");
    // A zero timeout on an ended context returns true at once, because the predicate is checked
    // before any waiting.
    EXPECT_TRUE(ctx->wait_for(0s));

    // A second cancel keeps the first reason.
    ctx->cancel();
    EXPECT_TRUE(ctx->err()->is(canceled_error()));
  }
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto ctx = Context::with_timeout(Context::background(), 50ms);
  ASSERT_TRUE(ctx->deadline().has_value());
  EXPECT_TRUE(ctx->wait_for(kLongWait));
  ASSERT_TRUE(ctx->err().has_value());
  EXPECT_TRUE(ctx->err()->is(deadline_exceeded_error()));
  // Deadline expiry is a reason distinct from cancellation.
  EXPECT_FALSE(ctx->err()->is(canceled_error()));
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  // A past deadline ends the context inside with_deadline, before any timer is scheduled.
  auto ctx = Context::with_deadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(ctx->err()->is(deadline_exceeded_error()));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto ctx = Context::with_timeout(Context::background(), 30ms);
  ctx->cancel();
  // The 30ms timer fires during this sleep. finish keeps the earlier cancel reason.
  std::this_thread::sleep_for(80ms);  // the timer must not overwrite the reason
  EXPECT_TRUE(ctx->err()->is(canceled_error()));
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfItsAndTheParents) {
  auto parent_deadline = Clock::now() + 1h;
  auto parent = Context::with_deadline(Context::background(), parent_deadline);
  // A later deadline falls back to with_cancel, which copies the parent's deadline.
  auto later = Context::with_deadline(parent, parent_deadline + 1h);
  EXPECT_EQ(later->deadline(), parent_deadline);
  auto earlier = Context::with_deadline(parent, parent_deadline - 30min);
  EXPECT_EQ(earlier->deadline(), parent_deadline - 30min);
  EXPECT_EQ(Context::with_cancel(parent)->deadline(), parent_deadline);
  EXPECT_FALSE(Context::background()->deadline().has_value());
}

TEST(ContextTest, ParentEndPropagatesDownWithTheParentsReason) {
  auto root = Context::with_cancel(Context::background());
  auto child = Context::with_cancel(root);
  // The grandchild has its own one-hour deadline, but root's cancel reaches it first through
  // child's on_done.
  auto grandchild = Context::with_timeout(child, 1h);
  auto sibling = Context::with_cancel(root);

  // A child ending leaves its parent and siblings alone.
  sibling->cancel();
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(child->done());

  root->cancel();
  EXPECT_TRUE(grandchild->wait_for(kLongWait));
  EXPECT_TRUE(child->err()->is(canceled_error()));
  EXPECT_TRUE(grandchild->err()->is(canceled_error()));

  // A parent's timer reason flows down: the child ends with "deadline exceeded", not "canceled".
  auto timed = Context::with_timeout(Context::background(), 20ms);
  auto under_timed = Context::with_cancel(timed);
  EXPECT_TRUE(under_timed->wait_for(kLongWait));
  EXPECT_TRUE(under_timed->err()->is(deadline_exceeded_error()));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto parent = Context::with_cancel(Context::background());
  parent->cancel();
  EXPECT_TRUE(Context::with_cancel(parent)->done());
  // Here the parent has no deadline, so with_timeout goes through with_cancel. That child is
  // already ended by the parent's callback, so it returns before any timer is scheduled and
  // carries the parent's canceled reason.
  EXPECT_TRUE(Context::with_timeout(parent, 1h)->err()->is(canceled_error()));
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto ctx = Context::with_cancel(Context::background());
  int ran = 0, removed_ran = 0;
  ctx->on_done([&] { ++ran; });
  auto id = ctx->on_done([&] { ++removed_ran; });
  ctx->remove_callback(id);

  std::vector<std::thread> cancellers;
  // Eight threads race to cancel. Only the first finish takes the callbacks, so each callback runs
  // exactly once.
  for (int i = 0; i < 8; ++i) cancellers.emplace_back([&] { ctx->cancel(); });
  for (auto& t : cancellers) t.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed_ran, 0);

  // Registered after the end: runs at once, on this thread.
  auto here = std::this_thread::get_id();
  std::thread::id ran_on;
  ctx->on_done([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, here);
}

TEST(ContextTest, OnDoneMayEndAnotherContext) {
  // A callback that cancels something else (as process kills do) must not
  // deadlock against the context that runs it.
  auto a = Context::with_cancel(Context::background());
  auto b = Context::with_cancel(Context::background());
  // a's cancel calls b's cancel, which calls a's cancel again. That second call returns at once,
  // because a's reason is already set and a runs its callbacks outside its mutex.
  a->on_done([b] { b->cancel(); });
  b->on_done([a] { a->cancel(); });
  a->cancel();
  EXPECT_TRUE(b->done());
}

TEST(ContextTest, WaitForHugeTimeoutStillWakesOnCancel) {
  auto ctx = Context::with_cancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  // wait_for caps the duration at a year; Clock::now() plus max would overflow.
  EXPECT_TRUE(ctx->wait_for(Clock::duration::max()));
  canceller.join();
}

TEST(ContextTest, DroppedContextsLeaveTheTimerAndParentClean) {
  auto parent = Context::with_cancel(Context::background());
  for (int i = 0; i < 200; ++i) {
    // Some expire while alive, most are dropped with their deadline pending.
    auto c = Context::with_timeout(parent, std::chrono::milliseconds(i % 3));
    // d registers a callback on c, which d's destructor removes.
    auto d = Context::with_cancel(c);
  }
  // After 200 cancels and drops, the timer and the parent still deliver a fresh deadline.
  auto last = Context::with_timeout(parent, 10ms);
  EXPECT_TRUE(last->wait_for(kLongWait));
  EXPECT_TRUE(last->err()->is(deadline_exceeded_error()));
  parent->cancel();
}

TEST(ContextTest, DeadlinesFireInOrderAcrossContexts) {
  auto slow = Context::with_timeout(Context::background(), 1h);
  auto fast = Context::with_timeout(Context::background(), 20ms);
  EXPECT_TRUE(fast->wait_for(kLongWait));
  // The 20ms deadline fires while the one-hour deadline stays pending.
  EXPECT_FALSE(slow->done());
}

}  // namespace
}  // namespace base
