/*
 * Takes a request to switch encryption on or off for a list of M365 tasks, stores the new setting
 * task by task, then starts up to one encrypting and one decrypting batch. The handler answers
 * once the batches are started; a background watch waits for each batch's result and turns it into
 * system events naming the acting user. Separately, callbacks registered on the service forward
 * migration progress, failure and completion to connected clients, and a task's migration state
 * can be read as JSON. Callback registration needs the service, the base and the notification
 * manager to be set beforehand, otherwise it does nothing.
 */
#include "internal/api/m365backupapi/encryption_handlers.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/eventcenter/center.h"
#include "internal/model/user.h"
#include "internal/notification/manager.h"
#include "internal/sysevent/tables.h"
#include "internal/systemevent/builders.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "proto/sysevent/settings_m365TaskEncryption.pb.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
using nlohmann::json;
using nlohmann::ordered_json;
using vask::errors::Error;
using vask::errors::Kind;

// One validated entry of the request. The false default matters: an entry that leaves out
// encryptionEnabled, or sends null, asks for encryption to be off.
struct TaskSetting {
  std::string task_id;
  bool encryption_enabled = false;
};

// {"tasks": [{"taskId": text, "encryptionEnabled": bool}, ...]}, at least
// one entry, each with its task id.
std::vector<TaskSetting> BindBatch(const std::string& body) {
  // Malformed JSON throws here, and the handler's catch turns that into the same 400 as the checks
  // below.
  json j = json::parse(body);
  // The order of these tests counts: contains must pass before the key is indexed, because
  // indexing a missing key on a non-const json object would insert a null.
  if (!j.is_object() || !j.contains("tasks") || !j["tasks"].is_array() || j["tasks"].empty()) {
    throw Error(Kind::kInvalid, "tasks must be a list of at least one entry");
  }
  std::vector<TaskSetting> out;
  for (const json& e : j["tasks"]) {
    // Here e is const, where indexing an absent key is undefined behaviour, so contains has to
    // come first. One bad entry rejects the whole batch, before any task is touched.
    if (!e.is_object() || !e.contains("taskId") || !e["taskId"].is_string() ||
        e["taskId"].get<std::string>().empty()) {
      throw Error(Kind::kInvalid, "every entry needs its taskId");
    }
    TaskSetting s{e["taskId"].get<std::string>()};
    if (e.contains("encryptionEnabled") && !e["encryptionEnabled"].is_null()) {
      if (!e["encryptionEnabled"].is_boolean()) throw Error(Kind::kInvalid, "encryptionEnabled must be a bool");
      s.encryption_enabled = e["encryptionEnabled"].get<bool>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Builds the event message for a single task. M must be a generated message with both data and
// panel_data: the first takes the readable names, the second the ids of the same user and task.
template <class M>
std::unique_ptr<M> TaskMessage(const sundrel::model::NosUser& user, const svc::TaskMigrationResult& t) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_task(t.task_name);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  m->mutable_panel_data()->mutable_task()->set_id(t.task_id);
  return m;
}

// Counterpart of TaskMessage for several tasks: the names are joined into one text field, and
// panel_data carries only the user's id.
template <class M>
std::unique_ptr<M> TasksMessage(const sundrel::model::NosUser& user, const std::vector<std::string>& names) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_tasks(sysevent::FormatStringList(names));
  m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  return m;
}

}  // namespace

// Successes are grouped into one event while failures get one each, so 3 succeeded and 2 failed
// tasks give 1 + 2 = 3 events. With no event center nothing is sent or logged.
void SendM365BatchEncryptionEvent(eventcenter::EventCenter* center, const std::vector<svc::TaskMigrationResult>& succeeded,
                                  const std::vector<svc::TaskMigrationResult>& failed, bool encrypt,
                                  const sundrel::model::NosUser& user, const vask::logger::Logger& log) {
  if (!center) return;
  if (!succeeded.empty()) {
    std::vector<systemevent::M365TaskInfo> infos;
    std::vector<std::string> names;
    for (const auto& r : succeeded) {
      infos.push_back({r.task_id, r.task_name});
      names.push_back(r.task_name);
    }
    std::string legacy;
    std::unique_ptr<google::protobuf::Message> message;
    // A lone success uses the singular event name and message type, two or more the "Multiple"
    // pair. The legacy name and the message must be chosen together, since both are reported in
    // the same call.
    if (succeeded.size() == 1) {
      legacy = encrypt ? "m365TaskEncrypted" : "m365TaskDecrypted";
      if (encrypt) {
        message = TaskMessage<sysevent::M365TaskEncryptedV1>(user, succeeded[0]);
      } else {
        message = TaskMessage<sysevent::M365TaskDecryptedV1>(user, succeeded[0]);
      }
    } else {
      legacy = encrypt ? "m365TaskEncryptedMultiple" : "m365TaskDecryptedMultiple";
      if (encrypt) {
        message = TasksMessage<sysevent::M365TaskEncryptedMultipleV1>(user, names);
      } else {
        message = TasksMessage<sysevent::M365TaskDecryptedMultipleV1>(user, names);
      }
    }
    center->ProcessAndReportNewEvent(systemevent::GenM365TaskEncryptionSysEvent(legacy, infos, user),
                                     std::move(message));
    log.Infof("sent batch encryption {} event for {} M365 tasks", svc::TargetState(encrypt), succeeded.size());
  }
  for (const auto& r : failed) {
    const char* legacy = encrypt ? "m365TaskEncryptionFailedOtherReason" : "m365TaskDecryptionFailedOtherReason";
    std::unique_ptr<google::protobuf::Message> message;
    if (encrypt) {
      message = TaskMessage<sysevent::M365TaskEncryptionOtherReasonV1>(user, r);
    } else {
      message = TaskMessage<sysevent::M365TaskDecryptionOtherReasonV1>(user, r);
    }
    center->ProcessAndReportNewEvent(
        systemevent::GenM365TaskEncryptionOtherErrorSysEvent(legacy, r.task_id, r.task_name, user), std::move(message));
    // The error pointer may be null, in which case the log line ends with an empty reason.
    log.Warnf("sent batch encryption failure event for M365 task {} ({}): {}", r.task_id, r.task_name,
              r.error ? r.error->what() : "");
  }
}

// Each callback captures its own shared_ptr to the notification manager and not this object, so
// the manager stays alive for as long as the service keeps the callbacks.
void M365BackupAPI::RegisterEncryptionMigrationCallbacks() {
  if (!service_ || !base_) return;
  std::shared_ptr<notification::Manager> notifications = notifications_;
  if (!notifications) return;
  // The callbacks are told apart by position: progress, failure, completion. The progress one
  // receives status and target before the seconds and the progress value, but the notification
  // takes progress first, so the arguments are reordered on the way through. The other two ignore
  // the status they are given.
  service_->SetEncryptionMigrationCallbacks(
      [notifications](const std::string& task_id, const std::string& status, const std::string& target,
                      std::int64_t seconds_left, double progress) {
        notifications->NotifyClients(
            notifications->NewM365EncryptionMigrationProgressNotif(task_id, progress, status, target, seconds_left)
                ->Events());
      },
      [notifications](const std::string& task_id, const std::string&, const std::string& target,
                      const std::string& error) {
        notifications->NotifyClients(
            notifications->NewM365EncryptionMigrationFailedNotif(task_id, target, error)->Events());
      },
      [notifications](const std::string& task_id, const std::string&, const std::string& target) {
        notifications->NotifyClients(notifications->NewM365EncryptionMigrationCompletedNotif(task_id, target)->Events());
      });
}

// Returns nullopt when the service has no state to report for the task. Status, progress and
// targetState are present in every answer; the remaining keys are left out, not set to null, when
// they have no value.
std::optional<ordered_json> M365BackupAPI::GetMigrationState(const std::string& task_id) {
  // A task that is not open is read without opening it (no backup loop
  // starts for an answer).
  std::optional<svc::MigrationStateResponse> s = service_->GetMigrationStateForAPI(task_id);
  if (!s) return std::nullopt;
  ordered_json out;
  out["status"] = s->status;
  out["progress"] = s->progress;
  out["targetState"] = s->target_state;
  if (s->eta) out["eta"] = *s->eta;
  if (s->started_at) out["startedAt"] = *s->started_at;
  if (s->completed_at) out["completedAt"] = *s->completed_at;
  if (s->last_error) out["lastError"] = *s->last_error;
  return out;
}

// Everything the watch needs is captured by value, since it outlives the request that started it.
// Without a user it still waits for the result but sends no event.
void M365BackupAPI::WatchEncryptionBatch(const svc::BatchQueues& q, bool encrypt,
                                         std::optional<sundrel::model::NosUser> user) {
  // The batch's result arrives when its last migration has ended, however
  // long that takes; the events follow it. The watch holds neither the
  // service nor this API, and ends unsent when the API stops first.
  encryption_watches_.Start([result = q.result, center = events_, log = base_->logger, encrypt,
                             user = std::move(user)](std::stop_token stop) {
    std::optional<svc::TaskBatchResult> r = result->Wait(stop);
    if (r && user) SendM365BatchEncryptionEvent(center.get(), r->succeeded, r->failed, encrypt, *user, log);
  });
}

// Works in three passes: bind the body and find the acting user, update each task's setting while
// collecting those to migrate, then start the batches. Tasks fail individually, so one bad entry
// does not stop the others.
void M365BackupAPI::UpdateTasksEncryption(GroupContext& c) {
  std::vector<TaskSetting> settings;
  try {
    settings = BindBatch(c.Req().body);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid request body", &e);
  }
  base_->logger.Infof("batch updating encryption for {} M365 tasks", settings.size());

  // The user is needed only for the events. A failed lookup is logged and its reason kept for the
  // later warnings, while the update itself goes on.
  std::optional<sundrel::model::NosUser> acting;
  std::string user_error = "no authenticated user";
  if (std::optional<orvane::auth::User> login = base_->GetLoginUser(c)) {
    try {
      acting = get_user_(login->unique_id);
    } catch (const std::exception& e) {
      user_error = e.what();
    }
  }
  if (!acting) base_->logger.Warnf("failed to get admin user for batch encryption event: {}", user_error);

  // Gets one result per request entry, in request order, so a task listed twice appears twice.
  ordered_json results = ordered_json::array();
  std::vector<svc::TaskBatchInfo> to_encrypt, to_decrypt;
  std::size_t ok = 0;
  for (const TaskSetting& s : settings) {
    ordered_json r;
    r["taskId"] = s.task_id;
    std::string error;
    model::M365BackupTask task;
    try {
      task = service_->GetTask(svc::CanonicalTaskID(s.task_id));
    } catch (const std::exception& e) {
      // An id the service rejects as invalid is answered like an unknown one, as "task not found",
      // and neither is logged as an error. Other failures are logged, and the client sees only a
      // general text.
      const bool missing = vask::errors::HasCode(e, vask::database::kErrRecordNotFound) ||
                           vask::errors::KindOf(e) == Kind::kInvalid;
      error = missing ? "task not found" : "failed to get task";
      if (!missing) base_->logger.Errorf("failed to get task {}: {}", s.task_id, e.what());
    }
    // A task already in the requested state skips the update and joins no batch, yet still counts
    // as a success.
    if (error.empty() && task.encryption_enabled != s.encryption_enabled) {
      task.encryption_enabled = s.encryption_enabled;
      try {
        // Only a true return queues the task for migration. On false the entry is still reported
        // as successful, but no batch includes it.
        if (service_->UpdateTaskEncryptionOnly(task)) {
          (s.encryption_enabled ? to_encrypt : to_decrypt).push_back({task.id, task.name, ""});
        }
      } catch (const std::exception& e) {
        // A locked storage pool gets its own message so the client can tell it from other
        // failures, and it is not logged as an error.
        if (vask::errors::HasCode(e, protect::repository::v2::kErrStoragePoolLocked)) {
          error = "storage pool is locked";
        } else {
          error = "failed to update task";
          base_->logger.Errorf("failed to update encryption of task {}: {}", task.id, e.what());
        }
      }
    }
    r["success"] = error.empty();
    if (!error.empty()) r["error"] = error;
    if (error.empty()) ++ok;
    results.push_back(std::move(r));
  }

  // Encryption goes first, then decryption, each only if it has tasks. The per-task results are
  // already settled by now, so a batch that fails to start is logged, gets no watch, and does not
  // keep the other direction from starting.
  for (const bool encrypt : {true, false}) {
    const std::vector<svc::TaskBatchInfo>& list = encrypt ? to_encrypt : to_decrypt;
    if (list.empty()) continue;
    svc::BatchQueues q;
    try {
      q = service_->EncryptTasksBatch(list, encrypt);
    } catch (const std::exception& e) {
      if (encrypt) {
        base_->logger.Errorf("failed to start batch encryption: {}", e.what());
      } else {
        base_->logger.Errorf("failed to start batch decryption: {}", e.what());
      }
      continue;
    }
    if (!acting && encrypt) {
      base_->logger.Warnf("batch encryption started but audit event skipped: failed to get admin user: {}", user_error);
    } else if (!acting) {
      base_->logger.Warnf("batch decryption started but audit event skipped: failed to get admin user: {}", user_error);
    }
    WatchEncryptionBatch(q, encrypt, acting);
  }

  ordered_json out;
  int status = 200;
  // BindBatch refuses an empty list, so this test cannot match as 0 == 0. With 3 entries of which
  // 2 went through, ok is 2 and the answer is 207 with "Partially started: 2 succeeded, 1 failed";
  // with none it is 400, still carrying the per-task results.
  if (ok == settings.size()) {
    out["message"] = fmt::format("Successfully started encryption update for {} tasks", ok);
  } else if (ok == 0) {
    status = 400;
    out["message"] = "Failed to update any tasks";
  } else {
    status = 207;
    out["message"] = fmt::format("Partially started: {} succeeded, {} failed", ok, settings.size() - ok);
  }
  out["results"] = std::move(results);
  WriteOrderedJSON(c, status, out);
}

}  // namespace sundrel::api::m365backupapi
