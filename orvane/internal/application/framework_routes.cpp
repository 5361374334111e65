#include "orvane/internal/application/framework_routes.h"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/auth/console_caller.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/status/manager.h"
#include "orvane/pkg/backup/errors.h"
#include "vask/errors/error.h"
#include "vask/http/responses/helper/payload/payload.h"
#include "vask/http/responses/responses.h"
#include "vask/http/router/router.h"

namespace orvane::application {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
namespace responses = vask::http::responses;

// The console core's cloud status call is bounded by the framework's
// client; the route does not wait longer than this for it.
constexpr std::chrono::seconds kCloudStatusTimeout{10};
constexpr std::size_t kMaxDirBytes = 4095;

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

responses::Single Single(vask::meta::Any data) {
  responses::Single out;
  out.type = std::string(responses::kSingle);
  out.data = std::move(data);
  return out;
}

// The error envelope with the status, the answer's message and the error's
// text, as the router's own error answers write it.
void ErrorAnswer(Context& c, int status, std::string message, const std::string& error) {
  responses::Single out;
  out.type = std::string(responses::kSingle);
  out.err = responses::Error{std::move(message), {}, std::map<std::string, vask::meta::Any>{{"error", error}}};
  c.JSON(status, std::move(out));
}

void Unavailable(Context& c, std::string_view what) {
  ErrorAnswer(c, 503, "Service Unavailable", std::string(what));
}

// The body decoded into the record, or a 400 answered and nothing.
template <class T>
std::optional<T> Body(Context& c) {
  T out;
  try {
    c.BindBody(out);
    CheckBackupDir(out.dir);
  } catch (const std::exception& e) {
    c.BadRequest(e);
    return std::nullopt;
  }
  return out;
}

bool IsNoBackupService(const std::exception& e) {
  return vask::errors::HasCode(e, orvane::backup::kErrNoBackupService);
}

void ServeStatus(Context& c, const FrameworkRouteDeps& d) {
  if (d.status == nullptr) return Unavailable(c, "no status manager");
  // The record as a status notification carries it: stamped now.
  auto record = d.status->Status();
  record.info["timestamp"] = NowMillis();
  c.JSON(200, Single(std::move(record)));
}

void ServeManifest(Context& c, const FrameworkRouteDeps& d) {
  if (!d.manifest) return Unavailable(c, "no manifest");
  c.JSON(200, Single(nlohmann::json(d.manifest())));
}

void ServeDevices(Context& c, const FrameworkRouteDeps& d) {
  std::vector<DeviceState> devices;
  if (d.devices) devices = d.devices();
  responses::Collection out;
  out.type = std::string(responses::kCollection);
  out.total = static_cast<std::uint32_t>(devices.size());
  std::vector<vask::meta::Any> items;
  for (auto& device : devices) items.emplace_back(std::move(device));
  out.data = std::move(items);
  c.JSON(200, std::move(out));
}

void ServeCloud(Context& c, const FrameworkRouteDeps& d) {
  if (!d.cloud_status) return Unavailable(c, "no cloud API manager");
  std::optional<orvane::cloudapi::CloudStatus> status;
  try {
    status = d.cloud_status(c.Context().WithTimeout(kCloudStatusTimeout));
  } catch (const std::exception& e) {
    // The console core answered with an error, or could not be reached:
    // either way the state is upstream's to give.
    ErrorAnswer(c, 502, "Upstream Error", e.what());
    return;
  }
  if (!status) return Unavailable(c, "no cloud API manager");
  c.JSON(200, Single(std::move(*status)));
}

void ServeStorageState(Context& c, const FrameworkRouteDeps& d) {
  if (!d.storage_state) return Unavailable(c, "no storage pools");
  StorageState state;
  try {
    state = d.storage_state();
  } catch (const std::exception& e) {
    c.InternalError(e);
    return;
  }
  c.JSON(200, Single(std::move(state)));
}

void ServeExport(Context& c, const FrameworkRouteDeps& d) {
  auto request = Body<orvane::internal::backup::BackupRequest>(c);
  if (!request) return;
  if (d.backup == nullptr) return Unavailable(c, orvane::backup::kErrNoBackupService);
  try {
    d.backup->Backup(*request);
  } catch (const std::exception& e) {
    if (IsNoBackupService(e)) return Unavailable(c, e.what());
    // A folder that cannot be made or is refused is the caller's to mend.
    if (vask::errors::KindOf(e) == Kind::kInvalid) {
      c.BadRequest(e);
      return;
    }
    ErrorAnswer(c, 500, "backup failed", e.what());
    return;
  }
  c.Ok();
}

void ServeImport(Context& c, const FrameworkRouteDeps& d) {
  auto request = Body<orvane::internal::backup::RestoreRequest>(c);
  if (!request) return;
  if (d.backup == nullptr) return Unavailable(c, orvane::backup::kErrNoBackupService);
  // A folder that is not there (or not reached without a link) is the
  // caller's mistake: refused before the restore starts, so the status
  // stays as it is.
  try {
    d.backup->CheckRestoreDir(request->dir);
  } catch (const std::exception& e) {
    if (IsNoBackupService(e)) return Unavailable(c, e.what());
    c.BadRequest(e);
    return;
  }
  try {
    d.backup->Restore(*request);
  } catch (const std::exception& e) {
    if (IsNoBackupService(e)) return Unavailable(c, e.what());
    if (vask::errors::HasCode(e, orvane::backup::kErrPartialRestore)) {
      nlohmann::ordered_json data{{"restore", "partial"}, {"error", e.what()}};
      c.JSON(kPartialRestoreStatus, Single(nlohmann::json(std::move(data))));
      return;
    }
    ErrorAnswer(c, 500, "restore failed", e.what());
    return;
  }
  c.Ok();
}

void ServeSupportDump(Context& c, const FrameworkRouteDeps& d) {
  if (!d.support_dump) return Unavailable(c, "no support service");
  std::string key;
  try {
    key = d.support_dump();
  } catch (const std::exception& e) {
    c.ThrownError(e);
    return;
  }
  c.JSON(202, Single(nlohmann::json{{"key", key}}));
}

}  // namespace

void CheckBackupDir(std::string_view dir) {
  auto refuse = [&](std::string_view why) {
    // The folder is named without its bytes when they are the problem.
    throw Error(Kind::kInvalid, fmt::format("dir: {}", why));
  };
  if (dir.empty()) refuse("required");
  if (dir.find('\0') != std::string_view::npos) refuse("holds a NUL byte");
  if (dir.size() > kMaxDirBytes) refuse("too long");
  if (dir.front() != '/') refuse("not an absolute path");
  std::string_view rest = dir.substr(1);
  if (rest.empty()) refuse("the root folder");
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() && slash != std::string_view::npos) refuse("an empty path component");
    if (part == "." || part == "..") refuse("a \".\" or \"..\" component");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void RegisterFrameworkRoutes(vask::http::router::DocRouter& router, FrameworkRouteDeps deps) {
  auto d = std::make_shared<const FrameworkRouteDeps>(std::move(deps));
  auto route = [d](void (*serve)(Context&, const FrameworkRouteDeps&)) {
    return [d, serve](Context& c) { serve(c, *d); };
  };
  // The console's own calls: they hand out the device's token, read and
  // write folders of the machine and replace records of every drive. A
  // console user's request (one naming a user, known or not), another
  // host's or a relayed one is refused before anything is read.
  auto console_only = [d](void (*serve)(Context&, const FrameworkRouteDeps&)) {
    return [d, serve](Context& c) {
      if (auto why = orvane::auth::RefusedConsoleCaller(c.Req()); !why.empty()) {
        d->log.Warnf("framework: refused {} {}: {}", c.Req().method, c.Req().path, why);
        ErrorAnswer(c, 403, "Forbidden", "only the console may make this call");
        return;
      }
      serve(c, *d);
    };
  };
  router.GET(kStatusPath, route(ServeStatus));
  router.GET(kManifestPath, route(ServeManifest));
  router.GET(kDevicesPath, route(ServeDevices));
  router.GET(kCloudPath, console_only(ServeCloud));
  router.GET(kStorageStatePath, route(ServeStorageState));
  router.POST(kBackupExportPath, console_only(ServeExport));
  router.POST(kBackupImportPath, console_only(ServeImport));
  router.POST(kSupportDumpPath, console_only(ServeSupportDump));
}

}  // namespace orvane::application
