#include "internal/eventcenter/center.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "proto/sysevent/settings_fileServices.pb.h"

namespace sundrel::eventcenter {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<google::protobuf::Message> Message(const std::string& user) {
  auto m = std::make_unique<sysevent::SMBConnectivityEnabledV1>();
  m->mutable_data()->set_user(user);
  return m;
}

SysEvent Event(const std::string& admin) {
  model::SysEventDataSMBConnectivity data;
  data.admin = model::SysEventDataParam{.id = "id-" + admin, .text = admin};
  return NewSysEvent("smbConnectivityEnabled", data);
}

// Waits, with a generous bound, until `done` holds.
template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Comes up at the given call of Initialized (0: never) and keeps what it is
// given. A held service answers its first call at once and keeps every later
// one waiting until Release, so a test can look at what the call itself did
// before a waiting task gets its first check.
class FakeService : public EventService {
 public:
  explicit FakeService(int up_at_call, bool held = false) : up_at_call_(up_at_call), held_(held) {}

  bool Initialized() const override {
    const int call = ++calls_;
    if (call > 1) {
      std::unique_lock lock(mu_);
      released_cv_.wait(lock, [&] { return !held_; });
    }
    return up_at_call_ > 0 && call >= up_at_call_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_cv_.notify_all();
  }
  void Report(std::unique_ptr<google::protobuf::Message> message) override {
    std::lock_guard lock(mu_);
    if (message) reported_.push_back(message->ShortDebugString());
  }

  int Calls() const { return calls_; }
  std::vector<std::string> Reported() const {
    std::lock_guard lock(mu_);
    return reported_;
  }

 private:
  const int up_at_call_;
  bool held_;
  mutable std::condition_variable released_cv_;
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::vector<std::string> reported_;
};

// Records every list it gets, tagged with its name, in one shared log.
struct Log {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<SysEvent>>> calls;
  std::size_t Size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

class RecordingHandler : public EventHandler {
 public:
  RecordingHandler(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  void HandleEvents(const std::vector<SysEvent>& events) override {
    std::lock_guard lock(log_.mu);
    log_.calls.emplace_back(name_, events);
  }

 private:
  std::string name_;
  Log& log_;
};

// A center whose service is up, with two handlers.
class CenterWithTwoHandlers : public ::testing::Test {
 protected:
  CenterWithTwoHandlers() {
    handles_.Adopt(center_.Attach(std::make_shared<RecordingHandler>("first", log_)));
    handles_.Adopt(center_.Attach(std::make_shared<RecordingHandler>("second", log_)));
  }

  // Each handler got `events` once, the first added first.
  void ExpectEachHandlerGot(const std::vector<SysEvent>& events) {
    std::lock_guard lock(log_.mu);
    ASSERT_EQ(log_.calls.size(), 2u);
    EXPECT_EQ(log_.calls[0].first, "first");
    EXPECT_EQ(log_.calls[1].first, "second");
    for (const auto& [name, got] : log_.calls) EXPECT_EQ(got, events) << name;
  }

  Log log_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>(1);
  EventCenter center_{service_};
  vask::observer::hooks::Handle handles_;
};

TEST_F(CenterWithTwoHandlers, ProcessEventsHasRunEveryHandlerWhenItReturns) {
  center_.ProcessEvents({Event("ada"), Event("bob")});
  ExpectEachHandlerGot({Event("ada"), Event("bob")});
  EXPECT_TRUE(service_->Reported().empty());
}

TEST_F(CenterWithTwoHandlers, ProcessAndReportGivesEachHandlerOneEventAndReportsTheMessage) {
  center_.ProcessAndReportNewEvent(Event("ada"), Message("ada"));
  EXPECT_EQ(service_->Reported(), std::vector<std::string>{Message("ada")->ShortDebugString()});
  ASSERT_TRUE(Eventually([&] { return log_.Size() == 2; }));
  ExpectEachHandlerGot({Event("ada")});
}

TEST(EventCenter, NullMessageStillHandlesTheLegacyEvent) {
  auto service = std::make_shared<FakeService>(1);
  EventCenter center(service);
  Log log;
  auto only = center.Attach(std::make_shared<RecordingHandler>("only", log));

  center.ProcessAndReportNewEvent(Event("ada"), nullptr);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));
  EXPECT_TRUE(service->Reported().empty());
}

TEST(EventCenter, WithoutHandlersMessagesAreStillReported) {
  auto service = std::make_shared<FakeService>(1);
  EventCenter center(service);
  center.ProcessEvents({Event("ada")});
  center.ProcessAndReportNewEvent(Event("ada"), Message("ada"));
  center.ReportNewEventOnly(Message("bob"));
  EXPECT_EQ(service->Reported(),
            (std::vector<std::string>{Message("ada")->ShortDebugString(), Message("bob")->ShortDebugString()}));
}

// A report made before the service is up: the call itself checks once, then
// its task checks at once and after each period, 60 times in all.
TEST(EventCenter, ReportsWaitForTheServiceForSixtyChecks) {
  enum class Entry { kProcess, kProcessAndReport, kReportOnly };
  struct Case {
    const char* name;
    Entry entry;
    int up_at_check;  // of the waiting task; 0 = never
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"report only, up at the first check", Entry::kReportOnly, 1, true},
      {"report only, up after a few periods", Entry::kReportOnly, 5, true},
      {"report only, up at the last check", Entry::kReportOnly, 60, true},
      {"report only, up one check too late", Entry::kReportOnly, 61, false},
      {"report only, never up", Entry::kReportOnly, 0, false},
      {"legacy and message, up at the last check", Entry::kProcessAndReport, 60, true},
      {"legacy and message, up too late", Entry::kProcessAndReport, 61, false},
      {"legacy only, up after a few periods", Entry::kProcess, 5, true},
      {"legacy only, up too late", Entry::kProcess, 61, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeService>(c.up_at_check == 0 ? 0 : c.up_at_check + 1, /*held=*/true);
    Log log;
    // Kept past the center: its waiting task still hands the event on.
    vask::observer::hooks::Handle only;
    {
      // The waiting task outlives the center that started it.
      EventCenter center(service, WaitWindow{.period = 1ms});
      only = center.Attach(std::make_shared<RecordingHandler>("only", log));
      switch (c.entry) {
        case Entry::kProcess: center.ProcessEvents({Event("ada")}); break;
        case Entry::kProcessAndReport: center.ProcessAndReportNewEvent(Event("ada"), Message("ada")); break;
        case Entry::kReportOnly: center.ReportNewEventOnly(Message("ada")); break;
      }
      // Nothing is delivered by the call itself.
      EXPECT_TRUE(service->Reported().empty());
      EXPECT_EQ(log.Size(), 0u);
      service->Release();
    }
    const bool with_message = c.entry != Entry::kProcess;
    const bool with_legacy = c.entry != Entry::kReportOnly;
    if (c.delivered) {
      if (with_message) {
        ASSERT_TRUE(Eventually([&] { return service->Reported().size() == 1; }));
      }
      if (with_legacy) {
        ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));
      }
      EXPECT_EQ(service->Calls(), c.up_at_check + 1);
    } else {
      ASSERT_TRUE(Eventually([&] { return service->Calls() >= 61; }));
      std::this_thread::sleep_for(50ms);  // fifty more periods
      EXPECT_EQ(service->Calls(), 61);
      EXPECT_TRUE(service->Reported().empty());
      EXPECT_EQ(log.Size(), 0u);
    }
  }
}

// A report held for the service reaches it before any later report, also
// when the task of a later held one or a report made once the service is up
// sees the service up first: the service stamps each with its delivery time.
TEST(EventCenter, HeldReportsReachTheServiceBeforeLaterOnes) {
  struct Case {
    const char* name;
    int up_at_call;  // the first report's call and its task's first check are calls 1 and 2
  };
  const std::vector<Case> cases = {
      {"the second report held, its task's first check sees the service up", 4},
      {"the second report made once the service is up", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeService>(c.up_at_call);
    EventCenter center(service, WaitWindow{.period = 1h});
    center.ReportNewEventOnly(Message("ada"));
    ASSERT_TRUE(Eventually([&] { return service->Calls() == 2; }));
    center.ReportNewEventOnly(Message("bob"));
    ASSERT_TRUE(Eventually([&] { return service->Reported().size() == 2; })) << service->Reported().size();
    EXPECT_EQ(service->Reported(), (std::vector<std::string>{Message("ada")->ShortDebugString(),
                                                            Message("bob")->ShortDebugString()}));
    EXPECT_TRUE(center.Close(10s));  // the first task no longer waits out its hour
    EXPECT_EQ(service->Reported().size(), 2u);
  }
}

TEST(EventCenter, WithoutServiceReportsAreDropped) {
  Log log;
  {
    EventCenter center(nullptr, WaitWindow{.period = 1ms, .checks = 3});
    auto only = center.Attach(std::make_shared<RecordingHandler>("only", log));
    center.ProcessAndReportNewEvent(Event("ada"), Message("ada"));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Size(), 0u);
}

// A handler that blocks until it is let go.
class BlockingHandler : public EventHandler {
 public:
  void HandleEvents(const std::vector<SysEvent>&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// At the program's end the handlers' collaborators go away: a closed center
// lets nothing reach a handler any more and waits for the handling that is
// under way.
TEST(EventCenter, CloseEndsWaitingReportsAndWaitsForRunningHandlers) {
  // A report waiting for a service that comes up only after the close.
  {
    auto service = std::make_shared<FakeService>(0);
    Log log;
    EventCenter center(service, WaitWindow{.period = 1h});
    auto only = center.Attach(std::make_shared<RecordingHandler>("only", log));
    center.ProcessAndReportNewEvent(Event("ada"), Message("ada"));
    EXPECT_TRUE(center.Close(10s));  // the waiting task gives up at once, not after an hour
    center.ProcessEvents({Event("bob")});
    center.ReportNewEventOnly(Message("bob"));
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_TRUE(service->Reported().empty());
  }
  // A legacy event in the middle of its handling: the close waits for it,
  // and the handler after it is not called.
  {
    auto service = std::make_shared<FakeService>(1);
    auto blocking = std::make_shared<BlockingHandler>();
    Log log;
    EventCenter center(service);
    auto blocking_handle = center.Attach(blocking);
    auto after_handle = center.Attach(std::make_shared<RecordingHandler>("after", log));
    center.ProcessAndReportNewEvent(Event("ada"), Message("ada"));
    blocking->WaitEntered();
    std::atomic<bool> closed{false};
    std::thread closer([&] { closed = center.Close(10s); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed);
    blocking->Release();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(log.Size(), 0u);
  }
  // A handler that does not end in time: the close says so.
  {
    auto blocking = std::make_shared<BlockingHandler>();
    EventCenter center(std::make_shared<FakeService>(1));
    auto blocking_handle = center.Attach(blocking);
    center.ProcessAndReportNewEvent(Event("ada"), nullptr);
    blocking->WaitEntered();
    EXPECT_FALSE(center.Close(20ms));
    blocking->Release();
    EXPECT_TRUE(center.Close(10s));
  }
}

// The owner of an attached handler takes it back before its collaborators
// go: once the handle is reset no event reaches the handler, the others keep
// theirs, and a handling under way on another thread has ended first.
TEST(EventCenter, AnAttachedHandlerTakenBackIsGivenNoMoreEvents) {
  auto service = std::make_shared<FakeService>(1);
  EventCenter center(service);
  Log log;
  auto blocking = std::make_shared<BlockingHandler>();
  auto blocking_handle = center.Attach(blocking);
  auto taken_handle = center.Attach(std::make_shared<RecordingHandler>("taken", log));
  auto kept_handle = center.Attach(std::make_shared<RecordingHandler>("kept", log));

  center.ProcessAndReportNewEvent(Event("ada"), nullptr);
  blocking->WaitEntered();
  std::atomic<bool> reset{false};
  std::thread resetter([&] {
    blocking_handle.Reset();
    reset = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reset) << "the handle returned while its handler still ran";
  taken_handle.Reset();
  blocking->Release();
  resetter.join();
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));

  center.ProcessEvents({Event("bob")});
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].first, "kept");
  EXPECT_EQ(log.calls[1].first, "kept");
  EXPECT_EQ(log.calls[1].second, std::vector<SysEvent>{Event("bob")});
}

}  // namespace
}  // namespace sundrel::eventcenter
