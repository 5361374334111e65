// The feature table of the system information and the application's facts
// from its configuration.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/api/systeminfo/systeminfo.h"
#include "internal/firmware/feature_checker.h"
#include "internal/model/system/errors.h"
#include "vask/semver/semver.h"

namespace sundrel::api::systeminfo {
namespace {

model::FeatureSupport Yes() { return {.supported = true, .unsupported_code = {}}; }
model::FeatureSupport No() { return {.supported = false, .unsupported_code = {}}; }
model::FeatureSupport Failed() { return {.supported = false, .unsupported_code = std::string(model::kErrInternal)}; }
model::FeatureSupport If(bool on) { return on ? Yes() : No(); }

std::optional<vask::semver::Version> Version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return vask::semver::TryParse(text);
}

// A feature that needs a minimum firmware: no minimum, no requirement; a
// firmware that cannot be read cannot be shown to meet one.
model::FeatureSupport Firmware(const std::string& firmware, const std::string& minimum) {
  if (minimum.empty()) return Yes();
  auto have = Version(firmware);
  auto need = Version(minimum);
  if (!have || !need) return Failed();
  if (*have < *need) return {.supported = false, .unsupported_code = std::string(model::kErrNorviOSOutdated)};
  return Yes();
}

model::FeatureSupport Both(const model::FeatureSupport& a, const model::FeatureSupport& b) {
  if (!a.supported) return a;
  return b;
}

}  // namespace

model::Features ComputeFeatures(const FeatureFacts& f) {
  model::Features out;
  auto& rb = out.remote_backup;
  rb.google_drive = rb.one_drive = rb.dropbox = rb.s3 = rb.wasabi = rb.b2 = Yes();
  rb.ncs = If(f.ncs);

  if (f.directory_features) {
    try {
      auto [global_func, side_panel] = f.directory_features();
      out.nlp.user_consolidation_via_global_func = If(global_func);
      out.nlp.user_side_panel_rendered_by_nlp_go = If(side_panel);
    } catch (const std::exception&) {
      out.nlp.user_consolidation_via_global_func = out.nlp.user_side_panel_rendered_by_nlp_go = Failed();
    }
  } else {
    out.nlp.user_consolidation_via_global_func = out.nlp.user_side_panel_rendered_by_nlp_go = Failed();
  }

  if (f.kernel_encryption) {
    try {
      out.storage_encryption.firmware = If(f.kernel_encryption());
    } catch (const std::exception&) {
      out.storage_encryption.firmware = Failed();
    }
  } else {
    out.storage_encryption.firmware = Failed();
  }

  out.file_sharing.user_notification = Yes();
  out.qva_auth.local_portal_auto_login = Firmware(f.firmware_version, f.minimum.local_portal_auto_login);
  out.storage.setup = Firmware(f.firmware_version, f.minimum.storage_setup);
  out.storage.pool = Yes();
  out.user_group.drive_role_management = Yes();
  out.user_group.drive_owner_can_remove_other_roles = Yes();

  // The dataset properties exist on ZFS only.
  const bool zfs = f.file_system == "ZFS";
  out.drive.data_sync = out.drive.record_size = out.drive.compression_level = out.drive.deduplication = If(zfs);

  out.m365.one_drive = If(f.m365_backup);
  out.m365.exchange = No();
  out.m365.delete_tenant = If(f.m365_backup);
  out.m365.ncs_backup = If(f.m365_backup && f.ncs);

  out.iscsi.lun_and_host_group_management =
      Both(If(f.iscsi_supported), Firmware(f.firmware_version, f.minimum.iscsi_lun_and_host_group_management));

  out.photo_backup.create_date = out.photo_backup.organize = If(f.photo_backup);
  out.thumbnail.upload_hevc = If(f.thumbnails);
  return out;
}

std::function<bool()> KernelEncryptionCheck(std::string config_path) {
  std::shared_ptr<firmware::FeatureChecker> checker = firmware::NewFeatureChecker(std::move(config_path));
  return [checker] { return checker->IsSupported(firmware::kFeatureEncryption); };
}

AppFacts ReadAppFacts(std::string_view manifest_json, std::string_view mobile_json, std::string_view desktop_json) {
  auto parse = [](std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return j.is_object() ? j : nlohmann::json::object();
  };
  auto text = [](const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto client = [&](const nlohmann::json& j, const char* key) {
    model::ClientVersionDetail d;
    auto it = j.find(key);
    if (it != j.end() && it->is_object()) {
      d.min_version = text(*it, "minVersion");
      d.opt_version = text(*it, "optVersion");
    }
    return d;
  };
  const auto manifest = parse(manifest_json), mobile = parse(mobile_json), desktop = parse(desktop_json);
  AppFacts out;
  out.version = text(manifest, "version");
  out.ui_dir = text(manifest, "uiDir");
  out.ui_cdn = text(manifest, "uiCdn");
  out.ui_index = text(manifest, "uiIndex");
  out.ui_portal = text(manifest, "uiPortal");
  // A number, or a text holding one.
  if (auto it = manifest.find("swaiVersion"); it != manifest.end()) {
    if (it->is_number_integer()) {
      out.ui_swai_version = it->get<int>();
    } else if (it->is_string()) {
      try {
        out.ui_swai_version = std::stoi(it->get<std::string>());
      } catch (const std::exception&) {
        out.ui_swai_version = 0;
      }
    }
  }
  out.mobile.ios = client(mobile, "ios");
  out.mobile.android = client(mobile, "android");
  out.desktop.macos = client(desktop, "macos");
  out.desktop.windows = client(desktop, "windows");
  return out;
}

}  // namespace sundrel::api::systeminfo
