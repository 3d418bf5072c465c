// Tests of the writer/reader roles, also under concurrent attach and detach.
#include "ptyx/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace ostrel::ptyx {
namespace {

// Records every role notice a connection receives.
struct Viewer {
  std::mutex mu;
  std::vector<bool> told;
  Attachment att;

  RoleFunc role_func() {
    return [this](bool writer) {
      std::lock_guard lock(mu);
      told.push_back(writer);
    };
  }
  std::vector<bool> notices() {
    std::lock_guard lock(mu);
    return told;
  }
};

TEST(BrokerTest, FirstWritesAndOldestReaderTakesOver) {
  Broker b;
  Viewer v1, v2, v3;
  v1.att = b.attach("ws1", v1.role_func());
  v2.att = b.attach("ws1", v2.role_func());
  v3.att = b.attach("ws1", v3.role_func());
  EXPECT_EQ(v1.notices(), std::vector<bool>{true});
  EXPECT_EQ(v2.notices(), std::vector<bool>{false});
  EXPECT_EQ(v3.notices(), std::vector<bool>{false});
  EXPECT_TRUE(v1.att.is_writer());
  EXPECT_FALSE(v2.att.is_writer());

  v1.att.detach();
  EXPECT_FALSE(v1.att.is_writer());
  EXPECT_EQ(v2.notices(), (std::vector<bool>{false, true}));
  EXPECT_EQ(v3.notices(), std::vector<bool>{false});
  EXPECT_TRUE(v2.att.is_writer());
  EXPECT_FALSE(v3.att.is_writer());

  v1.att.detach();  // a second detach changes nothing
  EXPECT_TRUE(v2.att.is_writer());
  EXPECT_EQ(v1.notices(), std::vector<bool>{true});
}

TEST(BrokerTest, ReaderLeavingChangesNoRole) {
  Broker b;
  Viewer w, r1, r2;
  w.att = b.attach("ws1", w.role_func());
  r1.att = b.attach("ws1", r1.role_func());
  r2.att = b.attach("ws1", r2.role_func());
  r1.att.detach();
  EXPECT_EQ(w.notices(), std::vector<bool>{true});
  EXPECT_EQ(r2.notices(), std::vector<bool>{false});
  EXPECT_TRUE(w.att.is_writer());
  // The reader that is left is now the oldest.
  w.att.detach();
  EXPECT_EQ(r2.notices(), (std::vector<bool>{false, true}));
}

TEST(BrokerTest, WorkspacesAreIndependentAndEmptyOnesStartOver) {
  Broker b;
  Viewer a, other, again;
  a.att = b.attach("ws-a", a.role_func());
  other.att = b.attach("ws-a1", other.role_func());
  EXPECT_EQ(other.notices(), std::vector<bool>{true});
  a.att.detach();
  again.att = b.attach("ws-a", again.role_func());
  EXPECT_EQ(again.notices(), std::vector<bool>{true});
  EXPECT_TRUE(other.att.is_writer());
}

// Connections attach and detach from many threads while role notices are
// slow, so a promotion often overtakes a reader's first notice. Every live
// connection must end up told the role is_writer() reports, with exactly one
// writer among them.
TEST(BrokerTest, LastRoleToldMatchesUnderConcurrentAttachAndDetach) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  Broker b;
  std::vector<std::unique_ptr<Viewer>> kept(kThreads);
  std::atomic<bool> overlapped{false};

  auto worker = [&](int id) {
    std::mt19937 rng(id);
    for (int i = 0; i < kRounds; ++i) {
      auto v = std::make_unique<Viewer>();
      Viewer* vp = v.get();
      auto in_flight = std::make_shared<std::atomic<int>>(0);
      v->att = b.attach("ws", [vp, in_flight, &overlapped, id](bool writer) {
        if (in_flight->fetch_add(1) != 0) overlapped = true;  // notices of one viewer overlap
        // A reader's notice is slow, as a network write can be.
        if (!writer) std::this_thread::sleep_for(std::chrono::microseconds(200 + id * 10));
        {
          std::lock_guard lock(vp->mu);
          vp->told.push_back(writer);
        }
        in_flight->fetch_sub(1);
      });
      EXPECT_FALSE(v->notices().empty()) << "attach returned before the role was told";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      if (i + 1 < kRounds) {
        v->att.detach();
      } else {
        kept[id] = std::move(v);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();

  int writers = 0;
  for (auto& v : kept) {
    auto told = v->notices();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), v->att.is_writer());
    writers += v->att.is_writer() ? 1 : 0;
  }
  EXPECT_EQ(writers, 1);
  EXPECT_FALSE(overlapped.load()) << "two role notices of one connection ran at once";

  // Leaving one by one promotes the survivors in turn; each is told.
  for (size_t i = 0; i < kept.size(); ++i) {
    kept[i]->att.detach();
    writers = 0;
    for (size_t j = i + 1; j < kept.size(); ++j) {
      EXPECT_EQ(kept[j]->notices().back(), kept[j]->att.is_writer());
      writers += kept[j]->att.is_writer() ? 1 : 0;
    }
    EXPECT_EQ(writers, i + 1 < kept.size() ? 1 : 0);
  }
}

}  // namespace
}  // namespace ostrel::ptyx
