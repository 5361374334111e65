#pragma once

// Typed views of the remote configurations the system writes, their parsers
// from a RawConfig and their conversion back. Every record can stand in for
// a remote name (OverwriteRemote). Keys beginning with "__sundrel_" are the
// system's own and stay in the remote's configuration.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/rclone/client.h"

namespace sundrel::rclone {

using Parameters = std::map<std::string, std::string>;

inline constexpr std::string_view kKeyRootPath = "__sundrel_root_path";
inline constexpr std::string_view kKeyNorviDeviceID = "__sundrel_norvi-device-id";
inline constexpr std::string_view kKeyRemoteUsername = "__sundrel_remote-username";
inline constexpr std::string_view kKeyRemoteUserID = "__sundrel_remote-user-id";
inline constexpr std::string_view kKeyShadowUser = "__sundrel_shadow_user";
inline constexpr std::string_view kKeyLocalUser = "__sundrel_user";

// Key lists of the secret parameters per kind.
using B2ConfigParameter = std::string;
using DropboxConfigParameter = std::string;
using GoogleDriveConfigParameter = std::string;
using OneDriveConfigParameter = std::string;
using S3ConfigParameter = std::string;
using WasabiConfigParameter = std::string;

// The errors of a remote of another kind; each also tests as ErrParseConfig
// (IsParseConfig) and its text begins "parse config: ".
vask::errors::Error ErrNotB2Config();
vask::errors::Error ErrNotDropboxConfig();
vask::errors::Error ErrNotGoogleDriveConfig();
vask::errors::Error ErrNotLocalConfig();
vask::errors::Error ErrNotOneDriveConfig();
vask::errors::Error ErrNotS3Config();
vask::errors::Error ErrNotSMBConfig();
vask::errors::Error ErrNotWasabiConfig();
inline constexpr std::string_view kNotB2Config = "rclone.not_b2";
inline constexpr std::string_view kNotDropboxConfig = "rclone.not_dropbox";
inline constexpr std::string_view kNotGoogleDriveConfig = "rclone.not_google_drive";
inline constexpr std::string_view kNotLocalConfig = "rclone.not_local";
inline constexpr std::string_view kNotOneDriveConfig = "rclone.not_one_drive";
inline constexpr std::string_view kNotS3Config = "rclone.not_s3";
inline constexpr std::string_view kNotSMBConfig = "rclone.not_smb";
inline constexpr std::string_view kNotWasabiConfig = "rclone.not_wasabi";

// The provider's S3 hosts (settings remoteBackup.s3.wasabiHost and
// wasabiDomain): the main host serves "us-east-1", the others are
// "s3.<region>.<domain>".
struct WasabiHosts {
  std::string main_host;
  std::string domain;
};

struct B2Config : OverwriteRemote {
  std::string name, account_id, account, key;
  Parameters parameters;
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
};

struct DropboxConfig : OverwriteRemote {
  std::string name, account_id, account, token;
  Parameters parameters;
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
};

struct GoogleDriveConfig : OverwriteRemote {
  std::string name, account_id, account, token;
  Parameters parameters;
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
};

struct OneDriveConfig : OverwriteRemote {
  std::string name, account_id, account, token, drive_id, drive_type;
  Parameters parameters;
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
};

struct S3Config : OverwriteRemote {
  std::string name, account_id, provider, access_key_id, secret_access_key, region;
  Parameters parameters;
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
};

struct WasabiConfig : OverwriteRemote {
  std::string name, account_id, provider, access_key_id, secret_access_key, region;
  Parameters parameters;
  WasabiHosts hosts;
  // Throws for an empty region: no endpoint can be formed for it.
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
};

struct SMBConfig : OverwriteRemote {
  std::string name, user, pass, host;
  Parameters parameters;
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
  std::optional<int> Port() const;
  void SetPort(int port) { parameters["port"] = std::to_string(port); }
};

struct LocalConfig : OverwriteRemote {
  std::string name;
  Parameters parameters;
  std::pair<std::string, RawConfig> ToRawConfig() const;
  RawConfig OverwriteRemoteParameters() const override { return ToRawConfig().second; }
};

// Constructor options: each sets one parameter key.
using ConfigOption = std::pair<std::string, std::string>;
inline ConfigOption WithDropboxConfigClientID(std::string v) { return {"client_id", std::move(v)}; }
inline ConfigOption WithDropboxConfigClientSecret(std::string v) { return {"client_secret", std::move(v)}; }
inline ConfigOption WithDropboxConfigPath(std::string v) { return {"_root", std::move(v)}; }
inline ConfigOption WithGoogleDriveConfigClientID(std::string v) { return {"client_id", std::move(v)}; }
inline ConfigOption WithGoogleDriveConfigClientSecret(std::string v) { return {"client_secret", std::move(v)}; }
inline ConfigOption WithGoogleDriveConfigPath(std::string v) { return {"_root", std::move(v)}; }
inline ConfigOption WithOneDriveConfigClientID(std::string v) { return {"client_id", std::move(v)}; }
inline ConfigOption WithOneDriveConfigPath(std::string v) { return {"_root", std::move(v)}; }
inline ConfigOption WithSMBConfigPort(int port) { return {"port", std::to_string(port)}; }

B2Config NewB2Config(std::string name, std::string account_id, std::string account, std::string key);
DropboxConfig NewDropboxConfig(std::string name, std::string account_id, std::string account, std::string token,
                               const std::vector<ConfigOption>& opts = {});
GoogleDriveConfig NewGoogleDriveConfig(std::string name, std::string account_id, std::string account,
                                       std::string token, const std::vector<ConfigOption>& opts = {});
OneDriveConfig NewOneDriveConfig(std::string name, std::string account_id, std::string account, std::string token,
                                 std::string drive_id, std::string drive_type,
                                 const std::vector<ConfigOption>& opts = {});
S3Config NewS3Config(std::string name, std::string account_id, std::string access_key_id,
                     std::string secret_access_key, std::string region);
// Throws for an empty region.
WasabiConfig NewWasabiConfig(std::string name, std::string account_id, std::string access_key_id,
                             std::string secret_access_key, std::string region, WasabiHosts hosts);
SMBConfig NewSMBConfig(std::string name, std::string user, std::string pass, std::string host,
                       const std::vector<ConfigOption>& opts = {});
LocalConfig NewLocalConfig(std::string name, Parameters parameters);

B2Config ParseB2Config(const std::string& name, const RawConfig& raw);
DropboxConfig ParseDropboxConfig(const std::string& name, const RawConfig& raw);
GoogleDriveConfig ParseGoogleDriveConfig(const std::string& name, const RawConfig& raw);
OneDriveConfig ParseOneDriveConfig(const std::string& name, const RawConfig& raw);
S3Config ParseS3Config(const std::string& name, const RawConfig& raw);
WasabiConfig ParseWasabiConfig(const std::string& name, const RawConfig& raw, WasabiHosts hosts);
SMBConfig ParseSMBConfig(const std::string& name, const RawConfig& raw);
LocalConfig ParseLocalConfig(const std::string& name, const RawConfig& raw);

bool IsGoogleDriveRemoteConfig(const RawConfig& raw);
bool IsOneDriveRemoteConfig(const RawConfig& raw);
bool IsDropboxRemoteConfig(const RawConfig& raw);
// "account_id" as 36-character UUID text; the nil UUID text when it is
// missing, not a text or not a UUID.
std::string AccountID(const RawConfig& raw);

}  // namespace sundrel::rclone
