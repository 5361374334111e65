#include "internal/remotebackup/oauth2_manager.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/oauth2/token.h"
#include "internal/oauth2/transport.h"
#include "internal/remotebackup/errors.h"
#include "pkg/rclone/configs.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
using nlohmann::json;

namespace {

template <typename Fn>
auto Mapped(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
}

}  // namespace

std::pair<std::string, std::string> GetOneDriveDriveInfo(const Ctx& ctx, const oauth2::Hosts& hosts,
                                                         const std::string& token_json) {
  const auto token = oauth2::Token::FromJSON(token_json);
  oauth2::HttpCall call;
  call.url = hosts.microsoft_graph + "/v1.0/me/drive";
  call.headers = {{"Authorization", "Bearer " + token.access_token}};
  call.timeout = hosts.lookup_timeout;
  const auto reply = oauth2::Send(ctx, call);
  if (reply.status != 200) {
    if (reply.body.find("InvalidAuthenticationToken") != std::string::npos) throw ErrInvalidToken();
    throw errs::Newf(errs::Kind::kUnavailable, "code: {}, body: {}", reply.status, oauth2::ClipBody(reply.body));
  }
  const json j = json::parse(reply.body, nullptr, false);
  if (!j.is_object()) throw errs::Invalid("decode drive info: not a JSON object");
  return {j.value("id", ""), j.value("driveType", "")};
}

OAuth2Manager::OAuth2Manager(OAuth2Kind kind, vask::logger::Logger log, std::shared_ptr<RcloneClientAdapter> rc,
                             oauth2::Hosts hosts, OAuth2ManagerSettings settings)
    : kind_(kind), log_(std::move(log)), rc_(std::move(rc)), hosts_(std::move(hosts)), settings_(settings) {
  drive_info_ = [this](const Ctx& ctx, const std::string& token) { return GetOneDriveDriveInfo(ctx, hosts_, token); };
}

std::string OAuth2Manager::ServerType() const {
  switch (kind_) {
    case OAuth2Kind::kDropbox: return std::string(model::kOAuth2Dropbox);
    case OAuth2Kind::kGoogleDrive: return std::string(model::kOAuth2GoogleDrive);
    case OAuth2Kind::kOneDrive: return std::string(model::kOAuth2OneDrive);
  }
  return "unknown";
}

std::string OAuth2Manager::RemoteType() const {
  switch (kind_) {
    case OAuth2Kind::kDropbox: return "dropbox";
    case OAuth2Kind::kGoogleDrive: return "googleDrive";
    case OAuth2Kind::kOneDrive: return "oneDrive";
  }
  return "unknown";
}

Ctx OAuth2Manager::OpBounded(const Ctx& ctx) const {
  return settings_.rclone_operation_timeout.count() > 0 ? ctx.WithTimeout(settings_.rclone_operation_timeout) : ctx;
}
Ctx OAuth2Manager::ConnBounded(const Ctx& ctx) const {
  return settings_.connection_timeout.count() > 0 ? ctx.WithTimeout(settings_.connection_timeout) : ctx;
}

model::OAuth2ServerConfig OAuth2Manager::GetConfig(const Ctx& ctx, const std::string& name) {
  const auto raw = Mapped([&] { return rc_->GetConfig(OpBounded(ctx), name); });
  model::OAuth2ServerConfig c;
  std::string account_id;
  switch (kind_) {
    case OAuth2Kind::kDropbox: {
      auto p = rclone::ParseDropboxConfig(name, raw);
      c.account = p.account, c.token = p.token, account_id = p.account_id;
      break;
    }
    case OAuth2Kind::kGoogleDrive: {
      auto p = rclone::ParseGoogleDriveConfig(name, raw);
      c.account = p.account, c.token = p.token, account_id = p.account_id;
      break;
    }
    case OAuth2Kind::kOneDrive: {
      auto p = rclone::ParseOneDriveConfig(name, raw);
      c.account = p.account, c.token = p.token, account_id = p.account_id;
      break;
    }
  }
  c.name = name;
  c.type = ServerType();
  if (auto id = model::Uuid::Parse(account_id)) c.account_id = *id;
  log_.Debugf("get config {}", name);
  return c;
}

rclone::RawConfig OAuth2Manager::RawOf(const model::OAuth2ServerConfig& cfg, const std::string& drive_id,
                                       const std::string& drive_type) const {
  const std::string id = cfg.account_id.String();
  switch (kind_) {
    case OAuth2Kind::kDropbox: return rclone::NewDropboxConfig(cfg.name, id, cfg.account, cfg.token).ToRawConfig().second;
    case OAuth2Kind::kGoogleDrive:
      return rclone::NewGoogleDriveConfig(cfg.name, id, cfg.account, cfg.token).ToRawConfig().second;
    case OAuth2Kind::kOneDrive:
      return rclone::NewOneDriveConfig(cfg.name, id, cfg.account, cfg.token, drive_id, drive_type).ToRawConfig().second;
  }
  throw ErrNotSupported();
}

std::pair<std::string, std::string> OAuth2Manager::DriveIDAndType(const Ctx& ctx, const model::OAuth2ServerConfig& cfg) {
  if (kind_ != OAuth2Kind::kOneDrive) return {};
  const std::string key = RemoteType() + "-" + cfg.account;
  {
    std::lock_guard lock(mu_);
    if (auto it = drive_cache_.find(key); it != drive_cache_.end()) return it->second;
  }
  std::pair<std::string, std::string> info;
  try {
    info = drive_info_(ctx, cfg.token);
  } catch (const std::exception& e) {
    throw errs::Wrapf(e, "get drive info");
  }
  std::lock_guard lock(mu_);
  drive_cache_[key] = info;
  return info;
}

void OAuth2Manager::CreateConfig(const Ctx& ctx, const model::OAuth2ServerConfig& cfg) {
  const auto [drive_id, drive_type] = DriveIDAndType(ctx, cfg);
  const auto raw = RawOf(cfg, drive_id, drive_type);
  Mapped([&] { rc_->CreateConfig(OpBounded(ctx), cfg.name, raw, {rclone::WithCreateConfigNonInteractive()}); });
  log_.Debugf("create config {}", cfg.name);
}

void OAuth2Manager::DeleteConfig(const Ctx& ctx, const std::string& name) {
  Mapped([&] { rc_->DeleteConfig(OpBounded(ctx), name); });
  log_.Debugf("delete config {}", name);
}

void OAuth2Manager::RecreateConfig(const Ctx& ctx, const model::RemoteBackupTask& task,
                                   const model::RemoteBackupAccount* account) {
  model::OAuth2ServerConfig cfg;
  cfg.name = TaskRemoteName(task.basic.id);
  cfg.type = ServerType();
  if (account) {
    cfg.account = account->account;
    cfg.account_id = account->basic.id;
  }
  if (!task.remote.account_id.IsNil()) cfg.account_id = task.remote.account_id;
  if (cfg.account.empty() && task.remote.oauth2_account) cfg.account = *task.remote.oauth2_account;
  try {
    rc_->DeleteConfig(OpBounded(ctx), cfg.name);
  } catch (const std::exception&) {
    // Nothing to delete is the usual case after a restore.
  }
  if (kind_ == OAuth2Kind::kOneDrive) {
    std::string drive_id, drive_type;
    if (account) {
      drive_id = account->remote_account;
      const json meta = json::parse(account->metadata, nullptr, false);
      if (meta.is_object() && meta.contains("driveType") && meta["driveType"].is_string()) {
        drive_type = meta["driveType"].get<std::string>();
      }
    }
    const auto raw = RawOf(cfg, drive_id, drive_type);
    Mapped([&] { rc_->CreateConfig(OpBounded(ctx), cfg.name, raw, {rclone::WithCreateConfigNonInteractive()}); });
  } else {
    CreateConfig(ctx, cfg);
  }
  log_.Infof("recreated tokenless remote {} for task {} (type={})", cfg.name, task.basic.id.String(), RemoteType());
}

void OAuth2Manager::RevokeToken(const Ctx& ctx, const std::string& token_json) {
  oauth2::Token token;
  try {
    token = oauth2::Token::FromJSON(token_json);
  } catch (const std::exception& e) {
    log_.Warnf("failed to unmarshal token string: {}", e.what());
    throw;
  }
  if (kind_ != OAuth2Kind::kDropbox) return;
  try {
    oauth2::RevokeDropboxToken(ctx, hosts_, token.access_token);
  } catch (const std::exception& e) {
    log_.Warnf("failed to revoke token: {}", e.what());
    throw;
  }
}

void OAuth2Manager::Mkdir(const Ctx& ctx, const std::string& name, const std::string& path) {
  Mapped([&] { rc_->Mkdir(ConnBounded(ctx), name + ":" + path, "", {}); });
  log_.Debugf("make dir {}:{}", name, path);
}

std::vector<model::DirEntry> OAuth2Manager::ListDir(const Ctx& ctx, const std::string& name, const std::string& path) {
  const auto listed = Mapped([&] { return rc_->List(ConnBounded(ctx), name + ":" + path, "", {rclone::ListDirsOnly(true)}); });
  auto out = DirEntriesOf(listed);
  log_.Debugf("list dir {}:{}: {} entries", name, path, out.size());
  return out;
}

std::vector<model::DirEntry> OAuth2Manager::ListDirWithOverwriteRemote(const Ctx& ctx,
                                                                       const model::OAuth2ServerConfig& cfg,
                                                                       const std::string& path) {
  const auto [drive_id, drive_type] = DriveIDAndType(ctx, cfg);
  const InlineRemote o(RawOf(cfg, drive_id, drive_type));
  const auto listed = Mapped([&] {
    return rc_->List(ConnBounded(ctx), "", path, {rclone::ListDirsOnly(true), rclone::WithListOverwriteRemote(o)});
  });
  auto out = DirEntriesOf(listed);
  log_.Debugf("list dir with overwrite remote, account {} path {}: {} entries", cfg.account, path, out.size());
  return out;
}

void OAuth2Manager::MoveDir(const Ctx& ctx, const std::string& name, const std::string& from, const std::string& to) {
  Mapped([&] {
    rc_->Move(ConnBounded(ctx), name + ":" + from, name + ":" + to,
              {rclone::MoveOptionCreateEmptySrcDirs(true), rclone::MoveOptionDeleteEmptySrcDirs(true)});
  });
  log_.Debugf("move dir {}:{} to {}:{}", name, from, name, to);
}

void OAuth2Manager::EnsureDestinationDir(const Ctx& ctx, const std::string& name, const std::string& path) {
  try {
    GetConfig(ctx, name);
  } catch (const std::exception& e) {
    // A remote of another kind is not this manager's to prepare.
    if (rclone::IsParseConfig(e)) return;
    throw;
  }
  try {
    rc_->ClearFSCache(ctx);
  } catch (const std::exception& e) {
    throw errs::Wrapf(ParseRcloneError(e), "clear cache err");
  }
  try {
    Mkdir(ctx, name, path);
  } catch (const std::exception& e) {
    throw errs::Wrapf(e, "mkdir {} err", path);
  }
  const auto st = Mapped([&] { return rc_->Stat(ConnBounded(ctx), name + ":" + path, "", {}); });
  if (!st) throw ErrDirectoryNotFound();
}

void OAuth2Manager::PreSync(const Ctx& ctx, SyncParameters& p) {
  const auto raw = rc_->GetOverwriteRemoteRaw(ctx, p.remote_name);
  OverwriteRemoteParams o;
  std::vector<std::string> keys;
  switch (kind_) {
    case OAuth2Kind::kDropbox:
      o.typ = "dropbox", o.name = ":dropbox", keys = {"token", "client_id", "client_secret"};
      break;
    case OAuth2Kind::kGoogleDrive:
      o.typ = "drive", o.name = ":drive", keys = {"token", "client_id", "client_secret"};
      break;
    case OAuth2Kind::kOneDrive:
      o.typ = "onedrive", o.name = ":onedrive", keys = {"drive_id", "drive_type", "token", "client_id"};
      break;
  }
  for (const auto& k : keys) {
    const auto it = raw.find(k);
    if (it == raw.end()) continue;
    try {
      o.params[k] = rclone::CastRawConfigValueToString(k, it->second);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "parameter {}", k);
    }
  }
  p.overwrite_remote = std::move(o);
  EnsureDestinationDir(ctx, p.remote_name, p.destination);
}

ExecuteHook OAuth2Manager::Hook() {
  ExecuteHook h;
  h.pre_sync = [this](const Ctx& ctx, SyncParameters& p) { PreSync(ctx, p); };
  return h;
}

}  // namespace sundrel::remotebackup
