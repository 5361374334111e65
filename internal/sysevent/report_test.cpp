/*
 * Checks the two reporting functions against a reporter that records what reaches it. The tests
 * cover a null reporter, a null message and the time stamp, and read the recorded list after the
 * calls have returned.
 */
#include "internal/sysevent/report.h"

#include <gtest/gtest.h>

#include <mutex>

#include "proto/sysevent/settings_fileServices.pb.h"

namespace sundrel::sysevent {
namespace {

struct Received {
  std::string type;
  std::string user;
  std::chrono::system_clock::time_point at;
};

class RecordingReporter : public Reporter {
 public:
  void ReportWithTime(std::unique_ptr<google::protobuf::Message> event,
                      std::chrono::system_clock::time_point at) override {
    std::lock_guard lock(mu_);
    // The cast gives null for a message of another type, which is then recorded with an empty
    // user. The event itself is used unchecked because the interface promises that it is not null.
    auto* smb = dynamic_cast<SMBConnectivityEnabledV1*>(event.get());
    received.push_back({event->GetDescriptor()->name(), smb ? smb->data().user() : "", at});
  }
  std::mutex mu_;
  std::vector<Received> received;
};

std::unique_ptr<SMBConnectivityEnabledV1> Event(const std::string& user) {
  auto e = std::make_unique<SMBConnectivityEnabledV1>();
  e->mutable_data()->set_user(user);
  return e;
}

TEST(ReportTest, DroppedWhileNoServiceIsInstalled) {
  auto reporter = std::make_shared<RecordingReporter>();
  // Only the middle one of the three events has a receiver, so exactly "during" must be recorded.
  Report(nullptr, Event("before"));
  Report(reporter.get(), Event("during"));
  ReportWithTime(nullptr, Event("after"), std::chrono::system_clock::now());
  ASSERT_EQ(reporter->received.size(), 1u);
  EXPECT_EQ(reporter->received[0].user, "during");
}

TEST(ReportTest, AbsentMessageIsIgnored) {
  auto reporter = std::make_shared<RecordingReporter>();
  Report(reporter.get(), nullptr);
  ReportWithTime(reporter.get(), nullptr, std::chrono::system_clock::now());
  EXPECT_TRUE(reporter->received.empty());
}

TEST(ReportTest, CarriesTheTimeOfTheHappening) {
  auto reporter = std::make_shared<RecordingReporter>();
  const auto happened = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ReportWithTime(reporter.get(), Event("ada"), happened);
  // The current time cannot be known exactly, so two clock readings around the call bound the
  // stamp from both sides.
  const auto before = std::chrono::system_clock::now();
  Report(reporter.get(), Event("bob"));
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(reporter->received.size(), 2u);
  EXPECT_EQ(reporter->received[0].type, "SMBConnectivityEnabledV1");
  EXPECT_EQ(reporter->received[0].at, happened);
  EXPECT_GE(reporter->received[1].at, before);
  EXPECT_LE(reporter->received[1].at, after);
}

}  // namespace
}  // namespace sundrel::sysevent
