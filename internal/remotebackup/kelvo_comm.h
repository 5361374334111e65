#pragma once

// Both ends of the SMB credential exchange between consoles of the family,
// carried by the cloud's device messages. The requesting side asks a peer
// for the credential of the user (named by SSO id) who owns a "kelvo" task;
// the answering side checks the request and hands out this console's
// connected interfaces, port 445 and either the user's own shadow account
// or the legacy backup account "sundrel-backup", whose generated password
// is kept sealed in drive_secrets and set on the system account at start.
//
//   auto peers = std::make_shared<KelvoComm>(std::move(deps));
//   peers->RegisterDM(dm_manager);          // at construction
//   peers->InitRazivOduvaUsers();           // once the console is set up
//
// No password reaches a log.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/clouddm/clouddm.h"
#include "internal/model/user.h"
#include "internal/remotebackup/smb_manager.h"
#include "pkg/sealedbox/secret_password.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/semver/semver.h"

namespace sundrel::remotebackup {

inline constexpr std::string_view kDMSMBCredential = "remote-backup:smb-credential";
inline constexpr std::string_view kDMShadowUserSMBCredential = "remote-backup:shadow-user-smb-credential";
inline constexpr std::string_view kDMUsername = "remote-backup:username";
inline constexpr std::string_view kLegacyBackupAccount = "sundrel-backup";
inline constexpr std::string_view kDriveManageScope = "manage:controller:drive";
inline constexpr std::string_view kLegacySecretID = "b4b5fee1-5e53-446c-94e1-b96388eaf00e";
inline constexpr std::string_view kLegacyPlainSecretID = "c10aa30f-847b-4284-98ff-de0f095e44af";
inline constexpr int kPeerSMBPort = 445;

// A failed credential request: the peer's refusal ("E_FORBIDDEN",
// "E_SMB_DISABLED", both of kind forbidden) or anything else
// ("E_INTERNAL"). Its text is the message alone; `raw` is the error that
// caused it, when there was one.
class SMBCredentialError : public vask::errors::Error {
 public:
  SMBCredentialError(std::string msg, std::string code, std::exception_ptr raw = nullptr);
  std::exception_ptr raw() const { return raw_; }

 private:
  std::exception_ptr raw_;
};

// A console of the user's cloud account as a backup destination.
struct RemoteBackupKELVO {
  std::string name, model, device_id, state;
  bool operator==(const RemoteBackupKELVO&) const = default;
};

// What the cloud's console list tells of a console.
struct PeerConsole {
  std::string device_id, console_name, console_type, console_state;
  struct App {
    std::string name, version;
  };
  std::vector<App> applications;
  std::map<std::string, std::vector<std::string>> user_permissions;
};

struct KelvoCommDeps {
  vask::logger::Logger log;  // topic "remoteBackupKelvoCommManager"
  std::shared_ptr<vask::database::DB> db;
  // Requesting side.
  std::shared_ptr<clouddm::Client> dm;
  std::function<std::string()> self_device_id;
  std::function<std::vector<PeerConsole>(const vask::ctx::Context&, const std::string& sso_id)> console_list;
  std::string min_drive_version = "1.0.0";  // throws at construction when it does not parse
  // Answering side. Whether the service "smb" is enabled; throws (kind not
  // found when the service is not registered).
  std::function<bool()> smb_enabled;
  // Every directory user (the cache may answer).
  std::function<std::vector<model::NosUser>()> directory_users;
  // The users row of the id with its applied profile; throws kind not found
  // when there is none.
  std::function<model::User(const model::Uuid&)> drive_user;
  // This console's connected interfaces; none: no hardware description.
  std::function<std::optional<std::vector<KelvoNetworkInterface>>()> interfaces;
  // The user's shadow SMB account (created when missing): name, password.
  std::function<std::pair<std::string, std::string>(const model::User&)> shadow_cred;
  // Legacy account: the sealer and the system account's password setter.
  std::shared_ptr<const sealedbox::SecretPassword> sealer;
  std::function<void(const std::string& account, const std::string& password)> set_account_password;
};

class KelvoComm final : public KelvoCommManager {
 public:
  explicit KelvoComm(KelvoCommDeps deps);

  KelvoSMBCredential GetSMBCredential(const Ctx& ctx, const std::string& device_id,
                                      const std::string& sso_id) override;
  KelvoSMBCredential GetShadowUserSMBCredential(const Ctx& ctx, const std::string& device_id,
                                                const std::string& sso_id);
  std::vector<RemoteBackupKELVO> GetKelvoList(const Ctx& ctx, const std::string& sso_id);
  // Gives the legacy account its password (created or migrated first when
  // needed); failures are logged and change nothing.
  void InitRazivOduvaUsers();
  void RegisterDM(clouddm::Registrator& dispatcher);

  // The legacy account's current password; throws.
  std::string GetLegacyPassword();

  clouddm::Reply OnGetLegacySMBCredential(const Ctx& ctx, const clouddm::CloudDMEventPayload& p);
  clouddm::Reply OnGetShadowUserSMBCredential(const Ctx& ctx, const clouddm::CloudDMEventPayload& p);
  clouddm::Reply OnGetUsername(const Ctx& ctx, const clouddm::CloudDMEventPayload& p);

 private:
  struct Checked;
  KelvoSMBCredential AskPeer(const Ctx& ctx, const std::string& device_id, const std::string& sso_id,
                             std::string_view type, std::string_view what, std::shared_ptr<const nlohmann::json> data,
                             bool legacy_member);
  Checked CheckRequest(const std::string& sso_id);
  nlohmann::json ShadowCredential(const Checked& c);
  bool HasCompatibleDrive(const PeerConsole& c) const;
  std::string ReadSealed(vask::database::Executor& e, bool lock);
  std::string InitPassword(vask::database::Executor& tx);
  std::string MigratePlainTextPassword(vask::database::Executor& tx);
  std::string CreatePassword(vask::database::Executor& tx);

  KelvoCommDeps d_;
  vask::semver::Version min_drive_;
};

}  // namespace sundrel::remotebackup
