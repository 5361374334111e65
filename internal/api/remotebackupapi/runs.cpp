// The run routes: the destination check, runs started and stopped by hand,
// the rename alert, and the error-list and restoration-log downloads.

#include <chrono>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/errors.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/download.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/remotebackup/errors.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::remotebackupapi {

namespace rb = remotebackup;
using vask::http::router::Context;

namespace {

// In bytes, counting the "Backup_" prefix and the suffix as well as the task name.
constexpr std::size_t kMaxDownloadName = 222;

// "Mar-07-2025_14-03-09" of a broken-down time.
std::string TimeName(const std::tm& tm) {
  // A fixed table keeps the month names English whatever the process locale is.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0 and tm_year from 1900, so month 2, day 7 and year 125 give "Mar-07-2025".
  return fmt::format("{}-{:02}-{:04}_{:02}-{:02}-{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}
std::tm Broken(model::Time t) {
  // Floored first because to_time_t may either round or truncate a fraction of a second;
  // 14:03:09.8 stays 14:03:09.
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // UTC, so a download's name does not depend on the server's time zone; gmtime_r fills the
  // caller's tm rather than a shared static one.
  gmtime_r(&tt, &tm);
  return tm;
}

// For these types CheckTask accepts a destination folder that does not exist.
bool IsOAuth2Type(const std::string& t) {
  return t == model::kRemoteTypeGoogleDrive || t == model::kRemoteTypeOneDrive || t == model::kRemoteTypeDropbox;
}
// For these types CheckTask skips the storage usage step.
bool IsS3Type(const std::string& t) {
  return t == model::kRemoteTypeB2 || t == model::kRemoteTypeS3 || t == model::kRemoteTypeWasabi;
}

// Must run before the body is sent. "private" keeps shared caches from storing the file, and
// X-Accel-Buffering tells an nginx proxy to pass the data on without buffering it.
void SetDownloadHeaders(Context& c, const std::string& name) {
  auto& h = c.Writer().Header();
  h.Set("Content-Disposition", filebrowser::ContentDispositionValue(name));
  h.Set("Cache-Control", "private");
  h.Set("X-Accel-Buffering", "no");
}

// The dot is kept and the last one counts: "a.tar.gz" gives ".gz", and a name without a dot gives
// "".
std::string ExtensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

std::string ErrorListDownloadName(const std::string& task_name, model::Time created, const std::string& file) {
  const std::string suffix = fmt::format("_{}_{}", TimeName(Broken(created)), file);
  // The 7 is the length of "Backup_". For the file "errors.log" the suffix is 32 bytes (two
  // underscores, 20 of time, 10 of name), which leaves 222 - 32 - 7 = 183 for the task name. The
  // comparison keeps the unsigned subtraction from wrapping when the suffix alone fills the limit;
  // the task name is then dropped.
  const std::size_t room = suffix.size() + 7 < kMaxDownloadName ? kMaxDownloadName - suffix.size() - 7 : 0;
  return "Backup_" + filebrowser::TruncateUTF8String(room, task_name) + suffix;
}

// ".." is refused anywhere, so "a..b" fails too. NUL is refused because a std::string can hold one
// while C path functions stop at it.
bool IsValidErrorListFilename(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Runs from the cheapest refusal to the remote calls: credential, task health, folder listing,
// then space. The first failure ends the check with a single answer, and success is answered only
// after every step that applies to the type.
void RemoteBackupAPI::CheckTask(Context& c) {
  auto id = RouteUUID(c, "taskId");
  if (!id) return;
  auto caller = Open(c, id);
  if (!caller) return;
  const Ctx& ctx = c.Req().context;
  try {
    if (!d_.tasks) throw vask::errors::Unavailable("task manager is not available");
    auto task = d_.tasks->GetTask(ctx, *id, {});
    if (NeedReauth(ctx, task)) {
      d_.log.Warnf("checkTask: task {} needs re-auth, rejecting check request", id->String());
      return SendRemoteBackupError(c, rb::ErrReauthRequired());
    }
    // The inner handlers log which step failed and rethrow; the outer one sends the answer.
    try {
      d_.tasks->CheckTaskHealth(ctx, task);
    } catch (const std::exception& e) {
      d_.log.Errorf("check task {} health failed: {}", id->String(), e.what());
      throw;
    }
    const std::string& type = task.remote.type;
    // Rsync and NCS destinations are done after the health check; the listing and usage steps are
    // for the other types.
    if (type != model::kRemoteTypeRsync && type != model::kRemoteTypeNCS) {
      const std::string remote = "task-" + task.basic.id.String();
      const std::string dir = task.RemoteDirForHealthCheck();
      try {
        if (!d_.list_dir) throw vask::errors::Unavailable("destination lister is not available");
        (void)d_.list_dir(ctx, remote, dir);
      } catch (const std::exception& e) {
        // Only the pairing of an OAuth2 type with a missing directory passes. The same error from
        // another type, or another error from these types, fails the check.
        if (!(IsOAuth2Type(type) && Holds(e, rb::kDirectoryNotFound))) {
          d_.log.Errorf("failed to list remote {} dir {}: {}", remote, dir, e.what());
          throw;
        }
      }
      if (!IsS3Type(type)) {
        model::RemoteStorageUsage usage;
        try {
          if (!d_.storage_usage) throw vask::errors::Unavailable("storage usage reader is not available");
          usage = d_.storage_usage(ctx, remote);
        } catch (const std::exception& e) {
          d_.log.Errorf("failed to get remote {} storage usage: {}", remote, e.what());
          throw;
        }
        // The 1 added to the total avoids a division by zero. With 1,000,000 total, 1,000,000 used
        // gives about 99.9999 and is refused, while 999,000 used gives about 99.8999 and passes.
        const float ratio =
            static_cast<float>(static_cast<double>(usage.used) * 100 / (static_cast<double>(usage.total) + 1));
        if (ratio > 99.9f) {
          d_.log.Warnf("remote ({}) quota limit reached", remote);
          return SendRemoteBackupError(c, rb::ErrStorageQuotaExceeded());
        }
      }
    }
  } catch (const std::exception& e) {
    d_.log.Errorf("check task {} by user {}: {}", id->String(), caller->user.String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  c.Ok();
}

namespace {
// A route of one task-manager call on the route's task that answers the
// plain success.
template <class Call>
void OneCall(const RemoteBackupAPI& api, Context& c, const char* what, Call call,
             const std::function<std::optional<Uuid>(Context&, const std::optional<Uuid>&)>& open) {
  // `open` comes in as a function because Open and Caller are private to the class and this
  // template is not a member. An empty result from it ends the route with nothing more sent here.
  auto id = RouteUUID(c, "taskId");
  if (!id) return;
  auto caller = open(c, id);
  if (!caller) return;
  try {
    if (!api.deps().tasks) throw vask::errors::Unavailable("task manager is not available");
    call(*api.deps().tasks, c.Req().context, *id);
  } catch (const std::exception& e) {
    api.deps().log.Errorf("{} {} by user {}: {}", what, id->String(), caller->String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  c.Ok();
}
}  // namespace

void RemoteBackupAPI::RunTask(Context& c) {
  OneCall(*this, c, "run task",
          [](TaskService& t, const Ctx& ctx, const Uuid& id) { t.RunTaskAsync(ctx, id, "manual"); }, Opener());
}

void RemoteBackupAPI::StopTask(Context& c) {
  OneCall(*this, c, "stop task", [](TaskService& t, const Ctx& ctx, const Uuid& id) { t.StopTask(ctx, id); },
          Opener());
}

void RemoteBackupAPI::RemoveDstDirRenameRequiredAlert(Context& c) {
  OneCall(*this, c, "remove the rename alert of task",
          [](TaskService& t, const Ctx& ctx, const Uuid& id) { t.RemoveDstDirRenameRequiredAlert(ctx, id); },
          Opener());
}

// The lambda holds a bare `this`, so it must not outlive the handler object; the routes above use
// it within the call.
std::function<std::optional<Uuid>(Context&, const std::optional<Uuid>&)> RemoteBackupAPI::Opener() const {
  return [this](Context& c, const std::optional<Uuid>& id) -> std::optional<Uuid> {
    auto caller = Open(c, id);
    if (!caller) return std::nullopt;
    return caller->user;
  };
}

// Returns true once an answer has been sent, even an error, and false when the name is not "<drive
// UUID>.log", leaving the caller to answer. It uses d_.ncs unchecked, so the caller must test that
// first. The run id from the route is taken as the restoration id.
bool RemoteBackupAPI::TryServeRestorationLog(Context& c, const std::string& name, const Uuid& run_id,
                                             const std::string& user) const {
  // The ".log" ending guarantees at least four characters, so the subtraction below cannot wrap.
  if (name.size() <= 3 || !name.ends_with(".log")) return false;
  const auto drive_id = Uuid::Parse(name.substr(0, name.size() - 4));
  if (!drive_id) return false;
  CloudBackup::DriveErrorLog log;
  try {
    log = d_.ncs->OpenDriveErrorLog(c.Req().context, run_id, *drive_id);
  } catch (const std::exception& e) {
    // A missing log is an ordinary outcome, logged as a warning and answered as not found; other
    // failures are logged as errors.
    if (vask::errors::KindOf(e) == vask::errors::Kind::kNotFound) {
      d_.log.Warnf("ncs restoration error log not found {}/{} by user {}: {}", run_id.String(), name, user, e.what());
      c.NotFound(e.what());
    } else {
      d_.log.Errorf("open ncs restoration error log {}/{} by user {}: {}", run_id.String(), name, user, e.what());
      SendRemoteBackupError(c, e);
    }
    return true;
  }
  // The descriptor moves into `file`, which must live until ServeFile returns, as only its number
  // is passed on. The restoration record stays in `log` for the name below.
  const filebrowser::OpenedFile file = filebrowser::StatOpened(std::move(log.file));
  if (file.failed != filebrowser::OpenedFile::Failed::kNone) {
    const auto err = vask::errors::Internal(fmt::format("stat: {}", std::strerror(file.error)));
    d_.log.Errorf("stat ncs restoration error log {}/{} by user {}: {}", run_id.String(), name, user, err.what());
    SendRemoteBackupError(c, err);
    return true;
  }
  const auto& r = log.restoration;
  // A restoration that has not finished has no end time, so its creation time names the file.
  const model::Time at = r.finished_at ? *r.finished_at : r.basic.created_at;
  const std::string download =
      fmt::format("NCS_Restore_{}_{}_{}.log", r.basic.id.String(), drive_id->String(), TimeName(Broken(at)));
  c.Writer().Header().Set("Content-Type", "text/plain; charset=utf-8");
  SetDownloadHeaders(c, download);
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st,
                         [] { return std::string("text/plain; charset=utf-8"); });
  return true;
}

// Looks for a task run's error list first and, when no record matches, tries the same id and name
// as a cloud restoration's log. Both downloads then go through StatOpened, SetDownloadHeaders and
// ServeFile.
void RemoteBackupAPI::GetErrorList(Context& c) {
  auto run_id = RouteUUID(c, "taskRunId");
  if (!run_id) return;
  const auto it = c.Req().vars.find("filename");
  // A missing variable becomes "", which the name check refuses.
  const std::string name = it == c.Req().vars.end() ? "" : it->second;
  if (!IsValidErrorListFilename(name)) {
    d_.log.Warnf("getErrorList: invalid filename \"{}\"", name);
    return SendRemoteBackupError(c, frame::ErrInvalidRequestBody());
  }
  auto caller = Open(c, std::nullopt);
  if (!caller) return;
  const std::string user = caller->user.String();
  rb::ErrorListInfo info;
  try {
    if (!d_.tasks) throw vask::errors::Unavailable("task manager is not available");
    info = d_.tasks->GetTaskRunErrorList(c.Req().context, *run_id, name);
  } catch (const std::exception& e) {
    // The order of the conditions matters: d_.ncs is tested before the call that dereferences it.
    // When the fallback declines the name, the original error is logged and answered.
    if (Holds(e, vask::database::kErrRecordNotFound) && d_.ncs && TryServeRestorationLog(c, name, *run_id, user)) {
      return;
    }
    d_.log.Errorf("failed to get task run error list {}/{} by user {}: {}", run_id->String(), name, user, e.what());
    return SendRemoteBackupError(c, e);
  }
  const filebrowser::OpenedFile file = filebrowser::StatOpened(std::move(info.log_file));
  if (file.failed != filebrowser::OpenedFile::Failed::kNone) {
    const auto err = vask::errors::Internal(fmt::format("stat: {}", std::strerror(file.error)));
    d_.log.Errorf("failed to stat task run error list file {}/{} by user {}: {}", run_id->String(), name, user,
                  err.what());
    return SendRemoteBackupError(c, err);
  }
  const std::string download = ErrorListDownloadName(info.task.name, info.task_run.run.basic.created_at, name);
  SetDownloadHeaders(c, download);
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [&download] {
    // Extensions without a known type are served as plain bytes.
    auto type = filebrowser::MimeTypeByExtension(ExtensionOf(download));
    return type.empty() ? std::string("application/octet-stream") : type;
  });
}

}  // namespace sundrel::api::remotebackupapi
