#pragma once

// The client of the rclone daemon's remote control, reached over a UNIX
// socket. One call is one POST of one JSON body; error answers become
// RcloneError values (code kRcloneErrorCode, text "rclone <status>: <msg>").
// The errors of a call carry none of the secrets it sent (passwords, keys,
// tokens, the text to obscure): each becomes "REDACTED", and a decoding
// failure does not quote the answer.
//
//   auto rc = rclone::NewRcloneClient("/run/sundrel/rclone.sock", 5s);
//   rc->CreateConfig(ctx, "nas1", cfg.RawConfigMap(), {rclone::WithCreateConfigObscure()});
//   auto entries = rc->List(ctx, "nas1:", "backups", {rclone::ListDirsOnly(true)});
//
// Callers include <nlohmann/json.hpp> to build or read a RawConfig.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::rclone {

// The configuration of one remote: key to JSON value (in practice texts).
using RawConfig = std::map<std::string, nlohmann::json>;
using RemoteType = std::string;
using TimePoint = std::chrono::system_clock::time_point;

// Codes of the package's error values and of RcloneError.
inline constexpr std::string_view kConfigNotFound = "config not found";
inline constexpr std::string_view kParseConfig = "parse config";
inline constexpr std::string_view kAccessTokenExpired = "access token expired";
inline constexpr std::string_view kRcloneErrorCode = "rclone.error";

vask::errors::Error ErrConfigNotFound();
vask::errors::Error ErrParseConfig();
vask::errors::Error ErrAccessTokenExpired();

bool IsConfigNotFound(const std::exception& e);
bool IsParseConfig(const std::exception& e);
// True for ErrAccessTokenExpired and for an RcloneError whose message holds
// "couldn't fetch token", wrapped or not.
bool IsAccessTokenExpired(const std::exception& e);

// An error answer of the daemon.
struct RcloneError {
  std::string err_msg;  // "error"
  int status = 0;       // "status"
  std::string path;     // "path"
  std::string Text() const;  // "rclone <status>: <err_msg>"
  vask::errors::Error ToError() const;
};
// The RcloneError along e's chain, if any (read back from its text; the
// path is not kept).
std::optional<RcloneError> FindRcloneError(const std::exception& e);

// What stands in for a remote name by giving the whole remote configuration.
class OverwriteRemote {
 public:
  virtual ~OverwriteRemote() = default;
  virtual RawConfig OverwriteRemoteParameters() const = 0;
};

struct About {
  std::int64_t total = 0, used = 0, free = 0, trashed = 0, other = 0;
};

struct DirEntry {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::string mime_type;
  TimePoint mod_time{};
  bool is_dir = false;
  std::string remain_json;  // further members as a JSON object, empty when none
};

struct JobStatus {
  int id = 0;
  std::string group;
  TimePoint start_time{}, end_time{};
  std::string error;
  bool finished = false;
  bool success = false;
  double duration = 0;
  std::string progress;
};

struct GroupStats {
  std::int64_t bytes = 0, checks = 0, deletes = 0, renames = 0;
  double elapsed_time = 0;
  std::optional<double> eta;
  std::int64_t errors = 0;
  bool fatal_error = false, retry_error = false;
  std::optional<std::string> last_error;
  std::int64_t server_side_copies = 0, server_side_copy_bytes = 0, server_side_moves = 0, server_side_move_bytes = 0;
  double speed = 0;
  std::int64_t total_bytes = 0, total_checks = 0, total_transfers = 0;
  double transfer_time = 0;
  std::int64_t transfers = 0;
  std::string transferring_json;  // the raw member, undecoded
};

// Options. Values that are JSON are kept as compact JSON text.
struct CreateConfigOption {
  bool opt = false;  // false: "parameters"[key] = value; true: "opt"[key] = JSON value
  std::string key;
  std::string value;
};
CreateConfigOption WithCreateConfigParameter(std::string key, std::string value);
CreateConfigOption WithCreateConfigOpt(std::string key, const nlohmann::json& value);
CreateConfigOption WithCreateConfigNonInteractive();
CreateConfigOption WithCreateConfigObscure();
CreateConfigOption WithCreateConfigNoObscure();

struct UpdateConfigOption {
  bool opt = false;
  std::string key;
  std::string value;  // a parameter's text, or an opt's JSON text
  const std::string& Key() const { return key; }
  const std::string& Val() const { return value; }
};
UpdateConfigOption WithUpdateConfigParameter(std::string key, std::string value);
UpdateConfigOption WithSMBUpdateHost(std::string host);
UpdateConfigOption WithSMBUpdateUser(std::string user);
UpdateConfigOption WithSMBUpdatePass(std::string pass);
UpdateConfigOption WithSMBUpdatePort(int port);
UpdateConfigOption WithUpdateConfigOpt(std::string key, const nlohmann::json& value);
UpdateConfigOption WithUpdateConfigNonInteractive();
UpdateConfigOption WithUpdateConfigObscure();
UpdateConfigOption WithUpdateConfigNoObscure();

struct ListOption {
  std::optional<bool> dirs_only;
  std::string overwrite_json;  // an overwrite remote's parameters
};
ListOption ListDirsOnly(bool dirs_only);
ListOption WithListOverwriteRemote(const OverwriteRemote& o);

struct MkdirOption {
  std::string overwrite_json;
};
MkdirOption WithMkdirOverwriteRemote(const OverwriteRemote& o);

struct AboutOption {
  std::string overwrite_json;
};
AboutOption WithAboutOverwriteRemote(const OverwriteRemote& o);

struct SyncOption {
  std::string overwrite_json;
};
SyncOption WithSyncOverwriteRemote(const OverwriteRemote& o);

struct MoveOption {
  enum class Kind { kOverwrite, kCreateEmptySrcDirs, kDeleteEmptySrcDirs } kind = Kind::kOverwrite;
  std::string src_json, dst_json;
  bool flag = false;
};
MoveOption WithMoveOverwriteRemote(const OverwriteRemote& src, const OverwriteRemote& dst);
MoveOption MoveOptionCreateEmptySrcDirs(bool v);
MoveOption MoveOptionDeleteEmptySrcDirs(bool v);

// The request bodies, as compact JSON; the client sends exactly these.
// CreateConfigBody throws "missing type in config" or "parameter <k>: ..."
// before anything is sent; the refused value of a secret parameter shows as
// "REDACTED".
std::string CreateConfigBody(const std::string& name, const RawConfig& raw,
                             const std::vector<CreateConfigOption>& opts);
std::string UpdateConfigBody(const std::string& name, const std::vector<UpdateConfigOption>& opts);
std::string ListBody(const std::string& fs, const std::string& remote, const std::vector<ListOption>& opts);
std::string MkdirBody(const std::string& fs, const std::string& remote, const std::vector<MkdirOption>& opts);
std::string AboutBody(const std::string& fs, const std::vector<AboutOption>& opts);
std::string SyncBody(const std::string& src_fs, const std::string& dst_fs, const std::vector<SyncOption>& opts);
std::string MoveBody(const std::string& src_fs, const std::string& dst_fs, const std::vector<MoveOption>& opts);

// A raw value of parameter `key` as a parameter text: bools, integers and
// texts; floats and other kinds fail "bad config: can not convert value <v>
// to string", with "REDACTED" for <v> when the key names a secret.
std::string CastRawConfigValueToString(std::string_view key, const nlohmann::json& v);

// An error answer's body: "rclone error: rclone <status>: <msg>", or
// "json unmarshal error: ..." (without the bytes the parser stopped at) when
// the body is no error object.
vask::errors::Error DecodeRcloneErr(std::string_view body);

class RcloneClient {
 public:
  virtual ~RcloneClient() = default;
  using Ctx = vask::ctx::Context;
  virtual About GetAbout(const Ctx& ctx, const std::string& fs, const std::vector<AboutOption>& opts = {}) = 0;
  virtual void ClearFSCache(const Ctx& ctx) = 0;
  virtual void Copy(const Ctx& ctx, const std::string& src_fs, const std::string& dst_fs,
                    const std::vector<SyncOption>& opts = {}) = 0;
  virtual void CreateConfig(const Ctx& ctx, const std::string& name, const RawConfig& raw,
                            const std::vector<CreateConfigOption>& opts = {}) = 0;
  virtual void DeleteConfig(const Ctx& ctx, const std::string& name) = 0;
  virtual std::map<std::string, RawConfig> GetAllConfigs(const Ctx& ctx) = 0;
  virtual RawConfig GetConfig(const Ctx& ctx, const std::string& name) = 0;
  virtual void GroupJobsStop(const Ctx& ctx, const std::string& group) = 0;
  virtual std::vector<std::string> GroupList(const Ctx& ctx) = 0;
  virtual GroupStats GetGroupStats(const Ctx& ctx, const std::string& group) = 0;
  virtual void GroupStatsDelete(const Ctx& ctx, const std::string& group) = 0;
  virtual std::vector<int> JobList(const Ctx& ctx) = 0;
  virtual JobStatus GetJobStatus(const Ctx& ctx, int job_id) = 0;
  virtual void JobStop(const Ctx& ctx, int job_id) = 0;
  virtual std::vector<DirEntry> List(const Ctx& ctx, const std::string& fs, const std::string& remote,
                                     const std::vector<ListOption>& opts = {}) = 0;
  virtual void Mkdir(const Ctx& ctx, const std::string& fs, const std::string& remote,
                     const std::vector<MkdirOption>& opts = {}) = 0;
  virtual void Move(const Ctx& ctx, const std::string& src_fs, const std::string& dst_fs,
                    const std::vector<MoveOption>& opts = {}) = 0;
  virtual std::string Obscure(const Ctx& ctx, const std::string& clear) = 0;
  virtual std::optional<DirEntry> Stat(const Ctx& ctx, const std::string& fs, const std::string& remote,
                                       const std::vector<ListOption>& opts = {}) = 0;
  virtual void Sync(const Ctx& ctx, const std::string& src_fs, const std::string& dst_fs,
                    const std::vector<SyncOption>& opts = {}) = 0;
  virtual void UpdateConfig(const Ctx& ctx, const std::string& name,
                            const std::vector<UpdateConfigOption>& opts = {}) = 0;
};

// Answers are read up to this size; a longer one fails the call.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// Nothing connects here. A zero dial timeout leaves connecting unbounded.
std::unique_ptr<RcloneClient> NewRcloneClient(std::string sock_path, std::chrono::milliseconds dial_timeout);

}  // namespace sundrel::rclone
