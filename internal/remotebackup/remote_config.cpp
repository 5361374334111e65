/*
 * Translates rclone's stored remotes into the model's backup kinds and moves configurations
 * between temporary and per-task names. A name given by the caller is offered to the credential
 * providers first; otherwise the detector reads its type, Find picks the manager, and Held keeps
 * the configuration so it can be created again later. Changes hand back an UndoFn, which the
 * caller runs if a later step fails. Local remotes and storage usage go to rclone directly, with
 * its errors passed through ParseRcloneError.
 */
#include "internal/remotebackup/remote_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "pkg/rclone/configs.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
using namespace std::chrono_literals;

// The name follows from the task id alone, so any code that knows the task can find its remote
// without a stored mapping.
std::string TaskRemoteName(const model::Uuid& task_id) { return "task-" + task_id.String(); }

template <typename Manager>
std::shared_ptr<Manager> ManagerProvider<Manager>::Get(const std::string& kind) const {
  const auto it = managers_.find(kind);
  // A kind registered with a null manager counts as not supported, so the returned pointer is
  // never null.
  if (it == managers_.end() || it->second == nullptr) throw errs::Wrapf(ErrNotSupported(), "remote type {}", kind);
  return it->second;
}
// The body of Get is visible only in this source file, so each manager type used elsewhere needs
// its own instantiation here or linking fails.
template class ManagerProvider<OAuth2ServerManager>;
template class ManagerProvider<S3CompatibleServerManager>;

model::RemoteBackupRemote Describe(const model::SMBServerConfig& c) {
  model::RemoteBackupRemote r;
  r.type = c.ServerType();
  r.id = c.name;
  r.ip = c.host;
  r.port = c.port;
  r.username = c.user;
  // Left unset for an empty id, so readers can tell "no device" from a device id.
  if (!c.norvi_device_id.empty()) r.norvi_device_id = c.norvi_device_id;
  r.root_path = c.root_path;
  return r;
}
model::RemoteBackupRemote Describe(const model::LocalServerConfig& c) {
  model::RemoteBackupRemote r;
  r.type = c.ServerType();
  r.id = c.name;
  return r;
}
model::RemoteBackupRemote Describe(const model::S3CompatibleServerConfig& c) {
  model::RemoteBackupRemote r;
  // One configuration type serves several S3 kinds, so the kind comes from a field here instead of
  // ServerType().
  r.type = c.type;
  r.id = c.name;
  r.access_key = c.access_key;
  r.root_path = c.root_path;
  r.account_id = c.account_id;
  return r;
}
model::RemoteBackupRemote Describe(const model::OAuth2ServerConfig& c) {
  model::RemoteBackupRemote r;
  r.type = c.ServerType();
  r.id = c.name;
  r.oauth2_account = c.account;
  r.account_id = c.account_id;
  return r;
}

// Goes from rclone's backend type to the model's kind, using a second key where one backend serves
// several kinds. A missing type, a type that is not text and an unknown type give three different
// errors.
std::string RemoteTypeOf(const rclone::RawConfig& raw) {
  const auto t = raw.find("type");
  if (t == raw.end()) throw ErrTypeNotFound();
  if (!t->second.is_string()) throw ErrInvalidType();
  const std::string type = t->second.get<std::string>();
  if (type == "b2") return std::string(model::kRemoteTypeB2);
  if (type == "s3") {
    const auto p = raw.find("provider");
    // A missing provider, one that is not text and an unknown one all end in
    // ErrProviderNotSupported. The comparison is exact, so "aws" is refused.
    if (p != raw.end() && p->second.is_string()) {
      if (p->second.get<std::string>() == "AWS") return std::string(model::kRemoteTypeS3);
      if (p->second.get<std::string>() == "Wasabi") return std::string(model::kRemoteTypeWasabi);
    }
    throw ErrProviderNotSupported();
  }
  if (type == "smb") {
    // The presence of the key decides, not its value: an SMB remote with an empty device id is
    // still the Kelvo kind.
    return std::string(raw.contains(std::string(rclone::kKeyNorviDeviceID)) ? model::kRemoteTypeKelvo
                                                                            : model::kRemoteTypeSMB);
  }
  if (type == "drive") return std::string(model::kRemoteTypeGoogleDrive);
  if (type == "local") return std::string(model::kRemoteTypeLocal);
  if (type == "dropbox") return std::string(model::kRemoteTypeDropbox);
  if (type == "onedrive") return std::string(model::kRemoteTypeOneDrive);
  throw ErrTypeNotSupported();
}

namespace {

class Detector final : public RemoteTypeDetector {
 public:
  explicit Detector(std::shared_ptr<rclone::RcloneClient> rc) : rc_(std::move(rc)) {}
  std::string GetRemoteType(const Ctx& ctx, const std::string& name) override {
    rclone::RawConfig raw;
    try {
      raw = rc_->GetConfig(ctx.WithTimeout(2s), name);
    } catch (const std::exception& e) {
      // DeleteRemote and UpdateRemote test this error with rclone::IsConfigNotFound, so the
      // conversion has to keep a missing remote recognisable.
      throw ParseRcloneError(e);
    }
    // Outside the try block, so the type errors reach the caller as they are and do not pass
    // through ParseRcloneError.
    return RemoteTypeOf(raw);
  }

 private:
  std::shared_ptr<rclone::RcloneClient> rc_;
};

}  // namespace

bool IsS3Kind(std::string_view k) {
  return k == model::kRemoteTypeB2 || k == model::kRemoteTypeS3 || k == model::kRemoteTypeWasabi;
}
bool IsOAuth2Kind(std::string_view k) {
  return k == model::kRemoteTypeDropbox || k == model::kRemoteTypeOneDrive || k == model::kRemoteTypeGoogleDrive;
}

std::unique_ptr<RemoteTypeDetector> NewRemoteTypeDetector(std::shared_ptr<rclone::RcloneClient> rc) {
  return std::make_unique<Detector>(std::move(rc));
}

// A configuration read from its manager, with what can be done with it.
struct RemoteConfigManager::Held {
  model::RemoteBackupRemote description;
  // Creates the configuration read under another name (or its own).
  std::function<void(const Ctx&, const std::string&)> create;
};

// The manager of one kind, found.
struct RemoteConfigManager::Kind {
  bool reauth_tolerant = false;  // kinds whose secrets may no longer open
  std::function<Held(const Ctx&, const std::string&)> get;
  std::function<void(const Ctx&, const std::string&)> del;
};

namespace {

// Wraps a typed manager in untyped functions, so the code below handles all kinds alike. Kind and
// Held come in as template arguments from Find, which spares this free function from naming the
// class's nested types.
template <typename Config, typename K, typename H>
K KindOf(std::shared_ptr<DestinationManager<Config>> m, bool reauth_tolerant) {
  K k;
  k.reauth_tolerant = reauth_tolerant;
  k.get = [m](const Ctx& ctx, const std::string& name) {
    Config cfg = m->GetConfig(ctx, name);
    H h;
    h.description = Describe(cfg);
    // Holds its own copy of the configuration and shares the manager, so it still works after the
    // stored remote has been deleted. Undoing a deletion depends on that.
    h.create = [m, cfg](const Ctx& c, const std::string& as) {
      Config copy = cfg;
      copy.name = as;
      m->CreateConfig(c, copy);
    };
    return h;
  };
  k.del = [m](const Ctx& ctx, const std::string& name) { m->DeleteConfig(ctx, name); };
  return k;
}

}  // namespace

RemoteConfigManager::RemoteConfigManager(std::shared_ptr<RemoteTypeDetector> detector, DestinationManagers managers)
    : detector_(std::move(detector)), m_(std::move(managers)) {}

// Throws when the kind has no manager, so callers always get a usable Kind. For S3 and OAuth2
// kinds the error comes from ManagerProvider::Get; a null SMB or local manager falls through to
// ErrTypeNotSupported.
RemoteConfigManager::Kind RemoteConfigManager::Find(const std::string& kind) const {
  if (IsS3Kind(kind)) {
    return KindOf<model::S3CompatibleServerConfig, Kind, Held>(m_.s3.Get(kind), true);
  }
  if (IsOAuth2Kind(kind)) {
    return KindOf<model::OAuth2ServerConfig, Kind, Held>(m_.oauth2.Get(kind), true);
  }
  if ((kind == model::kRemoteTypeSMB || kind == model::kRemoteTypeKelvo) && m_.smb != nullptr) {
    return KindOf<model::SMBServerConfig, Kind, Held>(m_.smb, false);
  }
  if (kind == model::kRemoteTypeLocal && m_.local != nullptr) {
    return KindOf<model::LocalServerConfig, Kind, Held>(m_.local, false);
  }
  throw ErrTypeNotSupported();
}

// The first matching provider wins, so their order matters. The result is not owned by the caller,
// and null means the name is an ordinary rclone remote.
CredentialProvider* RemoteConfigManager::ProviderFor(const std::string& name) const {
  for (const auto& p : m_.credential_providers) {
    if (p != nullptr && p->MatchesConfig(name)) return p.get();
  }
  return nullptr;
}

std::pair<model::RemoteBackupRemote, UndoFn> RemoteConfigManager::CreateStaticLocalRemote(const Ctx& ctx,
                                                                                          const model::Uuid& task_id,
                                                                                          const model::Uuid& user_id) {
  // Comes before m_.local is used, because Find throws when that manager is null.
  const auto local = Find(std::string(model::kRemoteTypeLocal));
  model::LocalServerConfig cfg{TaskRemoteName(task_id), user_id};
  m_.local->CreateConfig(ctx, cfg);
  const std::string name = cfg.name;
  // The undo runs later, when the caller's context may already be cancelled, so it uses a
  // background context.
  return {Describe(cfg), [del = local.del, name] { del(vask::ctx::Background(), name); }};
}

std::pair<model::RemoteBackupRemote, UndoFn> RemoteConfigManager::CreateStaticRemote(const Ctx& ctx,
                                                                                     const model::Uuid& task_id,
                                                                                     const std::string& temp_name) {
  if (auto* p = ProviderFor(temp_name)) return p->CreateStaticRemote(ctx, task_id, temp_name);
  const auto kind = Find(detector_->GetRemoteType(ctx, temp_name));
  // The temporary remote is only read and stays in place; the task gets a copy under its own name.
  const Held held = kind.get(ctx, temp_name);
  const std::string name = TaskRemoteName(task_id);
  held.create(ctx, name);
  model::RemoteBackupRemote d = held.description;
  // The description was made from the temporary configuration and still carries its name.
  d.id = name;
  return {d, [del = kind.del, name] { del(vask::ctx::Background(), name); }};
}

model::RemoteBackupRemote RemoteConfigManager::GetRemote(const Ctx& ctx, const std::string& name) {
  if (auto* p = ProviderFor(name)) return p->GetRemote(ctx, name);
  return Find(detector_->GetRemoteType(ctx, name)).get(ctx, name).description;
}

UndoFn RemoteConfigManager::DeleteRemote(const Ctx& ctx, const std::string& name) {
  if (auto* p = ProviderFor(name)) return p->DeleteRemote(ctx, name);
  std::string type;
  try {
    type = detector_->GetRemoteType(ctx, name);
  } catch (const std::exception& e) {
    // A remote that is already gone is no error. The returned UndoFn is empty, and calling an
    // empty std::function throws, so callers have to test it first.
    if (rclone::IsConfigNotFound(e)) return {};
    throw;
  }
  const auto kind = Find(type);
  // Must come before the deletion, as the undo needs the full configuration. If the read fails,
  // for example because a secret no longer opens, nothing is deleted.
  const Held held = kind.get(ctx, name);
  UndoFn undo = [create = held.create, name] { create(vask::ctx::Background(), name); };
  try {
    kind.del(ctx, name);
  } catch (const std::exception&) {
    // The step goes back with the failure: the caller may still run it.
    throw DeleteRemoteError(errs::FromCurrent(), std::move(undo));
  }
  return undo;
}

// Replaces the remote called name by a copy of temp_name: read and delete the old one, read the
// temporary one, create it under the old name. Once the old remote is deleted, later failures try
// to put it back before they are reported.
UndoFn RemoteConfigManager::UpdateRemote(const Ctx& ctx, const std::string& name, const std::string& temp_name) {
  const bool temp_is_provider = ProviderFor(temp_name) != nullptr;
  // Starts as a callable that does nothing, so it can be run whether or not there was an old
  // remote.
  UndoFn restore = [] {};
  bool exists = true;
  std::string old_type;
  try {
    old_type = detector_->GetRemoteType(ctx, name);
  } catch (const std::exception& e) {
    if (!rclone::IsConfigNotFound(e)) throw errs::Wrapf(e, "get original remote type err");
    exists = false;
  }
  // A provider's remote is not copied into rclone here, and with no old remote there is nothing to
  // remove either.
  if (!exists && temp_is_provider) return [] {};
  if (exists) {
    const bool oauth2 = IsOAuth2Kind(old_type);
    const bool cloud = oauth2 || IsS3Kind(old_type);
    Kind old_kind;
    try {
      old_kind = Find(old_type);
    } catch (const std::exception& e) {
      if (oauth2) throw;
      throw errs::Wrapf(e, "get original config err");
    }
    try {
      const Held held = old_kind.get(ctx, name);
      restore = [create = held.create, name] { create(vask::ctx::Background(), name); };
    } catch (const std::exception& e) {
      // A cloud remote whose secret no longer opens can still be replaced, which is how a new
      // sign-in gets past it. restore then stays the empty step, so that old remote cannot be
      // brought back.
      if (!(cloud && Is(e, kReauthRequired))) throw errs::Wrapf(e, "get original config err");
    }
    try {
      old_kind.del(ctx, name);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "delete original config err");
    }
    // The old remote is gone and the provider's one needs no copy, so undoing means only restoring
    // the old one.
    if (temp_is_provider) return restore;
  }
  // Puts the old remote back and returns the wrapped error for the caller to throw. A failing
  // restore is dropped so that it cannot hide the original cause.
  const auto fail = [&](const std::exception& e, const char* what) {
    try {
      restore();
    } catch (const std::exception&) {  // the first failure is the one reported
    }
    return errs::Wrapf(e, "{}", what);
  };
  std::string new_type;
  try {
    new_type = detector_->GetRemoteType(ctx, temp_name);
  } catch (const std::exception& e) {
    throw fail(e, "get temp remote type err");
  }
  Kind new_kind;
  Held temp;
  try {
    new_kind = Find(new_type);
  } catch (const std::exception& e) {
    throw fail(e, IsOAuth2Kind(new_type) ? "get oauth2 server from temp config err" : "get temp config err");
  }
  try {
    temp = new_kind.get(ctx, temp_name);
  } catch (const std::exception& e) {
    throw fail(e, "get temp config err");
  }
  try {
    temp.create(ctx, name);
  } catch (const std::exception& e) {
    throw fail(e, "create remote config err");
  }
  // Undoes in reverse order: both remotes have the same name, so the new one must be deleted
  // before the old one is created again. If that deletion fails, restore does not run.
  return [del = new_kind.del, ctx, name, restore] {
    try {
      del(ctx, name);
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "delete remote config err");
    }
    restore();
  };
}

RemoteStorageManager::RemoteStorageManager(std::shared_ptr<rclone::RcloneClient> rc,
                                           std::chrono::milliseconds conn_timeout, vask::logger::Logger logger)
    : rc_(std::move(rc)), conn_timeout_(conn_timeout), logger_(std::move(logger)) {}

model::RemoteStorageUsage RemoteStorageManager::GetStorageUsage(const Ctx& ctx, const std::string& name) {
  // A timeout of zero or less fails at once, without a call to rclone.
  if (conn_timeout_ <= 0ms) throw errs::Error(errs::Kind::kTimeout, "context deadline exceeded");
  rclone::About a;
  try {
    // The colon with nothing after it addresses the root of the remote.
    a = rc_->GetAbout(ctx.WithTimeout(conn_timeout_), name + ":");
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  model::RemoteStorageUsage u{a.total, a.used, a.free};
  logger_.Debugf("get remote storage {}: {{Total:{} Used:{} Free:{}}}", name, u.total, u.used, u.free);
  return u;
}

model::LocalServerConfig LocalServerConfigFromRclone(const std::string& name, const rclone::RawConfig& raw) {
  const auto parsed = rclone::ParseLocalConfig(name, raw);
  const auto it = parsed.parameters.find(std::string(rclone::kKeyLocalUser));
  // A local remote must name its user; without one the configuration is refused instead of being
  // returned with an empty user.
  if (it == parsed.parameters.end()) throw ErrInvalidLocalServerConfig();
  const auto user = model::Uuid::Parse(it->second);
  if (!user) {
    // The inner error quotes the stored text with escapes, so an empty or odd value stays visible
    // in the message.
    throw errs::Error("parse local server config user",
                      errs::Error(errs::Kind::kInvalid, fmt::format("invalid UUID {:?}", it->second)));
  }
  return {name, *user};
}

LocalRemoteConfigs::LocalRemoteConfigs(std::shared_ptr<rclone::RcloneClient> rc, std::chrono::milliseconds op_timeout,
                                       vask::logger::Logger logger)
    : rc_(std::move(rc)), op_timeout_(op_timeout), logger_(std::move(logger)) {}

// Applied separately to each rclone call, so RecreateConfig gives its deletion and its creation a
// full timeout each.
Ctx LocalRemoteConfigs::Bounded(const Ctx& ctx) const { return ctx.WithTimeout(op_timeout_); }

model::LocalServerConfig LocalRemoteConfigs::GetConfig(const Ctx& ctx, const std::string& name) {
  rclone::RawConfig raw;
  try {
    raw = rc_->GetConfig(Bounded(ctx), name);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  // Parsing stays outside the try block, so a bad stored configuration is not reported as an
  // rclone failure.
  auto cfg = LocalServerConfigFromRclone(name, raw);
  logger_.Debugf("get config {}", name);
  return cfg;
}

void LocalRemoteConfigs::CreateConfig(const Ctx& ctx, const model::LocalServerConfig& cfg) {
  // The owner's id is stored as text in the remote, where LocalServerConfigFromRclone reads it
  // back.
  const auto raw = rclone::NewLocalConfig(cfg.name, {{std::string(rclone::kKeyLocalUser), cfg.user.String()}});
  try {
    rc_->CreateConfig(Bounded(ctx), cfg.name, raw.ToRawConfig().second);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  logger_.Debugf("create config {}", cfg.name);
}

void LocalRemoteConfigs::DeleteConfig(const Ctx& ctx, const std::string& name) {
  try {
    rc_->DeleteConfig(Bounded(ctx), name);
  } catch (const std::exception& e) {
    throw ParseRcloneError(e);
  }
  logger_.Debugf("delete config {}", name);
}

// Rebuilds the remote from the task alone, so it works whether the old one is intact, damaged or
// missing.
void LocalRemoteConfigs::RecreateConfig(const Ctx& ctx, const model::RemoteBackupTask& task) {
  const std::string name = TaskRemoteName(task.basic.id);
  try {
    DeleteConfig(ctx, name);
  } catch (const std::exception&) {  // nothing to delete is the usual case
  }
  // Since a failed deletion is ignored, a failure here is the only one the caller gets to see.
  try {
    CreateConfig(ctx, {name, task.user_id});
  } catch (const std::exception& e) {
    throw errs::Wrapf(e, "create local config");
  }
  logger_.Debugf("recreate local config {} for user {}", name, task.user_id.String());
}

}  // namespace sundrel::remotebackup
