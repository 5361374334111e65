#include "pkg/rclone/configs.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/strings/strings.h"

namespace sundrel::rclone {

namespace errs = vask::errors;
using nlohmann::json;

namespace {

errs::Error NotKind(std::string_view code, std::string_view what) {
  // Wrapping ErrParseConfig keeps its code on the chain.
  return errs::Error(errs::Kind::kInvalid, "", errs::Error(errs::Kind::kInvalid,
                                                             fmt::format("{}: {}", kParseConfig, what),
                                                             std::string(kParseConfig)),
                     std::string(code));
}

bool TypeIs(const RawConfig& raw, std::string_view type) {
  const auto it = raw.find("type");
  return it != raw.end() && it->second.is_string() && it->second.get<std::string>() == type;
}

bool StringIs(const RawConfig& raw, const char* key, std::string_view want) {
  const auto it = raw.find(key);
  return it != raw.end() && it->second.is_string() && it->second.get<std::string>() == want;
}

// Fills the fields named by their keys (ignoring case); everything else goes
// into `rest`. A field value that is not a text fails over ErrParseConfig.
void DecodeFields(const RawConfig& raw, const std::vector<std::pair<std::string_view, std::string*>>& fields,
                  Parameters& rest) {
  for (const auto& [k, v] : raw) {
    // The remote's name is the one given to the parser, never a parameter.
    if (vask::strings::EqualFoldAscii(k, "name")) continue;
    std::string* target = nullptr;
    std::string_view field;
    for (const auto& [fk, fp] : fields) {
      if (vask::strings::EqualFoldAscii(k, fk)) {
        target = fp;
        field = fk;
        break;
      }
    }
    if (target == nullptr) {
      rest[k] = v.is_string() ? v.get<std::string>() : v.dump();
      continue;
    }
    if (!v.is_string()) {
      throw errs::Error(errs::Kind::kInvalid,
                        fmt::format("{}: '{}' expected type 'string', got '{}'", kParseConfig, field, v.type_name()),
                        std::string(kParseConfig));
    }
    *target = v.get<std::string>();
  }
}

RawConfig Start(const Parameters& p) {
  RawConfig out;
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

Parameters Apply(const std::vector<ConfigOption>& opts) {
  Parameters p;
  for (const auto& [k, v] : opts) p[k] = v;
  return p;
}

void RequireRegion(const std::string& region) {
  if (region.empty()) throw errs::Invalid("wasabi config: region is required");
}

// The keys every token-signed remote (Dropbox, Google Drive, OneDrive) writes.
template <typename C>
RawConfig TokenRaw(const C& c, const char* type) {
  RawConfig m = Start(c.parameters);
  m["account_id"] = c.account_id;
  m["account"] = c.account;
  m["token"] = c.token;
  m["type"] = type;
  return m;
}

template <typename C>
C NewTokenConfig(std::string name, std::string account_id, std::string account, std::string token,
                 const std::vector<ConfigOption>& opts) {
  C c;
  c.name = std::move(name);
  c.account_id = std::move(account_id);
  c.account = std::move(account);
  c.token = std::move(token);
  c.parameters = Apply(opts);
  return c;
}

template <typename C>
C ParseTokenConfig(const std::string& name, const RawConfig& raw) {
  C c;
  DecodeFields(raw, {{"account_id", &c.account_id}, {"account", &c.account}, {"token", &c.token}}, c.parameters);
  c.name = name;
  return c;
}

}  // namespace

errs::Error ErrNotB2Config() { return NotKind(kNotB2Config, "not a b2 type"); }
errs::Error ErrNotDropboxConfig() { return NotKind(kNotDropboxConfig, "not a dropbox type"); }
errs::Error ErrNotGoogleDriveConfig() { return NotKind(kNotGoogleDriveConfig, "not a google drive type"); }
errs::Error ErrNotLocalConfig() { return NotKind(kNotLocalConfig, "not a local type"); }
errs::Error ErrNotOneDriveConfig() { return NotKind(kNotOneDriveConfig, "not a one drive type"); }
errs::Error ErrNotS3Config() { return NotKind(kNotS3Config, "not a s3 type"); }
errs::Error ErrNotSMBConfig() { return NotKind(kNotSMBConfig, "not a smb type"); }
errs::Error ErrNotWasabiConfig() { return NotKind(kNotWasabiConfig, "not a wasabi type"); }

std::pair<std::string, RawConfig> B2Config::ToRawConfig() const {
  RawConfig m = Start(parameters);
  m["type"] = "b2";
  m["account_id"] = account_id;
  m["account"] = account;
  m["key"] = key;
  return {name, m};
}

std::pair<std::string, RawConfig> DropboxConfig::ToRawConfig() const { return {name, TokenRaw(*this, "dropbox")}; }

std::pair<std::string, RawConfig> GoogleDriveConfig::ToRawConfig() const { return {name, TokenRaw(*this, "drive")}; }

std::pair<std::string, RawConfig> OneDriveConfig::ToRawConfig() const {
  RawConfig m = TokenRaw(*this, "onedrive");
  m["drive_id"] = drive_id;
  m["drive_type"] = drive_type;
  return {name, m};
}

std::pair<std::string, RawConfig> S3Config::ToRawConfig() const {
  RawConfig m = Start(parameters);
  m["account_id"] = account_id;
  m["provider"] = provider;
  m["access_key_id"] = access_key_id;
  m["secret_access_key"] = secret_access_key;
  m["type"] = "s3";
  if (!region.empty()) m["region"] = region;
  return {name, m};
}

std::pair<std::string, RawConfig> WasabiConfig::ToRawConfig() const {
  RequireRegion(region);
  RawConfig m = Start(parameters);
  m["type"] = "s3";
  m["account_id"] = account_id;
  m["provider"] = provider;
  m["access_key_id"] = access_key_id;
  m["secret_access_key"] = secret_access_key;
  m["region"] = region;
  m["endpoint"] = region == "us-east-1" ? hosts.main_host : fmt::format("s3.{}.{}", region, hosts.domain);
  return {name, m};
}

std::pair<std::string, RawConfig> SMBConfig::ToRawConfig() const {
  RawConfig m = Start(parameters);
  m["user"] = user;
  m["pass"] = pass;
  m["host"] = host;
  m["type"] = "smb";
  return {name, m};
}

std::optional<int> SMBConfig::Port() const {
  const auto it = parameters.find("port");
  if (it == parameters.end() || it->second.empty()) return std::nullopt;
  int port = 0;
  const auto& s = it->second;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), port);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return port;
}

std::pair<std::string, RawConfig> LocalConfig::ToRawConfig() const {
  RawConfig m = Start(parameters);
  m["type"] = "local";
  return {name, m};
}

B2Config NewB2Config(std::string name, std::string account_id, std::string account, std::string key) {
  B2Config c;
  c.name = std::move(name);
  c.account_id = std::move(account_id);
  c.account = std::move(account);
  c.key = std::move(key);
  return c;
}

DropboxConfig NewDropboxConfig(std::string name, std::string account_id, std::string account, std::string token,
                               const std::vector<ConfigOption>& opts) {
  return NewTokenConfig<DropboxConfig>(std::move(name), std::move(account_id), std::move(account), std::move(token),
                                       opts);
}

GoogleDriveConfig NewGoogleDriveConfig(std::string name, std::string account_id, std::string account,
                                       std::string token, const std::vector<ConfigOption>& opts) {
  return NewTokenConfig<GoogleDriveConfig>(std::move(name), std::move(account_id), std::move(account),
                                           std::move(token), opts);
}

OneDriveConfig NewOneDriveConfig(std::string name, std::string account_id, std::string account, std::string token,
                                 std::string drive_id, std::string drive_type,
                                 const std::vector<ConfigOption>& opts) {
  auto c = NewTokenConfig<OneDriveConfig>(std::move(name), std::move(account_id), std::move(account),
                                          std::move(token), opts);
  c.drive_id = std::move(drive_id);
  c.drive_type = std::move(drive_type);
  return c;
}

S3Config NewS3Config(std::string name, std::string account_id, std::string access_key_id,
                     std::string secret_access_key, std::string region) {
  S3Config c;
  c.name = std::move(name);
  c.account_id = std::move(account_id);
  c.provider = "AWS";
  c.access_key_id = std::move(access_key_id);
  c.secret_access_key = std::move(secret_access_key);
  c.region = std::move(region);
  if (!c.region.empty() && c.region != "us-east-1") c.parameters["location_constraint"] = c.region;
  return c;
}

WasabiConfig NewWasabiConfig(std::string name, std::string account_id, std::string access_key_id,
                             std::string secret_access_key, std::string region, WasabiHosts hosts) {
  RequireRegion(region);
  WasabiConfig c;
  c.name = std::move(name);
  c.account_id = std::move(account_id);
  c.provider = "Wasabi";
  c.access_key_id = std::move(access_key_id);
  c.secret_access_key = std::move(secret_access_key);
  c.region = std::move(region);
  c.hosts = std::move(hosts);
  return c;
}

SMBConfig NewSMBConfig(std::string name, std::string user, std::string pass, std::string host,
                       const std::vector<ConfigOption>& opts) {
  SMBConfig c;
  c.name = std::move(name);
  c.user = std::move(user);
  c.pass = std::move(pass);
  c.host = std::move(host);
  c.parameters = Apply(opts);
  return c;
}

LocalConfig NewLocalConfig(std::string name, Parameters parameters) {
  LocalConfig c;
  c.name = std::move(name);
  c.parameters = std::move(parameters);
  return c;
}

B2Config ParseB2Config(const std::string& name, const RawConfig& raw) {
  if (!TypeIs(raw, "b2")) throw ErrNotB2Config();
  B2Config c;
  DecodeFields(raw, {{"account_id", &c.account_id}, {"account", &c.account}, {"key", &c.key}}, c.parameters);
  c.name = name;
  return c;
}

DropboxConfig ParseDropboxConfig(const std::string& name, const RawConfig& raw) {
  if (!TypeIs(raw, "dropbox")) throw ErrNotDropboxConfig();
  return ParseTokenConfig<DropboxConfig>(name, raw);
}

GoogleDriveConfig ParseGoogleDriveConfig(const std::string& name, const RawConfig& raw) {
  if (!TypeIs(raw, "drive")) throw ErrNotGoogleDriveConfig();
  return ParseTokenConfig<GoogleDriveConfig>(name, raw);
}

OneDriveConfig ParseOneDriveConfig(const std::string& name, const RawConfig& raw) {
  if (!TypeIs(raw, "onedrive")) throw ErrNotOneDriveConfig();
  OneDriveConfig c;
  DecodeFields(raw,
               {{"account_id", &c.account_id},
                {"account", &c.account},
                {"token", &c.token},
                {"drive_id", &c.drive_id},
                {"drive_type", &c.drive_type}},
               c.parameters);
  c.name = name;
  return c;
}

namespace {

template <typename C>
void DecodeS3(const RawConfig& raw, C& c) {
  DecodeFields(raw,
               {{"account_id", &c.account_id},
                {"provider", &c.provider},
                {"access_key_id", &c.access_key_id},
                {"secret_access_key", &c.secret_access_key},
                {"region", &c.region}},
               c.parameters);
}

}  // namespace

S3Config ParseS3Config(const std::string& name, const RawConfig& raw) {
  if (!TypeIs(raw, "s3") || !StringIs(raw, "provider", "AWS")) throw ErrNotS3Config();
  S3Config c;
  DecodeS3(raw, c);
  c.name = name;
  return c;
}

WasabiConfig ParseWasabiConfig(const std::string& name, const RawConfig& raw, WasabiHosts hosts) {
  if (!TypeIs(raw, "s3") || !StringIs(raw, "provider", "Wasabi")) throw ErrNotWasabiConfig();
  WasabiConfig c;
  DecodeS3(raw, c);
  c.name = name;
  c.hosts = std::move(hosts);
  return c;
}

SMBConfig ParseSMBConfig(const std::string& name, const RawConfig& raw) {
  if (!TypeIs(raw, "smb")) throw ErrNotSMBConfig();
  SMBConfig c;
  DecodeFields(raw, {{"user", &c.user}, {"pass", &c.pass}, {"host", &c.host}},
               c.parameters);
  c.name = name;
  return c;
}

LocalConfig ParseLocalConfig(const std::string& name, const RawConfig& raw) {
  if (!TypeIs(raw, "local")) throw ErrNotLocalConfig();
  LocalConfig c;
  DecodeFields(raw, {}, c.parameters);
  c.name = name;
  return c;
}

bool IsGoogleDriveRemoteConfig(const RawConfig& raw) { return TypeIs(raw, "drive"); }
bool IsOneDriveRemoteConfig(const RawConfig& raw) { return TypeIs(raw, "onedrive"); }
bool IsDropboxRemoteConfig(const RawConfig& raw) { return TypeIs(raw, "dropbox"); }

std::string AccountID(const RawConfig& raw) {
  static const std::string kNil = "00000000-0000-0000-0000-000000000000";
  const auto it = raw.find("account_id");
  if (it == raw.end() || !it->second.is_string()) return kNil;
  return vask::strings::CanonicalUuid(it->second.get<std::string>()).value_or(kNil);
}

}  // namespace sundrel::rclone
