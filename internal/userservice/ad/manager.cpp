#include "internal/userservice/ad/manager.h"

#include <condition_variable>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/userservice/ad/available_mail.h"
#include "internal/userservice/ad/dn.h"
#include "proto/sysevent/settings_directoryIntegration.pb.h"
#include "vask/errors/error.h"

namespace sundrel::userservice::ad {

namespace {

using client::SambaADConfigStatus;
using client::SambaADTestResult;
namespace pb = sundrel::sysevent;

constexpr int kSlowDownThreshold = 3;
constexpr int kStopThreshold = 20;
constexpr std::chrono::nanoseconds kSlowRetry{299'999'999'999};

bool On(SambaADConfigStatus s) { return s == SambaADConfigStatus::kEnabled; }
bool Off(SambaADConfigStatus s) { return s == SambaADConfigStatus::kDisabled; }

std::string StatusName(SambaADConfigStatus s) {
  switch (s) {
    case SambaADConfigStatus::kEnabled: return "SAMBA_AD_CONFIG_STATUS_ENABLED";
    case SambaADConfigStatus::kDisabled: return "SAMBA_AD_CONFIG_STATUS_DISABLED";
    case SambaADConfigStatus::kError: return "SAMBA_AD_CONFIG_STATUS_ERROR";
    default: return "SAMBA_AD_CONFIG_STATUS_UNSPECIFIED";
  }
}

// The result with its field names, for the logs.
std::string Describe(const SambaADTestResult& r) {
  return fmt::format(
      "{{WinbindInstalled:{} WinbindActive:{} HostsConfig:{} Krb5Config:{} SambaConfig:{} TestJoin:{} WinbindPing:{} "
      "Domain:{} Workgroup:{}}}",
      StatusName(r.winbind_installed), StatusName(r.winbind_active), StatusName(r.hosts_config),
      StatusName(r.krb5_config), StatusName(r.samba_config), r.test_join, r.winbind_ping, r.domain, r.workgroup);
}

bool WinbindInstalled(const std::optional<SambaADTestResult>& r) { return r && On(r->winbind_installed); }

template <typename M>
std::unique_ptr<google::protobuf::Message> Message(const std::string& host) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_adserver(host);
  return m;
}

}  // namespace

std::string ADStatusOf(const std::optional<SambaADTestResult>& result) {
  if (!result) return kStatusUnknown;
  const auto& r = *result;
  if (!On(r.winbind_installed)) return kStatusUnsupported;
  if (!r.domain.empty()) {
    if (On(r.hosts_config) && On(r.krb5_config) && On(r.samba_config) && r.test_join && On(r.winbind_active)) {
      return kStatusEnabled;
    }
    return kStatusError;
  }
  if (Off(r.hosts_config) && Off(r.krb5_config) && Off(r.samba_config) && !r.test_join && !On(r.winbind_active)) {
    return kStatusDisabled;
  }
  return kStatusError;
}

Manager::Manager(vask::logger::Logger logger, ManagerDeps deps) : logger_(std::move(logger)), deps_(std::move(deps)) {
  if (deps_.zdc == nullptr) throw std::invalid_argument("ad manager: no configuration daemon client");
  username_map_ = std::make_shared<UsernameMap>(logger_, deps_.db, *deps_.zdc, [this] { return Joined(); },
                                                deps_.username_map_interval);
  LogonSyncDeps sync;
  sync.state = [this] { return SyncState(); };
  sync.db = deps_.db;
  sync.username_map = username_map_;
  sync.mail = [this](const std::map<model::Uuid, std::string>& updated) {
    if (!deps_.mailer) return;
    SendADIntegrationEnabledEmail(logger_, Joined(), deps_.directory_users, *deps_.mailer, updated);
  };
  sync.writes = deps_.writes;
  sync.attempts = deps_.attempts;
  sync_ = std::make_shared<LogonNameSync>(logger_, std::move(sync));
}

Manager::~Manager() { Stop(); }

std::optional<JoinedDomain> Manager::Joined() {
  std::lock_guard lock(mu_);
  if (!samba_ad_status_ || samba_ad_status_->domain.empty()) return std::nullopt;
  return JoinedDomain{.workgroup = samba_ad_status_->workgroup, .domain = samba_ad_status_->domain};
}

IntegrationState Manager::SyncState() {
  std::lock_guard lock(mu_);
  IntegrationState st{.status = StatusLocked(), .fetch = {}};
  if (st.status == kStatusEnabled && ad_cfg_) {
    st.fetch = [this, cfg = *ad_cfg_](const vask::ctx::Context& ctx) {
      const std::string owner = deps_.owner().String();
      return GetAllADLogonNamesFromAD(
          ctx, cfg, ldap_limit_, logger_,
          [this, owner](const vask::ctx::Context& c, int page, int size) { return deps_.get_ad_users(c, owner, page, size); },
          deps_.lookups);
    };
  }
  return st;
}

std::string Manager::StatusLocked() const {
  if (nlpgo_unsupported_) return kStatusUnsupported;
  return ADStatusOf(samba_ad_status_);
}

std::string Manager::Status() {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

void Manager::TestLocked(std::string_view prefix) {
  std::optional<SambaADTestResult> r;
  try {
    r = deps_.zdc->SambaADTest();
    if (!r) logger_.Errorf("{}unexpected Samba AD config test fail: empty result", prefix);
  } catch (const std::exception& e) {
    logger_.Errorf("{}failed to test Samba AD config: {}", prefix, e.what());
  }
  samba_ad_status_ = r ? *r : SambaADTestResult{};
}

void Manager::PreSetup() {
  try {
    if (deps_.is_setup && deps_.is_setup()) return;
  } catch (const std::exception& e) {
    logger_.Errorf("pre setup: failed to read the set-up state: {}", e.what());
    return;
  }
  std::optional<SambaADTestResult> r;
  try {
    r = deps_.zdc->SambaADTest();
  } catch (const std::exception& e) {
    logger_.Errorf("pre setup: failed to test Samba AD config: {}", e.what());
    return;
  }
  if (!r) {
    logger_.Error("pre setup: unexpected Samba AD config test fail: empty result");
    return;
  }
  if (!WinbindInstalled(r) || ADStatusOf(r) == kStatusDisabled) return;
  try {
    deps_.zdc->SambaADDisable("", "");
  } catch (const std::exception& e) {
    logger_.Errorf("pre setup: failed to disable Samba AD integration: {}", e.what());
    return;
  }
  logger_.Info("disabled winbind service on pre-setup");
}

void Manager::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  try {
    nlp_enabled_noti_sent_ =
        deps_.db->QueryRow("SELECT EXISTS(SELECT 1 FROM ongoing_alerts WHERE key = $1)", {kADSMBSetupNotifiedKey})
            ->Get<bool>(0);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to load AD SMB setup notification state: {}", e.what());
    nlp_enabled_noti_sent_ = false;
  }
  stop_ = std::stop_source();
  observe_cancel_ = std::stop_source();
  started_ = true;
  watcher_ = std::jthread([this, manager = stop_.get_token(), watch = observe_cancel_->get_token()] {
    std::stop_source both;
    std::stop_callback a(manager, [&] { both.request_stop(); });
    std::stop_callback b(watch, [&] { both.request_stop(); });
    Watch(both.get_token());
  });
}

void Manager::Stop() {
  std::jthread watcher;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    stop_.request_stop();
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) watcher.join();
  std::lock_guard lock(mu_);
  started_ = false;
  CancelWatcherLocked();
  first_enable_done_ = false;
  nlp_enabled_noti_sent_ = false;
  ad_cfg_.reset();
  samba_ad_status_.reset();
  nlpgo_unsupported_ = false;
  ResetFailuresLocked();
  ad_disabled_temporary_ = false;
  last_import_time_ = 0;
}

void Manager::CancelWatcherLocked() {
  if (observe_cancel_) {
    observe_cancel_->request_stop();
    observe_cancel_.reset();
  }
}

void Manager::ResetFailuresLocked() {
  fatal_enable_fail_ = 0;
  fatal_enable_fail_last_check_.reset();
  err_no_perm_noti_sent_ = false;
  err_dns_lookup_noti_sent_ = false;
}

void Manager::Watch(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    TestLocked("");
    const std::string st = StatusLocked();
    logger_.Infof("Samba AD status: {}, {}", st, Describe(*samba_ad_status_));
    if (st == kStatusUnsupported) {
      CancelWatcherLocked();
      return;
    }
  }
  const auto ctx = vask::ctx::Background().WithStopToken(stop);
  std::mutex wait_mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    try {
      UpdateADConfig(ctx);
    } catch (const std::exception& e) {
      // A pass reports its own failures; this only keeps the watcher alive.
      logger_.Errorf("failed to update AD config: {}", e.what());
    }
    ++passes_;
    std::unique_lock lock(wait_mu);
    cv.wait_for(lock, stop, deps_.pass_interval, [] { return false; });
  }
}

void Manager::ClearSetupNotified() {
  {
    std::lock_guard lock(mu_);
    nlp_enabled_noti_sent_ = false;
  }
  try {
    deps_.db->Exec("DELETE FROM ongoing_alerts WHERE key = $1", {kADSMBSetupNotifiedKey});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to clear AD SMB setup notification state: {}", e.what());
  }
}

void Manager::UpdateADConfig(const vask::ctx::Context& ctx) {
  const std::string st = Status();
  std::string owner;
  nlpgo::ADConfig cfg;
  try {
    owner = deps_.owner().String();
    cfg = deps_.get_ad_config(ctx, owner);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, nlpgo::kErrDirectoryNotRegistered) ||
        vask::errors::HasCode(e, nlpgo::kErrInvalidLDAPConfig) || vask::errors::HasCode(e, nlpgo::kErrNotADConfig)) {
      ClearSetupNotified();
      DisableAD(true);
      return;
    }
    if (std::string_view(e.what()).starts_with("HTTP 502")) {
      if (st == kStatusError) {
        logger_.Errorf("failed to get AD config from nlpgo: {}; norvi-directory service unavailable, disabling AD",
                       e.what());
        DisableAD(true);
        return;
      }
      if (st == kStatusDisabled) return;
    }
    logger_.Errorf("failed to get AD config from nlpgo: {}", e.what());
    return;
  }

  if (cfg.status == nlpgo::kADStatusDeactivated) {
    ClearSetupNotified();
    {
      std::lock_guard lock(mu_);
      ad_cfg_ = cfg;
    }
    DisableAD(false);
    return;
  }

  bool enabled = false;
  try {
    enabled = deps_.service_enabled();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get AD integration service: {}", e.what());
    return;
  }

  if (enabled) {
    bool new_import = false, force_map = false, was_temporary = false;
    try {
      const auto record = deps_.get_last_import_record(ctx, owner);
      std::lock_guard lock(mu_);
      new_import = record.status == kImportStatusDone && record.created_at != last_import_time_;
      if (new_import) {
        force_map = !first_enable_done_;
        if (first_enable_done_) last_import_time_ = record.created_at;
      }
      was_temporary = ad_disabled_temporary_;
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get last AD import record: {}", e.what());
    }
    EnableAD(ctx, cfg);
    if (new_import) {
      sync_->UpdateAllADLogonNames(ctx, force_map);
    } else if (was_temporary) {
      UpdateUsernameMap();
    }
    return;
  }

  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (!nlp_enabled_noti_sent_) {
      nlp_enabled_noti_sent_ = true;
      notify = true;
    }
  }
  if (notify) NotifySetup();
  {
    std::lock_guard lock(mu_);
    ad_cfg_ = cfg;
  }
  DisableAD(true);
}

void Manager::NotifySetup() {
  try {
    deps_.db->Exec("INSERT INTO ongoing_alerts (key, created_at) VALUES ($1, now()) ON CONFLICT (key) DO NOTHING",
                   {kADSMBSetupNotifiedKey});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to persist AD SMB setup notification state: {}", e.what());
  }
  Notify("AD_SMB_SETUP");
  SendADEnabledAdminEmail();
}

void Manager::SendADEnabledAdminEmail() {
  std::vector<model::Uuid> admins;
  try {
    admins = access::GetAdminIDs(*deps_.db);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to send AD enabled email to admins: failed to get admin user IDs: {}", e.what());
    return;
  }
  if (admins.empty()) return;
  std::map<model::Uuid, model::NosUser> users;
  try {
    users = deps_.directory_users();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to send AD enabled email to admins: failed to get nos users: {}", e.what());
  }
  std::vector<std::string> recipients;
  for (const auto& id : admins) {
    const auto it = users.find(id);
    if (it == users.end()) continue;
    if (it->second.sso_id.empty()) {
      logger_.Warnf("skipping AD enabled email for admin {}: no SSO ID", id.String());
      continue;
    }
    recipients.push_back(it->second.sso_id);
  }
  if (recipients.empty()) return;
  if (!deps_.admin_mail) {
    logger_.Error("failed to send AD enabled email to admins: no admin mailer");
    return;
  }
  try {
    deps_.admin_mail(recipients, kADSMBSetupMailTemplate);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to send AD enabled email to admins: {}", e.what());
    return;
  }
  logger_.Infof("sent AD enabled email to {} admin(s)", recipients.size());
}

void Manager::Report(const char* type, std::unique_ptr<google::protobuf::Message> message) {
  if (!deps_.report_event) return;
  model::SysEvent event;
  event.type = type;
  deps_.report_event(std::move(event), std::move(message));
}

void Manager::Notify(const char* type) {
  if (!deps_.notify_admins) return;
  try {
    deps_.notify_admins(type);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to notify {}: {}", type, e.what());
  }
}

void Manager::UpdateNIDUserCredentials() {
  std::vector<model::Uuid> ids;
  try {
    for (const auto& row : deps_.db->Query("SELECT user_id FROM shadow_user_secrets ORDER BY user_id")) {
      ids.push_back(row.Get<model::Uuid>(0));
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get shadow users: {}", e.what());
    return;
  }
  if (deps_.update_user_credentials) deps_.update_user_credentials("ad enabled", ids);
}

void Manager::EnableAD(const vask::ctx::Context& ctx, const nlpgo::ADConfig& cfg) {
  std::lock_guard lock(mu_);
  ad_cfg_ = cfg;
  if (!samba_ad_status_) TestLocked("enable AD: ");
  if (ADStatusOf(samba_ad_status_) == kStatusEnabled) {
    first_enable_done_ = true;
    return;
  }
  if (!WinbindInstalled(samba_ad_status_)) {
    CancelWatcherLocked();
    return;
  }
  if (cfg.bind_password.empty()) {
    nlpgo_unsupported_ = true;
    logger_.Warn("enable AD: nlp-go doesn't support getting AD credentials");
    CancelWatcherLocked();
    return;
  }
  const auto now = deps_.now();
  const bool gate_open =
      fatal_enable_fail_ < kStopThreshold &&
      (fatal_enable_fail_ < kSlowDownThreshold || !fatal_enable_fail_last_check_ ||
       now - *fatal_enable_fail_last_check_ > kSlowRetry);
  if (!gate_open) return;

  bool fatal = false, no_perm = false, dns_fail = false;
  [&] {
    std::string domain;
    try {
      domain = GetDomainFromDN(cfg.root_dn);
    } catch (const std::exception& e) {
      fatal = true;
      logger_.Errorf("enable AD: failed to parse domain from root dn: {}", e.what());
      return;
    }
    std::string self_ip;
    try {
      self_ip = GetSelfIP(ctx, domain, &dns_fail, deps_.lookups);
    } catch (const std::exception& e) {
      fatal = true;
      logger_.Errorf("failed to get self IP: {}", e.what());
      return;
    }
    std::string workgroup;
    try {
      workgroup = GetWorkgroupValue(ctx, domain, cfg, ldap_limit_, logger_, deps_.lookups);
    } catch (const std::exception& e) {
      // Over TLS a server that cannot be verified is not the domain's: no
      // join with its answers, nor with the bind account.
      if (cfg.ssl && std::string_view(e.what()).starts_with("ldap conn dial: ")) {
        fatal = true;
        logger_.Errorf("enable AD: failed to verify the domain's LDAP server: {}", e.what());
        return;
      }
      logger_.Warnf("failed to get workgroup: {}", e.what());
    }
    logger_.Infof("enabling Samba AD integration, domain {}, self ip {}", domain, self_ip);
    try {
      const auto r = deps_.zdc->SambaADEnable(domain, workgroup, self_ip, GetUsernameFromDN(cfg.bind_dn),
                                              cfg.bind_password);
      if (r && r->error_code != client::SambaADErrorCode::kUnspecified) {
        fatal = true;
        no_perm = r->error_code == client::SambaADErrorCode::kNoPermissionToJoin;
        logger_.Errorf("failed to enable Samba AD integration: code {}, message: {}",
                       no_perm ? "SAMBA_AD_ERROR_CODE_NO_PERMISSION_TO_JOIN"
                               : fmt::format("{}", static_cast<int>(r->error_code)),
                       r->message);
        return;
      }
    } catch (const std::exception& e) {
      fatal = true;
      logger_.Errorf("failed to enable Samba AD integration: {}", e.what());
      return;
    }
    try {
      const auto t = deps_.zdc->SambaADTest();
      if (!t) {
        logger_.Error("failed to enable Samba AD integration: empty test response");
      } else {
        samba_ad_status_ = *t;
        ad_disabled_temporary_ = false;
        logger_.Infof("enabled Samba AD integration, {}", Describe(*t));
      }
    } catch (const std::exception& e) {
      logger_.Errorf("failed to enable Samba AD integration: test AD: {}", e.what());
    }
    if (!first_enable_done_) {
      first_enable_done_ = true;
      Report("adForSMBEnabled", Message<pb::DirectoryIntegrationSetUpV1>(cfg.host));
      UpdateNIDUserCredentials();
    }
  }();

  if (!fatal) {
    ResetFailuresLocked();
    return;
  }
  ++fatal_enable_fail_;
  fatal_enable_fail_last_check_ = now;
  if (fatal_enable_fail_ == kSlowDownThreshold) {
    logger_.Errorf("fatal fail count of enable-AD has reached the threshold ({}) - slowing down retry",
                   kSlowDownThreshold);
    if (!no_perm) Report("adForSMBEnableError", Message<pb::DirectoryIntegrationAuthenticationFailedV1>(cfg.host));
    if (!no_perm && !dns_fail) Notify("AD_AUTHENTICATION_FAILED");
  }
  if (fatal_enable_fail_ == kStopThreshold) {
    logger_.Errorf("fatal fail count of enable-AD has reached the threshold ({}) - stopping retry", kStopThreshold);
  }
  if (no_perm && !err_no_perm_noti_sent_) {
    err_no_perm_noti_sent_ = true;
    Report("adForSMBEnableErrorNoPerm", Message<pb::DirectoryIntegrationPermissionFailedV1>(cfg.host));
    Notify("INVALID_AD_ACCOUNT_PERMISSIONS");
  }
  if (dns_fail && !err_dns_lookup_noti_sent_) {
    err_dns_lookup_noti_sent_ = true;
    Notify("AD_DOMAIN_NOT_FOUND");
  }
}

void Manager::DisableAD(bool remove) {
  std::lock_guard lock(mu_);
  const std::string host = ad_cfg_ ? ad_cfg_->host : "";
  if (!samba_ad_status_) TestLocked("disable AD: ");
  if (ADStatusOf(samba_ad_status_) == kStatusDisabled) {
    if (ad_cfg_) {
      if (remove) {
        ad_cfg_.reset();
        if (ad_disabled_temporary_) {
          Report("adForSMBRemoved", Message<pb::DirectoryIntegrationRemovedV1>(host));
          ad_disabled_temporary_ = false;
        }
      }
      ResetFailuresLocked();
    }
    return;
  }
  if (!WinbindInstalled(samba_ad_status_)) return;
  std::string user, password;
  if (ad_cfg_ && !ad_cfg_->bind_dn.empty() && !ad_cfg_->bind_password.empty()) {
    logger_.Info("disabling Samba AD integration with bind user");
    user = GetUsernameFromDN(ad_cfg_->bind_dn);
    password = ad_cfg_->bind_password;
    ad_cfg_.reset();
  } else {
    logger_.Info("disabling Samba AD integration without bind user");
  }
  try {
    deps_.zdc->SambaADDisable(user, password);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to disable Samba AD integration: {}", e.what());
    return;
  }
  std::optional<SambaADTestResult> t;
  try {
    t = deps_.zdc->SambaADTest();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to disable Samba AD integration: test AD: {}", e.what());
    return;
  }
  if (!t) {
    logger_.Error("failed to disable Samba AD integration: empty test response");
    return;
  }
  samba_ad_status_ = *t;
  logger_.Infof("disabled Samba AD integration, {}", Describe(*t));
  first_enable_done_ = false;
  ResetFailuresLocked();
  ad_disabled_temporary_ = true;
  if (remove) {
    ad_disabled_temporary_ = false;
    last_import_time_ = 0;
    Report("adForSMBRemoved", Message<pb::DirectoryIntegrationRemovedV1>(host));
  } else {
    Report("adForSMBDisabled", Message<pb::DirectoryIntegrationDeactivatedV1>(host));
  }
}

void Manager::UpdateUsernameMap() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  username_map_->Update();
}

model::PostUsernameChangeFn Manager::PostUsernameChange() {
  return [weak = weak_from_this()](const model::User&, const std::string&) {
    if (auto self = weak.lock()) self->UpdateUsernameMap();
  };
}

model::PostUserDeleteFn Manager::PostUserDelete() {
  return [weak = weak_from_this()](const model::User&) {
    if (auto self = weak.lock()) self->UpdateUsernameMap();
  };
}

}  // namespace sundrel::userservice::ad
