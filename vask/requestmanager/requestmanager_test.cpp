#include "vask/requestmanager/requestmanager.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vask::requestmanager {
namespace {

using namespace std::chrono_literals;

// Records the outcomes one request receives.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "resolve:<first value>" or "reject:<message>"

  Callback Make(std::chrono::milliseconds timeout) {
    Callback cb;
    cb.timeout = timeout;
    cb.resolve = [this](std::vector<std::any> values) {
      std::string first = values.empty() ? "" : std::any_cast<std::string>(values.front());
      Add("resolve:" + first);
    };
    cb.reject = [this](const errors::Error& e) { Add(std::string("reject:") + e.what()); };
    return cb;
  }
  void Add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return seen.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

std::vector<std::any> Values(std::string v) { return {std::any(std::move(v))}; }

// Every behaviour runs against both safe implementations.
class ManagerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "lock") {
      manager_ = std::make_unique<LockRequestManager>();
    } else {
      manager_ = std::make_unique<ConcurrentRequestManager>(128);
    }
  }
  std::unique_ptr<Manager> manager_;
};

INSTANTIATE_TEST_SUITE_P(Impls, ManagerTest, ::testing::Values("lock", "sharded"));

TEST_P(ManagerTest, ReplyIsMatchedById) {
  Outcomes a, b;
  manager_->Register("a", a.Make(5s));
  manager_->Register("b", b.Make(5s));
  manager_->InvokeResolve("b", Values("for b"));
  manager_->InvokeReject("a", errors::Error(errors::Kind::kInternal, "code 7"));
  ASSERT_TRUE(a.WaitCount(1));
  ASSERT_TRUE(b.WaitCount(1));
  EXPECT_EQ(a.Seen(), std::vector<std::string>{"reject:code 7"});
  EXPECT_EQ(b.Seen(), std::vector<std::string>{"resolve:for b"});
}

TEST_P(ManagerTest, RequestWithoutReplyTimesOutAndALateReplyIsDropped) {
  Outcomes o;
  std::promise<errors::Error> failure;
  Callback cb = o.Make(30ms);
  cb.reject = [&](const errors::Error& e) {
    o.Add("reject");
    failure.set_value(e);
  };
  manager_->Register("slow", std::move(cb));
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  auto e = f.get();
  EXPECT_STREQ(e.what(), "Request timeout");
  EXPECT_EQ(e.kind(), errors::Kind::kTimeout);
  EXPECT_TRUE(e.Has(kRequestTimeout));

  manager_->InvokeResolve("slow", Values("late"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(o.Seen(), std::vector<std::string>{"reject"});
}

TEST_P(ManagerTest, ZeroOrNegativeTimeoutRejectsAtOnce) {
  for (auto timeout : {0ms, -5ms}) {
    Outcomes o;
    manager_->Register("now", o.Make(timeout));
    ASSERT_TRUE(o.WaitCount(1, 1s));
    EXPECT_EQ(o.Seen(), std::vector<std::string>{"reject:Request timeout"});
  }
}

TEST_P(ManagerTest, OnlyTheFirstOutcomeIsDelivered) {
  Outcomes o;
  manager_->Register("x", o.Make(5s));
  manager_->InvokeResolve("x", Values("first"));
  manager_->InvokeResolve("x", Values("second"));
  manager_->InvokeReject("x", errors::Error(errors::Kind::kInternal, "third"));
  ASSERT_TRUE(o.WaitCount(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(o.Seen(), std::vector<std::string>{"resolve:first"});
}

TEST_P(ManagerTest, ReplyRacingTheTimeoutGivesOneOutcome) {
  // Replies land around the moment each time-out fires.
  std::vector<std::unique_ptr<Outcomes>> all;
  for (int i = 0; i < 200; ++i) {
    all.push_back(std::make_unique<Outcomes>());
    manager_->Register("r" + std::to_string(i), all.back()->Make(std::chrono::milliseconds(i % 3)));
  }
  for (int i = 0; i < 200; ++i) manager_->InvokeResolve("r" + std::to_string(i), Values("v"));
  for (auto& o : all) ASSERT_TRUE(o->WaitCount(1));
  std::this_thread::sleep_for(20ms);
  for (auto& o : all) EXPECT_EQ(o->Seen().size(), 1u);
}

TEST_P(ManagerTest, UnRegisterSilencesTheRequest) {
  Outcomes o;
  manager_->Register("gone", o.Make(10ms));
  manager_->UnRegister("gone");
  manager_->UnRegister("never registered");
  manager_->InvokeResolve("gone", Values("v"));
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(o.Seen().empty());
}

TEST_P(ManagerTest, AbsentCallbacksAreSkipped) {
  manager_->Register("none", Callback{{}, {}, 5s});
  manager_->InvokeResolve("none", Values("v"));
  manager_->Register("none2", Callback{{}, {}, 0ms});
  Outcomes o;
  manager_->Register("after", o.Make(5s));
  manager_->InvokeResolve("after", Values("ok"));
  ASSERT_TRUE(o.WaitCount(1));
}

TEST_P(ManagerTest, ConcurrentRequestsEachGetTheirOwnReply) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 250;
  std::atomic<int> matched{0};
  std::atomic<int> mismatched{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const std::string id = fmt::format("{}-{}", s, i);
        Callback cb;
        cb.timeout = 10s;
        cb.resolve = [&, id](std::vector<std::any> v) {
          (std::any_cast<std::string>(v.at(0)) == id ? matched : mismatched)++;
        };
        manager_->Register(id, std::move(cb));
      }
    });
  }
  for (auto& t : senders) t.join();
  std::vector<std::thread> repliers;
  for (int s = 0; s < kSenders; ++s) {
    repliers.emplace_back([&, s] {
      for (int i = kPerSender - 1; i >= 0; --i) {
        const std::string id = fmt::format("{}-{}", s, i);
        manager_->InvokeResolve(id, Values(id));
      }
    });
  }
  for (auto& t : repliers) t.join();
  for (int i = 0; i < 400 && matched.load() < kSenders * kPerSender; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(matched.load(), kSenders * kPerSender);
  EXPECT_EQ(mismatched.load(), 0);
}

TEST_P(ManagerTest, SlowCallbackDelaysNobody) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Callback slow;
  slow.timeout = 5s;
  slow.resolve = [released](std::vector<std::any>) { released.wait(); };
  manager_->Register("slow", std::move(slow));
  manager_->InvokeResolve("slow", {});

  Outcomes fast;
  manager_->Register("fast", fast.Make(5s));
  manager_->InvokeResolve("fast", Values("ok"));
  EXPECT_TRUE(fast.WaitCount(1, 1s));
  release.set_value();
}

TEST(ConcurrentRequestManagerTest, HashAndShard) {
  struct Case {
    std::string id;
    std::uint32_t hash;
  };
  // Reference values of 32-bit FNV-1a.
  const std::vector<Case> cases = {
      {"", 2166136261u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
  };
  ConcurrentRequestManager m(128);
  for (const auto& c : cases) {
    EXPECT_EQ(ConcurrentRequestManager::Hash(c.id), c.hash) << c.id;
    EXPECT_EQ(m.ShardOf(c.id), c.hash % 128) << c.id;
  }
  EXPECT_EQ(m.ShardOf(""), 69u);
}

TEST(ConcurrentRequestManagerTest, ShardCountMustBeAPowerOfTwo) {
  for (std::size_t n : {0, 3, 100}) {
    EXPECT_THROW(ConcurrentRequestManager m(n), errors::Error) << n;
  }
  std::vector<std::unique_ptr<Manager>> shards;
  shards.push_back(std::make_unique<LockRequestManager>());
  shards.push_back(std::make_unique<LockRequestManager>());
  shards.push_back(std::make_unique<LockRequestManager>());
  EXPECT_THROW(ConcurrentRequestManager m(std::move(shards)), errors::Error);
}

TEST(LockRequestManagerTest, DestroyingWithPendingTimersIsSafe) {
  Outcomes o;
  {
    LockRequestManager m;
    m.Register("a", o.Make(0ms));
    m.Register("b", o.Make(1h));
  }
  // "a" may or may not have timed out before the end; "b" never fires.
  EXPECT_LE(o.Seen().size(), 1u);
}

TEST(LockRequestManagerTest, RegisteringAPendingIdAgainReplacesIt) {
  Outcomes first, second;
  LockRequestManager m;
  m.Register("id", first.Make(20ms));
  m.Register("id", second.Make(5s));
  EXPECT_EQ(m.Pending(), 1u);
  std::this_thread::sleep_for(60ms);
  m.InvokeResolve("id", Values("v"));
  ASSERT_TRUE(second.WaitCount(1));
  EXPECT_EQ(second.Seen(), std::vector<std::string>{"resolve:v"});
  EXPECT_TRUE(first.Seen().empty());
}

}  // namespace
}  // namespace vask::requestmanager
