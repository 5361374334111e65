// The account routes: listing with the tasks and the cloud storage account,
// deletion and the status check.
#include "internal/api/remotebackupapi/accounts.h"

#include <algorithm>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/errors.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::remotebackupapi {

namespace rb = remotebackup;
namespace resp = vask::http::responses;
using vask::http::router::Context;

namespace {

model::RemoteBackupAccountTask AccountTaskOf(const model::RemoteBackupTask& t) {
  model::RemoteBackupAccountTask out;
  out.id = t.basic.id;
  out.name = t.name;
  out.last_task_run = t.last_task_run;
  return out;
}

// The route's account id; a text that is no UUID is the nil id, which the
// account manager refuses.
Uuid AccountIDOf(Context& c) {
  auto it = c.Req().vars.find("accountId");
  if (it == c.Req().vars.end()) return {};
  return Uuid::Parse(it->second).value_or(Uuid{});
}

}  // namespace

void PopulateAccountTasks(std::vector<model::RemoteBackupAccount>& accounts, const model::RemoteBackupTasks& tasks) {
  std::map<Uuid, std::vector<model::RemoteBackupAccountTask>> by_account;
  for (const auto& t : tasks) {
    if (t.remote.account_id.IsNil()) continue;
    by_account[t.remote.account_id].push_back(AccountTaskOf(t));
  }
  for (auto& a : accounts) {
    auto it = by_account.find(a.basic.id);
    if (it != by_account.end()) a.tasks = it->second;
  }
}

AccountAPI::AccountAPI(AccountDeps deps) : d_(std::move(deps)) {}

std::optional<Uuid> AccountAPI::Open(Context& c, const std::string& what) const {
  const auto caller = frame::AuthUserID(c);
  if (!caller) return std::nullopt;
  const Uuid& user = *caller;
  d_.log.Infof("remote backup account request {} by user {}", what, user.String());
  try {
    if (!d_.check_manager) throw vask::errors::Unavailable("manager check is not available");
    if (!d_.check_manager(user)) {
      d_.log.Warnf("user {} is not a manager", user.String());
      SendRemoteBackupError(c, frame::ErrManagerOnly());
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    d_.log.Errorf("check manager {}: {}", user.String(), e.what());
    SendRemoteBackupError(c, e);
    return std::nullopt;
  }
  return user;
}

std::string AccountAPI::ResolveOwnerEmail(const Uuid& owner) const {
  try {
    if (!d_.directory_user) throw vask::errors::Unavailable("directory is not available");
    const auto user = d_.directory_user(owner);
    return user.email.empty() ? user.user_email : user.email;
  } catch (const std::exception& e) {
    d_.log.Warnf("ncs account: resolve owner email failed: {}", e.what());
    return "";
  }
}

std::optional<model::RemoteBackupAccount> AccountAPI::SynthesizeNCSAccount(const Ctx& ctx,
                                                                           const model::RemoteBackupTasks& tasks,
                                                                           bool include_tasks) const {
  model::RemoteBackupTasks ncs;
  for (const auto& t : tasks) {
    if (t.remote.type == model::kRemoteTypeNCS) ncs.push_back(t);
  }
  std::string status(model::kAccountStatusUnknown);
  if (d_.subscription_status) {
    try {
      status = d_.subscription_status(ctx);
    } catch (const std::exception& e) {
      d_.log.Warnf("ncs account: read subscription failed: {}", e.what());
      status = std::string(model::kAccountStatusUnknown);
    }
  }
  const Uuid owner = d_.owner ? d_.owner() : Uuid{};
  const std::string email = ResolveOwnerEmail(owner);
  if (ncs.empty() && status != model::kAccountStatusActive && status != model::kAccountStatusExpired) {
    return std::nullopt;
  }
  model::RemoteBackupAccount a;
  a.basic.id = *Uuid::Parse(std::string(kNCSAccountID));
  a.user_id = owner;
  a.remote_type = std::string(model::kRemoteTypeNCS);
  a.account = email;
  a.status = status;
  if (include_tasks) {
    for (const auto& t : ncs) {
      auto at = AccountTaskOf(t);
      at.need_reauth = t.ncs_inheritance_pending;
      at.deleted = t.IsDeleted();
      a.tasks.push_back(std::move(at));
    }
  }
  return a;
}

void AccountAPI::ListAccounts(Context& c) {
  const auto query = vask::http::requests::ParseParams(c.Req());
  std::vector<std::string> types;
  if (auto it = query.find("remoteTypes"); it != query.end() && !it->second.empty()) {
    for (const auto& t : vask::strings::Split(it->second, ',')) {
      types.push_back(std::string(vask::strings::Trim(t)));
    }
  }
  const bool mine = frame::ParseOptionalBool(query, "mine", false);
  const bool include_tasks = frame::ParseOptionalBool(query, "includeTasks", false);
  auto user = Open(c, "list accounts");
  if (!user) return;
  std::string joined;
  for (const auto& t : types) joined += (joined.empty() ? "" : ",") + t;
  d_.log.Infof("list accounts: remoteTypes=[{}] mine={} includeTasks={}", joined, mine, include_tasks);
  const bool with_ncs = std::find(types.begin(), types.end(), std::string(model::kRemoteTypeNCS)) != types.end();
  const Ctx& ctx = c.Req().context;
  std::vector<rb::ListAccountsOption> options;
  if (mine) options.push_back(rb::WithAccountUserID(*user));
  if (!types.empty()) options.push_back(rb::WithAccountRemoteTypes(types));
  std::vector<model::RemoteBackupAccount> accounts;
  try {
    if (!d_.accounts) throw vask::errors::Unavailable("remote backup accounts are not available");
    accounts = d_.accounts->ListAccounts(ctx, options);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to list accounts: {}", e.what());
    return c.InternalError(frame::ErrInternal());
  }
  std::optional<model::RemoteBackupTasks> tasks;
  if (include_tasks || with_ncs) {
    try {
      if (!d_.tasks) throw vask::errors::Unavailable("task manager is not available");
      tasks = d_.tasks->GetTasks(ctx, {});
    } catch (const std::exception& e) {
      d_.log.Errorf("failed to get tasks: {}", e.what());
    }
  }
  if (include_tasks && !accounts.empty() && tasks) PopulateAccountTasks(accounts, *tasks);
  if (with_ncs) {
    if (auto ncs = SynthesizeNCSAccount(ctx, tasks.value_or(model::RemoteBackupTasks{}), include_tasks)) {
      accounts.push_back(std::move(*ncs));
    }
  }
  c.JSON(200, resp::NewCollectionResponse(accounts, resp::kBrief));
}

void AccountAPI::DeleteAccount(Context& c) {
  const Uuid id = AccountIDOf(c);
  auto user = Open(c, "delete account " + id.String());
  if (!user) return;
  try {
    if (!d_.accounts) throw vask::errors::Unavailable("remote backup accounts are not available");
    d_.accounts->DeleteAccount(c.Req().context, id);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to delete account: {}", e.what());
    return SendRemoteBackupError(c, e);
  }
  d_.log.Infof("successfully deleted account {}", id.String());
  c.Ok();
}

void AccountAPI::CheckAccountStatus(Context& c) {
  const Uuid id = AccountIDOf(c);
  auto user = Open(c, "check account " + id.String());
  if (!user) return;
  model::RemoteBackupAccount account;
  try {
    if (!d_.accounts) throw vask::errors::Unavailable("remote backup accounts are not available");
    account = d_.accounts->CheckAccountStatus(c.Req().context, id);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to check account status: {}", e.what());
    return SendRemoteBackupError(c, e);
  }
  c.JSON(200, resp::NewSingleResponse(account, resp::kBrief));
}

}  // namespace sundrel::api::remotebackupapi
