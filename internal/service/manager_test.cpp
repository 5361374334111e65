/*
 * Tests the service registry with fake services that write what they are asked to do into a
 * journal. Each fake has flags that make one of its operations throw, so the tests can follow a
 * failure through the wrapping, the log and the calls that come after it. Post-update functions
 * run on the manager's own thread, so the tests wait for their effects with Eventually; the
 * journal of service calls can be read at once, since those run on the calling thread.
 */
#include "internal/service/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::service {
namespace {

using sundrel::platform::testing::Eventually;
using vask::errors::Error;
using vask::errors::Kind;

// What the test services did, in order: "on smb alice", "off time-machine alice", ...
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Needed because post-update functions add lines from the manager's thread while the test reads.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class TestService : public Service {
 public:
  TestService(std::string name, std::vector<std::string> deps, Journal& journal)
      : name_(std::move(name)), deps_(std::move(deps)), journal_(journal) {}

  void Activate(const model::NosUser& user) override {
    // Throws before the journal and `on` change, so a refused start looks like one that never
    // happened.
    if (fail_activate) throw vask::errors::Unavailable("unit failed");
    journal_.Add("on " + name_ + " " + user.username);
    on = true;
  }
  void ActivateWithoutStorage() override {
    if (fail_activate) throw vask::errors::Unavailable("unit failed");
    journal_.Add("on-without-storage " + name_);
    on = true;
  }
  void Deactivate(const model::NosUser& user) override {
    if (fail_deactivate) throw vask::errors::Unavailable("unit failed");
    journal_.Add("off " + name_ + " " + user.username);
    on = false;
  }
  std::vector<std::string> Dependencies() const override { return deps_; }
  void EnsureState() override {
    // The line is written before the throw, so the journal shows that a failing service was
    // reached too.
    journal_.Add("ensure " + name_);
    if (fail_ensure) throw vask::errors::Internal("boom");
  }
  bool IsActivated() override {
    if (fail_state) throw vask::errors::Unavailable("daemon down");
    return on;
  }
  std::string Name() const override { return name_; }
  model::Service Settings() override { return model::Service{{}, name_, on}; }

  // Public, so tests can set the state and arm a failure directly; plain bools do, as the manager
  // calls services on the test's own thread.
  bool on = false;
  bool fail_activate = false, fail_deactivate = false, fail_ensure = false, fail_state = false;

 private:
  std::string name_;
  std::vector<std::string> deps_;
  Journal& journal_;
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() : manager_(log_.Logger()) {
    alice_.username = "alice";
    updated_hook_ = manager_.AddPostUpdateFunc([this](const std::string& name) { updated_.Add(name); });
  }

  std::shared_ptr<TestService> Add(std::string name, std::vector<std::string> deps = {}) {
    auto s = std::make_shared<TestService>(std::move(name), std::move(deps), journal_);
    manager_.RegisterService(s);
    return s;
  }

  // The order matters: members are destroyed in reverse, so the hook is taken back first, then
  // manager_ joins its thread while the journals and log_ still exist.
  vask::logger::testing::LogCapture log_;
  Journal journal_, updated_;
  Manager manager_;
  model::NosUser alice_;
  vask::observer::hooks::Handle updated_hook_;
};

// Returns a copy of the error so that text and kind can both be checked. An exception of another
// type passes through and fails the test; with none at all the failure is recorded and a filler
// error is returned.
template <typename F>
Error Caught(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return Error(Kind::kUnknown, "none");
}

TEST_F(ServiceManagerTest, RegistrationRefusesDuplicatesAndMissingDependencies) {
  Add("smb");
  Error dup = Caught([&] { Add("smb"); });
  EXPECT_STREQ(dup.what(), "service registered already");
  EXPECT_EQ(dup.kind(), Kind::kConflict);

  // smb passes the dependency check and afp stops it, so the error names afp only.
  Error dep = Caught([&] { Add("time-machine", {"smb", "afp"}); });
  EXPECT_STREQ(dep.what(), "dependency afp: not found");
  EXPECT_EQ(dep.kind(), Kind::kNotFound);
  // The refused service is not half-registered.
  EXPECT_EQ(Caught([&] { manager_.GetService("time-machine"); }).kind(), Kind::kNotFound);
}

TEST_F(ServiceManagerTest, EveryOperationNamesAnUnknownService) {
  Add("smb");
  const std::vector<std::function<void()>> calls = {
      [&] { manager_.ActivateService(alice_, "nfs"); },
      [&] { manager_.DeactivateService(alice_, "nfs"); },
      [&] { manager_.GetService("nfs"); },
      [&] { manager_.GetServiceSettings("nfs"); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Error e = Caught(calls[i]);
    EXPECT_STREQ(e.what(), "service nfs: not found") << "call " << i;
    EXPECT_EQ(e.kind(), Kind::kNotFound) << "call " << i;
  }
}

TEST_F(ServiceManagerTest, ActivationNeedsActiveDependenciesAndLeavesActiveServicesAlone) {
  auto smb = Add("smb");
  auto tm = Add("time-machine", {"smb"});

  // smb is registered but off: it is named as the cause and not switched on along the way.
  Error e = Caught([&] { manager_.ActivateService(alice_, "time-machine"); });
  EXPECT_STREQ(e.what(), "dependency smb: service smb is not activated");
  EXPECT_FALSE(tm->on);
  EXPECT_FALSE(smb->on);

  manager_.ActivateService(alice_, "smb");
  manager_.ActivateService(alice_, "time-machine");
  // Already on, so neither the service nor the post-update function hears of this call.
  manager_.ActivateService(alice_, "time-machine");
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"on smb alice", "on time-machine alice"}));
  ASSERT_TRUE(Eventually([&] { return updated_.Lines().size() == 2; }));
  EXPECT_EQ(updated_.Lines(), (std::vector<std::string>{"smb", "time-machine"}));

  model::Service settings = manager_.GetServiceSettings("time-machine");
  EXPECT_EQ(settings.name, "time-machine");
  EXPECT_TRUE(settings.enable);
}

TEST_F(ServiceManagerTest, DeactivationStopsActiveDependantsFirst) {
  // smb <- time-machine <- archive, and smb <- idle (never switched on).
  auto smb = Add("smb");
  auto tm = Add("time-machine", {"smb"});
  auto archive = Add("archive", {"time-machine"});
  auto idle = Add("idle", {"smb"});
  manager_.ActivateService(alice_, "smb");
  manager_.ActivateService(alice_, "time-machine");
  manager_.ActivateService(alice_, "archive");
  ASSERT_TRUE(Eventually([&] { return updated_.Lines().size() == 3; }));

  // smb finds time-machine, which finds archive; archive has no dependants and goes off first,
  // then time-machine. idle depends on smb too, but it is off, so the manager returns before
  // calling it and it leaves no line. smb goes last.
  manager_.DeactivateService(alice_, "smb");
  std::vector<std::string> lines = journal_.Lines();
  std::vector<std::string> offs(lines.begin() + 3, lines.end());
  EXPECT_EQ(offs, (std::vector<std::string>{"off archive alice", "off time-machine alice", "off smb alice"}));
  EXPECT_FALSE(smb->on || tm->on || archive->on || idle->on);
  ASSERT_TRUE(Eventually([&] { return updated_.Lines().size() == 6; }));
  // Index 5 is the sixth update, after three for switching on and two for the dependants.
  EXPECT_EQ(updated_.Lines()[5], "smb");

  // Nothing happens to a service that is off.
  manager_.DeactivateService(alice_, "smb");
  EXPECT_EQ(journal_.Lines().size(), lines.size());
}

TEST_F(ServiceManagerTest, FailuresAreWrappedWithTheServiceNameAndKeepTheirKind) {
  struct Case {
    const char* what;
    std::function<void(TestService&)> arm;
    std::function<void()> call;
    const char* text;
  };
  auto smb = Add("smb");
  const std::vector<Case> cases = {
      {"state", [](TestService& s) { s.fail_state = true; }, [&] { manager_.ActivateService(alice_, "smb"); },
       "failed to get service smb state: daemon down"},
      {"start", [](TestService& s) { s.fail_activate = true; }, [&] { manager_.ActivateService(alice_, "smb"); },
       "failed to start service smb: unit failed"},
      {"stop",
       [](TestService& s) {
         // The manager returns early for a service that is off, and the armed failure would not
         // show.
         s.on = true;
         s.fail_deactivate = true;
       },
       [&] { manager_.DeactivateService(alice_, "smb"); }, "failed to stop service smb: unit failed"},
  };
  for (const Case& c : cases) {
    // The cases share one service, so the flags of the last case are cleared before the next is
    // armed.
    smb->on = smb->fail_activate = smb->fail_deactivate = smb->fail_state = false;
    c.arm(*smb);
    Error e = Caught(c.call);
    EXPECT_STREQ(e.what(), c.text) << c.what;
    EXPECT_EQ(e.kind(), Kind::kUnavailable) << c.what;
  }
  // A failed change runs no post-update function.
  EXPECT_TRUE(updated_.Lines().empty());
}

TEST_F(ServiceManagerTest, DefaultEnabledServicesStartWithoutStorageAndFailuresDoNotStopTheOthers) {
  auto broken = Add("broken");
  broken->fail_activate = true;
  auto smb = Add("smb");
  // broken fails in the service and nfs in the lookup; smb comes after both and must still start.
  manager_.SetDefaultEnabledServices({"broken", "nfs", "smb"});

  EXPECT_TRUE(smb->on);
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"on-without-storage smb"}));
  EXPECT_EQ(log_.Count("failed to start service broken without storage: unit failed"), 1);
  EXPECT_EQ(log_.Count("service nfs: not found"), 1);
}

TEST_F(ServiceManagerTest, EnsureStateReachesEveryServiceAndLogsEachFailure) {
  auto a = Add("a");
  auto b = Add("b");
  auto c = Add("c");
  // With the first service failing, the loop has to carry on past a failure to reach b and c.
  a->fail_ensure = true;
  c->fail_ensure = true;
  manager_.EnsureServicesState();
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"ensure a", "ensure b", "ensure c"}));
  EXPECT_EQ(log_.Count("warning: failed to ensure service a state: boom"), 1);
  EXPECT_EQ(log_.Count("warning: failed to ensure service c state: boom"), 1);
}

TEST_F(ServiceManagerTest, PostUpdateFunctionsRunInTheBackgroundAndOneFailureDoesNotStopTheNext) {
  std::atomic<bool> release{false};
  Journal after;
  // Declared after the flag and the journal its functions use, so it is destroyed before them.
  vask::observer::hooks::Handle hooks;
  hooks.Adopt(manager_.AddPostUpdateFunc([&](const std::string&) {
    while (!release) std::this_thread::yield();
    throw vask::errors::Internal("credential update failed");
  }));
  hooks.Adopt(manager_.AddPostUpdateFunc([&](const std::string& name) { after.Add(name); }));
  Add("smb");

  // Returns while the second function is still blocked.
  manager_.ActivateService(alice_, "smb");
  // The function that fills `after` was added behind the one that spins until release is set, so
  // nothing can be there yet.
  EXPECT_TRUE(after.Lines().empty());
  release = true;
  ASSERT_TRUE(Eventually([&] { return after.Lines().size() == 1; }));
  // The throw was logged before the next function ran, so no further wait is needed here.
  EXPECT_EQ(log_.Count("credential update failed"), 1);
}

// A function whose handle goes is not run for later changes, and the
// handle waits for its run under way on the background task.
TEST_F(ServiceManagerTest, AFunctionTakenBackRunsNoMoreAndItsRunUnderWayEndsFirst) {
  std::atomic<bool> started{false}, release{false}, ended{false};
  Journal taken, after;
  auto taken_hook = manager_.AddPostUpdateFunc([&](const std::string& name) {
    taken.Add(name);
    started = true;
    while (!release) std::this_thread::yield();
    ended = true;
  });
  auto after_hook = manager_.AddPostUpdateFunc([&](const std::string& name) { after.Add(name); });
  Add("smb");
  Add("nfs");

  manager_.ActivateService(alice_, "smb");
  // Reset must meet a run under way; before `started` is set it could take the function back
  // without having to wait.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Reset blocks this thread, so another one has to free the function; the 100 ms give Reset time
  // to be waiting when that happens. If it returned early, `ended` would still be false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
  });
  taken_hook.Reset();
  EXPECT_TRUE(ended.load()) << "the handle returned while its function still ran";
  releaser.join();

  manager_.ActivateService(alice_, "nfs");
  // after_hook was added behind taken_hook, so its second line shows that the nfs change has
  // passed the place where the removed function would have run.
  ASSERT_TRUE(Eventually([&] { return after.Lines().size() == 2; }));
  EXPECT_EQ(taken.Lines(), std::vector<std::string>{"smb"});
  EXPECT_EQ(updated_.Lines(), (std::vector<std::string>{"smb", "nfs"}));
}

}  // namespace
}  // namespace sundrel::service
