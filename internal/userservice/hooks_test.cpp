#include "internal/userservice/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/model/user.h"
#include "internal/userservice/options.h"
#include "internal/userservice/service.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice {
namespace {

TEST(HookListTest, RunsInRegistrationOrderAndJoinsFailures) {
  HookList<model::PostUserDeleteFn> list;
  std::vector<int> calls;
  auto first = list.Add([&](const model::User&) { calls.push_back(1); },
           [&](const model::User&) {
             calls.push_back(2);
             throw vask::errors::Conflict("second failed", "second");
           },
           [&](const model::User&) { calls.push_back(3); });
  auto second = list.Add([&](const model::User&) { calls.push_back(4); });
  auto err = list.Run(model::User{});
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 4}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Has("second"));
  EXPECT_NE(std::string(err->what()).find("second failed"), std::string::npos);
}

TEST(HookListTest, SeveralFailuresAreAllKept) {
  HookList<model::PostUserDeleteFn> list;
  auto hooks = list.Add([](const model::User&) { throw vask::errors::Internal("one"); },
           [](const model::User&) { throw vask::errors::Internal("two"); });
  auto err = list.Run(model::User{});
  ASSERT_TRUE(err);
  EXPECT_NE(std::string(err->what()).find("one"), std::string::npos);
  EXPECT_NE(std::string(err->what()).find("two"), std::string::npos);
  EXPECT_FALSE(HookList<model::PostUserDeleteFn>{}.Run(model::User{}));
}

TEST(HookListTest, EachCallbackGetsItsOwnCopy) {
  HookList<model::PostPersonalDriveUpdateFn> list;
  std::vector<std::int64_t> seen;
  vask::observer::hooks::Handle hooks = list.Add([&](const std::string&, const std::string&, const model::Policy& p) {
    seen.push_back(p.quota);
    const_cast<model::Policy&>(p).quota = 99;
  });
  hooks.Adopt(list.Add([&](const std::string&, const std::string&, const model::Policy& p) { seen.push_back(p.quota); }));
  model::Policy p;
  p.quota = 5;
  list.Run(std::string("ann"), std::string("pool"), p);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{5, 5}));
}

// Appends while runs go on: every run sees a prefix of the list, in order
// (run under the thread sanitizer or ASan to see the absence of a race).
TEST(HookListTest, AppendsDuringRunsAreSafe) {
  HookList<model::PostUserDeleteFn> list;
  std::atomic<bool> stop{false}, started{false};
  std::thread runner([&] {
    while (!stop) {
      started = true;
      list.Run(model::User{});
    }
  });
  while (!started) std::this_thread::yield();
  std::vector<int> calls;
  std::mutex calls_mu;
  vask::observer::hooks::Handle hooks;
  for (int i = 0; i < 2000; ++i) {
    hooks.Adopt(list.Add([&, i](const model::User&) {
      std::lock_guard lock(calls_mu);
      calls.push_back(i);
    }));
  }
  stop = true;
  runner.join();
  calls.clear();
  list.Run(model::User{});
  ASSERT_EQ(calls.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(calls[i], i);
}

// A hook may append to its own list during a run without deadlock.
TEST(HookListTest, HookMayAppendDuringItsRun) {
  HookList<model::PostUserDeleteFn> list;
  int later = 0;
  vask::observer::hooks::Handle added;
  auto hooks = list.Add([&](const model::User&) { added.Adopt(list.Add([&](const model::User&) { ++later; })); });
  EXPECT_FALSE(list.Run(model::User{}));
  EXPECT_EQ(later, 0);
  list.Run(model::User{});
  EXPECT_EQ(later, 1);
}

// A handle taken back takes its hooks out: they never run again, and the
// list lets go of what they hold; the others stay, in order.
TEST(HookListTest, HooksTakenBackNoLongerRun) {
  HookList<model::PostUserDeleteFn> list;
  std::vector<int> calls;
  auto held = std::make_shared<int>(0);
  auto first = list.Add([&](const model::User&) { calls.push_back(1); });
  auto gone = list.Add([&, held](const model::User&) { calls.push_back(2); },
                       [&](const model::User&) { calls.push_back(3); });
  auto last = list.Add([&](const model::User&) { calls.push_back(4); });
  ASSERT_EQ(held.use_count(), 2);
  gone.Reset();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(list.Run(model::User{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 4}));
}

TEST(NosUserInfoTest, DisplayNameEmailAndPending) {
  struct Case {
    std::string username, full_name, first_name, want;
  };
  for (const Case& c : std::vector<Case>{{"ann", "Ann Smith", "Ann", "ann"},
                                         {"", "Ann Smith", "Ann", "Ann Smith"},
                                         {"", "", "Ann", "Ann"},
                                         {"", "", "", ""}}) {
    model::NosUser u;
    u.username = c.username;
    u.full_name = c.full_name;
    u.first_name = c.first_name;
    EXPECT_EQ(NosUserInfoOf(u).display_name, c.want) << c.username << "/" << c.full_name << "/" << c.first_name;
  }
  model::NosUser u;
  u.email = "a@example.com";
  EXPECT_EQ(NosUserInfoOf(u).email, "a@example.com");
  u.user_email = "b@example.com";
  EXPECT_EQ(NosUserInfoOf(u).email, "b@example.com");
}

TEST(SambaAccessTest, SystemNamesHaveNoOwnSmbName) {
  std::string sys = "qxsys-" + std::string(26, 'a');
  struct Case {
    std::string username, ad_logon;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{sys, "", false}, {sys, "ann@corp", true}, {"", "", false},
                                         {"qxsys-" + std::string(25, 'a'), "", true}, {"ann", "", true}}) {
    model::User u;
    u.username = c.username;
    u.ad_logon_name = c.ad_logon;
    EXPECT_EQ(u.HasSambaAccess(), c.want) << c.username << " " << c.ad_logon;
  }
}

TEST(OperationFrameTest, OptionsApplyInOrder) {
  auto o = ApplyOptions<CreateOptions>({WithCreateNosUser(true), WithAddUsbDriveAssignment(true), WithCreateNosUser(false)});
  EXPECT_FALSE(o.create_nos_user);
  EXPECT_TRUE(o.add_usb_drive_assignment);
  EXPECT_FALSE(o.create_manager_perm);
  EXPECT_TRUE(ApplyOptions<DeleteOptions>({WithDeleteManagerPerm(true)}).delete_manager_perm);
}

// The undo of a failed operation runs backwards and logs under its name.
TEST(OperationFrameTest, UndoRunsBackwardsUnderTheOperationsName) {
  vask::logger::testing::LogCapture log;
  model::User u;
  u.username = "ann";
  u.basic.id = model::Uuid::MustParse("0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6");
  EXPECT_EQ(OperationName(OperationKind::kDeleteUser, u), "delete user (0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6)");
  EXPECT_EQ(OperationName(OperationKind::kAddLocalCred, u), "add user (0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6) local credential");
  EXPECT_EQ(OperationName(OperationKind::kUpdateUserStatus, u), "update user (0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6) status");
  auto undo = NewOperationUndo(OperationKind::kCreateUser, u, log.Logger());
  std::vector<int> order;
  undo->Append([&] { order.push_back(1); });
  undo->Append([&] { order.push_back(2); });
  EXPECT_FALSE(undo->Rollback());
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_TRUE(log.Contains("create user (ann): rollback successfully"));
}

}  // namespace
}  // namespace sundrel::userservice
