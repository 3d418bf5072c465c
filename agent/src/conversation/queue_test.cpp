// Tests of the bounded event queue: waiting, order, ended contexts, close, deadlines.
#include "conversation/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace ostrel::conversation {
namespace {

using base::Context;

// With capacity 2 the producer blocks on its third push; each pop then leaves one item or none, at
// most half the capacity, so take() wakes the producer and all five items come out in push order.
TEST(BoundedQueueTest, WaitsOnBothSidesAndKeepsOrder) {
  BoundedQueue<int> q(2);
  auto ctx = Context::background();
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE(q.push(ctx, i));
      pushed++;
    }
  });
  // The producer stops at the capacity until the consumer takes something.
  ASSERT_TRUE(testsupport::poll_until([&] { return pushed == 2; }));
  EXPECT_EQ(q.size(), 2u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(q.pop(ctx), i);
  producer.join();
}

TEST(BoundedQueueTest, AnEndedContextWakesEitherSide) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  auto ctx = Context::with_cancel(Context::background());
  ASSERT_TRUE(full.push(ctx, 1));
  std::atomic<int> waiting{0};
  // Both results start at values the waits must overwrite (0 and true), so the expectations fail
  // unless the waits really return nothing and false.
  std::optional<int> popped = 0;
  bool pushed = true;
  std::thread consumer([&] {
    waiting++;
    popped = empty.pop(ctx);
  });
  std::thread producer([&] {
    waiting++;
    pushed = full.push(ctx, 2);
  });
  ASSERT_TRUE(testsupport::poll_until([&] { return waiting == 2; }));
  // One cancel ends both waits: each wait registered an on_done callback that notifies its own
  // queue's condition variable.
  ctx->cancel();
  consumer.join();
  producer.join();
  EXPECT_FALSE(popped.has_value());
  EXPECT_FALSE(pushed);
  // `full` still holds 1, yet wait() checks ctx->done() before anything else, so pop refuses
  // without taking it.
  EXPECT_FALSE(full.pop(ctx).has_value()) << "an ended context refuses at once";
}

TEST(BoundedQueueTest, CloseRefusesPushesAndLetsTheRestBeDrained) {
  BoundedQueue<int> q(4);
  auto ctx = Context::background();
  std::optional<int> waited = 0;
  std::thread consumer([&] {
    waited = q.pop(ctx);  // the first item
  });
  ASSERT_TRUE(q.push(ctx, 1));
  consumer.join();
  EXPECT_EQ(waited, 1);
  ASSERT_TRUE(q.push(ctx, 2));

  std::thread late([&] {
    q.pop(ctx);           // takes 2
    waited = q.pop(ctx);  // empty: waits for close
  });
  // An empty queue means `late` has taken 2; close() also ends its second pop if that has not
  // started waiting yet, because wait() checks `closed` before it sleeps.
  ASSERT_TRUE(testsupport::poll_until([&] { return q.size() == 0; }));
  q.close();
  late.join();
  EXPECT_FALSE(waited.has_value());
  EXPECT_FALSE(q.push(ctx, 3));
  EXPECT_TRUE(q.closed());
}

TEST(BoundedQueueTest, DeferredItemsReachAWaitingConsumer) {
  BoundedQueue<int> q(2);
  auto ctx = Context::background();
  std::vector<int> got;
  std::atomic<int> taken{0};
  std::atomic<bool> waiting{false};
  std::thread consumer([&] {
    waiting = true;
    while (auto item = q.pop(ctx)) {
      got.push_back(*item);
      taken++;
    }
  });
  ASSERT_TRUE(testsupport::poll_until([&] { return waiting.load(); }));
  // A burst larger than the queue: the full queue must wake the consumer, or
  // the third push waits until its deadline.
  auto bounded = Context::with_timeout(ctx, std::chrono::seconds(10));
  // Items 0 and 1 fill the queue without waking anyone; the third add() sees a full queue with a
  // waiter and notifies before it waits itself.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(q.push_deferred(bounded, i));
  EXPECT_TRUE(testsupport::poll_until([&] { return taken >= 2; }));
  // The rest of a burst arrives with flush().
  EXPECT_TRUE(q.push_deferred(ctx, 3));
  q.flush();
  EXPECT_TRUE(testsupport::poll_until([&] { return taken == 4; }));
  // The consumer drains what is left, then pop() returns nothing and its loop ends.
  q.close();
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BoundedQueueTest, PopUntilGivesUpAtTheDeadline) {
  BoundedQueue<int> q(1);
  auto ctx = Context::background();
  // Nothing arrives, so pop_until returns at the deadline while the context stays live; that is
  // how a caller tells a timeout from an ended context.
  EXPECT_FALSE(q.pop_until(ctx, base::Clock::now() + std::chrono::milliseconds(20)).has_value());
  EXPECT_FALSE(ctx->done());
  ASSERT_TRUE(q.push(ctx, 7));
  // The deadline has already passed, but the ready check runs before any waiting, so the queued
  // item is returned.
  EXPECT_EQ(q.pop_until(ctx, base::Clock::now()), 7) << "a waiting item beats the deadline";
}

}  // namespace
}  // namespace ostrel::conversation
