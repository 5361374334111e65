#pragma once

// What the destinations see of the rclone daemon when a remote's secret is
// kept in a remote backup account: the remote-control client's operations,
// with secrets injected per call, and the remote's whole configuration with
// its secret, for an rclone process's environment.
//
// The adapters (internal/remotebackup/rcloneadapter) implement it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/remote_config.h"
#include "pkg/rclone/client.h"

namespace sundrel::remotebackup {

class RcloneClientAdapter : public rclone::RcloneClient {
 public:
  // The stored parameters with the secret filled in and "account_id"; for
  // OAuth2 remotes also the application's client credentials.
  virtual rclone::RawConfig GetOverwriteRemoteRaw(const Ctx& ctx, const std::string& name) = 0;
};

// The accounts as the adapters use them.
class AdapterAccounts {
 public:
  virtual ~AdapterAccounts() = default;
  // The account's opened credential; `refresh` renews an expired OAuth2
  // token and stores it first.
  virtual std::string Credential(const Ctx& ctx, const model::Uuid& id, bool refresh) = 0;
  virtual bool CredentialDecryptable(const Ctx& ctx, const model::Uuid& id) = 0;
  virtual void UpdateAccountCred(const Ctx& ctx, const model::Uuid& id, const std::string& credential) = 0;
};

// A remote given whole, in place of its name.
struct InlineRemote final : rclone::OverwriteRemote {
  rclone::RawConfig raw;
  explicit InlineRemote(rclone::RawConfig r) : raw(std::move(r)) {}
  rclone::RawConfig OverwriteRemoteParameters() const override { return raw; }
};

// Listed folders as destination entries: the path, its last element as the
// name.
inline std::vector<model::DirEntry> DirEntriesOf(const std::vector<rclone::DirEntry>& listed) {
  std::vector<model::DirEntry> out;
  out.reserve(listed.size());
  for (const auto& e : listed) {
    const auto pos = e.path.find_last_of('/');
    out.push_back({e.path, pos == std::string::npos ? e.path : e.path.substr(pos + 1), ""});
  }
  return out;
}

}  // namespace sundrel::remotebackup
