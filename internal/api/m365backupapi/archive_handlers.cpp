// The zip archive handlers: start a background zip of items (or the whole
// drive) of a OneDrive version, read its status, download it, delete it.
// Archives are addressed by their id alone.
#include "internal/api/m365backupapi/archive_handlers.h"


#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/notification/manager.h"
#include "internal/protect/m365backup/archive/archive_manager.h"
#include "internal/protect/m365backup/archive/errors.h"
#include "internal/protect/m365backup/service/service.h"
#include "vask/errors/error.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace archive = protect::m365backup::archive;
namespace svc = protect::m365backup::service;
using nlohmann::json;
using nlohmann::ordered_json;

bool Has(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }


// Pushes the archive's events to the user who started it; a push that
// fails is logged at debug level, the job goes on.
class ArchiveEvents {
 public:
  ArchiveEvents(std::shared_ptr<notification::Manager> m, std::string user_id, vask::logger::Logger log)
      : m_(std::move(m)), user_id_(std::move(user_id)), log_(std::move(log)) {}

  archive::ProgressCallback Progress() const {
    if (!m_) return {};
    return [self = *this](double fraction, const std::string& id) {
      self.Push([&] { return self.m_->NewM365ArchiveProgressNotification(self.user_id_, id, fraction); });
    };
  }
  archive::CompletionCallback Completion() const {
    if (!m_) return {};
    return [self = *this](const std::exception* error, const std::string& id) {
      self.Push([&] {
        return self.m_->NewM365ArchiveCompletedNotification(self.user_id_, id, error ? error->what() : "");
      });
    };
  }

 private:
  void Push(const std::function<notification::NotificationPtr()>& make) const {
    try {
      m_->NotifyClients(make()->Events());
    } catch (const std::exception& e) {
      log_.Debugf("failed to send m365 archive notification: {}", e.what());
    }
  }

  std::shared_ptr<notification::Manager> m_;
  std::string user_id_;
  vask::logger::Logger log_;
};

}  // namespace

CreateOneDriveArchiveBody ParseCreateOneDriveArchiveBody(std::string_view text) {
  CreateOneDriveArchiveBody out;
  const json body = json::parse(text, nullptr, false);
  auto refuse = [&](std::string msg) {
    out.error = std::move(msg);
    return out;
  };
  if (!body.is_object()) return refuse("invalid request body");
  if (body.contains("itemIds") && !body["itemIds"].is_null()) {
    if (!body["itemIds"].is_array()) return refuse("invalid request body");
    for (const auto& v : body["itemIds"]) {
      if (!v.is_string()) return refuse("invalid request body");
      out.item_ids.push_back(v.get<std::string>());
    }
  }
  if (body.contains("archiveRoot") && !body["archiveRoot"].is_null()) {
    if (!body["archiveRoot"].is_boolean()) return refuse("invalid request body");
    out.archive_root = body["archiveRoot"].get<bool>();
  }
  if (body.contains("archiveName") && !body["archiveName"].is_null()) {
    if (!body["archiveName"].is_string()) return refuse("invalid request body");
    out.archive_name = body["archiveName"].get<std::string>();
  }
  // The algorithm is required.
  if (!body.contains("algo") || !body["algo"].is_string() || body["algo"].get<std::string>().empty()) {
    return refuse("invalid request body");
  }
  out.algo = body["algo"].get<std::string>();
  if (out.archive_root && !out.item_ids.empty()) return refuse("cannot specify both archiveRoot and itemIds");
  if (!out.archive_root && out.item_ids.empty()) return refuse("must specify either archiveRoot or itemIds");
  if (out.algo != "zip") return refuse("unsupported algo, only 'zip' is supported");
  if (out.archive_root) out.item_ids.clear();
  for (const std::string& id : out.item_ids) {
    if (!ValidItemID(id)) return refuse("invalid item id");
  }
  // The name is joined into the staging path: one file name only.
  if (!out.archive_name.empty() && !archive::ValidArchiveName(out.archive_name)) {
    return refuse(std::string(archive::kErrInvalidArchiveName));
  }
  return out;
}

std::string DefaultArchiveName(bool whole_drive, std::uint64_t version, std::chrono::system_clock::time_point now) {
  if (whole_drive) return fmt::format("OneDrive_Backup_v{}", version);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("OneDrive_Archive_{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

archive::ArchiveManager& M365BackupAPI::Archives() {
  if (!archives_) throw vask::errors::Error(vask::errors::Kind::kInternal, "no archive manager");
  return archives_();
}

std::optional<std::string> M365BackupAPI::ArchiveIDOrAnswer(GroupContext& c) {
  std::optional<std::string> id = archive::CanonicalArchiveID(c.Param("archiveId"));
  if (!id) base_->AbortWithError(c, 400, "invalid archive id", nullptr);
  return id;
}

void M365BackupAPI::CreateOneDriveArchive(GroupContext& c) {
  auto p = ParseOneDriveVersionParams(c, *base_);
  if (!p) return;
  CreateOneDriveArchiveBody body = ParseCreateOneDriveArchiveBody(c.Req().body);
  if (!body.error.empty()) return base_->AbortWithError(c, 400, body.error, nullptr);
  if (!RequireTaskUser(c, p->task_id, p->user_id)) return;
  archive::ArchiveRequest req;
  try {
    req.task_id = svc::CanonicalTaskID(p->task_id);
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 404, "task not found", &e);
  }
  req.user_id = p->user_id;
  req.version = p->version;
  req.item_ids = std::move(body.item_ids);
  req.whole_drive = body.archive_root;
  req.archive_name = body.archive_name.empty()
                         ? DefaultArchiveName(body.archive_root, p->version, std::chrono::system_clock::now())
                         : body.archive_name;
  std::string user_id;
  if (auto user = base_->GetLoginUser(c)) user_id = user->unique_id;
  const ArchiveEvents events(notifications_, user_id, base_->logger);
  std::string id;
  try {
    // No request ends the job: it runs to its end unless its archive or
    // its task is deleted.
    id = Archives().CreateArchive(vask::ctx::Background(), req, events.Progress(), events.Completion(), *service_);
  } catch (const std::exception& e) {
    if (Has(e, archive::kErrTooManyArchiveRequests)) {
      return base_->AbortWithError(c, 429, archive::kErrTooManyArchiveRequests, &e);
    }
    if (Has(e, archive::kErrInvalidArchiveName)) return base_->AbortWithError(c, 400, archive::kErrInvalidArchiveName, &e);
    return base_->AbortWithInternalError(c, 500, "create archive failed", &e);
  }
  WriteOrderedJSON(c, 202, ordered_json{{"archiveId", id}});
}

void M365BackupAPI::GetOneDriveArchiveStatus(GroupContext& c) {
  auto id = ArchiveIDOrAnswer(c);
  if (!id) return;
  archive::ArchiveProgress p;
  try {
    p = Archives().GetArchiveStatus(*id);
  } catch (const std::exception& e) {
    if (Has(e, archive::kErrArchiveNotFound)) return base_->AbortWithError(c, 404, "archive not found", &e);
    return base_->AbortWithInternalError(c, 500, "get archive status failed", &e);
  }
  ordered_json out{{"status", p.status}, {"progress", p.progress}};
  if (!p.error_message.empty()) out["errorMessage"] = p.error_message;
  WriteOrderedJSON(c, 200, out);
}

void M365BackupAPI::DownloadOneDriveArchive(GroupContext& c) {
  auto id = ArchiveIDOrAnswer(c);
  if (!id) return;
  std::pair<std::string, std::string> found;
  try {
    found = Archives().GetArchivePath(*id);
  } catch (const std::exception& e) {
    if (Has(e, archive::kErrArchiveNotFound)) return base_->AbortWithError(c, 404, "archive not found", &e);
    if (Has(e, archive::kErrArchiveNotReady)) return base_->AbortWithError(c, 409, "archive not ready yet", &e);
    return base_->AbortWithInternalError(c, 500, "get archive path failed", &e);
  }
  const auto& [path, name] = found;
  const filebrowser::OpenedFile file = filebrowser::OpenFileNoFollow(path);
  if (!file.Regular()) {
    // Deleted or expired since it was found.
    const vask::errors::Error cause =
        vask::errors::NotFound(fmt::format("open archive: {}", std::strerror(file.error)));
    return base_->AbortWithError(c, 404, "archive not found", &cause);
  }
  auto& h = c.Writer().Header();
  h.Set("Content-Disposition", "attachment; filename*=utf-8''" + PathSegmentEscape(name));
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [] { return std::string("application/zip"); });
}

void M365BackupAPI::DeleteOneDriveArchive(GroupContext& c) {
  auto id = ArchiveIDOrAnswer(c);
  if (!id) return;
  try {
    Archives().DeleteArchive(*id);
  } catch (const std::exception& e) {
    if (Has(e, archive::kErrArchiveNotFound)) return base_->AbortWithError(c, 404, "archive not found", &e);
    return base_->AbortWithInternalError(c, 500, "delete archive failed", &e);
  }
  c.Writer().WriteHeader(204);
}

}  // namespace sundrel::api::m365backupapi
