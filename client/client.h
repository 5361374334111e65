#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::client {

namespace pb = ::sundrel::zdc;

// The configuration key (section "zdc") naming the daemon's socket, and its
// default value.
inline constexpr std::string_view kSocketKey = "socket";
inline constexpr std::string_view kDefaultSocket = "/run/zdcd/zdcd.sock";

// The largest frame accepted from the daemon; a longer one counts as a broken
// connection.
inline constexpr std::uint32_t kMaxFrameLength = 16u << 20;

// Codes of the client's own errors (compare with Error::Has or HasCode).
inline constexpr std::string_view kErrClientClosed = "zdc client closed";
inline constexpr std::string_view kErrConnectionLost = "zdc connection lost";

// A reply whose status is neither 200 nor 204. Its text is the status's
// enumeration name ("STATUS_NOT_FOUND"); the daemon's explanation, when it
// gave one, is kept apart in detail().
// The whole reply stays readable through response(), for requests whose
// result travels with a failure (SambaADEnable).
class StatusError : public vask::errors::Error {
 public:
  explicit StatusError(pb::Response response);
  pb::Status status() const noexcept { return response_->status(); }
  const std::string& detail() const noexcept { return response_->message(); }
  const pb::Response& response() const noexcept { return *response_; }

 private:
  std::shared_ptr<const pb::Response> response_;
};

// The request options; each With... option sets one field.
struct Options {
  std::optional<pb::Prop> properties;
  std::string encryption_password;
  bool data_checksum = false;
  bool deferred_deletion = false;
  std::string custom_deferred_deletion_name;
  std::string custom_destination;
  bool write_perm = false;
  bool read_only_perm = false;
  pb::EcryptfsMountType mount_type = pb::ECRYPTFS_MOUNT_TYPE_UNSPECIFIED;
  std::optional<std::vector<std::string>> field_mask;
  std::string root_path;
  bool encrypted = false;
  pb::SambaShareFilesystem filesystem = pb::SAMBA_SHARE_FILESYSTEM_UNSPECIFIED;
  std::vector<std::string> additional_usernames_for_smb_session_kill;
  bool writes_uncommitted = false;
  std::string mount_source_filter;
  std::string mount_target_filter;
};
using Option = std::function<void(Options&)>;
using OptionList = std::vector<Option>;

Option WithProperties(pb::Prop prop);
Option WithEncryptionPassword(std::string password);
Option WithDataChecksum();
Option WithDeferredDeletion();
Option WithCustomDeferredDeletionName(std::string name);
Option WithCustomDestination(std::string snapshot_path);
Option WithWritePerm();
Option WithReadOnlyPerm();
Option WithMountType(pb::EcryptfsMountType type);
// Sets the field mask to exactly these property names (an empty mask when
// none are given); without the option every property is read.
Option WithFieldMask(std::vector<std::string> names = {});
Option WithRootPath(std::string root_path);
Option WithEncrypted(bool encrypted);
Option WithFilesystem(pb::SambaShareFilesystem filesystem);
Option WithAdditionalUsernamesForSMBSessionKill(std::vector<std::string> usernames);
Option WithWritesUncommitted();
Option WithMountSource(std::string source);
Option WithMountTarget(std::string target);

struct EcryptfsMountEntry {
  std::string source;
  std::string target;
};

// The client of the privileged configuration daemon: one connection to its
// UNIX socket, shared by every caller. Requests from many threads may be in
// flight at once; replies are matched to them by id. There is no client-side
// time-out. When the connection is down a request dials again and is sent
// again, until a dial fails; after Close every request fails at once.
class Client {
 public:
  explicit Client(std::string socket_path, vask::logger::Logger log = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection; requests waiting for a reply and every later one
  // fail with kErrClientClosed.
  void Close();

  // Sends a request as it is (its id is assigned here) and returns the reply
  // when its status is 200 or 204; otherwise throws StatusError.
  pb::Response Send(pb::Request request);
  // A request that carries the operation alone.
  pb::Response Send(pb::Op op);

  // Drives, quotas, properties, workspaces.
  void DriveCreate(const std::string& path, const std::string& user, const std::string& group,
                   const OptionList& opts = {});
  void DriveDelete(const std::string& path, const OptionList& opts = {});
  void DriveRename(const std::string& source_path, const std::string& target_path);
  void DriveQuotaSet(const std::string& path, const std::string& limit);
  std::optional<pb::QuotaInfo> DriveQuotaGet(const std::string& path, bool with_writes_uncommitted,
                                             const OptionList& opts = {});
  std::optional<pb::QuotaInfo> DriveQuotaGroupGet(const std::string& path, pb::QuotaGroup group,
                                                  bool with_writes_uncommitted);
  std::optional<pb::Prop> DrivePropGet(const std::string& path, const OptionList& opts = {});
  void DrivePropSet(const std::string& path, const pb::Prop& prop);
  void DriveWorkspaceInit(const std::string& path, const std::string& user, const std::string& group);
  void DriveWorkspaceClose(const std::string& path);
  void DriveMoveToTrash(const std::string& source_path, const std::string& target_path,
                        const OptionList& opts = {});
  void DriveEmptyTrash(const std::string& path, const OptionList& opts = {});
  void DriveCommitDeletion(const std::string& id, const OptionList& opts = {});

  // Snapshots.
  void DriveSnapshotTake(const std::string& path, const std::string& name, const OptionList& opts = {});
  void DriveSnapshotDelete(const std::string& path, const OptionList& opts = {});
  void DriveSnapshotRestore(const std::string& snapshot_path, const std::string& restore_path,
                            const OptionList& opts = {});
  std::vector<pb::SnapshotCoverage> DriveSnapshotCoverageGet(const std::vector<std::string>& paths);

  // Encryption.
  void DriveEcryptfsMount(const std::string& password, const std::string& encrypted_dir,
                          const std::string& mount_point, const OptionList& opts = {});
  void DriveEcryptfsUnmount(const std::string& mount_point);
  std::vector<EcryptfsMountEntry> DriveEcryptfsMountFind(const OptionList& opts = {});
  void DriveEncryptionLock(const std::string& path);
  void DriveEncryptionUnlock(const std::string& password, const std::string& path,
                             const OptionList& opts = {});
  void DriveBindMount(const std::string& source_dir, const std::string& mount_point);

  // Accounts and SMB.
  void SambaAdminAdd(const std::string& username);
  void SambaAdminDel(const std::string& username);
  void SambaDriveOn(const std::string& username, const OptionList& opts = {});
  void SambaDriveOff(const std::string& username, const OptionList& opts = {});
  void SambaUserOn(const std::string& username);
  void SambaUserOff(const std::string& username);
  void CreateLocalUser(const std::string& username, const std::string& password,
                       bool with_personal_drive_access, const OptionList& opts = {});
  void CreateQXUser(const std::string& username, const OptionList& opts = {});
  void UserDel(const std::string& username);
  void UserPasswd(const std::string& username, const std::string& password);
  void TransQXUserToLocalUser(const std::string& old_username, const std::string& new_username,
                              const std::string& password, bool with_personal_drive_access,
                              const OptionList& opts = {});
  void RollbackQXUser(const std::string& local_username, const std::string& system_username,
                      const OptionList& opts = {});
  std::vector<pb::SambaShadowShare> SambaShadowShareList();
  void SambaShadowShareUpdate(const std::string& name, const std::string& valid_user,
                              const std::string& map_to_user, const OptionList& opts = {});
  void SambaShadowShareDelete(const std::string& name);
  void SambaShadowShareRegen();
  void SambaUserPermissionSync(const std::vector<pb::SambaUserPermission>& permissions);
  void SambaUserShareUpdate(const std::string& username, const OptionList& opts = {});
  void SambaUserShareDelete(const std::string& username);
  void SambaShareUpdate(const std::string& uuid, const std::string& payload_path);
  void SambaShareDelete(const std::string& uuid);

  // Active Directory.
  std::optional<pb::SambaADTestResult> SambaADTest();
  // On a failed status the result, when the daemon sent one, is in the
  // StatusError's response().samba_ad_enable_result().
  std::optional<pb::SambaADEnableResult> SambaADEnable(const std::string& domain, const std::string& workgroup,
                                                       const std::string& self_ip, const std::string& username,
                                                       const std::string& password);
  void SambaADDisable(const std::string& username, const std::string& password);
  void SambaADUpdateUsernameMap(const std::vector<pb::SambaADUsernameMapEntry>& entries);

  // NFS, system units, rsync.
  pb::Response NFSActivate();
  pb::Response NFSDeactivate();
  std::optional<pb::NFSExportfsResult> NFSExportConfigReplaceAll(const std::vector<pb::NFSExportConfig>& configs);
  std::optional<pb::NFSExportfsResult> NFSExportConfigDelete(pb::NFSExportDriveType type, const std::string& id);
  std::string ServiceState(const std::string& service);
  void RsyncUserAdd(const std::string& username, const std::string& password);
  void RsyncUserDel(const std::string& username);
  void RsyncUserPasswd(const std::string& username, const std::string& password);
  void RsyncConfigReplaceAll(const std::string& content);

  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Conn;
  struct Slot;

  // The live connection, dialled when there is none; throws the dial error.
  std::shared_ptr<Conn> Connection();
  // One exchange; the reply whatever its status.
  pb::Response Exchange(pb::Request request);

  std::string socket_path_;
  vask::logger::Logger log_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace sundrel::client
