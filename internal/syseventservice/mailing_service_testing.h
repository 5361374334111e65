#pragma once

// A running system event service over the test database and the console core
// stand-in, whose mail sender keeps every mail it is asked to send, for tests
// of the mailed events.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/syseventservice/service.h"
#include "platform/ncore/standin.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::syseventservice {

struct SentMail {
  std::string alarm_id;
  std::string template_name;
  std::string type;   // full name of the mail data message
  std::string bytes;  // its wire form
};

class KeepingMailSender : public MailSender {
 public:
  void SendEventMail(const vask::ctx::Context&, const std::string& alarm_id, const std::string& template_name,
                     const google::protobuf::Message* data) override {
    std::lock_guard lock(mu_);
    sent_.push_back({alarm_id, template_name, data ? data->GetDescriptor()->full_name() : "",
                     data ? data->SerializeAsString() : ""});
  }
  std::vector<SentMail> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentMail> sent_;
};

class MailingServiceTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    core_.Start();
    Options options;
    options.flush_interval = std::chrono::milliseconds(100);
    service_ = std::make_unique<Service>(options);
    service_->Init(log_.Logger(), handle(), core_.GrpcAddress(), mail_);
    writer_ = std::jthread([this](std::stop_token st) { service_->Start(vask::ctx::Background().WithStopToken(st)); });
  }

  void TearDown() override {
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    DatabaseTest::TearDown();
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<KeepingMailSender> mail_ = std::make_shared<KeepingMailSender>();
  platform::ncore::StandIn core_;
  std::unique_ptr<Service> service_;
  std::jthread writer_;
};

}  // namespace sundrel::syseventservice
