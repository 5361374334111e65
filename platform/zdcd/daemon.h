#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/logger/logger.h"

// The daemon protocol's messages; a unit that builds or reads them includes
// "proto/zdc/zdc.pb.h" itself.
namespace sundrel::zdc {
class Request;
class SambaADEnableResult;
class SambaADTestResult;
enum Op : int;
enum Status : int;
}  // namespace sundrel::zdc

namespace sundrel::platform::zdcd {

namespace pb = ::sundrel::zdc;

class Tree;

struct Options {
  std::string socket_path;
  // Every path a request names must lie below this folder.
  std::string root;
  // When not empty, every path must also lie below one of these absolute
  // folders (inside root): a daemon rooted at "/" then touches only them, and
  // refuses request paths that pass through a symbolic link.
  std::vector<std::string> allowed;
  // Where the recorded state is kept across restarts; empty keeps it in memory.
  std::string state_dir;
  // The folder standing for "/etc/samba/config.d"; empty: share files are not built.
  std::string samba_config_dir;
  // The folder of the account files ("passwd", "group", "shadow") that the
  // account operations change; empty: accounts are kept in the recorded
  // state only.
  std::string account_dir;
  // "logicalused" is "used" times this.
  double compression_ratio = 1.0;
  // Drives are btrfs subvolumes and their quotas qgroup limits that the
  // kernel enforces (btrfs.h); the folders drives are made in must lie on a
  // btrfs with quotas enabled. Off: plain folders, quotas only recorded.
  bool btrfs = false;
  // Restores behave as a dataset rollback (a console on ZFS): refused with
  // STATUS_CONFLICT while the drive has snapshots newer than the restored one.
  bool zfs_rollback = false;
  // eCryptfs mounts are real bind mounts of the lower folder on the mount
  // point (ecryptfs_bind.h), and bind mounts are real too; a reset unmounts
  // them. The process must own its mount namespace. Off: the mounts are
  // only recorded.
  bool ecryptfs_binds = false;
  // With ecryptfs_binds: eCryptfs mounts are real encrypted folders made with
  // gocryptfs (gocryptfs.h), and a Btrfs drive encrypted in place is locked
  // and unlocked by its mounts (encrypted_folders.h).
  bool gocryptfs = false;
  // Drives are datasets of a ZFS console (zfs_datasets.h): plain datasets
  // read "encryption" 1, "readonly" is enforced by a read-only mount, and
  // with gocryptfs a drive made with an encryption password is an encrypted
  // dataset that locks by being unmounted. The process must own its mount
  // namespace.
  bool zfs_datasets = false;
  // The state folder of the ZFS pool tool's stand-in (its pool model); when
  // set, a path in one of its pools ("/volume/<pool>/...") has the pool's
  // size and available space, as a dataset reports them. Empty: a path has
  // the space of the file system that holds it.
  std::string zfs_pools_dir;
  // The real SMB mode (smb_server.h): when set, the folder of the SMB
  // server's configuration and state. Start runs smbd, every installed share
  // document is a share of its smb.conf and SMB accounts get passdb entries.
  // Empty: share documents and SMB accounts are only recorded.
  std::string real_smb_dir;
  // The real exports mode (nfs_exports.h), inside a sandbox only: the exports
  // file the NFS export configuration is written to ("/etc/exports.d/
  // sundrel.exports"), after which exportfs runs and answers. Empty: the
  // exports are only recorded.
  std::string exports_file;
};

// How the stand-in answers one operation instead of doing it.
struct Fault {
  std::optional<pb::Status> status;  // answer this status, doing nothing
  std::chrono::milliseconds delay{0};  // wait first
  bool drop = false;                  // close the connection without a reply
  int times = -1;                     // how many requests it hits; -1: all
};

// The stand-in for the privileged configuration daemon: it serves the daemon
// protocol on a UNIX socket and gives drives, quotas, properties, workspaces,
// snapshots, deferred deletion and encryption real effects on folders below
// its root. Accounts go into the account files, SMB share documents into the
// SMB configuration folder; the rest of the SMB, AD, NFS, rsync and unit
// requests are kept as recorded state. Passwords are kept only hashed, and
// the request log holds "<erased>" in place of every secret field.
class Daemon {
 public:
  explicit Daemon(Options options, vask::logger::Logger log = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Listens on the socket (a stale socket file is replaced) and serves until Stop.
  void Start();
  // Closes the socket and every connection; requests being handled finish
  // first. Start may be called again.
  void Stop();
  bool Running() const;

  void SetFault(pb::Op op, Fault fault);
  void ClearFaults();
  // A restore that copies (no subvolumes) fails after copying part of the
  // snapshot, removing what it copied and leaving the live drive as it was.
  void SetRestoreFailsMidCopy(bool on);
  // With Options::gocryptfs: an encrypted drive folder laid out as a console
  // did before mode lists, unlocked HYBRID (encrypted_folders.h), and the
  // ciphertext of one file damaged so that reading it through its mount fails
  // with EIO. Paths are absolute, as in requests.
  void LayOutHybridDrive(const std::string& path, const std::string& password,
                         const std::map<std::string, std::string>& files);
  void DamageEncryptedFile(const std::string& path);

  // Every request received, in arrival order, secret fields erased.
  std::vector<pb::Request> Requests() const;
  void ClearRequests();

  // The recorded state (drives, quotas, snapshots, mounts, accounts, shares, units...).
  nlohmann::json State() const;
  void SetServiceState(const std::string& unit, const std::string& state);
  void SetADTestResult(const pb::SambaADTestResult& result);
  // The answer to OP_SAMBA_AD_ENABLE: its status and result.
  void SetADEnableAnswer(pb::Status status, const pb::SambaADEnableResult& result);
  // With `on`, OP_SAMBA_AD_TEST answers as a server with winbind installed
  // whose membership is the recorded one: every check enabled, the join
  // tested and the domain and workgroup given while joined (after an
  // accepted OP_SAMBA_AD_ENABLE), every check disabled otherwise. Off (the
  // default): the result set with SetADTestResult.
  void SetADTestFollowsJoin(bool on);

  // Back to a fresh daemon: no faults, no request log, the recorded state
  // and the AD answers at their defaults. Files below the root stay.
  void Reset();

  const Options& options() const { return options_; }

 private:
  struct Conn;
  struct Impl;

  void AcceptLoop();
  void ServeConn(std::shared_ptr<Conn> conn);
  void HandleOne(const std::shared_ptr<Conn>& conn, pb::Request req);

  Options options_;
  vask::logger::Logger log_;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread accept_thread_;
  std::map<Conn*, std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> conn_threads_;
  std::map<pb::Op, Fault> faults_;
  std::vector<pb::Request> requests_;
};

}  // namespace sundrel::platform::zdcd
