/*
 * Drives the listeners through a message box manager: JSON event messages go in through Deliver,
 * and the handlers write what reaches them into a shared, locked record. The handlers run on the
 * listeners' own threads, so the first test polls the record before it checks it. That test covers
 * delivery, a bad id and Stop; the other covers a box closed before its listeners.
 */
#include "internal/group/boxlisten/listeners.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/eventually.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::group::boxlisten {
namespace {

using nlohmann::json;
namespace mb = orvane::internal::messagebox;

constexpr const char* kStaff = "a16f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr const char* kOps = "b26f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6";

// The id goes in unchecked, so a test can also send one that is no UUID.
std::string Message(std::string_view name, const std::string& id) {
  return json{{"type", "event"}, {"namespace", mb::kNamespace}, {"name", name},
              {"payload", {{"data", {{"unique_id", id}}}}}}
      .dump();
}

struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;  // "<kind> <id>"
  void Add(const char* kind, const model::Uuid& id) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(kind) + " " + id.String());
  }
  // Gives the ids of one kind without the prefix: for "added" the cut is at 5 + 1 = 6 characters.
  // Order is kept within a kind; between kinds it depends on the threads.
  std::vector<std::string> Of(const std::string& kind) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : seen) {
      if (s.starts_with(kind + " ")) out.push_back(s.substr(kind.size() + 1));
    }
    return out;
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(BoxListenersTest, EachKindReachesItsHandlerInArrivalOrder) {
  vask::logger::testing::LogCapture log;
  mb::Manager box(log.Logger());
  auto calls = std::make_shared<Calls>();
  Listeners listeners(log.Logger(), box,
                      {.added = [calls](const model::Uuid& id) { calls->Add("added", id); },
                       .updated = [calls](const model::Uuid& id) { calls->Add("updated", id); },
                       .deleted = [calls](const model::Uuid& id) { calls->Add("deleted", id); }});
  EXPECT_TRUE(log.Contains("Starting group event listening..."));
  ASSERT_TRUE(box.Deliver(Message(mb::kUserGroupAdd, kStaff)));
  ASSERT_TRUE(box.Deliver(Message(mb::kUserGroupAdd, "not-a-uuid")));
  ASSERT_TRUE(box.Deliver(Message(mb::kUserGroupAdd, kOps)));
  ASSERT_TRUE(box.Deliver(Message(mb::kUserGroupUpdate, kOps)));
  ASSERT_TRUE(box.Deliver(Message(mb::kUserGroupDelete, kStaff)));
  // Five messages give four calls, as the bad id never reaches a handler. The second good add
  // follows it on the same thread, so by then its log line is written too.
  ASSERT_TRUE(platform::testing::Eventually([&] { return calls->Size() == 4; }, std::chrono::seconds(5)));
  EXPECT_EQ(calls->Of("added"), (std::vector<std::string>{kStaff, kOps}));
  EXPECT_EQ(calls->Of("updated"), std::vector<std::string>{kOps});
  EXPECT_EQ(calls->Of("deleted"), std::vector<std::string>{kStaff});
  EXPECT_TRUE(log.Contains("parse group id not-a-uuid of group added event err"));

  listeners.Stop();
  EXPECT_TRUE(log.Contains("Stopping group event listening..."));
  // Stopped listeners take nothing more.
  box.Deliver(Message(mb::kUserGroupAdd, kStaff));
  // No wait is needed here: Stop has joined the threads, so nothing can add a call later.
  EXPECT_EQ(calls->Size(), 4u);
}

TEST(BoxListenersTest, ClosingTheBoxEndsTheListeners) {
  vask::logger::testing::LogCapture log;
  mb::Manager box(log.Logger());
  Listeners listeners(log.Logger(), box, {});
  box.Close();
  listeners.Stop();  // returns: the tasks ended with the subscriptions
  SUCCEED();
}

}  // namespace
}  // namespace sundrel::group::boxlisten
