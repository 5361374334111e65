/*
 * Event messages reported from other threads go through an in-memory queue to a writer loop, which
 * stores them as batches of rows and then starts separate tasks for uploads and mails, so a slow
 * remote side does not hold up the loop. A monitor task beside the loop follows the console's
 * status stream and sets the flag that each upload checks first. One mutex guards the queue;
 * another guards the logger, database, connection, mail sender and writer count that
 * initialisation sets. Initialisation has to come before the writer starts, and is refused while
 * one runs. Retention works on the tables directly and does not touch the queue.
 */
#include "internal/syseventservice/service.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/channel.h>

#include "internal/contracts/rpc.h"
#include "internal/sysevent/definitions.h"
#include "vask/errors/error.h"
#include "vask/workers/task_group.h"

// The schemas mark some fields and values deprecated; including them is not a use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/cloud_proxy/v1/api.grpc.pb.h"
#include "proto/norvi/core/console/v1/api.grpc.pb.h"
#pragma GCC diagnostic pop

namespace sundrel::syseventservice {

namespace pb = google::protobuf;
namespace console_v1 = norvi::core::console::v1;
namespace cloud_proxy_v1 = norvi::core::cloud_proxy::v1;
namespace common_v1 = norvi::core::common::v1;
using syseventtable::SystemEventRecord;
using Clock = std::chrono::steady_clock;

namespace {

class UnavailableMailSender final : public MailSender {
 public:
  // Throws for every mail whatever its arguments; the mail task in WriteBatch catches the error
  // and logs it, so the stored event is not affected.
  void SendEventMail(const vask::ctx::Context&, const std::string& alarm_id, const std::string&,
                     const pb::Message*) override {
    throw vask::errors::Error(vask::errors::Kind::kUnsupported,
                              fmt::format("no mail sender: the mail of alarm {} was not sent", alarm_id));
  }
};

// Encodes a nested message. Proto3 texts must be UTF-8, which the encoder
// only warns about: bytes that do not decode back would be stored for ever
// and fail every later read, so they count as an encoding failure here.
vask::database::Bytes Encode(const pb::Message& message) {
  std::string out;
  if (!message.SerializeToString(&out)) {
    throw vask::errors::Invalid(fmt::format("cannot encode {}", message.GetTypeName()));
  }
  // New() makes an empty message of the same concrete type, so the check works without knowing
  // which event is being encoded.
  std::unique_ptr<pb::Message> check(message.New());
  if (!check->ParseFromString(out)) {
    throw vask::errors::Invalid(fmt::format("{} holds a text that is not valid UTF-8", message.GetTypeName()));
  }
  return vask::database::Bytes(out.begin(), out.end());
}

// The data map of an uploaded event; a value other than a number, text or
// boolean has no structured form and fails the whole map.
bool ToStruct(const std::map<std::string, syseventtable::FieldValue>& fields, pb::Struct& out) {
  // On a false return `out` may already hold the fields visited before the unsupported one, so the
  // caller must discard it.
  for (const auto& [name, value] : fields) {
    pb::Value v;
    bool ok = std::visit(
        [&v](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // bool has to be tested before the arithmetic branch: it is an arithmetic type too, and
          // true would otherwise be stored as the number 1.
          if constexpr (std::is_same_v<T, bool>) {
            v.set_bool_value(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            v.set_string_value(x);
          } else if constexpr (std::is_arithmetic_v<T>) {
            // Struct has a single number kind, a double, so integers are exact only up to 2^53 in
            // magnitude.
            v.set_number_value(static_cast<double>(x));
          } else {
            return false;
          }
          return true;
        },
        value);
    if (!ok) return false;
    (*out.mutable_fields())[name] = std::move(v);
  }
  return true;
}

// Renders the fields for the log line written when ToStruct rejects them, so it also has to cope
// with the kinds ToStruct refuses. Fields come in name order: a = true and b = 3 give "map[a:true
// b:3]".
std::string FormatMap(const std::map<std::string, syseventtable::FieldValue>& fields) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += " ";
    first = false;
    out += name + ":";
    std::visit(
        [&out](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::string>) {
            out += x;
          } else if constexpr (std::is_arithmetic_v<T>) {
            out += fmt::format("{}", x);
          } else if constexpr (std::is_same_v<T, syseventtable::BytesValue>) {
            out += fmt::format("{}", x.value);
          } else if constexpr (std::is_same_v<T, syseventtable::EnumValue>) {
            out += fmt::format("{}", x.number);
          } else {
            out += "{...}";
          }
        },
        value);
  }
  return out + "]";
}

// Tells an ordinary shutdown from a real failure, so that the monitor does not log the end of its
// stream as an error. Either our own stop request or a CANCELLED status from the call counts.
bool Cancelled(const vask::ctx::Context& ctx, const std::exception& e) {
  if (ctx.StopToken().stop_requested()) return true;
  auto code = contracts::StatusCodeOf(e);
  return code && *code == grpc::StatusCode::CANCELLED;
}

}  // namespace

std::shared_ptr<MailSender> NewUnavailableMailSender() { return std::make_shared<UnavailableMailSender>(); }

// The upload, mail and monitor tasks of one Start: each runs in a thread of
// its own, and Wait returns once all of them have ended.
class Service::Tasks {
 public:
  void Spawn(std::function<void()> fn) {
    // fn never sees the group's stop token, so stopping the group cannot cut it short. It ends by
    // itself or through a context it captured, as the status monitor does.
    group_.Start([fn = std::move(fn)](std::stop_token) { fn(); });
  }

  void Wait() { group_.Stop(); }

 private:
  vask::workers::TaskGroup group_;
};

Service::Service(Options options) : options_(std::move(options)) {}

// Defined here because destroying the queue deletes protobuf messages, and the header only
// forward-declares their type.
Service::~Service() = default;

void Service::Init(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::string grpc_address,
                   std::shared_ptr<MailSender> mail_sender) {
  {
    // The lock covers only the swap of the members. The migration below runs after its release,
    // because Db() and Log() take the same non-recursive mutex.
    std::lock_guard lock(bound_mu_);
    // A running writer and its tasks hold the connection and the database:
    // they are replaced only once it has ended.
    if (writers_ > 0) {
      // Uses logger_ directly: Log() would lock bound_mu_ a second time and deadlock.
      logger.Errorf("system event service is writing, initialisation refused");
      return;
    }
    logger_ = std::move(logger);
    db_ = std::move(db);
    mail_sender_ = std::move(mail_sender);
    // Plain transport; the connection's own back-off (1 s, x1.6, jitter
    // 0.2, at most 10 s) reconnects it.
    conn_ = std::make_shared<zdgrpc::LazyClient>(std::move(grpc_address),
                                                 zdgrpc::DialOptions{.security_mode = vask::grpc::client::kInsecure});
    // The new console has not said yet whether it takes uploads.
    upload_enabled_.store(false);
    // Set last, so that a thread which sees the service initialised finds the members above
    // already in place.
    initialized_.store(true);
  }
  try {
    // The callback gives the migration the message type for an event name, or null when the
    // catalog has no such event.
    syseventtable::MigratePanelDataColumn(*Db(), Log(), [](std::string_view name) -> const pb::Message* {
      const auto* def = sysevent::GetEventDefinition(name);
      return def ? def->message_prototype : nullptr;
    });
  } catch (const std::exception& e) {
    Log().Errorf("Migration for table without panel_data colume failed: {}", e.what());
  }
}

// Log, Db, Conn and Mail hold the lock only while copying. The copied shared_ptr keeps its object
// alive for the caller even if a later Init replaces the member. None of them may be called with
// bound_mu_ held.
vask::logger::Logger Service::Log() const {
  std::lock_guard lock(bound_mu_);
  return logger_;
}

std::shared_ptr<vask::database::DB> Service::Db() const {
  std::lock_guard lock(bound_mu_);
  return db_;
}

std::shared_ptr<zdgrpc::LazyClient> Service::Conn() const {
  std::lock_guard lock(bound_mu_);
  return conn_;
}

std::shared_ptr<MailSender> Service::Mail() const {
  std::lock_guard lock(bound_mu_);
  return mail_sender_;
}

void Service::Report(std::unique_ptr<pb::Message> message) {
  if (message == nullptr) return;
  // The time is taken before any wait for queue space, so the stamp is the moment of the report
  // and not that of its queueing.
  ReportWithTime(std::move(message), options_.now());
}

void Service::ReportWithTime(std::unique_ptr<pb::Message> message, std::chrono::system_clock::time_point at) {
  if (!Initialized() || message == nullptr) return;
  const std::string& name = message->GetDescriptor()->name();
  const sysevent::EventDefinitionWithName* definition = sysevent::GetEventDefinition(name);
  if (definition == nullptr) {
    Log().Errorf("Event definition {} not found", name);
    return;
  }
  Queued queued{.definition = definition, .t = at};
  const pb::Reflection* reflection = message->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so a part missing from the message stays null in
  // `queued` and its column is left unfilled later.
  reflection->ListFields(*message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) continue;
    std::unique_ptr<pb::Message>* slot = nullptr;
    if (field->name() == "data") slot = &queued.data;
    if (field->name() == "panel_data") slot = &queued.panel_data;
    if (field->name() == "mail_data") slot = &queued.mail_data;
    // Ownership of the nested message moves to the queue entry, which outlives the outer message
    // destroyed at the end of this call.
    if (slot != nullptr) slot->reset(reflection->ReleaseMessage(message.get(), field));
  }
  std::unique_lock lock(mu_);
  // With 256 entries queued the reporter blocks here until NextBatch takes some out; nothing is
  // discarded for lack of space.
  not_full_.wait(lock, [this] { return queue_.size() < kQueueCapacity; });
  queue_.push_back(std::move(queued));
  not_empty_.notify_one();
}

// Waits without a time limit for the first event, then collects until the batch has 100 or the
// queue is empty at flush_at. The result is empty only when a stop was requested and nothing was
// queued. A stop does not discard entries: those already queued are still taken, up to 100 per
// call.
std::vector<Service::Queued> Service::NextBatch(const std::stop_token& stop, Clock::time_point flush_at) {
  std::vector<Queued> batch;
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, stop, [this] { return !queue_.empty(); });
  while (batch.size() < kMaxBatch) {
    if (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      continue;
    }
    // Momentarily empty: the flush time or the stop ends the collection.
    if (!not_empty_.wait_until(lock, stop, flush_at, [this] { return !queue_.empty(); })) break;
  }
  // One batch can free many places, hence notify_all. Waking reporters only here is enough because
  // kMaxBatch is below kQueueCapacity: a full queue of 256 always completes the batch of 100, so
  // the loop above never goes to sleep while reporters wait for space.
  not_full_.notify_all();
  return batch;
}

void Service::Start(const vask::ctx::Context& ctx) {
  {
    // The check and the increment share one lock with Init, so Init either finishes before this
    // writer counts or sees it and refuses.
    std::lock_guard lock(bound_mu_);
    if (!Initialized()) {
      logger_.Errorf("service not initialized, cannot start write events");
      return;
    }
    ++writers_;
  }
  // Lowers the writer count on every way out, exceptions included. It is declared before `tasks`
  // and so destroyed after it, which keeps Init refused until the task group is gone too.
  struct Release {
    Service* service;
    ~Release() {
      std::lock_guard lock(service->bound_mu_);
      --service->writers_;
    }
  } release{this};
  Log().Infof("starting system event service");
  Tasks tasks;
  tasks.Spawn([this, ctx] { MonitorNCoreSyslogState(ctx); });
  // The first batch goes out as soon as the queue is momentarily empty.
  Clock::time_point flush_at = Clock::now();
  for (;;) {
    std::vector<Queued> batch = NextBatch(ctx.StopToken(), flush_at);
    // Both conditions are needed to drain the queue. With 250 events queued at the stop, the loop
    // writes 100, 100 and 50, and only the next, empty batch ends it.
    if (batch.empty() && ctx.Done()) break;
    if (!batch.empty()) WriteBatch(std::move(batch), tasks);
    // Counted from the end of the write, so a slow insert does not shorten the next collection
    // time.
    flush_at = Clock::now() + options_.flush_interval;
  }
  Log().Infof("System event service stopped");
  // The tasks use this service through `this`, so they must end before Start returns. The monitor
  // ends with ctx; uploads and mails run on a background context, so the stop does not cancel them
  // and they are waited for.
  tasks.Wait();
}

void Service::WriteBatch(std::vector<Queued> batch, Tasks& tasks) {
  // Callers of ReportWithTime may give times out of order. Sorting makes the ids within a batch
  // follow event time, and the stable sort keeps queue order for equal times.
  std::stable_sort(batch.begin(), batch.end(), [](const Queued& a, const Queued& b) { return a.t < b.t; });
  std::vector<SystemEventRecord> rows;
  rows.reserve(batch.size());
  for (const Queued& e : batch) {
    const std::string& name = e.definition->event_name;
    SystemEventRecord row{.created_at = e.t,
                          .event_type = static_cast<std::int32_t>(e.definition->type()),
                          .event_name = name,
                          .severity = static_cast<std::int32_t>(e.definition->severity())};
    // An event that fails to encode is logged and left out by itself; the rest of the batch is
    // still stored. The same holds for its panel data below, where a failure drops the whole row.
    try {
      if (e.data) row.data = Encode(*e.data);
    } catch (const std::exception& err) {
      Log().Errorf("Marshal event {} failed: {}", name, err.what());
      continue;
    }
    try {
      if (e.panel_data) row.panel_data = Encode(*e.panel_data);
    } catch (const std::exception& err) {
      Log().Errorf("Marshal panel data for event {} failed: {}", name, err.what());
      continue;
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return;
  try {
    // Also fills in each row's id and stored time, which the upload needs. One statement carries
    // the batch, and after a failure neither uploads nor mails follow.
    InsertLogs(rows);
  } catch (const std::exception& err) {
    Log().Errorf("Batch insert {} events failed: {}", rows.size(), err.what());
    return;
  }

  // Copied only after the insert, because the public id is made from the id and time that
  // InsertLogs read back.
  std::vector<SystemEventRecord> severe;
  for (const SystemEventRecord& row : rows) {
    if (row.severity == sysevent::SEVERITY_HIGH || row.severity == sysevent::SEVERITY_VERY_HIGH) severe.push_back(row);
  }
  if (!severe.empty()) {
    tasks.Spawn([this, severe = std::move(severe), inserted = rows.size()] {
      try {
        UploadEvents(vask::ctx::Background(), severe);
      } catch (const std::exception& err) {
        Log().Errorf("Upload {} events to tramel failed: {}", inserted, err.what());
      }
    });
  }

  // Mails go out for the whole batch once any of it was stored, also for an
  // event whose own row could not be encoded.
  for (Queued& e : batch) {
    if (!e.definition->has_mail_definition()) continue;
    // Turned into a shared_ptr because std::function needs a copyable callable, which a lambda
    // holding a unique_ptr is not. It stays null for an event without mail data.
    std::shared_ptr<pb::Message> mail_data(std::move(e.mail_data));
    tasks.Spawn([this, definition = e.definition, mail_data] {
      try {
        Mail()->SendEventMail(vask::ctx::Background(), definition->mail_definition().alarm_id(),
                                    definition->mail_definition().template_name(), mail_data.get());
      } catch (const std::exception& err) {
        Log().Errorf("failed to send event mail for {}: {}", definition->event_name, err.what());
      }
    });
  }
}

// Stores all rows in one statement and writes the database's id and time back into them. The
// values are bound as parameters; only their placeholders go into the SQL text.
void Service::InsertLogs(std::vector<SystemEventRecord>& rows) {
  if (rows.empty()) return;
  std::string values;
  std::vector<vask::database::Value> args;
  args.reserve(rows.size() * 6);
  for (const SystemEventRecord& row : rows) {
    // The count of arguments so far numbers the placeholders: the first row gets $1 to $6, the
    // second $7 to $12. A full batch of 100 uses 600. The order of the emplace_back calls must
    // match the column list below.
    const std::size_t n = args.size();
    if (!values.empty()) values += ", ";
    values += fmt::format("(${}, ${}, ${}, ${}, ${}, ${})", n + 1, n + 2, n + 3, n + 4, n + 5, n + 6);
    args.emplace_back(row.created_at);
    args.emplace_back(row.event_type);
    args.emplace_back(row.event_name);
    args.emplace_back(row.severity);
    args.emplace_back(row.data);
    args.emplace_back(row.panel_data);
  }
  // Ids are drawn in the order of the value list, so sorting by id gives the
  // rows back in that order. The stored time is read back too: the column
  // keeps microseconds, and the public id is made from what is stored.
  const std::string sql = fmt::format(
      "WITH ins AS (INSERT INTO system_events (created_at, event_type, event_name, severity, data, panel_data) "
      "VALUES {} RETURNING id, created_at) SELECT id, created_at FROM ins ORDER BY id",
      values);
  vask::database::Result result;
  try {
    result = Db()->Query(sql, args);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "insert system events failed");
  }
  for (std::size_t i = 0; i < rows.size() && i < result.Size(); ++i) {
    rows[i].id = result[i].Get<std::int64_t>(0);
    rows[i].created_at = result[i].Get<vask::database::TimePoint>(1);
  }
}

// Builds one request from the rows and sends it in a single call. A row that cannot be converted
// is logged and skipped, while a failed call or a failure named in the reply is thrown to the
// upload task, which logs it.
void Service::UploadEvents(const vask::ctx::Context& ctx, const std::vector<SystemEventRecord>& rows) {
  // Rows that arrive while the upload is off are not kept for a later one; they remain in the
  // database only.
  if (!upload_enabled_.load()) return;
  cloud_proxy_v1::TramelSystemLogsRequest request;
  for (const SystemEventRecord& row : rows) {
    const std::string uuid = GenerateEventUUID(row.id, row.created_at);
    const sysevent::EventDefinitionWithName* definition = sysevent::GetEventDefinition(row.event_name);
    if (definition == nullptr) {
      Log().Errorf("Event definition not found for event({}:{})", row.id, row.event_name);
      continue;
    }
    std::map<std::string, syseventtable::FieldValue> fields;
    // An event type without a data message skips the decoding and is uploaded with an empty map.
    if (auto data = definition->NewDataMessage()) {
      if (!data->ParseFromArray(row.data.data(), static_cast<int>(row.data.size()))) {
        Log().Errorf("Unmarshal event data failed for event({}:{}): {}", row.id, row.event_name,
                       "the stored bytes do not decode");
        continue;
      }
      fields = syseventtable::ProtoToMap(*data);
    }
    pb::Struct data;
    if (!ToStruct(fields, data)) {
      Log().Errorf("Convert data for event({}:{}) failed: {}", row.id, row.event_name, FormatMap(fields));
      continue;
    }
    // The entry is added only after the last step that can skip the row, so the request never
    // holds a half-filled one.
    common_v1::SystemLogEntry* entry = request.add_logs();
    entry->set_component(common_v1::COMPONENT_TYPE_SUNDREL);
    entry->set_type(row.event_name);
    entry->set_version("1.0.0");
    entry->set_uuid(uuid);
    const auto since_epoch = row.created_at.time_since_epoch();
    // floor rounds towards the past, which keeps the nanos in the 0 to 999,999,999 that a protobuf
    // Timestamp requires. For a time 0.25 s before the epoch it gives seconds = -1 and nanos =
    // 750,000,000, where truncation would give a negative nanos.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    entry->mutable_timestamp()->set_seconds(seconds.count());
    entry->mutable_timestamp()->set_nanos(
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
    *entry->mutable_data() = std::move(data);
    // Only 1 to 4 are cast to the enum; a stored 0 or 5, for example, is sent as unspecified.
    entry->set_severity(row.severity >= 1 && row.severity <= 4
                            ? static_cast<common_v1::SystemLogEntrySeverity>(row.severity)
                            : common_v1::SYSTEM_LOG_ENTRY_SEVERITY_UNSPECIFIED);
  }
  if (request.logs_size() == 0) return;

  cloud_proxy_v1::TramelSystemLogsResponse reply;
  try {
    auto stub = Conn()->NewStub<cloud_proxy_v1::CloudProxyAPI>();
    reply = contracts::Call<cloud_proxy_v1::TramelSystemLogsResponse>(
        *stub, &cloud_proxy_v1::CloudProxyAPI::Stub::TramelSystemLogs, request, ctx);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "send tramel system logs failed");
  }
  // A call that succeeds in transport can still carry a refusal in its reply, so both result cases
  // are checked.
  if (reply.has_failure()) {
    throw vask::errors::Newf(vask::errors::Kind::kUnavailable, "send tramel system logs get failure result: {}",
                             reply.failure().ShortDebugString());
  }
  // A single failed entry is enough to report the upload as failed, even if the others were
  // accepted.
  if (reply.has_success() && reply.success().data().failed_count() != 0) {
    throw vask::errors::Newf(vask::errors::Kind::kUnavailable,
                             "send tramel system logs get some failure in result: {}",
                             reply.success().ShortDebugString());
  }
}

// Keeps a status stream open until ctx stops. WatchConsoleStatus returns normally only then; any
// other end arrives as an exception, is logged, and leads to a new attempt after the pause.
// Meanwhile the upload flag keeps its last value.
void Service::MonitorNCoreSyslogState(const vask::ctx::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any never;
  while (!ctx.Done()) {
    try {
      WatchConsoleStatus(ctx);
    } catch (const std::exception& e) {
      if (!Cancelled(ctx, e)) Log().Errorf("Console status monitor got error: {}", e.what());
    }
    std::unique_lock lock(mu);
    // An interruptible sleep: the predicate is never true and nobody notifies, so only the retry
    // time (5 s by default) or the stop token ends it.
    never.wait_for(lock, ctx.StopToken(), options_.status_retry, [] { return false; });
  }
}

void Service::WatchConsoleStatus(const vask::ctx::Context& ctx) {
  std::unique_ptr<console_v1::ConsoleAPI::Stub> stub;
  try {
    stub = Conn()->NewStub<console_v1::ConsoleAPI>();
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get console status failed");
  }
  // Destroying the reader closes the call from this side.
  auto stream = contracts::OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus,
                                      console_v1::ConsoleStatusRequest(), ctx);
  while (!ctx.Done()) {
    std::optional<console_v1::ConsoleStatusResponse> reply;
    try {
      reply = stream.Recv();
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "receive message failed");
    }
    // The server closing the stream counts as an error too, so that the monitor opens a new one.
    if (!reply) throw vask::errors::Unavailable("receive message failed: EOF");
    // A status without tramel_info counts as disabled.
    const bool enabled = reply->has_tramel_info() &&
                         reply->tramel_info().system_log_state() == console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED;
    // Expecting the opposite value makes the exchange succeed only on a real change, so repeated
    // statuses are not logged. With the flag false, a first "enabled" expects false, stores true
    // and logs; a second one expects false, finds true and does nothing.
    bool expected = !enabled;
    if (upload_enabled_.compare_exchange_strong(expected, enabled)) {
      Log().Infof("Tramel system log upload state changed, enabled={}", enabled);
    }
  }
}

// Counts both tables against one shared limit and deletes the excess. The counts and deletes are
// separate statements, so rows the writer adds in between are dealt with by the next run.
void Service::Retention(const vask::ctx::Context& ctx) {
  if (!Initialized()) throw vask::errors::Error(vask::errors::Kind::kConflict, "Service is not initialized");
  auto db = Db()->WithContext(ctx);
  std::int64_t events = 0;
  std::int64_t legacy = 0;
  try {
    events = db.MustQueryRow("SELECT count(*) FROM system_events").Get<std::int64_t>(0);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get count of system_events table failed");
  }
  try {
    legacy = db.MustQueryRow("SELECT count(*) FROM sys_logs").Get<std::int64_t>(0);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get count of sys_logs table failed");
  }
  if (events + legacy <= options_.retention_limit) return;
  Log().Infof("[Retention] there is some records to be deleted, sys_events={}, sys_logs={}", events, legacy);
  // With the limit of 5,000,000, 5,150,000 events and 50,000 legacy rows, the excess is 200,000:
  // all 50,000 legacy rows go, then the 150,000 oldest events. With 300,000 legacy rows and
  // 4,900,000 events the excess is again 200,000, and sys_logs alone covers it.
  const std::int64_t excess = events + legacy - options_.retention_limit;
  const std::int64_t from_legacy = std::min(legacy, excess);
  if (from_legacy > 0) {
    std::int64_t deleted = 0;
    try {
      // DELETE takes no ORDER BY or LIMIT of its own in PostgreSQL, so the subquery picks the
      // oldest rows.
      deleted = db.Exec("DELETE FROM sys_logs WHERE id IN (SELECT id FROM sys_logs ORDER BY created_at ASC LIMIT $1)",
                        {from_legacy});
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "delete records in sys_logs table failed");
    }
    // Logs the number asked for and then the number really deleted.
    Log().Infof("[Retention] {},{} records has been deleted from sys_logs table", from_legacy, deleted);
  }
  const std::int64_t from_events = std::max<std::int64_t>(excess - from_legacy, 0);
  if (from_events > 0) {
    std::int64_t deleted = 0;
    try {
      deleted = db.Exec(
          "DELETE FROM system_events WHERE id IN (SELECT id FROM system_events ORDER BY created_at ASC LIMIT $1)",
          {from_events});
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "delete records in system_events table failed");
    }
    Log().Infof("[Retention] {},{} records has been deleted from system_events table", from_events, deleted);
  }
}

// The same id and time always give the same UUID, so it can be recomputed from the stored row.
// Changing the byte layout, the rounding or the namespace would give existing events new ids.
std::string GenerateEventUUID(std::int64_t id, std::chrono::system_clock::time_point t) {
  static const boost::uuids::uuid ns = boost::uuids::string_generator()(std::string(kEventIDNamespace));
  // Digits below the millisecond are dropped: 1.2349 s becomes 1234.
  const std::int64_t millis =
      std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::array<unsigned char, 16> name{};
  for (int i = 0; i < 8; ++i) {
    // The most significant byte comes first. For id 258, byte 6 is 258 >> 8 = 1 and byte 7 is the
    // low byte, 2; the six before them are 0. The time fills bytes 8 to 15 in the same way.
    name[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(id) >> (56 - 8 * i));
    name[8 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(millis) >> (56 - 8 * i));
  }
  return boost::uuids::to_string(boost::uuids::name_generator_sha1(ns)(name.data(), name.size()));
}

void Retention(Service& service) {
  try {
    service.Retention(vask::ctx::Background());
  } catch (const std::exception& e) {
    // Before Init the service has no logger of its own: the failure then
    // goes to the discarding default.
    (service.Initialized() ? service.logger() : vask::logger::Logger()).Errorf("[Retention] retention failed: {}",
                                                                                 e.what());
  }
}

void Runner::Start(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::string grpc_address,
                   std::shared_ptr<MailSender> mail_sender) {
  // The thread stays joinable until Stop joins it, even if the writer has already returned, so a
  // restart needs Stop first. writer_ has no lock of its own: callers must not run Start and Stop
  // at the same time.
  if (writer_.joinable()) return;
  if (grpc_address.empty()) grpc_address = std::string(kDefaultGrpcAddress);
  // Must come before the thread is created, because Service::Start returns at once on an
  // uninitialised service.
  service_->Init(std::move(logger), std::move(db), std::move(grpc_address), std::move(mail_sender));
  writer_ = std::jthread(
      [service = service_](std::stop_token stop) { service->Start(vask::ctx::Background().WithStopToken(stop)); });
}

void Runner::Stop() {
  if (!writer_.joinable()) return;
  writer_.request_stop();
  // Blocks until the queue is written out and the tasks have ended. The thread is then no longer
  // joinable, so a second Stop, such as the destructor's, does nothing, and Start may be called
  // again.
  writer_.join();
}

}  // namespace sundrel::syseventservice
