#pragma once

// The two credential-injecting clients of the rclone daemon: one for the
// OAuth2 remotes ("drive", "onedrive", "dropbox"), one for the S3-type
// remotes ("s3" of AWS or Wasabi, "b2").
//
//   auto oauth = rcloneadapter::NewOAuth2ClientAdapter(rc, cryptor, oauth_cfg, accounts, log);
//   oauth->CreateConfig(ctx, "task-…", raw);          // stored with "token" empty
//   oauth->List(ctx, "task-…:Backups", "");            // the whole remote inline, token included
//
// A remote whose "account_id" names an account takes its secret from the
// account; any other remote keeps its secret sealed in its own
// configuration. Neither adapter writes a secret into rclone's stored
// configuration: created and updated remotes carry the empty text under
// the secret key, and folder and transfer calls pass the remote inline, so
// rclone holds the secret for that one call. The OAuth2 adapter refreshes
// a token that rclone could not use and tries the call once more.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/model/schedule/remote_backup.h"
#include "internal/oauth2/flows.h"
#include "internal/remotebackup/client_adapter.h"
#include "pkg/rclone/configs.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace sundrel::remotebackup {
class AccountManager;
}

namespace sundrel::remotebackup::rcloneadapter {

// The account manager's accounts; OAuth2 reads refresh an expired token.
std::shared_ptr<AdapterAccounts> AccountsOf(std::shared_ptr<AccountManager> accounts);

// Accounts set after construction (the account manager is built after the
// clients that use the adapters); "account manager not set" until then.
class LateAccounts final : public AdapterAccounts {
 public:
  void Set(std::shared_ptr<AdapterAccounts> accounts);
  std::string Credential(const Ctx& ctx, const model::Uuid& id, bool refresh) override;
  bool CredentialDecryptable(const Ctx& ctx, const model::Uuid& id) override;
  void UpdateAccountCred(const Ctx& ctx, const model::Uuid& id, const std::string& credential) override;

 private:
  std::shared_ptr<AdapterAccounts> Get() const;
  mutable std::mutex mu_;
  std::shared_ptr<AdapterAccounts> accounts_;
};

// The retries of a token refresh (vask/retry): two, about 500 ms and then
// 750 ms apart, each varied by half either way.
struct RefreshRetry : vask::retry::Policy {
  RefreshRetry() : vask::retry::Policy{.max_interval = std::chrono::milliseconds::max(), .max_retries = 2} {}
  // Waits between attempts; the caller's context does not cut it short.
  std::function<void(std::chrono::milliseconds)> sleep;  // null: sleeps
};

// The cryptor opens secrets stored sealed in a remote's own configuration
// (remotes of no account); without one such a secret fails with "credential
// cryptor not initialized", reported as a re-authentication.
std::shared_ptr<RcloneClientAdapter> NewOAuth2ClientAdapter(std::shared_ptr<rclone::RcloneClient> client,
                                                            std::shared_ptr<const model::AccountCredentialCryptor> cryptor,
                                                            std::shared_ptr<oauth2::ConfigManager> cfg,
                                                            std::shared_ptr<AdapterAccounts> accounts,
                                                            vask::logger::Logger logger, RefreshRetry retry = {});

std::shared_ptr<RcloneClientAdapter> NewS3ClientAdapter(std::shared_ptr<rclone::RcloneClient> client,
                                                        std::shared_ptr<const model::AccountCredentialCryptor> cryptor,
                                                        rclone::WasabiHosts wasabi,
                                                        std::shared_ptr<AdapterAccounts> accounts,
                                                        vask::logger::Logger logger);

}  // namespace sundrel::remotebackup::rcloneadapter
