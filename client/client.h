#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon.h"
#include "vask/logger/logger.h"

// The daemon's wire messages; the units that build or read them include
// "proto/zdc/zdc.pb.h" themselves.
namespace sundrel::zdc {
class Request;
class Response;
enum Op : int;
}  // namespace sundrel::zdc

namespace sundrel::client {

namespace pb = ::sundrel::zdc;

// The configuration key (section "zdc") naming the daemon's socket, and its
// default value.
inline constexpr std::string_view kSocketKey = "socket";
inline constexpr std::string_view kDefaultSocket = "/run/zdcd/zdcd.sock";

// The largest frame accepted from the daemon; a longer one counts as a broken
// connection.
inline constexpr std::uint32_t kMaxFrameLength = 16u << 20;

// The client of the privileged configuration daemon: one connection to its
// UNIX socket, shared by every caller. Requests from many threads may be in
// flight at once; replies are matched to them by id. There is no client-side
// time-out. When the connection is down a request dials again and is sent
// again, until a dial fails; after Close every request fails at once.
class Client : public Daemon {
 public:
  explicit Client(std::string socket_path, vask::logger::Logger log = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() override;

  // Sends a request as it is (its id is assigned here) and returns the reply
  // when its status is 200 or 204; otherwise throws StatusError.
  pb::Response Send(pb::Request request);
  // A request that carries the operation alone.
  pb::Response Send(pb::Op op);

  // The daemon's operations, as documented on Daemon.
  // Drives, quotas, properties, workspaces.
  void DriveCreate(const std::string& path, const std::string& user, const std::string& group,
                   const OptionList& opts = {}) override;
  void DriveDelete(const std::string& path, const OptionList& opts = {}) override;
  void DriveRename(const std::string& source_path, const std::string& target_path) override;
  void DriveQuotaSet(const std::string& path, const std::string& limit) override;
  std::optional<QuotaInfo> DriveQuotaGet(const std::string& path, bool with_writes_uncommitted,
                                         const OptionList& opts = {}) override;
  std::optional<QuotaInfo> DriveQuotaGroupGet(const std::string& path, QuotaGroup group,
                                              bool with_writes_uncommitted) override;
  std::optional<Prop> DrivePropGet(const std::string& path, const OptionList& opts = {}) override;
  void DrivePropSet(const std::string& path, const Prop& prop) override;
  void DriveWorkspaceInit(const std::string& path, const std::string& user, const std::string& group) override;
  void DriveWorkspaceClose(const std::string& path) override;
  void DriveMoveToTrash(const std::string& source_path, const std::string& target_path,
                        const OptionList& opts = {}) override;
  void DriveEmptyTrash(const std::string& path, const OptionList& opts = {}) override;
  void DriveCommitDeletion(const std::string& id, const OptionList& opts = {}) override;

  // Snapshots.
  void DriveSnapshotTake(const std::string& path, const std::string& name, const OptionList& opts = {}) override;
  void DriveSnapshotDelete(const std::string& path, const OptionList& opts = {}) override;
  void DriveSnapshotRestore(const std::string& snapshot_path, const std::string& restore_path,
                            const OptionList& opts = {}) override;
  std::vector<SnapshotCoverage> DriveSnapshotCoverageGet(const std::vector<std::string>& paths) override;

  // Encryption.
  void DriveEcryptfsMount(const std::string& password, const std::string& encrypted_dir,
                          const std::string& mount_point, const OptionList& opts = {}) override;
  void DriveEcryptfsUnmount(const std::string& mount_point) override;
  std::vector<EcryptfsMountEntry> DriveEcryptfsMountFind(const OptionList& opts = {}) override;
  void DriveEncryptionLock(const std::string& path) override;
  void DriveEncryptionUnlock(const std::string& password, const std::string& path,
                             const OptionList& opts = {}) override;
  void DriveBindMount(const std::string& source_dir, const std::string& mount_point) override;

  // Accounts and SMB.
  void SambaAdminAdd(const std::string& username) override;
  void SambaAdminDel(const std::string& username) override;
  void SambaDriveOn(const std::string& username, const OptionList& opts = {}) override;
  void SambaDriveOff(const std::string& username, const OptionList& opts = {}) override;
  void SambaUserOn(const std::string& username) override;
  void SambaUserOff(const std::string& username) override;
  void CreateLocalUser(const std::string& username, const std::string& password,
                       bool with_personal_drive_access, const OptionList& opts = {}) override;
  void CreateQXUser(const std::string& username, const OptionList& opts = {}) override;
  void UserDel(const std::string& username) override;
  void UserPasswd(const std::string& username, const std::string& password) override;
  void TransQXUserToLocalUser(const std::string& old_username, const std::string& new_username,
                              const std::string& password, bool with_personal_drive_access,
                              const OptionList& opts = {}) override;
  void RollbackQXUser(const std::string& local_username, const std::string& system_username,
                      const OptionList& opts = {}) override;
  std::vector<SambaShadowShare> SambaShadowShareList() override;
  void SambaShadowShareUpdate(const std::string& name, const std::string& valid_user,
                              const std::string& map_to_user, const OptionList& opts = {}) override;
  void SambaShadowShareDelete(const std::string& name) override;
  void SambaShadowShareRegen() override;
  void SambaUserPermissionSync(const std::vector<SambaUserPermission>& permissions) override;
  void SambaUserShareUpdate(const std::string& username, const OptionList& opts = {}) override;
  void SambaUserShareDelete(const std::string& username) override;
  void SambaShareUpdate(const std::string& uuid, const std::string& payload_path) override;
  void SambaShareDelete(const std::string& uuid) override;
  void SambaShareRegen() override;

  // Active Directory.
  std::optional<SambaADTestResult> SambaADTest() override;
  std::optional<SambaADEnableResult> SambaADEnable(const std::string& domain, const std::string& workgroup,
                                                   const std::string& self_ip, const std::string& username,
                                                   const std::string& password) override;
  void SambaADDisable(const std::string& username, const std::string& password) override;
  void SambaADUpdateUsernameMap(const std::vector<SambaADUsernameMapEntry>& entries) override;

  // NFS, system units, rsync.
  void NFSActivate() override;
  void NFSDeactivate() override;
  std::optional<NFSExportfsResult> NFSExportConfigReplaceAll(const std::vector<NFSExportConfig>& configs) override;
  std::optional<NFSExportfsResult> NFSExportConfigDelete(NFSExportDriveType type, const std::string& id) override;
  std::string ServiceState(const std::string& service) override;
  void SMBActivate() override;
  void SMBDeactivate() override;
  void TimeMachineActivate() override;
  void TimeMachineDeactivate() override;
  void RsyncUserAdd(const std::string& username, const std::string& password) override;
  void RsyncUserDel(const std::string& username) override;
  void RsyncUserPasswd(const std::string& username, const std::string& password) override;
  void RsyncConfigReplaceAll(const std::string& content) override;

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
