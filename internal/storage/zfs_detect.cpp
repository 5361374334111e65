/*
 * Decides at start-up whether this console runs its storage on ZFS, and separately reads the
 * deduplication figures of one pool. IsSupportZFS drives the first job: IsExpectedZFS judges the
 * settings and the system-information file, and only if that says yes does ValidateZFSRequirements
 * run the tools through a ZfsDetector. The detector's methods share RunTool and hand its text to
 * Parse functions, which start no process and so can be tested on plain strings. GetPoolDedupInfo
 * takes its own route: pool cache first, then a single zpool call.
 */
#include "internal/storage/zfs_detect.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"
#include "internal/storage/command.h"
#include "internal/storage/errors.h"
#include "internal/storage/zfs_service.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {

namespace {

constexpr double kDedupTableThresholdRatio = 0.9;
// Set in the record only for a pool with a metadata group, while the table ratio above is set in
// every parsed record.
constexpr double kMetadataGroupThresholdRatio = 0.85;
// Bounds the one zpool call of GetPoolDedupInfo, which does not go through the detector and its
// timeout_.
constexpr auto kDedupInfoTimeout = std::chrono::seconds(3);

// The white-space separated fields of a line.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Succeeds only when the whole text is one number that fits T: no blanks, no leading '+', nothing
// after the digits. A false return does not mean an untouched value: for "1a" from_chars stores 1
// and stops at the 'a', so a caller that carries on after a failure has to set the value itself.
template <typename T>
bool ParseDecimal(std::string_view text, T& value) {
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && p == end && !text.empty();
}

}  // namespace

ZfsDetector::ZfsDetector(vask::logger::Logger logger, std::chrono::milliseconds timeout)
    : logger_(std::move(logger)), timeout_(timeout) {}

// Both pointers may be null when the caller does not need the text. Just one of them is ever
// written: `failure` when the run did not succeed, `out` when it did.
bool ZfsDetector::RunTool(const std::vector<std::string>& argv, std::string* out, std::string* failure) const {
  osext::RunOptions options;
  options.timeout = timeout_;
  const auto r = osext::Run(argv, options);
  if (!r.Succeeded()) {
    if (failure != nullptr) *failure = r.Failure(argv);
    return false;
  }
  if (out != nullptr) *out = r.out;
  return true;
}

bool ZfsDetector::IsZFSAvailable() const {
  struct Step {
    std::vector<std::string> argv;
    std::string_view failure;
  };
  // The lookups come first so that the log tells a missing tool from one that is installed but
  // fails. The time limit applies to each step, so the whole check can take up to four times
  // timeout_.
  const Step steps[] = {
      {{"which", "zpool"}, "zpool command not found: {}"},
      {{"which", "zfs"}, "zfs command not found: {}"},
      {{"zfs", "version"}, "zfs version command failed: {}"},
      {{"zpool", "version"}, "zpool version command failed: {}"},
  };
  for (const auto& step : steps) {
    std::string failure;
    if (!RunTool(step.argv, nullptr, &failure)) {
      // The format string is picked at run time, which fmt accepts only through fmt::runtime.
      logger_.Debug(fmt::format(fmt::runtime(step.failure), failure));
      return false;
    }
  }
  logger_.Debug("ZFS commands are available and functional");
  return true;
}

ZFSVersionInfo ParseZFSVersion(std::string_view output, const vask::logger::Logger* logger) {
  ZFSVersionInfo v;
  v.raw = std::string(vask::strings::Trim(output));
  static const std::regex pattern(R"(zfs-(\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  // Digits must follow "zfs-" directly, so a "zfs-kmod-2.1.5-1" line never matches, while
  // "zfs-2.1.5-1" gives 2, 1 and 5 and drops the "-1". The search runs on v.raw because the match
  // keeps iterators into that string, which has to stay alive while the groups are read.
  if (std::regex_search(v.raw, m, pattern)) {
    auto group = [&m](int i) {
      int n = 0;
      // A group too long for an int reads as 0 instead of throwing.
      return ParseDecimal(std::string_view(m[i].first.base(), m[i].length()), n) ? n : 0;
    };
    v.major = group(1);
    v.minor = group(2);
    v.patch = group(3);
    v.full_version = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    return v;
  }
  if (logger != nullptr) logger->Warnf("could not parse ZFS version from: {}", v.raw);
  // Without a three-part number the record keeps 0.0.0, which IsVersionCompatible rejects for its
  // major number; the line kept here only gives the messages something to show. A bare "zfs-" of
  // four characters is passed over.
  for (auto line : vask::strings::Split(v.raw, '\n')) {
    if (line.find("zfs-") != std::string_view::npos && line.size() > 4) {
      v.full_version = std::string(vask::strings::Trim(line));
      break;
    }
  }
  return v;
}

ZFSVersionInfo ZfsDetector::GetZFSVersion() const {
  std::string out, failure;
  if (!RunTool({"zfs", "version"}, &out, &failure)) {
    throw vask::errors::Error(vask::errors::Kind::kUnavailable, "failed to get ZFS version: " + failure);
  }
  auto v = ParseZFSVersion(out, &logger_);
  // The parser leaves `compatible` false, so the verdict has to be filled in after it.
  v.compatible = IsVersionCompatible(v);
  return v;
}

bool ZfsDetector::IsVersionCompatible(const ZFSVersionInfo& v) const {
  if (v.major != 2) {
    logger_.Warnf("ZFS major version {} not supported by Dorvo (requires 2.x)", v.major);
    return false;
  }
  // The patch number plays no part: 2.0.7 is refused here, 2.1.0 and 2.2.9 pass below, and 2.3.0
  // passes with a warning. Major is known to be 2 by now, so minor alone decides.
  if (v.minor <= 0) {
    logger_.Warnf("ZFS version {} too old for Dorvo (requires 2.1.x or 2.2.x)", v.full_version);
    return false;
  }
  if (v.minor <= 2) {
    logger_.Debugf("ZFS version {} is compatible with Dorvo hardware", v.full_version);
    return true;
  }
  logger_.Warnf("ZFS version {} newer than tested versions (tested: 2.1.x, 2.2.x)", v.full_version);
  return true;
}

std::vector<std::string> ParseKernelModules(std::string_view lsmod_output) {
  std::vector<std::string> modules;
  for (auto line : vask::strings::Split(lsmod_output, '\n')) {
    // The match covers the whole line, including the "Used by" column, so a module that zfs
    // depends on is listed too.
    if (line.find("zfs") == std::string_view::npos) continue;
    auto fields = Fields(line);
    if (!fields.empty()) modules.push_back(fields[0]);
  }
  return modules;
}

std::vector<std::string> ParseSupportedFeatures(std::string_view zpool_get_output) {
  std::vector<std::string> features;
  for (auto line : vask::strings::Split(zpool_get_output, '\n')) {
    if (line.find("feature@") == std::string_view::npos) continue;
    // Only the property name is kept, not its value, so a disabled feature is listed like an
    // active one. Names are not made unique: a feature reported for two pools appears twice.
    auto fields = Fields(line);
    if (fields.size() >= 2) features.push_back(fields[1]);
  }
  return features;
}

std::vector<std::string> ZfsDetector::GetZFSKernelModules() const {
  // A system without lsmod returns here with no log line; only an lsmod that exists and fails is
  // logged.
  if (!RunTool({"which", "lsmod"}, nullptr, nullptr)) return {};
  std::string out, failure;
  if (!RunTool({"lsmod"}, &out, &failure)) {
    logger_.Debugf("could not run lsmod: {}", failure);
    return {};
  }
  return ParseKernelModules(out);
}

std::vector<std::string> ZfsDetector::GetSupportedFeatures() const {
  // Repeats the full four-step check, even when the caller has just made it.
  if (!IsZFSAvailable()) return {};
  std::string out, failure;
  if (!RunTool({"zpool", "get", "all"}, &out, &failure)) {
    logger_.Debugf("could not get zpool properties: {}", failure);
    return {};
  }
  return ParseSupportedFeatures(out);
}

ZFSSystemInfo ZfsDetector::GetSystemInfo() const {
  ZFSSystemInfo info;
  info.zfs_available = RunTool({"which", "zfs"}, nullptr, nullptr);
  info.zpool_available = RunTool({"which", "zpool"}, nullptr, nullptr);
  if (info.zfs_available) {
    // GetZFSVersion is the one call here that throws by design. When it does, the assignment never
    // happens, so info.version stays empty and the remaining fields are still filled in.
    try {
      info.version = GetZFSVersion();
    } catch (const std::exception& e) {
      logger_.Warnf("could not get ZFS version: {}", e.what());
    }
  }
  info.kernel_modules = GetZFSKernelModules();
  info.supported_features = GetSupportedFeatures();
  return info;
}

DedupInfo ParseDedupInfo(std::string_view output, bool has_metadata_group) {
  DedupInfo info;
  info.dedup_table_threshold_ratio = kDedupTableThresholdRatio;
  for (auto line : vask::strings::Split(vask::strings::Trim(output), '\n')) {
    auto fields = Fields(line);
    // Lines with fewer than two fields and names not matched below are skipped, so a property
    // missing from the output keeps its default and raises no error.
    if (fields.size() < 2) continue;
    const auto& value = fields[1];
    if (fields[0] == "dedup_table_size") {
      if (!ParseDecimal(value, info.dedup_table_size)) {
        throw vask::errors::Invalid(
            fmt::format("failed to parse dedup table size: invalid syntax, value: {}", value));
      }
    } else if (fields[0] == "dedup_table_quota") {
      // Tested before parsing, so with a metadata group even an unreadable quota is accepted and
      // becomes -1.
      if (has_metadata_group) {
        info.dedup_table_quota = -1;
      } else if (!ParseDecimal(value, info.dedup_table_quota)) {
        // The quota is either a number or the word "auto" in any letter case. "auto" becomes -1,
        // which keeps it apart from a real quota of 0.
        if (!vask::strings::EqualFoldAscii(value, "auto")) {
          throw vask::errors::Invalid(
              fmt::format("failed to parse dedup table quota: invalid syntax, value: {}", value));
        }
        info.dedup_table_quota = -1;
      }
    }
  }
  return info;
}

DedupInfo GetPoolDedupInfo(ZfsService& service, const vask::ctx::Context& ctx, const std::string& pool_id) {
  if (pool_id.empty()) throw vask::errors::Invalid("poolID is required");
  auto pool = service.PoolCache().GetPool(pool_id);
  if (!pool) throw ErrPoolNotFound();
  std::optional<ZfsMetadataGroup> metadata;
  {
    // Copies the group and releases the lock before zpool starts, so a slow command cannot hold up
    // writers of the pool. The allocation returned can therefore be slightly older than the table
    // size. With several groups only the first in the container is used.
    std::shared_lock lock(pool->mu);
    if (!pool->metadata_groups.empty()) metadata = pool->metadata_groups.begin()->second;
  }
  auto r = BuildCommand(ctx.WithTimeout(kDedupInfoTimeout), "zpool",
                        {"get", "-Hp", "-o", "property,value", "dedup_table_size,dedup_table_quota", pool_id})
               .CombinedOutput();
  // Checked before parsing, because the output of a failed run is an error message, which the
  // parser would mostly skip and turn into a record of defaults.
  if (!r.Ok()) {
    throw vask::errors::Error(vask::errors::Kind::kInternal,
                              fmt::format("failed to get dedup info: {}, output: {}", r.error->what(), r.output));
  }
  auto info = ParseDedupInfo(r.output, metadata.has_value());
  if (metadata) {
    info.metadata_group_allocated = metadata->alloc_space;
    info.metadata_group_size = metadata->capacity;
    info.metadata_group_threshold_ratio = kMetadataGroupThresholdRatio;
  }
  return info;
}

// ---------------------------------------------------------------------------

BackendSelectionSettings BackendSelectionSettingsFrom(const nlohmann::json& storage_section) {
  BackendSelectionSettings s;
  // A missing or malformed section gives the defaults, under which ZFS is not selected.
  if (!storage_section.is_object()) return s;
  // Only a JSON boolean counts; the text "true" leaves the setting off.
  if (auto it = storage_section.find("forceZFS"); it != storage_section.end() && it->is_boolean()) {
    s.force_zfs = it->get<bool>();
  }
  if (auto it = storage_section.find("zfsHardwareSystemId"); it != storage_section.end()) {
    std::int64_t id = 0;
    if (it->is_number_integer()) {
      id = it->get<std::int64_t>();
    } else if (it->is_string()) {
      const auto text = std::string(vask::strings::Trim(it->get<std::string>()));
      // The reset matters: "1a" fails but has already stored 1, which would otherwise become the
      // configured id.
      if (!ParseDecimal(text, id)) id = 0;
    }
    if (id != 0) s.zfs_hardware_system_id = id;
  }
  return s;
}

std::map<std::string, std::string> ParseSystemInfo(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto raw : vask::strings::Split(text, '\n')) {
    auto line = vask::strings::Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(vask::strings::Trim(line.substr(0, eq)))] = std::string(vask::strings::Trim(line.substr(eq + 1)));
  }
  return out;
}

std::int64_t ParseSystemID(const std::string& text, const vask::logger::Logger& logger) {
  std::int64_t id = 0;
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars refuses a leading '+'. "-10" becomes 16 and
  // then -16.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, id, 16);
  // from_chars knows no "0x" prefix: on "0x1a" it stops at the 'x', short of the end, and the
  // result is 0 with a warning.
  if (digits.empty() || ec != std::errc() || p != end) {
    logger.Warnf("failed to parse systemid {}: invalid syntax", text);
    return 0;
  }
  return negative ? -id : id;
}

bool IsExpectedZFS(const vask::logger::Logger& logger, const BackendSelectionSettings& settings) {
  logger.Infof("storage configuration: forceZFS={}", settings.force_zfs);
  if (settings.force_zfs) return true;
  std::ifstream in(settings.system_info_path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in) {
    logger.Warnf("failed to read system info file: open {}: {}", settings.system_info_path, std::strerror(errno));
    return false;
  }
  const auto values = ParseSystemInfo(text.str());
  std::int64_t id = 0;
  // The file holds the id in hexadecimal and the settings hold it in decimal, so "systemid=1a"
  // matches a configured 26. A missing key leaves 0, which matches nothing.
  if (auto it = values.find("systemid"); it != values.end()) id = ParseSystemID(it->second, logger);
  const auto short_name = values.contains("shortname") ? values.at("shortname") : std::string();
  logger.Infof("detected {} hardware (SysID: {}), expected ZFS={}", short_name, id, settings.force_zfs);
  // 0 names no hardware: an unreadable system id reads as 0.
  return settings.zfs_hardware_system_id.value_or(0) != 0 && id == *settings.zfs_hardware_system_id;
}

std::string ValidateZFSRequirements(const vask::logger::Logger& logger, const ZfsDetector& detector) {
  if (!detector.IsZFSAvailable()) {
    return "ZFS is not available on this system - ensure ZFS is installed and kernel modules are loaded";
  }
  const auto info = detector.GetSystemInfo();
  // "zfs version" has just succeeded inside IsZFSAvailable, so an empty version means that its
  // second run failed.
  if (!info.version) {
    // The Part's detector never fails here; a missing version counts as
    // met, as a failed system-information read would.
    logger.Warn("could not get ZFS system info: the ZFS version could not be read");
    return "";
  }
  if (!info.version->compatible) {
    return fmt::format("ZFS version {} is not compatible with expected version (requires 2.1.x or 2.2.x)",
                       info.version->full_version);
  }
  logger.Info("ZFS system validation successful:");
  logger.Infof("  Version: {}", info.version->full_version);
  logger.Infof("  Compatible: {}", info.version->compatible);
  logger.Infof("  Kernel modules: [{}]", fmt::join(info.kernel_modules, " "));
  logger.Infof("  Supported features: {}", info.supported_features.size());
  return "";
}

bool IsSupportZFS(const vask::logger::Logger& logger, const BackendSelectionSettings& settings,
                  const ZfsDetector& detector) {
  // Returns before any tool is run, so a console not meant for ZFS cannot be stopped by a broken
  // or missing ZFS installation.
  if (!IsExpectedZFS(logger, settings)) return false;
  if (auto reason = ValidateZFSRequirements(logger, detector); !reason.empty()) {
    const auto text = "validate ZFS requirements failed: " + reason;
    logger.Error(text);
    throw vask::errors::Error(vask::errors::Kind::kUnavailable, text);
  }
  return true;
}

}  // namespace sundrel::storage
