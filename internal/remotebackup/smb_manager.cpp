#include "internal/remotebackup/smb_manager.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "internal/rsyncclient/hosts.h"
#include "pkg/rclone/configs.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyDevice = "__sundrel_norvi-device-id";
constexpr const char* kKeyRemoteUsername = "__sundrel_remote-username";
constexpr const char* kKeyRemoteUserID = "__sundrel_remote-user-id";
constexpr const char* kKeyShadowUser = "__sundrel_shadow_user";
constexpr const char* kKeyRootPath = "__sundrel_root_path";

std::optional<bool> ParseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A slash path joined and cleaned; "" stays "".
std::string CleanJoin(const std::string& a, const std::string& b) {
  std::string joined = b.empty() ? a : (a.empty() ? b : a + "/" + b);
  if (joined.empty()) return "";
  std::string out = fs::path(joined).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out == "." ? "" : out;
}

rclone::SMBConfig RemoteOf(const model::SMBServerConfig& c, const std::string& pass) {
  return rclone::NewSMBConfig(c.name, c.user, pass, c.host,
                              {rclone::WithSMBConfigPort(static_cast<int>(c.port != 0 ? c.port : 445))});
}

std::string LastElement(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

model::SMBServerConfig SMBServerConfigFromRclone(const std::string& name, const rclone::RawConfig& raw) {
  const rclone::SMBConfig smb = rclone::ParseSMBConfig(name, raw);
  model::SMBServerConfig c;
  c.name = name;
  c.host = smb.host;
  c.user = smb.user;
  c.pass = smb.pass;
  c.pass_obscured = true;
  c.port = smb.Port().value_or(445);
  const auto get = [&](const char* key) {
    const auto it = smb.parameters.find(key);
    return it == smb.parameters.end() ? std::string() : it->second;
  };
  c.norvi_device_id = get(kKeyDevice);
  c.remote_username = get(kKeyRemoteUsername);
  c.root_path = get(kKeyRootPath);
  try {
    if (const std::string id = get(kKeyRemoteUserID); !id.empty()) c.remote_user_id = model::Uuid::MustParse(id);
  } catch (const std::exception&) {
    c.remote_user_id = model::Uuid();
  }
  c.is_shadow_user = ParseBool(get(kKeyShadowUser)).value_or(false);
  return c;
}

int InterfaceSpeed(const KelvoNetworkInterface& i) {
  const auto speed = [](const std::string& s) {
    static const std::pair<const char*, int> kTable[] = {{"MbE", 10},        {"FE", 100},         {"GbE", 1000},
                                                         {"2.5 GbE", 2500},  {"5 GbE", 5000},     {"10 GbE", 10000},
                                                         {"25 GbE", 25000},  {"100 GbE", 100000}};
    for (const auto& [text, mbit] : kTable) {
      if (s == text) return mbit;
    }
    return 0;
  };
  const int link = speed(i.link_speed);
  return link != 0 ? link : speed(i.max_speed);
}

SMBManager::SMBManager(SMBManagerDeps deps) : d_(std::move(deps)) {}

Ctx SMBManager::OpBounded(const Ctx& ctx) const {
  const auto t = d_.settings.rclone_operation_timeout;
  return t.count() > 0 ? ctx.WithTimeout(t) : ctx;
}

Ctx SMBManager::ConnBounded(const Ctx& ctx) const {
  const auto t = d_.settings.connection_timeout;
  return t.count() > 0 ? ctx.WithTimeout(t) : ctx;
}

void SMBManager::CheckHost(const std::string& host) const {
  rsyncclient::CheckHostAllowed(host, d_.settings.allow_loopback_hosts);
}

model::SMBServerConfig SMBManager::GetConfig(const Ctx& ctx, const std::string& name) {
  rclone::RawConfig raw;
  try {
    raw = d_.rclone->GetConfig(OpBounded(ctx), name);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  d_.log.Debugf("get config {}", name);
  return SMBServerConfigFromRclone(name, raw);
}

void SMBManager::CreateConfig(const Ctx& ctx, const model::SMBServerConfig& c) {
  rclone::SMBConfig smb = RemoteOf(c, c.pass);
  if (!c.norvi_device_id.empty()) smb.parameters[kKeyDevice] = c.norvi_device_id;
  if (!c.remote_username.empty()) smb.parameters[kKeyRemoteUsername] = c.remote_username;
  if (!c.remote_user_id.IsNil()) smb.parameters[kKeyRemoteUserID] = c.remote_user_id.String();
  if (c.is_shadow_user) smb.parameters[kKeyShadowUser] = "true";
  if (!c.root_path.empty()) smb.parameters[kKeyRootPath] = c.root_path;
  const auto [name, raw] = smb.ToRawConfig();
  try {
    d_.rclone->CreateConfig(OpBounded(ctx), name, raw,
                            {c.pass_obscured ? rclone::WithCreateConfigNoObscure() : rclone::WithCreateConfigObscure()});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  d_.log.Debugf("create config {}", name);
}

void SMBManager::UpdateConfig(const Ctx& ctx, const model::SMBServerConfig& c) {
  std::vector<rclone::UpdateConfigOption> opts = {
      rclone::WithSMBUpdateHost(c.host), rclone::WithSMBUpdateUser(c.user), rclone::WithSMBUpdatePass(c.pass),
      rclone::WithSMBUpdatePort(static_cast<int>(c.port != 0 ? c.port : 445)),
      rclone::WithUpdateConfigParameter(kKeyShadowUser, c.is_shadow_user ? "true" : "false"),
      c.pass_obscured ? rclone::WithUpdateConfigNoObscure() : rclone::WithUpdateConfigObscure()};
  if (!c.norvi_device_id.empty()) opts.push_back(rclone::WithUpdateConfigParameter(kKeyDevice, c.norvi_device_id));
  if (!c.remote_username.empty()) {
    opts.push_back(rclone::WithUpdateConfigParameter(kKeyRemoteUsername, c.remote_username));
  }
  if (!c.remote_user_id.IsNil()) {
    opts.push_back(rclone::WithUpdateConfigParameter(kKeyRemoteUserID, c.remote_user_id.String()));
  }
  if (!c.root_path.empty()) opts.push_back(rclone::WithUpdateConfigParameter(kKeyRootPath, c.root_path));
  try {
    d_.rclone->UpdateConfig(OpBounded(ctx), c.name, opts);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  d_.log.Debugf("update config {}", c.name);
}

void SMBManager::DeleteConfig(const Ctx& ctx, const std::string& name) {
  try {
    d_.rclone->DeleteConfig(OpBounded(ctx), name);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  d_.log.Debugf("delete config {}", name);
}

void SMBManager::RecreatePasswordlessConfig(const Ctx& ctx, const model::RemoteBackupTask& task) {
  model::SMBServerConfig c;
  c.name = TaskRemoteName(task.basic.id);
  c.host = task.remote.ip;
  c.user = task.remote.username;
  c.port = task.remote.port != 0 ? task.remote.port : 445;
  if (task.remote.norvi_device_id) c.norvi_device_id = *task.remote.norvi_device_id;
  c.pass_obscured = true;
  try {
    DeleteConfig(ctx, c.name);
  } catch (const std::exception&) {
  }
  CreateConfig(ctx, c);
  d_.log.Infof("recreated passwordless remote {} for task {} (type={})", c.name, task.basic.id.String(),
               c.norvi_device_id.empty() ? "smb" : "kelvo");
}

bool SMBManager::RemoteHasPassword(const Ctx& ctx, const model::RemoteBackupTask& task) {
  try {
    return !GetConfig(ctx, TaskRemoteName(task.basic.id)).pass.empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::pair<bool, std::string> SMBManager::OverwriteDstPath(const std::string& path,
                                                          const model::SMBServerConfig& c) const {
  const auto slash = path.find('/');
  const std::string first = path.substr(0, slash);
  if (c.norvi_device_id.empty() || first != kPersonalDriveFolder) return {false, path};
  const std::string rest = CleanJoin("", slash == std::string::npos ? "" : path.substr(slash + 1));
  // A rest that climbs out of the personal drive is refused, not mapped.
  if (rest == ".." || rest.starts_with("../") || rest.starts_with("/")) throw ErrPersonalDriveUnavailable();
  if (c.is_shadow_user) return {true, CleanJoin(c.user, rest)};
  if (c.remote_username.empty() || !d_.personal_data_rel) throw ErrPersonalDriveUnavailable();
  std::string data_rel;
  try {
    data_rel = d_.personal_data_rel(c.remote_username);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get personal drive path of remote server, username {}, resource path {}: {}",
                  c.remote_username, path, e.what());
    throw ErrPersonalDriveUnavailable();
  }
  return {true, CleanJoin(std::string(kLegacyBackupShare) + "/" + c.remote_username + "/" + data_rel, rest)};
}

std::string SMBManager::ReverseDstPath(const std::string& path, const model::SMBServerConfig& c) const {
  const auto [personal, base] = OverwriteDstPath(std::string(kPersonalDriveFolder), c);
  (void)personal;
  const bool abs_a = !path.empty() && path.front() == '/', abs_b = !base.empty() && base.front() == '/';
  if (abs_a != abs_b) {
    d_.log.Errorf("failed to get relative path of destination path relative to Kelvo backup home dir: {}",
                  "Rel: can't make " + path + " relative to " + base);
    throw ErrPersonalDriveUnavailable();
  }
  const std::string rel = fs::path(path).lexically_relative(fs::path(base)).generic_string();
  if (rel.empty() || rel == ".") return std::string(kPersonalDriveFolder);
  return CleanJoin(std::string(kPersonalDriveFolder), rel);
}

std::vector<model::DirEntry> SMBManager::Entries(const std::vector<rclone::DirEntry>& listed, bool personal,
                                                 const model::SMBServerConfig& c) const {
  std::vector<model::DirEntry> out;
  for (const auto& item : listed) {
    std::string p = item.path;
    if (personal) {
      try {
        p = ReverseDstPath(item.path, c);
      } catch (const std::exception&) {
      }
    }
    out.push_back({p, LastElement(p), ""});
  }
  return out;
}

std::vector<model::DirEntry> SMBManager::ListDir(const Ctx& ctx, const std::string& name, const std::string& path) {
  const model::SMBServerConfig c = GetConfig(ctx, name);
  CheckHost(c.host);
  const auto [personal, mapped] = OverwriteDstPath(path, c);
  std::vector<rclone::DirEntry> listed;
  try {
    listed = d_.rclone->List(ConnBounded(ctx), name + ":", mapped, {rclone::ListDirsOnly(true)});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  auto out = Entries(listed, personal, c);
  d_.log.Debugf("list dir {}:{}: {} entries", name, mapped, out.size());
  return out;
}

std::vector<model::DirEntry> SMBManager::ListDirWithOverwriteRemote(const Ctx& ctx, const model::SMBServerConfig& c,
                                                                    const std::string& path) {
  CheckHost(c.host);
  const auto [personal, mapped] = OverwriteDstPath(path, c);
  std::string obscured;
  try {
    obscured = d_.rclone->Obscure(ctx, c.pass);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  const rclone::SMBConfig remote = RemoteOf(c, obscured);
  std::vector<rclone::DirEntry> listed;
  try {
    listed = d_.rclone->List(ConnBounded(ctx), "", mapped,
                             {rclone::ListDirsOnly(true), rclone::WithListOverwriteRemote(remote)});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  auto out = Entries(listed, personal, c);
  d_.log.Debugf("list dir with overwrite remote, host {} port {} user {} path {}: {} entries", c.host, c.port, c.user,
                mapped, out.size());
  return out;
}

void SMBManager::MoveDir(const Ctx& ctx, const std::string& name, const std::string& from, const std::string& to) {
  try {
    d_.rclone->Move(ConnBounded(ctx), name + ":" + from, name + ":" + to,
                    {rclone::MoveOptionCreateEmptySrcDirs(true), rclone::MoveOptionDeleteEmptySrcDirs(true)});
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  d_.log.Debugf("move dir {}:{} to {}:{}", name, from, name, to);
}

model::SMBServerConfig SMBManager::TryConnectKelvoSMB(const Ctx& ctx, const std::string& device_id,
                                                      const std::string& sso_id, const Probe& probe) const {
  if (sso_id.empty()) throw errs::Invalid("empty sso id");
  if (!d_.peers) throw errs::Error("get smb credential", ErrInternalError());
  KelvoSMBCredential cred;
  try {
    cred = d_.peers->GetSMBCredential(ctx, device_id, sso_id);
  } catch (const std::exception& e) {
    throw errs::Error("get smb credential", e);
  }
  struct Candidate {
    std::string address;
    int speed;
  };
  std::vector<Candidate> candidates;
  for (const auto& i : cred.interfaces) {
    const int speed = InterfaceSpeed(i);
    if (speed == 0) continue;
    // A peer cannot send this console to its own or the cloud's services.
    if (rsyncclient::IsBlockedIP(i.address, d_.settings.allow_loopback_hosts)) {
      d_.log.Warnf("peer {} interface {} is not allowed, dropped", device_id, i.address);
      continue;
    }
    candidates.push_back({i.address, speed});
  }
  if (candidates.empty()) throw ErrInternalError();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.speed > b.speed; });
  const auto make = [&](const Candidate& cand) {
    model::SMBServerConfig c;
    c.host = cand.address;
    c.user = cred.user;
    c.pass = cred.password;
    c.port = cred.port;
    c.norvi_device_id = device_id;
    c.remote_username = cred.remote_username;
    c.remote_user_id = cred.remote_user_id;
    c.is_shadow_user = cred.is_shadow_user;
    return c;
  };
  std::stop_source stop;
  const Ctx child = ctx.WithStopToken(stop.get_token());
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> done;
    std::vector<std::optional<errs::Error>> errs;
  };
  auto shared = std::make_shared<Shared>();
  shared->errs.resize(candidates.size());
  std::vector<std::thread> tasks;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    tasks.emplace_back([shared, i, child, cfg = make(candidates[i]), probe] {
      std::optional<errs::Error> err;
      try {
        probe(child, cfg);
      } catch (const std::exception& e) {
        err = errs::Error("connect", e);
      }
      std::lock_guard lk(shared->mu);
      shared->errs[i] = std::move(err);
      shared->done.push_back(i);
      shared->cv.notify_all();
    });
  }
  std::optional<model::SMBServerConfig> winner;
  std::optional<errs::Error> last;
  {
    std::unique_lock lk(shared->mu);
    for (std::size_t taken = 0; taken < candidates.size() && !winner; ++taken) {
      shared->cv.wait(lk, [&] { return shared->done.size() > taken; });
      const std::size_t i = shared->done[taken];
      if (!shared->errs[i]) {
        winner = make(candidates[i]);
      } else {
        last = shared->errs[i];
      }
    }
  }
  stop.request_stop();
  for (auto& t : tasks) t.join();
  if (winner) return *winner;
  throw *last;
}

model::SMBServerConfig SMBManager::FetchLiveKelvoSMBCredential(const Ctx& ctx, const model::RemoteBackupTask& task) {
  const std::string device = task.remote.norvi_device_id.value_or("");
  const std::string sso = task.created_by.sso_id;
  try {
    if (device.empty()) throw errs::Invalid("kelvo task has no device id");
    return TryConnectKelvoSMB(ctx, device, sso, [this](const Ctx& c, const model::SMBServerConfig& cand) {
      ListDirWithOverwriteRemote(c, cand, "");
    });
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to connect to Kelvo {} by smb, user sso id {}: {}", device, sso, e.what());
    throw;
  }
}

void SMBManager::RecreateKelvoConfig(const Ctx& ctx, const model::RemoteBackupTask& task) {
  model::SMBServerConfig c = FetchLiveKelvoSMBCredential(ctx, task);
  c.name = TaskRemoteName(task.basic.id);
  try {
    DeleteConfig(ctx, c.name);
  } catch (const std::exception&) {
  }
  try {
    CreateConfig(ctx, c);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to create smb config {}: {}", c.name, e.what());
    throw;
  }
  d_.log.Infof("recreated Kelvo remote {} for task {} with live credential", c.name, task.basic.id.String());
}

void SMBManager::PreSync(const Ctx& ctx, SyncParameters& p) {
  const bool kelvo = p.task.remote.type == model::kRemoteTypeKelvo;
  if (kelvo) {
    model::SMBServerConfig c;
    try {
      c = FetchLiveKelvoSMBCredential(ctx, p.task);
      c.name = p.remote_name;
      try {
        UpdateConfig(ctx, c);
      } catch (const std::exception& e) {
        d_.log.Errorf("failed to update smb config {}: {}", c.name, e.what());
        throw;
      }
    } catch (const std::exception&) {
      c = GetConfig(ctx, p.remote_name);
    }
    CheckHost(c.host);
    p.destination = OverwriteDstPath(p.destination, c).second;
  } else {
    const model::SMBServerConfig c = GetConfig(ctx, p.remote_name);
    CheckHost(c.host);
    if (c.pass.empty()) {
      throw errs::Error(fmt::format("smb task {} remote has no password (needs re-auth)", p.task.basic.id.String()),
                        ErrReauthRequired());
    }
  }
  p.transfers = d_.settings.transfers;
  p.multi_thread_streams = d_.settings.multi_thread_streams;
}

ExecuteHook SMBManager::Hook() {
  ExecuteHook h;
  h.pre_sync = [this](const Ctx& ctx, SyncParameters& p) { PreSync(ctx, p); };
  return h;
}

}  // namespace sundrel::remotebackup
