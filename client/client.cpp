#include "client/client.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/frame.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/codes.h"

namespace sundrel::client {

namespace errors = vask::errors;
namespace codes = vask::errors::codes;

namespace {

// A daemon that drops every attempt of one request would otherwise make the
// request loop for ever; after this many sends the loss is reported.
constexpr int kMaxSends = 5;

bool Succeeded(pb::Status status) { return status == pb::STATUS_OK || status == pb::STATUS_NO_CONTENT; }

}  // namespace

// Transport.

struct Client::Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<pb::Response> reply;  // none: the connection was lost
};

struct Client::Conn {
  explicit Conn(int fd_in) : fd(fd_in) {}
  ~Conn() {
    ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    ::close(fd);
  }

  // Makes the reader stop; it then fails every waiting request.
  void Break() { ::shutdown(fd, SHUT_RDWR); }

  bool Register(std::uint64_t id, std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (dead) return false;
    pending.emplace(id, std::move(slot));
    return true;
  }

  void Forget(std::uint64_t id) {
    std::lock_guard lock(mu);
    pending.erase(id);
  }

  bool Dead() {
    std::lock_guard lock(mu);
    return dead;
  }

  void ReadLoop(const vask::logger::Logger& log) {
    std::string frame;
    for (;;) {
      ReadResult r = ReadFrame(fd, frame, kMaxFrameLength);
      if (r != ReadResult::kFrame) {
        if (r == ReadResult::kTooLarge) log.Errorf("zdc reply frame above {} bytes, dropping connection", kMaxFrameLength);
        break;
      }
      pb::Response resp;
      if (!resp.ParseFromString(frame)) {
        log.Errorf("zdc reply undecodable, dropping connection");
        break;
      }
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(resp.id());
        if (it != pending.end()) {
          slot = std::move(it->second);
          pending.erase(it);
        }
      }
      if (!slot) {
        log.Warnf("zdc reply for unknown request {}", resp.id());
        continue;
      }
      std::lock_guard lock(slot->mu);
      slot->reply = std::move(resp);
      slot->done = true;
      slot->cv.notify_all();
    }
    std::map<std::uint64_t, std::shared_ptr<Slot>> lost;
    {
      std::lock_guard lock(mu);
      dead = true;
      lost.swap(pending);
    }
    ::shutdown(fd, SHUT_RDWR);
    for (auto& [id, slot] : lost) {
      std::lock_guard lock(slot->mu);
      slot->done = true;
      slot->cv.notify_all();
    }
  }

  const int fd;
  std::mutex write_mu;
  std::mutex mu;
  bool dead = false;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending;
  std::thread reader;  // last: started once the rest is built
};

Client::Client(std::string socket_path, vask::logger::Logger log)
    : socket_path_(std::move(socket_path)), log_(std::move(log)) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = std::move(conn_);
  }
  if (conn) conn->Break();
}

std::shared_ptr<Client::Conn> Client::Connection() {
  std::lock_guard lock(mu_);
  if (closed_) throw errors::Unavailable(std::string(codes::kZdcClientClosed), std::string(codes::kZdcClientClosed));
  if (conn_ && !conn_->Dead()) return conn_;
  conn_.reset();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.empty() || socket_path_.size() >= sizeof(addr.sun_path)) {
    throw errors::Invalid(fmt::format("zdc socket path {:?} is empty or too long", socket_path_));
  }
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw errors::Unavailable(fmt::format("zdc socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    throw errors::Unavailable(fmt::format("dial unix {}: {}", socket_path_, std::strerror(err)));
  }
  auto conn = std::make_shared<Conn>(fd);
  Conn* raw = conn.get();
  conn->reader = std::thread([raw, log = log_] { raw->ReadLoop(log); });
  conn_ = conn;
  return conn;
}

pb::Response Client::Exchange(pb::Request request) {
  for (int sends = 0;; ++sends) {
    std::shared_ptr<Conn> conn = Connection();
    if (sends >= kMaxSends) {
      throw errors::Unavailable(fmt::format("{}: no reply after {} sends", codes::kZdcConnectionLost, sends),
                                std::string(codes::kZdcConnectionLost));
    }
    std::uint64_t id = next_id_.fetch_add(1);
    request.set_id(id);
    std::string bytes;
    if (!request.SerializeToString(&bytes)) throw errors::Invalid("zdc request cannot be encoded");
    auto slot = std::make_shared<Slot>();
    if (!conn->Register(id, slot)) continue;
    bool written;
    {
      std::lock_guard lock(conn->write_mu);
      written = WriteFrame(conn->fd, bytes);
    }
    if (!written) conn->Break();
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->done; });
    }
    if (slot->reply) return std::move(*slot->reply);
    conn->Forget(id);
    if (closed_) throw errors::Unavailable(std::string(codes::kZdcClientClosed), std::string(codes::kZdcClientClosed));
    log_.Warnf("zdc connection lost, redialling for {}", pb::Op_Name(request.op()));
  }
}

pb::Response Client::Send(pb::Request request) {
  pb::Response resp = Exchange(std::move(request));
  if (!Succeeded(resp.status())) throw StatusError(std::move(resp));
  return resp;
}

pb::Response Client::Send(pb::Op op) {
  pb::Request req;
  req.set_op(op);
  return Send(std::move(req));
}

// Typed requests.

namespace {

pb::Request Make(pb::Op op) {
  pb::Request req;
  req.set_op(op);
  return req;
}

// Project enumerations keep the daemon's numbers; a value either side does
// not name passes through unchanged.
template <typename To, typename From>
To Cast(From v) {
  return static_cast<To>(static_cast<int>(v));
}

static_assert(static_cast<int>(Status::kNotImplemented) == pb::STATUS_NOT_IMPLEMENTED &&
              static_cast<int>(Status::kConflict) == pb::STATUS_CONFLICT &&
              static_cast<int>(Status::kNoContent) == pb::STATUS_NO_CONTENT);
static_assert(static_cast<int>(QuotaGroup::kInternal) == pb::QuotaGroup_MAX);
static_assert(static_cast<int>(EcryptfsMountType::kHybrid) == pb::EcryptfsMountType_MAX);
static_assert(static_cast<int>(SambaShareFilesystem::kZfs) == pb::SambaShareFilesystem_MAX);
static_assert(static_cast<int>(PropSync::kDisabled) == pb::PropSync_MAX);
static_assert(static_cast<int>(PropRecordsize::k16M) == pb::PropRecordsize_MAX);
static_assert(static_cast<int>(PropCompression::kZstd19) == pb::PropCompression_MAX);
static_assert(static_cast<int>(PropDedup::kSha512Verify) == pb::PropDedup_MAX);
static_assert(static_cast<int>(PropEncryption::kAes256Gcm) == pb::PropEncryption_MAX);
static_assert(static_cast<int>(SambaADConfigStatus::kError) == pb::SambaADConfigStatus_MAX);
static_assert(static_cast<int>(SambaADErrorCode::kNoPermissionToJoin) == pb::SambaADErrorCode_MAX);
static_assert(static_cast<int>(NFSExportDriveType::kShared) == pb::NFSExportDriveType_MAX);

pb::Prop ToPb(const Prop& p) {
  pb::Prop m;
  m.set_sync(Cast<pb::PropSync>(p.sync));
  m.set_recordsize(Cast<pb::PropRecordsize>(p.recordsize));
  m.set_compression(Cast<pb::PropCompression>(p.compression));
  m.set_dedup(Cast<pb::PropDedup>(p.dedup));
  m.set_encryption(Cast<pb::PropEncryption>(p.encryption));
  if (p.readonly) m.set_readonly(*p.readonly);
  if (p.reservation) m.set_reservation(*p.reservation);
  if (p.refquota) m.set_refquota(*p.refquota);
  m.set_used(p.used);
  m.set_logicalused(p.logicalused);
  return m;
}

Prop FromPb(const pb::Prop& m) {
  Prop p;
  p.sync = Cast<PropSync>(m.sync());
  p.recordsize = Cast<PropRecordsize>(m.recordsize());
  p.compression = Cast<PropCompression>(m.compression());
  p.dedup = Cast<PropDedup>(m.dedup());
  p.encryption = Cast<PropEncryption>(m.encryption());
  if (m.has_readonly()) p.readonly = m.readonly();
  if (m.has_reservation()) p.reservation = m.reservation();
  if (m.has_refquota()) p.refquota = m.refquota();
  p.used = m.used();
  p.logicalused = m.logicalused();
  return p;
}

QuotaInfo FromPb(const pb::QuotaInfo& m) { return {m.avail(), m.limit(), m.usage()}; }

SnapshotCoverage FromPb(const pb::SnapshotCoverage& m) {
  return {m.protected_space_bytes(), m.unprotected_space_bytes()};
}

SambaShadowShare FromPb(const pb::SambaShadowShare& m) {
  return {m.name(), m.valid_user(), m.map_to_user(), m.root_path(), m.is_encrypted(),
          Cast<SambaShareFilesystem>(m.filesystem())};
}

SambaADTestResult FromPb(const pb::SambaADTestResult& m) {
  SambaADTestResult r;
  r.winbind_installed = Cast<SambaADConfigStatus>(m.winbind_installed());
  r.winbind_active = Cast<SambaADConfigStatus>(m.winbind_active());
  r.hosts_config = Cast<SambaADConfigStatus>(m.hosts_config());
  r.krb5_config = Cast<SambaADConfigStatus>(m.krb5_config());
  r.samba_config = Cast<SambaADConfigStatus>(m.samba_config());
  r.test_join = m.test_join();
  r.winbind_ping = m.winbind_ping();
  r.domain = m.domain();
  r.workgroup = m.workgroup();
  return r;
}

SambaADEnableResult FromPb(const pb::SambaADEnableResult& m) {
  return {Cast<SambaADErrorCode>(m.error_code()), m.message()};
}

NFSExportfsResult FromPb(const pb::NFSExportfsResult& m) {
  NFSExportfsResult r;
  if (m.has_exit_code()) r.exit_code = m.exit_code();
  r.output = m.output();
  return r;
}

void ToPb(const SambaUserPermission& p, pb::SambaUserPermission* m) {
  m->set_username(p.username);
  m->set_has_samba_access(p.has_samba_access);
  m->set_has_personal_drive(p.has_personal_drive);
  m->set_is_admin(p.is_admin);
}

void ToPb(const SambaADUsernameMapEntry& e, pb::SambaADUsernameMapEntry* m) {
  m->set_unix_name(e.unix_name);
  m->set_client_name(e.client_name);
}

void ToPb(const NFSExportConfig& c, pb::NFSExportConfig* m) {
  m->set_type(Cast<pb::NFSExportDriveType>(c.type));
  m->set_id(c.id);
  m->set_name(c.name);
  m->set_root_path(c.root_path);
  for (const auto& cl : c.clients) {
    pb::NFSExportClient* mc = m->add_clients();
    mc->set_hostname(cl.hostname);
    mc->set_readonly(cl.readonly);
    mc->set_no_subtree_check(cl.no_subtree_check);
    mc->set_crossmnt(cl.crossmnt);
    mc->set_all_squash(cl.all_squash);
    if (cl.anon_uid) mc->set_anon_uid(*cl.anon_uid);
    if (cl.anon_gid) mc->set_anon_gid(*cl.anon_gid);
    mc->set_async(cl.async);
    mc->set_no_root_squash(cl.no_root_squash);
  }
}

template <typename M, typename T>
void AddAll(google::protobuf::RepeatedPtrField<M>* to, const std::vector<T>& from) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& v : from) ToPb(v, to->Add());
}

void AddNames(google::protobuf::RepeatedPtrField<std::string>* to, const std::vector<std::string>& from) {
  for (const auto& v : from) to->Add(std::string(v));
}

}  // namespace

void Client::DriveCreate(const std::string& path, const std::string& user, const std::string& group,
                         const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_CREATE);
  auto* m = req.mutable_drive_create();
  m->set_path(path);
  m->set_user(user);
  m->set_group(group);
  m->set_with_data_checksum(o.data_checksum);
  m->set_with_encryption_password(o.encryption_password);
  if (o.properties) *m->mutable_prop() = ToPb(*o.properties);
  Send(std::move(req));
}

void Client::DriveDelete(const std::string& path, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_DELETE);
  req.mutable_drive_delete()->set_path(path);
  req.mutable_drive_delete()->set_with_deferred_deletion(o.deferred_deletion);
  Send(std::move(req));
}

void Client::DriveRename(const std::string& source_path, const std::string& target_path) {
  auto req = Make(pb::OP_DRIVE_RENAME);
  req.mutable_drive_rename()->set_source_path(source_path);
  req.mutable_drive_rename()->set_target_path(target_path);
  Send(std::move(req));
}

void Client::DriveQuotaSet(const std::string& path, const std::string& limit) {
  auto req = Make(pb::OP_DRIVE_QUOTA_SET);
  req.mutable_drive_quota_set()->set_path(path);
  req.mutable_drive_quota_set()->set_limit(limit);
  Send(std::move(req));
}

std::optional<QuotaInfo> Client::DriveQuotaGet(const std::string& path, bool with_writes_uncommitted,
                                               const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_QUOTA_GET);
  req.mutable_drive_quota_get()->set_path(path);
  req.mutable_drive_quota_get()->set_with_writes_uncommitted(with_writes_uncommitted || o.writes_uncommitted);
  pb::Response resp = Send(std::move(req));
  if (!resp.has_quota_info()) return std::nullopt;
  return FromPb(resp.quota_info());
}

std::optional<QuotaInfo> Client::DriveQuotaGroupGet(const std::string& path, QuotaGroup group,
                                                    bool with_writes_uncommitted) {
  auto req = Make(pb::OP_DRIVE_QUOTA_GROUP_GET);
  auto* m = req.mutable_drive_quota_group_get();
  m->set_path(path);
  m->set_with_writes_uncommitted(with_writes_uncommitted);
  m->set_group(Cast<pb::QuotaGroup>(group));
  pb::Response resp = Send(std::move(req));
  if (!resp.has_quota_info()) return std::nullopt;
  return FromPb(resp.quota_info());
}

std::optional<Prop> Client::DrivePropGet(const std::string& path, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_PROP_GET);
  auto* m = req.mutable_drive_prop_get();
  m->set_path(path);
  if (o.field_mask) AddNames(m->mutable_field_mask()->mutable_paths(), *o.field_mask);
  pb::Response resp = Send(std::move(req));
  if (!resp.has_drive_prop_response() || !resp.drive_prop_response().has_prop()) return std::nullopt;
  return FromPb(resp.drive_prop_response().prop());
}

void Client::DrivePropSet(const std::string& path, const Prop& prop) {
  auto req = Make(pb::OP_DRIVE_PROP_SET);
  req.mutable_drive_prop_set()->set_path(path);
  *req.mutable_drive_prop_set()->mutable_prop() = ToPb(prop);
  Send(std::move(req));
}

void Client::DriveWorkspaceInit(const std::string& path, const std::string& user, const std::string& group) {
  auto req = Make(pb::OP_DRIVE_WORKSPACE_INIT);
  auto* m = req.mutable_drive_workspace_init();
  m->set_path(path);
  m->set_user(user);
  m->set_group(group);
  Send(std::move(req));
}

void Client::DriveWorkspaceClose(const std::string& path) {
  auto req = Make(pb::OP_DRIVE_WORKSPACE_CLOSE);
  req.mutable_drive_workspace_close()->set_path(path);
  Send(std::move(req));
}

void Client::DriveMoveToTrash(const std::string& source_path, const std::string& target_path,
                              const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_MOVE_TO_TRASH);
  auto* m = req.mutable_drive_move_to_trash();
  m->set_source_path(source_path);
  m->set_target_path(target_path);
  m->set_with_deferred_deletion(o.deferred_deletion);
  Send(std::move(req));
}

void Client::DriveEmptyTrash(const std::string& path, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_EMPTY_TRASH);
  req.mutable_drive_empty_trash()->set_path(path);
  req.mutable_drive_empty_trash()->set_with_deferred_deletion(o.deferred_deletion);
  Send(std::move(req));
}

void Client::DriveCommitDeletion(const std::string& id, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_DELETION_COMMIT);
  req.mutable_drive_deletion_commit()->set_id(id);
  req.mutable_drive_deletion_commit()->set_root_path(o.root_path);
  Send(std::move(req));
}

void Client::DriveSnapshotTake(const std::string& path, const std::string& name, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_SNAPSHOT_TAKE);
  auto* m = req.mutable_drive_snapshot_take();
  m->set_path(path);
  m->set_name(name);
  m->set_custom_destination(o.custom_destination);
  m->set_with_write_permission(o.write_perm);
  Send(std::move(req));
}

void Client::DriveSnapshotDelete(const std::string& path, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_SNAPSHOT_DELETE);
  auto* m = req.mutable_drive_snapshot_delete();
  m->set_path(path);
  m->set_with_deferred_deletion(o.deferred_deletion);
  m->set_custom_deferred_deletion_name(o.custom_deferred_deletion_name);
  Send(std::move(req));
}

void Client::DriveSnapshotRestore(const std::string& snapshot_path, const std::string& restore_path,
                                  const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_SNAPSHOT_RESTORE);
  auto* m = req.mutable_drive_snapshot_restore();
  m->set_snapshot_path(snapshot_path);
  m->set_restore_path(restore_path);
  m->set_with_deferred_deletion(o.deferred_deletion);
  m->set_with_readonly_permission(o.read_only_perm);
  Send(std::move(req));
}

std::vector<SnapshotCoverage> Client::DriveSnapshotCoverageGet(const std::vector<std::string>& paths) {
  auto req = Make(pb::OP_DRIVE_SNAPSHOT_COVERAGE_GET);
  AddNames(req.mutable_drive_snapshot_coverage_get()->mutable_paths(), paths);
  pb::Response resp = Send(std::move(req));
  if (!resp.has_drive_snapshot_coverage_get_response()) return {};
  std::vector<SnapshotCoverage> out;
  for (const auto& c : resp.drive_snapshot_coverage_get_response().snapshot_coverages()) out.push_back(FromPb(c));
  return out;
}

void Client::DriveEcryptfsMount(const std::string& password, const std::string& encrypted_dir,
                                const std::string& mount_point, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_ECRYPTFS_MOUNT);
  auto* m = req.mutable_drive_ecryptfs_mount();
  m->set_password(password);
  m->set_encrypted_dir(encrypted_dir);
  m->set_mount_point(mount_point);
  m->set_mount_type(Cast<pb::EcryptfsMountType>(o.mount_type));
  Send(std::move(req));
}

void Client::DriveEcryptfsUnmount(const std::string& mount_point) {
  auto req = Make(pb::OP_DRIVE_ECRYPTFS_UNMOUNT);
  req.mutable_drive_ecryptfs_unmount()->set_mount_point(mount_point);
  Send(std::move(req));
}

std::vector<EcryptfsMountEntry> Client::DriveEcryptfsMountFind(const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_ECRYPTFS_MOUNT_FIND);
  req.mutable_drive_ecryptfs_mount_find()->set_source(o.mount_source_filter);
  req.mutable_drive_ecryptfs_mount_find()->set_target(o.mount_target_filter);
  pb::Response resp = Send(std::move(req));
  std::vector<EcryptfsMountEntry> out;
  if (!resp.has_drive_ecryptfs_mount_find_response()) return out;
  for (const auto& m : resp.drive_ecryptfs_mount_find_response().mounts()) out.push_back({m.source(), m.target()});
  return out;
}

void Client::DriveEncryptionLock(const std::string& path) {
  auto req = Make(pb::OP_DRIVE_ENCRYPTION_LOCK);
  req.mutable_drive_encryption_lock()->set_path(path);
  Send(std::move(req));
}

void Client::DriveEncryptionUnlock(const std::string& password, const std::string& path, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_DRIVE_ENCRYPTION_UNLOCK);
  auto* m = req.mutable_drive_encryption_unlock();
  m->set_password(password);
  m->set_path(path);
  m->set_mount_type(Cast<pb::EcryptfsMountType>(o.mount_type));
  Send(std::move(req));
}

void Client::DriveBindMount(const std::string& source_dir, const std::string& mount_point) {
  auto req = Make(pb::OP_DRIVE_BIND_MOUNT);
  req.mutable_drive_bind_mount()->set_source_dir(source_dir);
  req.mutable_drive_bind_mount()->set_mount_point(mount_point);
  Send(std::move(req));
}

void Client::SambaAdminAdd(const std::string& username) {
  auto req = Make(pb::OP_SAMBA_ADMIN_ADD);
  req.mutable_samba_admin_add()->set_username(username);
  Send(std::move(req));
}

void Client::SambaAdminDel(const std::string& username) {
  auto req = Make(pb::OP_SAMBA_ADMIN_DEL);
  req.mutable_samba_admin_del()->set_username(username);
  Send(std::move(req));
}

void Client::SambaDriveOn(const std::string& username, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_SAMBA_DRIVE_ON);
  req.mutable_samba_drive_on()->set_username(username);
  AddNames(req.mutable_samba_drive_on()->mutable_additional_usernames_for_smb_session_kill(),
           o.additional_usernames_for_smb_session_kill);
  Send(std::move(req));
}

void Client::SambaDriveOff(const std::string& username, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_SAMBA_DRIVE_OFF);
  req.mutable_samba_drive_off()->set_username(username);
  AddNames(req.mutable_samba_drive_off()->mutable_additional_usernames_for_smb_session_kill(),
           o.additional_usernames_for_smb_session_kill);
  Send(std::move(req));
}

void Client::SambaUserOn(const std::string& username) {
  auto req = Make(pb::OP_SAMBA_USER_ON);
  req.mutable_samba_user_on()->set_username(username);
  Send(std::move(req));
}

void Client::SambaUserOff(const std::string& username) {
  auto req = Make(pb::OP_SAMBA_USER_OFF);
  req.mutable_samba_user_off()->set_username(username);
  Send(std::move(req));
}

void Client::CreateLocalUser(const std::string& username, const std::string& password,
                             bool with_personal_drive_access, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_USER_ADD);
  auto* m = req.mutable_user_add();
  m->set_username(username);
  m->set_password(password);
  m->set_with_samba_access(true);
  m->set_with_personal_drive_access(with_personal_drive_access);
  m->set_root_path(o.root_path);
  Send(std::move(req));
}

void Client::CreateQXUser(const std::string& username, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_USER_ADD);
  auto* m = req.mutable_user_add();
  m->set_username(username);
  m->set_with_samba_access(false);
  m->set_root_path(o.root_path);
  Send(std::move(req));
}

void Client::UserDel(const std::string& username) {
  auto req = Make(pb::OP_USER_DEL);
  req.mutable_user_del()->set_username(username);
  Send(std::move(req));
}

void Client::UserPasswd(const std::string& username, const std::string& password) {
  auto req = Make(pb::OP_USER_PASSWD);
  req.mutable_user_passwd()->set_username(username);
  req.mutable_user_passwd()->set_password(password);
  Send(std::move(req));
}

void Client::TransQXUserToLocalUser(const std::string& old_username, const std::string& new_username,
                                    const std::string& password, bool with_personal_drive_access,
                                    const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_TRANS_QXUSER_TO_LOCAL_USER);
  auto* m = req.mutable_trans_qxuser_to_local_user();
  m->set_old_username(old_username);
  m->set_new_username(new_username);
  m->set_password(password);
  m->set_with_personal_drive_access(with_personal_drive_access);
  m->set_root_path(o.root_path);
  AddNames(m->mutable_additional_usernames_for_smb_session_kill(), o.additional_usernames_for_smb_session_kill);
  Send(std::move(req));
}

void Client::RollbackQXUser(const std::string& local_username, const std::string& system_username,
                            const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_ROLLBACK_QXUSER);
  auto* m = req.mutable_rollback_qxuser();
  m->set_local_username(local_username);
  m->set_system_username(system_username);
  m->set_root_path(o.root_path);
  AddNames(m->mutable_additional_usernames_for_smb_session_kill(), o.additional_usernames_for_smb_session_kill);
  Send(std::move(req));
}

std::vector<SambaShadowShare> Client::SambaShadowShareList() {
  pb::Response resp = Send(pb::OP_SAMBA_SHADOW_SHARE_LIST);
  if (!resp.has_samba_shadow_share_list()) return {};
  std::vector<SambaShadowShare> out;
  for (const auto& share : resp.samba_shadow_share_list().shares()) out.push_back(FromPb(share));
  return out;
}

void Client::SambaShadowShareUpdate(const std::string& name, const std::string& valid_user,
                                    const std::string& map_to_user, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_SAMBA_SHADOW_SHARE_UPDATE);
  auto* m = req.mutable_samba_shadow_share();
  m->set_name(name);
  m->set_valid_user(valid_user);
  m->set_map_to_user(map_to_user);
  m->set_root_path(o.root_path);
  m->set_is_encrypted(o.encrypted);
  m->set_filesystem(Cast<pb::SambaShareFilesystem>(o.filesystem));
  Send(std::move(req));
}

void Client::SambaShadowShareDelete(const std::string& name) {
  auto req = Make(pb::OP_SAMBA_SHADOW_SHARE_DELETE);
  req.mutable_samba_shadow_share_delete()->set_name(name);
  Send(std::move(req));
}

void Client::SambaShadowShareRegen() { Send(pb::OP_SAMBA_SHADOW_SHARE_REGEN); }

void Client::SambaUserPermissionSync(const std::vector<SambaUserPermission>& permissions) {
  auto req = Make(pb::OP_SAMBA_USER_PERMISSION_SYNC);
  AddAll(req.mutable_samba_user_permission_list()->mutable_samba_user_permissions(), permissions);
  Send(std::move(req));
}

void Client::SambaUserShareUpdate(const std::string& username, const OptionList& opts) {
  Options o = Apply(opts);
  auto req = Make(pb::OP_SAMBA_USER_SHARE_UPDATE);
  auto* m = req.mutable_samba_user_share();
  m->set_username(username);
  m->set_root_path(o.root_path);
  m->set_is_encrypted(o.encrypted);
  m->set_filesystem(Cast<pb::SambaShareFilesystem>(o.filesystem));
  Send(std::move(req));
}

void Client::SambaUserShareDelete(const std::string& username) {
  auto req = Make(pb::OP_SAMBA_USER_SHARE_DELETE);
  req.mutable_samba_user_share_delete()->set_username(username);
  Send(std::move(req));
}

void Client::SambaShareUpdate(const std::string& uuid, const std::string& payload_path) {
  auto req = Make(pb::OP_SAMBA_SHAREUPDATE);
  req.mutable_samba_share_update()->set_uuid(uuid);
  req.mutable_samba_share_update()->set_payload_path(payload_path);
  Send(std::move(req));
}

void Client::SambaShareDelete(const std::string& uuid) {
  auto req = Make(pb::OP_SAMBA_SHAREDELETE);
  req.mutable_samba_share_delete()->set_uuid(uuid);
  Send(std::move(req));
}

void Client::SambaShareRegen() { Send(pb::OP_SAMBA_SHAREREGEN); }

std::optional<SambaADTestResult> Client::SambaADTest() {
  pb::Response resp = Send(pb::OP_SAMBA_AD_TEST);
  if (!resp.has_samba_ad_test_result()) return std::nullopt;
  return FromPb(resp.samba_ad_test_result());
}

std::optional<SambaADEnableResult> Client::SambaADEnable(const std::string& domain, const std::string& workgroup,
                                                         const std::string& self_ip, const std::string& username,
                                                         const std::string& password) {
  auto req = Make(pb::OP_SAMBA_AD_ENABLE);
  auto* m = req.mutable_samba_ad_enable();
  m->set_domain(domain);
  m->set_self_ip(self_ip);
  m->set_username(username);
  m->set_password(password);
  m->set_workgroup(workgroup);
  pb::Response resp = Send(std::move(req));
  if (!resp.has_samba_ad_enable_result()) return std::nullopt;
  return FromPb(resp.samba_ad_enable_result());
}

void Client::SambaADDisable(const std::string& username, const std::string& password) {
  auto req = Make(pb::OP_SAMBA_AD_DISABLE);
  req.mutable_samba_ad_disable()->set_username(username);
  req.mutable_samba_ad_disable()->set_password(password);
  Send(std::move(req));
}

void Client::SambaADUpdateUsernameMap(const std::vector<SambaADUsernameMapEntry>& entries) {
  auto req = Make(pb::OP_SAMBA_AD_UPDATE_USERNAME_MAP);
  AddAll(req.mutable_samba_ad_username_map()->mutable_entries(), entries);
  Send(std::move(req));
}

void Client::NFSActivate() { Send(pb::OP_NFS_ACTIVATE); }
void Client::NFSDeactivate() { Send(pb::OP_NFS_DEACTIVATE); }

std::optional<NFSExportfsResult> Client::NFSExportConfigReplaceAll(const std::vector<NFSExportConfig>& configs) {
  auto req = Make(pb::OP_NFS_EXPORT_CONFIG_REPLACE_ALL);
  AddAll(req.mutable_replace_all_nfs_export_configs()->mutable_configs(), configs);
  pb::Response resp = Send(std::move(req));
  if (!resp.has_nfs_exportfs_result()) return std::nullopt;
  return FromPb(resp.nfs_exportfs_result());
}

std::optional<NFSExportfsResult> Client::NFSExportConfigDelete(NFSExportDriveType type, const std::string& id) {
  auto req = Make(pb::OP_NFS_EXPORT_CONFIG_DELETE);
  req.mutable_nfs_export_config()->set_type(Cast<pb::NFSExportDriveType>(type));
  req.mutable_nfs_export_config()->set_id(id);
  pb::Response resp = Send(std::move(req));
  if (!resp.has_nfs_exportfs_result()) return std::nullopt;
  return FromPb(resp.nfs_exportfs_result());
}

std::string Client::ServiceState(const std::string& service) {
  auto req = Make(pb::OP_LINUX_SERVICESTATE);
  req.mutable_service_state_request()->set_service(service);
  pb::Response resp = Send(std::move(req));
  if (!resp.has_service_state_response()) return {};
  return resp.service_state_response().state();
}

void Client::SMBActivate() { Send(pb::OP_SMB_ACTIVATE); }
void Client::SMBDeactivate() { Send(pb::OP_SMB_DEACTIVATE); }
void Client::TimeMachineActivate() { Send(pb::OP_TIME_MACHINE_ACTIVATE); }
void Client::TimeMachineDeactivate() { Send(pb::OP_TIME_MACHINE_DEACTIVATE); }

void Client::RsyncUserAdd(const std::string& username, const std::string& password) {
  auto req = Make(pb::OP_RSYNC_USER_ADD);
  req.mutable_rsync_user_add()->set_username(username);
  req.mutable_rsync_user_add()->set_password(password);
  Send(std::move(req));
}

void Client::RsyncUserDel(const std::string& username) {
  auto req = Make(pb::OP_RSYNC_USER_DEL);
  req.mutable_rsync_user_del()->set_username(username);
  Send(std::move(req));
}

void Client::RsyncUserPasswd(const std::string& username, const std::string& password) {
  auto req = Make(pb::OP_RSYNC_USER_PASSWD);
  req.mutable_rsync_user_passwd()->set_username(username);
  req.mutable_rsync_user_passwd()->set_password(password);
  Send(std::move(req));
}

void Client::RsyncConfigReplaceAll(const std::string& content) {
  auto req = Make(pb::OP_RSYNC_CONFIG_REPLACE_ALL);
  req.mutable_rsync_config_replace_all()->set_content(content);
  Send(std::move(req));
}

}  // namespace sundrel::client
