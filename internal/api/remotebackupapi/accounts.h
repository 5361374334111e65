#pragma once

// The v1 remote backup account routes: the list of stored cloud accounts
// (optionally with the tasks that use each), deleting one, and checking
// one again. Asked for the cloud storage type, the list adds the console's
// own cloud storage account, made up from the subscription, the console
// owner's e-mail and the cloud storage tasks. Every route is for console
// managers; failures answer through SendRemoteBackupError.
//
//   auto api = std::make_shared<remotebackupapi::AccountAPI>(std::move(deps));
//   router.GET("/v1/remote-backup/accounts", [api](Context& c) { api->ListAccounts(c); });

#include <functional>
#include <memory>
#include <string>

#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/remotebackup/account_manager.h"

namespace sundrel::api::remotebackupapi {

// The fixed id of the cloud storage account.
inline constexpr std::string_view kNCSAccountID = "11111111-1111-1111-1111-111111111111";

struct AccountDeps {
  vask::logger::Logger log;
  std::shared_ptr<remotebackup::AccountManager> accounts;
  std::shared_ptr<TaskService> tasks;
  // Whether the user is a console manager; throws when it cannot tell.
  std::function<bool(const Uuid&)> check_manager;
  // The cloud storage subscription as an account status: "active",
  // "expired" (expired or not subscribed) or "unknown" (it could not be
  // read, or the cloud storage is not configured).
  std::function<std::string(const Ctx&)> subscription_status;
  // The console owner's id (nil when unknown) and a directory user.
  std::function<Uuid()> owner;
  std::function<model::NosUser(const Uuid&)> directory_user;
};

class AccountAPI {
 public:
  explicit AccountAPI(AccountDeps deps);

  void ListAccounts(vask::http::router::Context& c);
  void DeleteAccount(vask::http::router::Context& c);
  void CheckAccountStatus(vask::http::router::Context& c);

  // The cloud storage account of the "ncs" tasks among `tasks`; none when
  // there is no such task and the subscription is neither active nor
  // expired.
  std::optional<model::RemoteBackupAccount> SynthesizeNCSAccount(const Ctx& ctx, const model::RemoteBackupTasks& tasks,
                                                                 bool include_tasks) const;

 private:
  std::optional<Uuid> Open(vask::http::router::Context& c, const std::string& what) const;
  std::string ResolveOwnerEmail(const Uuid& owner) const;

  AccountDeps d_;
};


// Each account given the tasks that use it, in task order.
void PopulateAccountTasks(std::vector<model::RemoteBackupAccount>& accounts, const model::RemoteBackupTasks& tasks);

}  // namespace sundrel::api::remotebackupapi
