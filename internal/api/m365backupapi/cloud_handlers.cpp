// The cloud storage handlers of the backup API: the cloud account's state
// for the web client, the importable cloud tasks and the import.

#include "internal/api/m365backupapi/cloud_handlers.h"

#include <charconv>
#include <future>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/model/system/client_notification.h"
#include "internal/notification/manager.h"
#include "internal/ncs/api_client.h"
#include "internal/ncs/ncs.h"
#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/service/cloud_import.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task_manager.h"
#include "vask/errors/error.h"

namespace sundrel::api::m365backupapi {

namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
using nlohmann::ordered_json;
using vask::errors::HasCode;

// Message of the 503 answers given when the service has no cloud side to work with. GetNCSInfo
// does not use it, as it folds a missing client into a status.
constexpr std::string_view kNotConfigured = "cloud storage not configured";

// The answers keep their keys in the documented order.

}  // namespace

// HasCode looks through the chain of errors, so a wrapped cause counts too. A null pointer stands
// for "no error to look at" and falls through to "unreachable", which is how GetNCSInfo reports a
// missing cloud client.
std::string CloudErrorStatus(const std::exception* e) {
  if (e != nullptr && (HasCode(*e, ncs::kServerError) || HasCode(*e, ncs::kHostConflict))) return "server_error";
  return "unreachable";
}

// Adds one case in front of CloudErrorStatus and leaves the rest to it. The two stay apart because
// an unauthorized error from the subscription fetch still reads "unreachable", while the same
// error from the credentials fetch reads "server_error".
std::string CloudCredsErrorStatus(const std::exception* e) {
  if (e != nullptr && HasCode(*e, ncs::kUnauthorized)) return "server_error";
  return CloudErrorStatus(e);
}

// The order of the tests matters, since a chain can carry several codes: the specific import
// errors come before the broad cloud storage ones. ImportCloudTask takes both the HTTP status and
// the client's text from the result, so the raw error text never becomes the message.
ImportErrorClass ClassifyImportError(const std::exception& e) {
  if (HasCode(e, svc::kErrInvalidCloudTaskID)) return {400, std::string(svc::kErrInvalidCloudTaskID)};
  if (HasCode(e, model::kErrImportedTaskAlreadyExists)) return {409, "task already imported"};
  if (HasCode(e, model::kErrNoApplicationForTenant)) return {404, std::string(model::kErrNoApplicationForTenant)};
  // The store's own status picks the text, not the answer's code, which is 502 either way. A store
  // answering 403 gives "cloud storage error"; 429, 503 or 0 gives "cloud storage temporarily
  // unavailable", telling the client that a later try may succeed.
  if (const std::optional<int> status = ncs::CloudStorageStatus(e)) {
    if (*status != 0 && *status != 429 && *status < 500) return {502, "cloud storage error"};
    return {502, "cloud storage temporarily unavailable"};
  }
  // A store that never answered is as unavailable as one answering 503.
  if (HasCode(e, ncs::kCloudStorageErrorCode) || ncs::IsCloudUnreachable(e)) {
    return {502, "cloud storage temporarily unavailable"};
  }
  // Reached when no known code, store status or connection failure was found, so the fault is not
  // blamed on the cloud.
  return {500, "import failed"};
}

// Asks the account API in steps and stops at the first one that settles the state: subscription,
// then credentials, then settings and usage together. The last two add detail to a "subscribed"
// answer, and a failure there leaves the status as it is.
void M365BackupAPI::GetNCSInfo(GroupContext& c) {
  // Every failure answers 200 with a status only, logged as a warning.
  const auto fold = [&](std::string_view what, const std::exception* e, const std::string& status) {
    if (e != nullptr) base_->logger.Warnf("ncs {}: {}", what, e->what());
    WriteOrderedJSON(c, 200, ordered_json{{"status", status}});
  };
  if (!cloud_api_) return fold("no cloud client configured", nullptr, CloudErrorStatus(nullptr));
  const vask::ctx::Context ctx = c.Context();

  ncs::SubscriptionInfo sub;
  try {
    sub = cloud_api_->GetSubscription(ctx);
  } catch (const std::exception& e) {
    // Having no subscription is a normal state of the account, so it is answered without the
    // warning that fold would log.
    if (HasCode(e, ncs::kNoSubscription)) return WriteOrderedJSON(c, 200, ordered_json{{"status", "unsubscribed"}});
    return fold("subscription fetch", &e, CloudErrorStatus(&e));
  }
  // A subscription record that has ended, under either name, is shown as "expired" with whichever
  // dates it carries; a date that is not set leaves its key out instead of sending null.
  // "unsubscribed" is kept for an account with no record or with a status not known here.
  if (sub.status == "expired" || sub.status == "unsubscribed") {
    ordered_json out{{"status", "expired"}};
    if (sub.expired_at) out["expiredAt"] = *sub.expired_at;
    if (sub.data_will_be_deleted_at) out["dataWillBeDeletedAt"] = *sub.data_will_be_deleted_at;
    if (sub.data_deleted_at) out["dataDeletedAt"] = *sub.data_deleted_at;
    return WriteOrderedJSON(c, 200, out);
  }
  if (sub.status != "subscribed") return WriteOrderedJSON(c, 200, ordered_json{{"status", "unsubscribed"}});

  // The bucket keys are read only for their access status: neither the
  // keys nor the key ids reach the log or the answer. The account API
  // refuses the keys of a suspended device, which is that state too.
  try {
    if (cloud_api_->GetCredentials(ctx).access_status == "suspended") {
      return WriteOrderedJSON(c, 200, ordered_json{{"status", "suspended"}});
    }
  } catch (const std::exception& e) {
    if (HasCode(e, ncs::kDeviceSuspended)) return WriteOrderedJSON(c, 200, ordered_json{{"status", "suspended"}});
    return fold("credentials fetch", &e, CloudCredsErrorStatus(&e));
  }

  // Both calls start before either result is awaited, so the answer takes about as long as the
  // slower one, not the sum. Each lambda holds its own copies of the client handle and the
  // context. The futures come from std::async, so their destructors wait for the calls should this
  // function leave early.
  auto api = cloud_api_;
  auto settings = std::async(std::launch::async, [api, ctx] { return api->GetSettings(ctx); });
  auto usage = std::async(std::launch::async, [api, ctx] { return api->GetUsage(ctx); });
  ordered_json out{{"status", "subscribed"}};
  // get() rethrows here what the call threw on its own thread. Each result has its own try block,
  // so failed settings drop "retentionPlan" but still let "usage" through, and the reverse.
  try {
    const ncs::SettingsResponse s = settings.get();
    out["retentionPlan"] = ordered_json{{"type", sub.type}, {"keepCount", s.retention_keep_versions}};
  } catch (const std::exception& e) {
    base_->logger.Warnf("ncs settings fetch: {}", e.what());
  }
  try {
    const ncs::UsageResponse u = usage.get();
    out["usage"] = ordered_json{{"used", u.total_used_bytes}, {"capacity", u.total_quota_bytes}};
  } catch (const std::exception& e) {
    // A missing usage record is expected for a console that has stored nothing yet, so it is
    // logged at debug level and shown as 0 used of 1099511627776 bytes. Other failures leave
    // "usage" out, which lets the client tell "nothing used" from "not known".
    if (HasCode(e, ncs::kHostNotFound)) {
      base_->logger.Debugf("ncs usage: cloud returned 404; applied mock placeholder");
      out["usage"] = ordered_json{{"used", 0}, {"capacity", kPlaceholderCloudCapacity}};
    } else {
      base_->logger.Warnf("ncs usage fetch: {}", e.what());
    }
  }
  WriteOrderedJSON(c, 200, out);
}

void M365BackupAPI::GetNCSVersions(GroupContext& c) {
  protect::m365backup::cloud::CloudBackupService* cloud = service_->CloudService();
  if (cloud == nullptr) return base_->AbortWithError(c, 503, kNotConfigured, nullptr);
  std::optional<std::string> task_id = TaskIDOrAnswer(c);
  // An empty result means that TaskIDOrAnswer has already written the answer, so the handler must
  // return without writing a second one.
  if (!task_id) return;
  std::vector<model::CloudSnapshotMeta> versions;
  try {
    versions = cloud->ListCloudVersions(c.Context(), *task_id);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to list cloud versions", &e);
  }
  ordered_json list = ordered_json::array();
  // Versions go out as text, the same form in which CreateNCSRestore reads "version" back, so a
  // client can return a listed value unchanged. With no versions the array stays empty and is
  // still sent.
  for (const model::CloudSnapshotMeta& v : versions) {
    // A base that retention folded later versions into is offered as the
    // newest of them.
    list.push_back(ordered_json{{"version", std::to_string(protect::m365backup::cloud::EffectiveVersion(v))},
                                {"createdAt", v.created_at}});
  }
  WriteOrderedJSON(c, 200, ordered_json{{"versions", std::move(list)}});
}

// Unknown text maps to the failed event, so a status added elsewhere without a line here would be
// shown to clients as a failure.
std::string RestoreNCSEventType(std::string_view status) {
  if (status == "idle") return "M365_RESTORE_NCS_IDLE";
  if (status == "in_progress") return "M365_RESTORE_NCS_IN_PROGRESS";
  if (status == "successful") return "M365_RESTORE_NCS_SUCCESSFUL";
  if (status == "cancelled") return "M365_RESTORE_NCS_CANCELLED";
  return "M365_RESTORE_NCS_FAILED";
}

// Checks the request, reserves the task, then launches the restore and answers 202 without waiting
// for it. Later progress reaches the client through the notifications sent by the callback.
void M365BackupAPI::CreateNCSRestore(GroupContext& c) {
  std::string version_text;
  try {
    // "version" must be a JSON string: a number such as 5 makes get throw and is answered with
    // 400, as are a missing key and a malformed body.
    version_text = nlohmann::json::parse(c.Req().body).at("version").get<std::string>();
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid request body", &e);
  }
  std::uint64_t version = 0;
  {
    const char* end = version_text.data() + version_text.size();
    auto [at, ec] = std::from_chars(version_text.data(), end, version);
    // from_chars stops at the first character it cannot use, so the end has to be compared as
    // well: "12a" parses as 12 but leaves "a" behind and is refused. A sign, a leading space and a
    // value beyond 64 bits are refused too.
    if (version_text.empty() || ec != std::errc() || at != end) {
      return base_->AbortWithError(c, 400, "invalid version format", nullptr);
    }
  }
  svc::TaskCloudRestorer* restores = service_->CloudTaskRestores();
  if (restores == nullptr) return base_->AbortWithError(c, 503, kNotConfigured, nullptr);
  const std::optional<std::string> id = TaskIDOrAnswer(c);
  if (!id) return;
  const std::string& task_id = *id;
  svc::CloudRestoreReservation reservation;
  try {
    // The reservation comes before the launch, so a task that cannot be restored now is refused
    // with 409 while the client still waits. The background context keeps it from being bound to
    // the life of this request.
    reservation = restores->ReserveTaskRestore(vask::ctx::Background(), task_id);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 409, e.what(), &e);
  }
  // Every report of a user's restore becomes a client notification.
  protect::m365backup::cloud::CloudRestoreStatusCallback callback;
  // Without a notification manager the callback stays empty and the restore is launched all the
  // same.
  if (std::shared_ptr<notification::Manager> m = notifications_) {
    // The service, not a share of it: the restorer that runs the callback
    // belongs to the service, whose stop joins every restore before it goes.
    callback = [m, service = service_.get(), log = base_->logger, version_text](
                   const std::string& task, const std::string& user, const std::string& status,
                   const protect::m365backup::cloud::CloudRestoreResult&, const std::vector<std::string>& reasons) {
      // Built anew for each report, from captured copies, since the request is usually long
      // answered by then. The version is the client's own text, so it matches the one in the 202
      // answer.
      sundrel::model::M365RestoreNCSNotif payload;
      payload.id = task;
      payload.task_id = task;
      payload.version = version_text;
      payload.user_id = user;
      payload.user_name = service->GetCloudUserDisplayName(task, user);
      payload.reason = reasons;
      try {
        m->NotifyClients(m->NewM365RestoreNCSNotification(RestoreNCSEventType(status), payload)->Events());
      } catch (const std::exception& e) {
        log.Debugf("failed to send m365 cloud restore notification: {}", e.what());
      }
    };
  }
  // Launch takes over the reservation and the callback; neither may be used after this line.
  restores->Launch(std::move(reservation), task_id, version, std::move(callback));
  WriteOrderedJSON(c, 202, ordered_json{{"taskId", task_id}, {"version", version_text}, {"status", "idle"}});
}

void M365BackupAPI::CancelNCSRestore(GroupContext& c) {
  svc::TaskCloudRestorer* restores = service_->CloudTaskRestores();
  if (restores == nullptr) return base_->AbortWithError(c, 503, kNotConfigured, nullptr);
  constexpr std::string_view kNone = "no active cloud restore for this task";
  const std::optional<std::string> task_id = TaskIDOrAnswer(c, kNone);
  if (!task_id) return;
  // Cancel returns false when it found nothing to cancel, which becomes the 404.
  if (!restores->RestoreTracker().Cancel(*task_id)) return base_->AbortWithError(c, 404, kNone, nullptr);
  WriteOrderedJSON(c, 200, ordered_json{{"taskId", *task_id}, {"status", "cancelled"}});
}

void M365BackupAPI::ListCloudTasks(GroupContext& c) {
  if (service_->CloudService() == nullptr) {
    return base_->AbortWithError(c, 503, kNotConfigured, nullptr);
  }
  std::vector<svc::CloudTaskListing> tasks;
  try {
    tasks = service_->ListCloudTasks(c.Context());
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to list cloud tasks", &e);
  }
  ordered_json list = ordered_json::array();
  for (const svc::CloudTaskListing& t : tasks) {
    list.push_back(ordered_json{{"cloudTaskId", t.cloud_task_id},
                                {"name", t.name},
                                {"tenantId", t.tenant_id},
                                {"tenantName", t.tenant_name},
                                {"services", t.services}});
  }
  WriteOrderedJSON(c, 200, ordered_json{{"tasks", std::move(list)}});
}

void M365BackupAPI::ImportCloudTask(GroupContext& c) {
  svc::ImportCloudTaskRequest req;
  try {
    const nlohmann::json body = nlohmann::json::parse(c.Req().body);
    req.cloud_task_id = body.at("cloudTaskId").get<std::string>();
    req.storage_pool_id = body.at("storagePoolId").get<std::string>();
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid request body", &e);
  }
  // at() and get() accept empty strings, so these are refused here, before the pool check and the
  // import see them.
  if (req.cloud_task_id.empty() || req.storage_pool_id.empty()) {
    const vask::errors::Error cause = vask::errors::Invalid("cloudTaskId and storagePoolId are required");
    return base_->AbortWithError(c, 400, "invalid request body", &cause);
  }
  // A false result means that the answer has already been written, as with TaskIDOrAnswer.
  if (!RequireProvisionedStoragePool(c, req.storage_pool_id, "import m365 cloud task")) return;
  if (service_->CloudService() == nullptr) {
    return base_->AbortWithError(c, 503, kNotConfigured, nullptr);
  }
  // The creator is optional: with no logged-in user, or an id that cannot be made canonical, the
  // import goes on without one.
  if (std::optional<orvane::auth::User> user = base_->GetLoginUser(c)) {
    try {
      req.created_by_user_id = svc::CanonicalTaskID(user->unique_id);
    } catch (const std::exception&) {
      // Not a UUID: the task has no creator.
    }
  }
  svc::ImportCloudTaskResult result;
  try {
    result = service_->ImportCloudTask(c.Context(), req);
  } catch (const std::exception& e) {
    const ImportErrorClass k = ClassifyImportError(e);
    // Splits the classes by status: 400, 404 and 409 are answered as plain errors, 500 and 502
    // through the internal error path.
    if (k.status < 500) return base_->AbortWithError(c, k.status, k.message, &e);
    return base_->AbortWithInternalError(c, k.status, k.message, &e);
  }
  WriteOrderedJSON(c, 200,
            ordered_json{{"taskId", result.task_id},
                         {"enrolledUsers", result.enrolled_users},
                         {"insertedUsers", result.inserted_users}});
}

}  // namespace sundrel::api::m365backupapi
