#include "internal/remotebackup/rsyncd/service.h"

#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "internal/model/sys_event.h"
#include "proto/sysevent/settings_rsync.pb.h"
#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::remotebackup::rsyncd {

namespace errs = vask::errors;
namespace db = vask::database;

const model::Uuid kServiceID = model::Uuid::MustParse("b1e2f3a4-5678-9abc-def0-123456789abc");

namespace {

constexpr std::string_view kInvalidUsername = "invalid rsync username";
constexpr std::string_view kUsernameConflict = "username conflicts with existing system user";

template <class Message>
std::unique_ptr<google::protobuf::Message> AdminMessage(const model::NosUser& user) {
  auto message = std::make_unique<Message>();
  message->mutable_data()->set_user(user.Name());
  message->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  return message;
}

bool LookUpSystemUser(const std::string& name) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr;
}

}  // namespace

model::View RsyncServiceSettings::ToView() const {
  model::View v;
  if (!username.empty()) v["username"] = username;
  return v;
}

void ZdcExecutor::ChangePassword(const vask::ctx::Context&, const std::string& user, const std::string& password) {
  try {
    zdc_.RsyncUserPasswd(user, password);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("zdc rsync change password {:?}", user), e);
  }
}

void ZdcExecutor::CreateUser(const vask::ctx::Context&, const std::string& user, const std::string& password) {
  try {
    zdc_.RsyncUserAdd(user, password);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("zdc rsync add user {:?}", user), e);
  }
}

void ZdcExecutor::DeleteUser(const vask::ctx::Context&, const std::string& user) {
  try {
    zdc_.RsyncUserDel(user);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("zdc rsync delete user {:?}", user), e);
  }
}

bool IsValidationError(const std::exception& e) {
  const std::string_view text = e.what();
  return text.find(kInvalidUsername) != std::string_view::npos ||
         text.find(kUsernameConflict) != std::string_view::npos;
}

Service::Service(ServiceDeps deps) : d_(std::move(deps)) {}

Service::~Service() { background_.Stop(); }

bool Service::SystemUserExists(const std::string& name) {
  return d_.system_user_exists ? d_.system_user_exists(name) : LookUpSystemUser(name);
}

model::Service Service::Settings() {
  try {
    return model::GetService(*d_.db, kServiceID);
  } catch (const errs::Error& e) {
    if (!e.Has(db::kErrRecordNotFound)) throw;
    return {kServiceID, std::string(model::kServiceNameRsync), false};
  }
}

bool Service::IsActivated() { return Settings().enable; }

RsyncServiceSettings Service::GetSettings() {
  RsyncServiceSettings s;
  const auto row = d_.db->QueryRow("SELECT id, username FROM rsync_service_settings ORDER BY id LIMIT 1");
  if (!row) return s;
  s.id = model::Uuid::MustParse(row->Get<std::string>(0));
  s.username = row->Get<std::optional<std::string>>(1).value_or("");
  return s;
}

void Service::SaveUsername(const std::string& name) {
  // The table is meant to hold one row; without one the name would be lost
  // and the system account left untracked, so the row is made.
  d_.db->Transaction(vask::ctx::Background(), [&](db::Executor& tx) {
    tx.Exec("LOCK TABLE rsync_service_settings IN EXCLUSIVE MODE");
    if (tx.Exec("UPDATE rsync_service_settings SET username = $1", {name}) == 0) {
      tx.Exec("INSERT INTO rsync_service_settings (username) VALUES ($1)", {name});
    }
  });
}

void Service::SetEnable(bool on) {
  model::Service row{kServiceID, std::string(model::kServiceNameRsync), on};
  d_.db->Exec(
      "INSERT INTO services (id, name, enable) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET enable = $3",
      {kServiceID.String(), row.name, on});
}

void Service::ValidateUsername(const std::string& name) {
  static const std::regex kName("^[a-z_][a-z0-9_-]{0,31}$");
  if (!std::regex_match(name, kName)) {
    throw errs::Invalid(fmt::format("{}: {:?}", kInvalidUsername, name));
  }
  if (SystemUserExists(name)) throw errs::Conflict(fmt::format("{}: {:?}", kUsernameConflict, name));
}

void Service::UpsertRsyncAccount(const vask::ctx::Context& ctx, const model::NosUser& by, const std::string& username,
                                 const std::string& password) {
  std::lock_guard lk(mu_);
  RsyncServiceSettings cur;
  try {
    cur = GetSettings();
  } catch (const std::exception& e) {
    throw errs::Error("get rsync settings", e);
  }
  const std::string old = cur.username;
  // An empty name is never the stored account: it means there is none.
  const bool same = !username.empty() && username == old;
  if (!same) {
    ValidateUsername(username);
    if (!old.empty()) {
      try {
        d_.exec->DeleteUser(ctx, old);
      } catch (const std::exception& e) {
        d_.log.Warnf("failed to delete old rsync user {:?} during rename: {}", old, e.what());
      }
    }
    try {
      d_.exec->CreateUser(ctx, username, password);
    } catch (const std::exception& e) {
      throw errs::Error("create rsync user", e);
    }
    try {
      SaveUsername(username);
    } catch (const std::exception& e) {
      try {
        d_.exec->DeleteUser(ctx, username);
      } catch (const std::exception&) {
      }
      throw errs::Error("save rsync username", e);
    }
  } else {
    try {
      d_.exec->ChangePassword(ctx, username, password);
    } catch (const std::exception& e) {
      throw errs::Error("change rsync password", e);
    }
  }
  try {
    RegenerateConfigLocked();
  } catch (const std::exception& e) {
    d_.log.Warnf("failed to regenerate rsyncd.conf after account upsert: {}", e.what());
  }
  Report(old.empty() ? "rsyncAccountAdded" : "rsyncAccountUpdated", by);
}

bool Service::DeleteAccountLocked(const vask::ctx::Context& ctx) {
  RsyncServiceSettings cur;
  try {
    cur = GetSettings();
  } catch (const std::exception& e) {
    throw errs::Error("get rsync settings", e);
  }
  if (cur.username.empty()) return false;
  try {
    d_.exec->DeleteUser(ctx, cur.username);
  } catch (const std::exception& e) {
    d_.log.Warnf("failed to delete rsync user {:?}: {}", cur.username, e.what());
  }
  try {
    SaveUsername("");
  } catch (const std::exception& e) {
    throw errs::Error("clear rsync username", e);
  }
  return true;
}

void Service::DeleteRsyncAccount(const vask::ctx::Context& ctx) {
  std::lock_guard lk(mu_);
  if (!DeleteAccountLocked(ctx)) return;
  try {
    RegenerateConfigLocked();
  } catch (const std::exception& e) {
    d_.log.Warnf("failed to regenerate rsyncd.conf after account delete: {}", e.what());
  }
}

void Service::Activate(const model::NosUser& user) {
  std::lock_guard lk(mu_);
  try {
    SetEnable(true);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to activate rsync service: {}", e.what());
    throw;
  }
  try {
    RegenerateConfigLocked();
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to generate rsyncd.conf on activate: {}", e.what());
  }
  Report("rsyncEnabled", user);
  d_.log.Infof("rsync service activated");
}

void Service::ActivateWithoutStorage() { Activate(model::NosUser{}); }

void Service::Deactivate(const model::NosUser& user) {
  std::lock_guard lk(mu_);
  DeleteAccountLocked(vask::ctx::Background());
  try {
    SetEnable(false);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to deactivate rsync service: {}", e.what());
    throw;
  }
  try {
    d_.config->ClearConfig(vask::ctx::Background());
  } catch (const std::exception& e) {
    d_.log.Warnf("failed to clear rsyncd.conf on deactivate: {}", e.what());
  }
  Report("rsyncDisabled", user);
  d_.log.Infof("rsync service deactivated");
}

void Service::RegenerateConfig() {
  std::lock_guard lk(mu_);
  RegenerateConfigLocked();
}

void Service::RegenerateConfigLocked() {
  if (!Settings().enable) return;
  std::vector<ModuleInfo> modules;
  try {
    modules = CollectModules(d_.sources, d_.log);
  } catch (const std::exception& e) {
    throw errs::Error("collect modules", e);
  }
  const std::string account = GetSettings().username;
  d_.config->WriteConfig(vask::ctx::Background(), modules, account);
}

void Service::EnsureState() {
  bool on = false;
  try {
    on = Settings().enable;
  } catch (const std::exception& e) {
    throw errs::Error("check rsync service state", e);
  }
  if (on) RegenerateConfig();
}

namespace {
bool ActivatedOrFalse(Service& s) {
  try {
    return s.IsActivated();
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

void Service::OnSharedDriveChanged(vask::observer::subject::Observable& subject) {
  subject.Register(vask::observer::subscriber::New([this](const std::any&) {
    if (!ActivatedOrFalse(*this)) return;
    try {
      RegenerateConfig();
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to regenerate rsyncd.conf after shared drive change: {}", e.what());
    }
  }));
}

void Service::RegenerateForHook(const std::string& what) {
  if (!ActivatedOrFalse(*this)) return;
  try {
    RegenerateConfig();
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to regenerate rsyncd.conf after {}: {}", what, e.what());
    throw errs::Error("regenerate rsyncd.conf", e);
  }
}

model::PostUserStatusUpdateFn Service::PostUserStatusUpdate() {
  return [this](const model::User& u) {
    RegenerateForHook(fmt::format("user {} status changed to {}", u.basic.id.String(), u.status));
  };
}

model::PostPersonalDriveUpdateFn Service::PostPersonalDriveUpdate() {
  return [this](const std::string&, const std::string&, const model::Policy&) {
    RegenerateForHook("personal drive update");
  };
}

model::PostPersonalDriveDeleteFn Service::PostPersonalDriveDelete() {
  return [this](const std::string&, const model::Policy&, bool, const std::exception* err) {
    if (!err) RegenerateForHook("personal drive delete");
  };
}

void Service::PostRestore() {
  bool on = false;
  try {
    on = Settings().enable;
  } catch (const std::exception& e) {
    d_.log.Warnf("post restore: failed to check rsync state: {}", e.what());
    return;
  }
  if (!on) return;
  d_.log.Infof("post restore: rsync is enabled, reconciling state");
  try {
    RegenerateConfig();
  } catch (const std::exception& e) {
    d_.log.Errorf("post restore: failed to regenerate rsyncd.conf: {}", e.what());
  }
  RsyncServiceSettings cur;
  try {
    cur = GetSettings();
  } catch (const std::exception& e) {
    d_.log.Warnf("post restore: failed to get rsync settings: {}", e.what());
    return;
  }
  if (cur.username.empty()) return;
  if (SystemUserExists(cur.username)) {
    d_.log.Infof("post restore: rsync user {:?} exists on system, keeping", cur.username);
    return;
  }
  d_.log.Infof("post restore: removing stale rsync user {:?}", cur.username);
  try {
    d_.exec->DeleteUser(vask::ctx::Background(), cur.username);
  } catch (const std::exception& e) {
    d_.log.Warnf("post restore: failed to delete rsync user {:?}: {}", cur.username, e.what());
  }
  try {
    SaveUsername("");
  } catch (const std::exception& e) {
    d_.log.Errorf("post restore: failed to clear rsync username: {}", e.what());
  }
  // The modules admitted the account that is gone.
  try {
    RegenerateConfig();
  } catch (const std::exception& e) {
    d_.log.Errorf("post restore: failed to regenerate rsyncd.conf: {}", e.what());
  }
}

void Service::Report(const std::string& event, const model::NosUser& by) {
  if (!d_.report || by.id.IsNil()) return;
  std::unique_ptr<google::protobuf::Message> message;
  if (event == "rsyncEnabled") {
    message = AdminMessage<sysevent::RsyncEnabledV1>(by);
  } else if (event == "rsyncDisabled") {
    message = AdminMessage<sysevent::RsyncDisabledV1>(by);
  } else if (event == "rsyncAccountAdded") {
    message = AdminMessage<sysevent::RsyncAccountAddedV1>(by);
  } else if (event == "rsyncAccountUpdated") {
    message = AdminMessage<sysevent::RsyncAccountUpdatedV1>(by);
  } else {
    return;
  }
  model::SysEventDataRsyncAdmin data;
  data.admin = model::SysEventDataParam{.id = by.id.String(), .text = by.Name()};
  auto legacy = model::NewSysEvent(event, data);
  background_.Start([this, legacy = std::move(legacy),
                     message = std::shared_ptr<google::protobuf::Message>(std::move(message))](std::stop_token) mutable {
    try {
      std::unique_ptr<google::protobuf::Message> m(message->New());
      m->CopyFrom(*message);
      d_.report(std::move(legacy), std::move(m));
    } catch (const std::exception& e) {
      d_.log.Errorf("report rsync event failed: {}", e.what());
    }
  });
}

}  // namespace sundrel::remotebackup::rsyncd
