#include "internal/api/frame/errors.h"
#include "internal/api/systeminfo/systeminfo.h"

#include <fcntl.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/api/ncsapi/gate.h"
#include "internal/api/systeminfo/errors.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/model/setting.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/zdpath/beneath.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"
#include "vask/strings/strings.h"

namespace sundrel::api::systeminfo {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
using frame::Need;

std::shared_ptr<vask::database::DB> Database(const Deps& deps) {
  auto db = deps.raw_db ? deps.raw_db() : nullptr;
  if (!db) throw frame::NotAvailable("database");
  return db;
}

// Answers a failure by its kind; what has no row of its own is a 500.
void Fail(Context& c, const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e); err != nullptr && err->kind() != Kind::kUnknown &&
                                                         err->kind() != Kind::kInternal) {
    return c.ThrownError(e);
  }
  c.InternalError(e);
}

template <class T>
void Single(Context& c, const T& record) {
  try {
    c.JSON(200, resp::NewSingleResponse(record, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// A record whose one view is a View built elsewhere.
struct ViewRecord {
  model::View view;
  model::View ToBrief() const { return view; }
  model::View ToDetail() const { return view; }
};

// The body of a PUT as a JSON object, each of whose keys must be one of
// `keys` and hold a boolean. Throws kind invalid otherwise.
std::map<std::string, bool> BoolObject(const std::string& body, const std::vector<std::string_view>& keys) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, std::string("invalid request body: ") + e.what(), std::string(kErrInvalidBody));
  }
  if (!j.is_object()) throw Error(Kind::kInvalid, "invalid request body: not an object", std::string(kErrInvalidBody));
  std::map<std::string, bool> out;
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (auto k : keys) known = known || key == k;
    if (!known) throw Error(Kind::kInvalid, "invalid request body: unknown key " + key, std::string(kErrInvalidBody));
    if (!value.is_boolean()) {
      throw Error(Kind::kInvalid, "invalid request body: " + key + " is not a boolean", std::string(kErrInvalidBody));
    }
    out[key] = value.get<bool>();
  }
  return out;
}

// Extension to content type; other files go as bytes.
std::string AssetContentType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},     {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
      {".css", "text/css"},          {".woff", "font/woff"},      {".woff2", "font/woff2"},
  };
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = vask::strings::ToLowerAscii(name.substr(dot));
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace

SystemInfoAPI::SystemInfoAPI(Deps deps) : deps_(std::move(deps)) {}

bool SystemInfoAPI::SignedIn(Context& c) const {
  if (!deps_.base) {
    c.ThrownError(frame::NotAvailable("system information"));
    return false;
  }
  try {
    frame::ParseAuthUser(c);
  } catch (const std::exception&) {
    return false;  // answered
  }
  return true;
}

bool SystemInfoAPI::Manager(Context& c, const char* what) const {
  if (!deps_.base) {
    c.ThrownError(frame::NotAvailable("system settings"));
    return false;
  }
  model::Uuid who;
  try {
    who = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return false;  // answered
  }
  bool manager = false;
  try {
    if (!deps_.db_service) throw frame::NotAvailable("database");
    manager = access::CheckManager(*deps_.db_service, who);
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("check manager in db err: {}", e.what());
    Fail(c, e);
    return false;
  }
  if (!manager) {
    deps_.base->logger.Errorf("{} by {}: access prohibited", what, who.String());
    c.Forbidden();
    return false;
  }
  return true;
}

bool SystemInfoAPI::NCSAdopted() const {
  if (!deps_.base) return false;
  try {
    return model::GetNCSState(*Database(deps_)).is_ncs_adopted;
  } catch (const std::exception& e) {
    deps_.base->logger.Warnf("read ncs state: {}", e.what());
    return false;
  }
}

// --- device information ---

model::View SystemInfoAPI::DeviceInfoView() const {
  const auto info = Need(deps_.system_info, "device information")();
  model::DeviceInfo d;
  d.version = deps_.app.version;
  d.name = info.name;
  d.model = info.hardware.name;
  d.firmware_version = info.hardware.fw_version;
  d.memory = info.memory;
  d.cpu = info.cpu;
  if (deps_.startup_time) d.startup_time = deps_.startup_time();
  d.status = deps_.console_state ? deps_.console_state() : std::string();
  if (d.status.empty()) d.status = "STATE_UNSPECIFIED";
  if (deps_.network_interfaces) d.network_interfaces = deps_.network_interfaces(info.hardware.sys_id);
  if (deps_.usb_ports) d.usbs = deps_.usb_ports();
  if (deps_.realtime_io) {
    try {
      d.realtime_storage_io_stat = deps_.realtime_io();
    } catch (const std::exception& e) {
      if (deps_.base) deps_.base->logger.Warnf("get realtime storage io stat err: {}", e.what());
    }
  }
  model::View v = d.ToBrief();
  v["isNCSAdopted"] = NCSAdopted();
  return v;
}

void SystemInfoAPI::GetDeviceInfo(Context& c) const {
  if (!SignedIn(c)) return;
  ViewRecord rec;
  try {
    rec.view = DeviceInfoView();
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("get device info err: {}", e.what());
    return Fail(c, e);
  }
  Single(c, rec);
}

void SystemInfoAPI::GetDeviceInfoV2(vask::http::router::GroupContext& c) const {
  if (!deps_.base) return frame::RespondError(c, 503, "device information not available");
  if (auto u = deps_.base->GetLoginUser(c); !u || u->unique_id.empty()) {
    return deps_.base->AbortWithInternalError(c, 401, "missing login user", nullptr);
  }
  nlohmann::json out;
  try {
    out = nlohmann::json::parse(vask::meta::Marshal(DeviceInfoView()));
  } catch (const Error& e) {
    if (e.kind() == Kind::kUnavailable) return deps_.base->AbortWithError(c, 503, e.what(), &e);
    return deps_.base->AbortWithInternalError(c, 500, "get device info err", &e);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "get device info err", &e);
  }
  deps_.base->RespondJSON(c, 200, out);
}

// --- system information ---

void SystemInfoAPI::GetPublicSystemInfo(Context& c) const {
  model::PublicSystemInfo out;
  try {
    out.is_setup = Need(deps_.system_info, "system information")().is_setup;
  } catch (const std::exception& e) {
    return Fail(c, e);
  }
  Single(c, out);
}

void SystemInfoAPI::GetSystemInfo(Context& c) const {
  if (!SignedIn(c)) return;
  const auto& log = deps_.base->logger;
  model::SystemInfo out;
  try {
    const auto info = Need(deps_.system_info, "system information")();
    out.firmware_version = info.hardware.fw_version;
    out.version = deps_.app.version;
    out.mobile = deps_.app.mobile;
    out.desktop = deps_.app.desktop;
    out.has_internet = info.has_internet;
    out.remote_access_enabled = deps_.remote_access_enabled && deps_.remote_access_enabled();
    out.ssh_enabled = info.ssh;
    out.ui_dir = deps_.app.ui_dir;
    out.ui_cdn = deps_.app.ui_cdn;
    out.ui_index = deps_.app.ui_index;
    out.ui_swai_version = deps_.app.ui_swai_version;
    out.ui_portal = deps_.app.ui_portal;
    // Best effort: a failed look-up shows the empty entry.
    out.nidb = model::NIDBInfo{};
    if (deps_.device_entry) {
      try {
        out.nidb = deps_.device_entry(info.hardware.sys_id);
      } catch (const std::exception& e) {
        log.Warnf("failed to get nidb info: {}", e.what());
      }
    }
    out.console_device_id = info.device_id;
    out.console_name = info.name;
    out.console_sys_id = std::to_string(info.hardware.sys_id);
    out.console_model = info.hardware.name;
    out.console_timezone = info.timezone;
    if (deps_.model_specs) out.model_specs = deps_.model_specs();
    if (deps_.features) {
      auto facts = deps_.features();
      if (facts.firmware_version.empty()) facts.firmware_version = info.hardware.fw_version;
      // Without its clients the gate need not be asked.
      facts.ncs = facts.ncs && ncsapi::CloudStorageSupported(deps_.cloud_storage_gate.get(), c.Context());
      out.features = ComputeFeatures(facts);
    }
  } catch (const std::exception& e) {
    log.Errorf("get system info err: {}", e.what());
    return Fail(c, e);
  }
  Single(c, out);
}

void SystemInfoAPI::GetFileOperationPerfStatus(Context& c) const {
  if (!SignedIn(c)) return;
  model::FileOperationPerfStatus out;
  try {
    out.busy = Need(deps_.file_operations_busy, "file operation status")();
  } catch (const std::exception& e) {
    return Fail(c, e);
  }
  Single(c, out);
}

void SystemInfoAPI::GetIdentityInfo(Context& c) const {
  if (!SignedIn(c)) return;
  model::IdentityInfo out;
  try {
    out.file_access_enabled = Need(deps_.directory.file_access_enabled, "identity directory")();
    out.auto_send_invitations = Need(deps_.directory.auto_send_invitations, "identity directory")();
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("get identity info err: {}", e.what());
    return Fail(c, e);
  }
  Single(c, out);
}

void SystemInfoAPI::GetNidEnterpriseInfo(Context& c) const {
  if (!SignedIn(c)) return;
  model::NidEnterpriseInfo out;
  try {
    out = Need(deps_.directory.enterprise, "identity directory")();
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("get nid enterprise info err: {}", e.what());
    return Fail(c, e);
  }
  out.ncs_adopted = NCSAdopted();
  Single(c, out);
}

// --- assets ---

void SystemInfoAPI::GetSystemAssets(Context& c) const {
  if (!SignedIn(c)) return;
  const std::string name = c.Req().vars[std::string(kAssetNameVar)];
  if (deps_.assets_dir.empty()) return c.ThrownError(frame::NotAvailable("system assets"));
  if (name.empty() || name.find('\0') != std::string::npos) return c.NotFound("asset not found");
  filebrowser::OpenedFile file;
  try {
    // Beneath the folder: "..", absolute links and links that climb out are
    // refused by the open itself, not by a check before it.
    file.fd = zdpath::OpenBeneath(deps_.assets_dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } catch (const Error& e) {
    if (e.kind() == Kind::kForbidden || e.kind() == Kind::kInvalid) {
      deps_.base->logger.Warnf("refused asset path {}: {}", name, e.what());
      return c.BadRequest(Error(Kind::kInvalid, "invalid asset name", std::string(kErrInvalidAssetName)));
    }
    return c.NotFound("asset not found");
  } catch (const std::exception&) {
    return c.NotFound("asset not found");
  }
  file = filebrowser::StatOpened(std::move(file.fd));
  if (!file.Regular()) return c.NotFound("asset not found");
  c.Writer().Header().Set("X-Content-Type-Options", "nosniff");
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [&name] { return AssetContentType(name); });
}

// --- the setting summary and the preference ---

namespace {

constexpr std::string_view kSummaryKeys[] = {"invoked", "createdUsers", "createdStorageProfiles",
                                             "createdSharedDrives"};
constexpr std::string_view kSummaryColumns[] = {"invoked", "created_users", "created_policies",
                                                "created_shared_drives"};

model::Settings ReadSettings(vask::database::Executor& db) {
  model::Settings s;
  if (auto row = db.QueryRow("SELECT invoked, created_users, created_policies, created_shared_drives "
                             "FROM settings LIMIT 1")) {
    s.invoked = row->Get<bool>(0);
    s.created_users = row->Get<bool>(1);
    s.created_policies = row->Get<bool>(2);
    s.created_shared_drives = row->Get<bool>(3);
  }
  return s;
}

model::Preference ReadPreference(vask::database::Executor& db) {
  model::Preference p;
  if (auto row = db.QueryRow("SELECT show_hidden_files FROM preferences LIMIT 1")) p.show_hidden_files = row->Get<bool>(0);
  return p;
}

}  // namespace

void SystemInfoAPI::GetSettingSummary(Context& c) const {
  if (!SignedIn(c)) return;
  model::Settings s;
  try {
    s = ReadSettings(*Database(deps_));
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("get settings in db err: {}", e.what());
    return Fail(c, e);
  }
  Single(c, s);
}

void SystemInfoAPI::UpdateSettingSummary(Context& c) const {
  if (!Manager(c, "update setting summary")) return;
  std::map<std::string, bool> body;
  try {
    body = BoolObject(c.Req().body, {std::begin(kSummaryKeys), std::end(kSummaryKeys)});
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  model::Settings s;
  try {
    Database(deps_)->Transaction([&](vask::database::Executor& tx) {
      // One row: a database without it gets it here, with its own id.
      tx.Exec("LOCK TABLE settings IN EXCLUSIVE MODE");
      if (!tx.QueryRow("SELECT 1 FROM settings LIMIT 1")) {
        tx.Exec("INSERT INTO settings (application_id) VALUES (gen_random_uuid())");
      }
      for (std::size_t i = 0; i < std::size(kSummaryKeys); ++i) {
        auto it = body.find(std::string(kSummaryKeys[i]));
        if (it == body.end()) continue;
        // The column comes from the fixed table above, never from the body.
        tx.Exec("UPDATE settings SET " + std::string(kSummaryColumns[i]) + " = $1", {it->second});
      }
      s = ReadSettings(tx);
    });
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("update settings in db err: {}", e.what());
    return Fail(c, e);
  }
  Single(c, s);
}

void SystemInfoAPI::GetPreferenceSetting(Context& c) const {
  if (!SignedIn(c)) return;
  model::Preference p;
  try {
    p = ReadPreference(*Database(deps_));
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("get preference in db err: {}", e.what());
    return Fail(c, e);
  }
  Single(c, p);
}

void SystemInfoAPI::UpdatePreferenceSetting(Context& c) const {
  if (!Manager(c, "update preference")) return;
  std::map<std::string, bool> body;
  try {
    body = BoolObject(c.Req().body, {"showHiddenFiles"});
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  model::Preference p;
  try {
    Database(deps_)->Transaction([&](vask::database::Executor& tx) {
      tx.Exec("LOCK TABLE preferences IN EXCLUSIVE MODE");
      p = ReadPreference(tx);
      if (auto it = body.find("showHiddenFiles"); it != body.end()) p.show_hidden_files = it->second;
      if (tx.Exec("UPDATE preferences SET show_hidden_files = $1", {p.show_hidden_files}) == 0) {
        tx.Exec("INSERT INTO preferences (show_hidden_files) VALUES ($1)", {p.show_hidden_files});
      }
    });
  } catch (const std::exception& e) {
    deps_.base->logger.Errorf("update preference in db err: {}", e.what());
    return Fail(c, e);
  }
  Single(c, p);
}

// --- tables ---

std::shared_ptr<const SystemInfoAPI> New(Deps deps) { return std::make_shared<const SystemInfoAPI>(std::move(deps)); }

}  // namespace sundrel::api::systeminfo
