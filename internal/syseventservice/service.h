#pragma once

// The system event service: catalog event messages are queued (256 at most),
// written to `system_events` in batches of up to 100 by one writer, the
// high-severity ones uploaded through the console core's cloud proxy while
// the console allows it, and mailed when their definition names a mail.
//
//   auto service = std::make_shared<Service>();       // handed to every reporter
//   Runner runner(service);
//   runner.Start(app.Logger("system_event"), app.RawDB(), "localhost:11051", mail_sender);
//   sundrel::sysevent::Report(service.get(), std::move(message));   // from any thread
//
// Reporting never fails: a message without a definition is logged and
// dropped; until the service is initialised every report is dropped
// silently. Failures of a batch insert, an upload or a mail are logged by
// the writer or the task that met them and never reach the reporter.
// `Retention` throws vask::errors::Error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/eventcenter/center.h"
#include "internal/grpc/lazy_client.h"
#include "internal/sysevent/report.h"
#include "internal/syseventtable/table.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::sysevent {
struct EventDefinitionWithName;
}  // namespace sundrel::sysevent

namespace sundrel::syseventservice {

inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kMaxBatch = 100;
inline constexpr std::int64_t kRetentionLimit = 5'000'000;
inline constexpr std::string_view kEventIDNamespace = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
inline constexpr std::string_view kDefaultGrpcAddress = "localhost:11051";

// Sends the mail of an event whose definition asks for one. Throws on
// failure. `data` is the event's MailData message, or null when it has none.
class MailSender {
 public:
  virtual ~MailSender() = default;
  virtual void SendEventMail(const vask::ctx::Context& ctx, const std::string& alarm_id,
                             const std::string& template_name, const google::protobuf::Message* data) = 0;
};

// The sender while the program has no alarm trigger: every mail fails with
// kind unsupported, so the service's failure log shows what was not mailed.
std::shared_ptr<MailSender> NewUnavailableMailSender();

struct Options {
  // A batch short of 100 is written this long after the previous cycle.
  std::chrono::milliseconds flush_interval{3000};
  // Pause before the console status stream is opened again.
  std::chrono::milliseconds status_retry{5000};
  // Time stamped on reports made without one.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Rows of `system_events` and `sys_logs` together that retention keeps.
  std::int64_t retention_limit = kRetentionLimit;
};

class Service final : public eventcenter::EventService, public sysevent::Reporter {
 public:
  explicit Service(Options options = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects the service (the console core connection is made on first use)
  // and marks it initialised; then gives `system_events` its `panel_data`
  // column, logging a failure and going on. A later call replaces the
  // logger, database, connection and mail sender of the earlier one, so
  // that a new wiring in the same process gets its own; while a writer runs
  // it is refused (logged) and the earlier ones stay.
  void Init(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::string grpc_address,
            std::shared_ptr<MailSender> mail_sender);

  bool Initialized() const override { return initialized_.load(); }

  // Queues the message stamped with Options::now, waiting while the queue is
  // full. A null message, and any message before Init, is dropped silently.
  void Report(std::unique_ptr<google::protobuf::Message> message) override;
  void ReportWithTime(std::unique_ptr<google::protobuf::Message> message,
                      std::chrono::system_clock::time_point at) override;

  // The writer: runs until the context's stop token is asked to stop and the
  // queue is empty, then waits for the status monitor and every upload and
  // mail task it started. Refuses (logged) before Init.
  void Start(const vask::ctx::Context& ctx);

  // Deletes the oldest rows beyond the retention limit, legacy log rows
  // first. Throws "Service is not initialized" before Init, and the wrapped
  // database error when a count or a delete fails.
  void Retention(const vask::ctx::Context& ctx);

  // The logger given to the latest Init; read it only once Initialized().
  vask::logger::Logger logger() const { return Log(); }

  // Whether the console's last status allowed the upload.
  bool UploadEnabled() const { return upload_enabled_.load(); }

 private:
  struct Queued {
    const sysevent::EventDefinitionWithName* definition = nullptr;
    std::unique_ptr<google::protobuf::Message> data;
    std::unique_ptr<google::protobuf::Message> panel_data;
    std::unique_ptr<google::protobuf::Message> mail_data;
    std::chrono::system_clock::time_point t;
  };
  class Tasks;

  std::vector<Queued> NextBatch(const std::stop_token& stop, std::chrono::steady_clock::time_point flush_at);
  void WriteBatch(std::vector<Queued> batch, Tasks& tasks);
  void InsertLogs(std::vector<syseventtable::SystemEventRecord>& rows);
  void UploadEvents(const vask::ctx::Context& ctx, const std::vector<syseventtable::SystemEventRecord>& rows);
  void MonitorNCoreSyslogState(const vask::ctx::Context& ctx);
  void WatchConsoleStatus(const vask::ctx::Context& ctx);

  // What the latest Init gave, read through these under bound_mu_.
  vask::logger::Logger Log() const;
  std::shared_ptr<vask::database::DB> Db() const;
  std::shared_ptr<zdgrpc::LazyClient> Conn() const;
  std::shared_ptr<MailSender> Mail() const;

  const Options options_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> upload_enabled_{false};
  mutable std::mutex bound_mu_;
  int writers_ = 0;
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<zdgrpc::LazyClient> conn_;
  std::shared_ptr<MailSender> mail_sender_;

  std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<Queued> queue_;
};

// The public id of a stored event: the name-based (SHA-1) UUID, in the
// event id namespace, of the row id and the time in Unix milliseconds, each
// a big-endian 64-bit number. The 36-character text form.
std::string GenerateEventUUID(std::int64_t id, std::chrono::system_clock::time_point t);

// Retention of `service`; a failure is logged "[Retention] retention
// failed: ...".
void Retention(Service& service);

// The start-up step of the program's service and its teardown. The service
// is built (uninitialised) before anything that reports, so that the event
// center and the reporters can hold it before the step runs:
//
//   s.post_setup.Add("start system event service", [&] { runner.Start(logger, db, address, sender); });
//   s.teardowns.Add("stopping system event related services...", [&] { runner.Stop(); });
class Runner {
 public:
  explicit Runner(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  ~Runner() { Stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Initialises the service with `grpc_address` (kDefaultGrpcAddress when
  // empty), then runs its writer in a thread of its own. A call while its
  // writer runs does nothing.
  void Start(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::string grpc_address,
             std::shared_ptr<MailSender> mail_sender);
  // Cancels the writer and waits until it and its tasks have ended.
  void Stop();

 private:
  std::shared_ptr<Service> service_;
  std::jthread writer_;
};

}  // namespace sundrel::syseventservice
