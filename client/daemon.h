#pragma once

// What managers hold of the privileged configuration daemon: its operations
// over plain values, the request options, and the errors. The wire format
// stays with the implementation (client/client.h).
//
//   client::Daemon& zdc = ...;
//   zdc.DriveCreate(path, "root", "root", {client::WithDeferredDeletion()});
//   std::optional<client::QuotaInfo> q = zdc.DriveQuotaGet(path, false);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/types.h"
#include "vask/errors/error.h"

namespace sundrel::zdc {
class Response;  // the daemon's reply message, proto/zdc/zdc.pb.h
}

namespace sundrel::client {

// A reply whose status is neither 200 nor 204. Its text and code are the
// status's enumeration name ("STATUS_NOT_FOUND"); the daemon's explanation,
// when it gave one, is kept apart in detail().
// The whole reply stays readable through response() (include the message
// header to read it), for requests whose result travels with a failure
// (SambaADEnable).
class StatusError : public vask::errors::Error {
 public:
  explicit StatusError(zdc::Response response);
  Status status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }
  const zdc::Response& response() const noexcept { return *response_; }

 private:
  Status status_;
  std::string detail_;
  std::shared_ptr<const zdc::Response> response_;
};

// The request options; each With... option sets one field.
struct Options {
  std::optional<Prop> properties;
  std::string encryption_password;
  bool data_checksum = false;
  bool deferred_deletion = false;
  std::string custom_deferred_deletion_name;
  std::string custom_destination;
  bool write_perm = false;
  bool read_only_perm = false;
  EcryptfsMountType mount_type = EcryptfsMountType::kUnspecified;
  std::optional<std::vector<std::string>> field_mask;
  std::string root_path;
  bool encrypted = false;
  SambaShareFilesystem filesystem = SambaShareFilesystem::kUnspecified;
  std::vector<std::string> additional_usernames_for_smb_session_kill;
  bool writes_uncommitted = false;
  std::string mount_source_filter;
  std::string mount_target_filter;
};
using Option = std::function<void(Options&)>;
using OptionList = std::vector<Option>;

// The options applied in order; empty entries are skipped.
Options Apply(const OptionList& opts);

Option WithProperties(Prop prop);
Option WithEncryptionPassword(std::string password);
Option WithDataChecksum();
Option WithDeferredDeletion();
Option WithCustomDeferredDeletionName(std::string name);
Option WithCustomDestination(std::string snapshot_path);
Option WithWritePerm();
Option WithReadOnlyPerm();
Option WithMountType(EcryptfsMountType type);
// Sets the field mask to exactly these property names (an empty mask when
// none are given); without the option every property is read.
Option WithFieldMask(std::vector<std::string> names = {});
Option WithRootPath(std::string root_path);
Option WithEncrypted(bool encrypted);
Option WithFilesystem(SambaShareFilesystem filesystem);
Option WithAdditionalUsernamesForSMBSessionKill(std::vector<std::string> usernames);
Option WithWritesUncommitted();
Option WithMountSource(std::string source);
Option WithMountTarget(std::string target);

// The configuration daemon's operations. Every one throws StatusError for a
// failed status, and an error of kind unavailable when no reply came (the
// daemon cannot be dialled, or codes kZdcConnectionLost and kZdcClientClosed
// of vask/errors/codes.h).
// A result is absent when the daemon's reply carried none.
class Daemon {
 public:
  virtual ~Daemon() = default;

  // Ends the connection; requests waiting for a reply and every later one
  // fail with code kZdcClientClosed.
  virtual void Close() = 0;

  // Drives, quotas, properties, workspaces.
  virtual void DriveCreate(const std::string& path, const std::string& user, const std::string& group,
                           const OptionList& opts = {}) = 0;
  virtual void DriveDelete(const std::string& path, const OptionList& opts = {}) = 0;
  virtual void DriveRename(const std::string& source_path, const std::string& target_path) = 0;
  // `limit` is "none" or decimal bytes.
  virtual void DriveQuotaSet(const std::string& path, const std::string& limit) = 0;
  virtual std::optional<QuotaInfo> DriveQuotaGet(const std::string& path, bool with_writes_uncommitted,
                                                 const OptionList& opts = {}) = 0;
  virtual std::optional<QuotaInfo> DriveQuotaGroupGet(const std::string& path, QuotaGroup group,
                                                      bool with_writes_uncommitted) = 0;
  virtual std::optional<Prop> DrivePropGet(const std::string& path, const OptionList& opts = {}) = 0;
  virtual void DrivePropSet(const std::string& path, const Prop& prop) = 0;
  virtual void DriveWorkspaceInit(const std::string& path, const std::string& user, const std::string& group) = 0;
  virtual void DriveWorkspaceClose(const std::string& path) = 0;
  virtual void DriveMoveToTrash(const std::string& source_path, const std::string& target_path,
                                const OptionList& opts = {}) = 0;
  virtual void DriveEmptyTrash(const std::string& path, const OptionList& opts = {}) = 0;
  virtual void DriveCommitDeletion(const std::string& id, const OptionList& opts = {}) = 0;

  // Snapshots.
  virtual void DriveSnapshotTake(const std::string& path, const std::string& name, const OptionList& opts = {}) = 0;
  virtual void DriveSnapshotDelete(const std::string& path, const OptionList& opts = {}) = 0;
  virtual void DriveSnapshotRestore(const std::string& snapshot_path, const std::string& restore_path,
                                    const OptionList& opts = {}) = 0;
  // One entry per path, in the order of `paths`, when the daemon answers all.
  virtual std::vector<SnapshotCoverage> DriveSnapshotCoverageGet(const std::vector<std::string>& paths) = 0;

  // Encryption.
  virtual void DriveEcryptfsMount(const std::string& password, const std::string& encrypted_dir,
                                  const std::string& mount_point, const OptionList& opts = {}) = 0;
  virtual void DriveEcryptfsUnmount(const std::string& mount_point) = 0;
  virtual std::vector<EcryptfsMountEntry> DriveEcryptfsMountFind(const OptionList& opts = {}) = 0;
  virtual void DriveEncryptionLock(const std::string& path) = 0;
  virtual void DriveEncryptionUnlock(const std::string& password, const std::string& path,
                                     const OptionList& opts = {}) = 0;
  virtual void DriveBindMount(const std::string& source_dir, const std::string& mount_point) = 0;

  // Accounts and SMB.
  virtual void SambaAdminAdd(const std::string& username) = 0;
  virtual void SambaAdminDel(const std::string& username) = 0;
  virtual void SambaDriveOn(const std::string& username, const OptionList& opts = {}) = 0;
  virtual void SambaDriveOff(const std::string& username, const OptionList& opts = {}) = 0;
  virtual void SambaUserOn(const std::string& username) = 0;
  virtual void SambaUserOff(const std::string& username) = 0;
  virtual void CreateLocalUser(const std::string& username, const std::string& password,
                               bool with_personal_drive_access, const OptionList& opts = {}) = 0;
  virtual void CreateQXUser(const std::string& username, const OptionList& opts = {}) = 0;
  virtual void UserDel(const std::string& username) = 0;
  virtual void UserPasswd(const std::string& username, const std::string& password) = 0;
  virtual void TransQXUserToLocalUser(const std::string& old_username, const std::string& new_username,
                                      const std::string& password, bool with_personal_drive_access,
                                      const OptionList& opts = {}) = 0;
  virtual void RollbackQXUser(const std::string& local_username, const std::string& system_username,
                              const OptionList& opts = {}) = 0;
  virtual std::vector<SambaShadowShare> SambaShadowShareList() = 0;
  virtual void SambaShadowShareUpdate(const std::string& name, const std::string& valid_user,
                                      const std::string& map_to_user, const OptionList& opts = {}) = 0;
  virtual void SambaShadowShareDelete(const std::string& name) = 0;
  virtual void SambaShadowShareRegen() = 0;
  virtual void SambaUserPermissionSync(const std::vector<SambaUserPermission>& permissions) = 0;
  virtual void SambaUserShareUpdate(const std::string& username, const OptionList& opts = {}) = 0;
  virtual void SambaUserShareDelete(const std::string& username) = 0;
  virtual void SambaShareUpdate(const std::string& uuid, const std::string& payload_path) = 0;
  virtual void SambaShareDelete(const std::string& uuid) = 0;
  // Regenerates every installed share (a request without message).
  virtual void SambaShareRegen() = 0;

  // Active Directory.
  virtual std::optional<SambaADTestResult> SambaADTest() = 0;
  virtual std::optional<SambaADEnableResult> SambaADEnable(const std::string& domain, const std::string& workgroup,
                                                           const std::string& self_ip, const std::string& username,
                                                           const std::string& password) = 0;
  virtual void SambaADDisable(const std::string& username, const std::string& password) = 0;
  virtual void SambaADUpdateUsernameMap(const std::vector<SambaADUsernameMapEntry>& entries) = 0;

  // NFS, system units, rsync.
  virtual void NFSActivate() = 0;
  virtual void NFSDeactivate() = 0;
  virtual std::optional<NFSExportfsResult> NFSExportConfigReplaceAll(const std::vector<NFSExportConfig>& configs) = 0;
  virtual std::optional<NFSExportfsResult> NFSExportConfigDelete(NFSExportDriveType type, const std::string& id) = 0;
  // The unit's state ("active", "inactive", ...); empty when the reply had none.
  virtual std::string ServiceState(const std::string& service) = 0;
  // The SMB server (unit "smbd") and Time Machine (unit "time-machine").
  virtual void SMBActivate() = 0;
  virtual void SMBDeactivate() = 0;
  virtual void TimeMachineActivate() = 0;
  virtual void TimeMachineDeactivate() = 0;
  virtual void RsyncUserAdd(const std::string& username, const std::string& password) = 0;
  virtual void RsyncUserDel(const std::string& username) = 0;
  virtual void RsyncUserPasswd(const std::string& username, const std::string& password) = 0;
  // An empty `content` clears the configuration.
  virtual void RsyncConfigReplaceAll(const std::string& content) = 0;
};

}  // namespace sundrel::client
