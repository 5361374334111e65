#include "internal/encryption/task/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/encryption/drive/preflight.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/model/combined_error.h"
#include "internal/taskqueue/manager.h"
#include "internal/taskqueue/queue.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "internal/storage/model.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/workers/task_group.h"

namespace sundrel::encryption::task {

namespace errs = vask::errors;
using model::drivepath::PathHelper;
using model::EncryptionStatus;

Option WithHook(std::shared_ptr<Hook> hook) {
  return [h = std::move(hook)](RequestConfig& c) { c.hook = h; };
}

namespace {

std::pair<std::string, model::JSONMap> CodeOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return drive::ToEncryptionError(ex);
  } catch (...) {
    return {std::string(drive::kCodeInternal), {}};
  }
}

errs::Error Refusal(std::string_view code, errs::Kind kind = errs::Kind::kConflict) {
  return errs::Error(kind, std::string(code), std::string(code));
}

// The name a Result gives a drive.
std::string EncryptionName(const PathHelper& ph) {
  if (ph.IsMyDrive()) return ph.Username();
  if (ph.IsSystemTrash()) return ph.SystemTrashName();
  if (ph.IsSharedDrive()) return ph.SharedDriveName();
  return "";
}

using HelperMap = std::map<Uuid, PathHelper>;

std::string UuidArray(const std::vector<Uuid>& ids) { return access::UuidArray(ids); }

// The helpers of the requested drives; an id without a drive refuses the
// whole request.
HelperMap PersonalHelpers(vask::database::DB& db, const zdpath::ServicePaths& paths, const std::vector<Uuid>& ids) {
  HelperMap out;
  if (ids.empty()) return out;
  for (const auto& row : db.Query("SELECT p.id::text, COALESCE(u.username, ''), COALESCE(p.name, '') FROM policies p "
                                  "LEFT JOIN users u ON u.applied_policy_id = p.id WHERE p.id = ANY($1::uuid[])",
                                  {UuidArray(ids)})) {
    std::string username = row.Get<std::string>(1), profile = row.Get<std::string>(2);
    Uuid id = Uuid::MustParse(row.Get<std::string>(0));
    if (!username.empty()) {
      out.insert_or_assign(id, model::drivepath::NewPathHelperFromMyDrive(paths, username, ""));
    } else if (!profile.empty()) {
      out.insert_or_assign(id, model::drivepath::NewPathHelperFromRemovedPersonalDrive(paths, profile, ""));
    } else {
      throw errs::Invalid(fmt::format("invalid personal drive {}", id.String()));
    }
  }
  for (const auto& id : ids) {
    if (!out.contains(id)) throw errs::NotFound(fmt::format("personal drive {}: drive not found", id.String()));
  }
  return out;
}

HelperMap SharedHelpers(vask::database::DB& db, const zdpath::ServicePaths& paths, const std::vector<Uuid>& ids) {
  HelperMap out;
  if (ids.empty()) return out;
  for (const auto& row : db.Query("SELECT id::text, name FROM shared_drives WHERE id = ANY($1::uuid[])", {UuidArray(ids)})) {
    out.insert_or_assign(Uuid::MustParse(row.Get<std::string>(0)),
                         model::drivepath::NewPathHelperFromSharedDrive(paths, row.Get<std::string>(1), ""));
  }
  for (const auto& id : ids) {
    if (!out.contains(id)) throw errs::NotFound(fmt::format("shared drive {}: drive not found", id.String()));
  }
  return out;
}

// An unbuffered hand-over of one task result: the worker waits in Put
// until the waiter took it.
class Handover {
 public:
  void Put(std::shared_ptr<taskqueue::Result> r) {
    std::unique_lock lock(mu_);
    slot_ = std::move(r);
    cv_.notify_all();
    cv_.wait(lock, [this] { return taken_; });
  }
  // Null when `stop` came first.
  std::shared_ptr<taskqueue::Result> Take(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [this] { return slot_ != nullptr; })) return nullptr;
    taken_ = true;
    cv_.notify_all();
    return slot_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<taskqueue::Result> slot_;
  bool taken_ = false;
};

}  // namespace

struct Manager::State : std::enable_shared_from_this<Manager::State> {
  Deps d;
  std::unique_ptr<taskqueue::Manager> queue;
  std::mutex pools_mu;
  std::set<std::string> pool_init;
  std::shared_mutex fns_mu;
  std::vector<PostTerminalSuccessFn> fns;
  // Drive folders with a task being queued, queued or running; recovery
  // leaves them alone.
  std::mutex busy_mu;
  std::set<std::string> busy;
  // The requests' collection of their drives' outcomes and the waits for
  // each drive's result. Stopped by the manager once its queue has stopped;
  // last, so that its tasks end before the rest goes.
  vask::workers::TaskGroup tasks;

  bool PoolSetUp(const std::string& id) {
    std::lock_guard lock(pools_mu);
    return pool_init.contains(id);
  }

  void Release(const std::string& drive_path) {
    std::lock_guard lock(busy_mu);
    busy.erase(drive_path);
  }

  // --- pools

  void Setup(const std::string& pool_id) {
    try {
      Recover(pool_id);
    } catch (const std::exception& e) {
      throw errs::Error("encryptor recover", e);
    }
    try {
      d.store->Sync(pool_id);
    } catch (const std::exception& e) {
      throw errs::Error("sync drive encryptions", e);
    }
    std::lock_guard lock(pools_mu);
    pool_init.insert(pool_id);
  }

  // The engine's recovery of the pool's interrupted runs, drive by drive,
  // past the drives with a task of this manager (the engine itself refuses
  // drives whose run holds them).
  void Recover(const std::string& pool_id) {
    for (const auto& enc : d.encryptor->GetStoragePoolEncryptions(pool_id)) {
      std::lock_guard lock(busy_mu);
      if (busy.contains(enc.drive_path)) {
        d.logger.Infof("drive {} has a queued or running task, skip recovery", enc.drive_path);
        continue;
      }
      system::Phase phase = d.encryptor->GetEncryptionPhase(enc.drive_path);
      if (phase == system::Phase::kUnknown || phase == system::Phase::kEncrypted || phase == system::Phase::kDecrypted) {
        continue;
      }
      try {
        d.encryptor->RecoverDrive(enc.drive_path, phase);
        d.logger.Infof("drive {} recovered from phase {}", enc.drive_path, system::PhaseText(phase));
      } catch (const std::exception& e) {
        d.logger.Warnf("recover drive {} from phase {}: {}", enc.drive_path, system::PhaseText(phase), e.what());
      }
    }
  }

  void OnPoolReady(const std::string& pool_id) {
    zdpath::ServicePathPtr srv;
    try {
      srv = d.service_paths->GetServicePathByStoragePoolID(pool_id);
    } catch (const std::exception&) {
    }
    if (!srv || srv->String().empty()) {
      d.logger.Warnf("receive a invalid storage pool id");
      return;
    }
    std::error_code ec;
    std::string dir = zdpath::Join({srv->String(), drive::kErrorListDir});
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0770);
    if (ec) d.logger.Errorf("failed to create error list dir: {}", ec.message());
    if (PoolSetUp(pool_id)) return;
    try {
      Setup(pool_id);
    } catch (const std::exception& e) {
      d.logger.Errorf("failed to setup drive manager for storage pool {}: {}", pool_id, e.what());
      return;
    }
    d.logger.Infof("drive manager for storage pool {} set up successfully", pool_id);
  }

  void Reset() {
    {
      std::lock_guard lock(pools_mu);
      pool_init.clear();
    }
    std::vector<zdpath::ServicePathPtr> srvs;
    try {
      srvs = d.service_paths->AllServicePaths();
    } catch (const std::exception& e) {
      d.logger.Errorf("failed to get all service paths: {}", e.what());
      throw errs::Error("get all service paths", e);
    }
    model::ErrorList failures;
    for (const auto& srv : srvs) {
      std::string id = srv->StoragePoolID();
      int state = d.provision_state ? d.provision_state(id) : 0;
      if (state != 2) {
        d.logger.Warnf("storage pool {} is not ready, current is {}, skip setup", id, state);
        continue;
      }
      try {
        Setup(id);
      } catch (const std::exception& e) {
        d.logger.Errorf("failed to reset drive encryption manager for storage pool {}: {}", id, e.what());
        failures.Add(errs::Error(fmt::format("storage pool {}", id), e));
        continue;
      }
      d.logger.Infof("drive manager for storage pool {} set up successfully", id);
    }
    failures.ThrowIfAny();
  }

  // --- requests

  std::future<Result> Request(std::string_view action, const std::string& pool_id, const std::string& password,
                              const std::vector<Uuid>& profiles, const std::vector<Uuid>& shared,
                              const std::vector<Option>& opts);

  struct Outcome {
    Uuid id;
    PathHelper ph;
    std::exception_ptr err;
  };
  std::vector<std::future<Outcome>> Enqueue(std::string action, const std::string& password, const HelperMap& drives,
                                            const std::shared_ptr<Hook>& hook);
  // A request's queueing and the collection of its drives' outcomes into
  // its one Result; a request whose drives were not all run before the
  // manager stopped fails (kind canceled).
  void Collect(const std::string& action, const std::string& password, const HelperMap& personal,
               const HelperMap& shared, const std::shared_ptr<Hook>& hook, std::promise<Result>& promise);
  void EnqueueOne(const std::string& action, const std::string& password, const Uuid& id, const PathHelper& ph,
                  const std::shared_ptr<Hook>& hook, std::vector<std::future<Outcome>>& out,
                  const std::function<void(const Uuid&, const PathHelper&, std::exception_ptr)>& failed);
  std::string DriveName(const PathHelper& ph, const Uuid& id);
  void Completed(std::string_view action, const PathHelper& ph, const std::exception_ptr& err, const Uuid& id);
};

namespace {

class DriveTask final : public taskqueue::Task {
 public:
  DriveTask(std::shared_ptr<Manager::State> s, std::string action, std::string password, Uuid id,
            std::string drive_name, PathHelper ph, std::shared_ptr<Hook> hook, std::string err_list)
      : s_(std::move(s)),
        action_(std::move(action)),
        password_(std::move(password)),
        id_(id),
        drive_name_(std::move(drive_name)),
        ph_(std::move(ph)),
        hook_(std::move(hook)),
        err_list_(std::move(err_list)) {}

  std::string Name() const override { return action_ + "-" + id_.String(); }
  bool Encrypt() const { return action_ == model::kEncryptionActionEncrypt; }

  void Check() {
    drive::CheckDriveAndPoolLeftSpace(*s_->d.zdc, ph_.DriveFullPath(), ph_.ServicePath());
    if (Encrypt()) drive::CheckFileNamesInDrive(s_->d.logger, drive_name_, ph_.DriveFullPath(), ph_.IsSystemTrash(), err_list_);
  }
  void PreQueue() {
    if (hook_) hook_->PreQueue(id_, ph_);
  }
  // Gives back what PreQueue took of a drive that never entered the queue:
  // its sharing and media work, and its encryption (decryption) lock.
  void UndoPreQueue() {
    if (!hook_) return;
    const std::string path = ph_.DriveFullPath();
    try {
      hook_->PostRun(id_, ph_);
    } catch (const std::exception& e) {
      s_->d.logger.Errorf("post run of task {} err: {}", Name(), e.what());
    }
    try {
      if (Encrypt()) {
        system::Phase phase = s_->d.encryptor->GetEncryptionPhase(path);
        if (phase == system::Phase::kPreparing) s_->d.encryptor->RecoverDrive(path, phase);
      } else {
        s_->d.encryptor->Unlock(password_, {system::WithUnlockDrives({path})});
      }
    } catch (const std::exception& e) {
      s_->d.logger.Errorf("release lock of drive {} after task {} was refused: {}", path, Name(), e.what());
    }
  }

  std::shared_ptr<taskqueue::Result> Result() override { return handover_.Take(); }
  // The result, or null once `stop` came first.
  std::shared_ptr<taskqueue::Result> Result(std::stop_token stop) { return handover_.Take(std::move(stop)); }
  void Run() override {
    std::exception_ptr err;
    try {
      Work();
    } catch (...) {
      err = std::current_exception();
    }
    handover_.Put(taskqueue::NewResult({}, err));
  }

 private:
  void Work() {
    if (hook_) hook_->PreRun(id_, ph_);
    struct PostRun {
      DriveTask& t;
      ~PostRun() {
        if (!t.hook_) return;
        try {
          t.hook_->PostRun(t.id_, t.ph_);
        } catch (const std::exception& e) {
          t.s_->d.logger.Errorf("post run of task {} err: {}", t.Name(), e.what());
        }
      }
    } post{*this};
    const std::string path = ph_.DriveFullPath();
    std::optional<client::QuotaInfo> quota;
    try {
      quota = s_->d.zdc->DriveQuotaGet(path, true);
    } catch (const std::exception& e) {
      throw errs::Error("get quota", e);
    }
    double gib = static_cast<double>(quota.value_or(client::QuotaInfo{}).usage) / static_cast<double>(1LL << 30);
    auto estimate = std::chrono::seconds(static_cast<std::int64_t>(gib * 30));
    if (s_->d.notifier) s_->d.notifier->Started(ph_, id_, action_, estimate);
    system::ProgressChannelPtr ch =
        Encrypt() ? s_->d.encryptor->EncryptDrive(password_, path) : s_->d.encryptor->DecryptDrive(password_, path);
    // Every report is read to the end; the last error a report carried is
    // the task's.
    std::exception_ptr last;
    while (auto p = ch->Receive()) {
      if (p->err) {
        last = p->err;
        continue;
      }
      if (p->is_complete || !s_->d.notifier) continue;
      // The run waits for each report to be read: a failed notification must
      // not stop the reading.
      try {
        s_->d.notifier->Progress(ph_, id_, action_, p->progress, p->eta);
      } catch (const std::exception& e) {
        s_->d.logger.Errorf("progress notification of drive {}: {}", id_.String(), e.what());
      }
    }
    if (last) std::rethrow_exception(last);
    if (!Encrypt()) return;
    try {
      auto locked = s_->d.encryptor->Unlock(password_, {system::WithUnlockDrives({path})});
      if (!locked.empty()) {
        s_->d.logger.Warnf("failed to unlock drive {}: it stays locked", path);
        return;
      }
    } catch (const std::exception& e) {
      s_->d.logger.Warnf("failed to unlock drive {}: {}", path, e.what());
      return;
    }
    if (::unlink(err_list_.c_str()) != 0 && errno != ENOENT) {
      s_->d.logger.Errorf("failed to remove error list file {}: {}", err_list_, std::strerror(errno));
    }
  }

  std::shared_ptr<Manager::State> s_;
  std::string action_;
  std::string password_;
  Uuid id_;
  std::string drive_name_;
  PathHelper ph_;
  std::shared_ptr<Hook> hook_;
  std::string err_list_;
  Handover handover_;
};

}  // namespace

std::string Manager::State::DriveName(const PathHelper& ph, const Uuid& id) {
  if (ph.IsSharedDrive()) return access::GetSharedDriveByID(*d.db, id).name;
  if (!ph.IsMyDrive()) throw errs::Invalid(std::string(kErrInvalidPath), std::string(kErrInvalidPath));
  Uuid user_id = access::GetUserIDByStorageProfileID(*d.db, id);
  if (!d.directory_user) throw errs::Unavailable("no directory client");
  return fmt::format("{}'s Drive", d.directory_user(user_id.String()).Name());
}

void Manager::State::Completed(std::string_view action, const PathHelper& ph, const std::exception_ptr& err,
                               const Uuid& id) {
  bool encrypt = action == model::kEncryptionActionEncrypt;
  EncryptionStatus status = (encrypt == !err) ? EncryptionStatus::kEncrypted : EncryptionStatus::kUnencrypted;
  std::string code;
  model::JSONMap metadata;
  if (err) std::tie(code, metadata) = CodeOf(err);
  if (ph.IsSharedDrive()) {
    d.store->UpdateSharedDriveEncryption(status, code, metadata, id);
  } else {
    d.store->UpdatePersonalDriveEncryption(status, code, metadata, id);
  }
  if (d.notifier) {
    try {
      d.notifier->Finished(ph, id, action, code, metadata);
    } catch (const std::exception& e) {
      d.logger.Errorf("finished notification of drive {}: {}", id.String(), e.what());
    }
  }
  if (err) return;
  std::vector<PostTerminalSuccessFn> copy;
  {
    std::shared_lock lock(fns_mu);
    copy = fns;
  }
  for (const auto& fn : copy) {
    try {
      fn(action, ph, id);
    } catch (const std::exception& e) {
      d.logger.Errorf("post terminal success fn for drive {} (action={}) err: {}", id.String(), action, e.what());
    }
  }
}

std::vector<std::future<Manager::State::Outcome>> Manager::State::Enqueue(std::string action, const std::string& password,
                                                                          const HelperMap& drives,
                                                                          const std::shared_ptr<Hook>& hook) {
  std::vector<std::future<Outcome>> out;
  auto failed = [&](const Uuid& id, const PathHelper& ph, std::exception_ptr err) {
    Completed(action, ph, err, id);
    std::promise<Outcome> p;
    p.set_value(Outcome{id, ph, err});
    out.push_back(p.get_future());
  };
  for (const auto& [id, ph] : drives) {
    try {
      EnqueueOne(action, password, id, ph, hook, out, failed);
    } catch (const std::exception& e) {
      // Nothing of this drive entered the queue.
      d.logger.Errorf("enqueue drive {} err: {}", id.String(), e.what());
      failed(id, ph, std::current_exception());
    }
  }
  return out;
}

void Manager::State::EnqueueOne(const std::string& action, const std::string& password, const Uuid& id,
                                const PathHelper& ph, const std::shared_ptr<Hook>& hook,
                                std::vector<std::future<Outcome>>& out,
                                const std::function<void(const Uuid&, const PathHelper&, std::exception_ptr)>& failed) {
  {
    std::string list = drive::GetDriveEncryptionErrListPath(ph.ServicePath(), id);
    std::string name;
    if (action == model::kEncryptionActionEncrypt) {
      try {
        name = DriveName(ph, id);
      } catch (const std::exception& e) {
        d.logger.Errorf("get drive name of drive {} err: {}", id.String(), e.what());
        failed(id, ph, std::current_exception());
        return;
      }
    }
    auto task = std::make_shared<DriveTask>(shared_from_this(), action, password, id, name, ph, hook, list);
    try {
      task->Check();
    } catch (const std::exception& e) {
      d.logger.Errorf("check task {} err: {}", task->Name(), e.what());
      failed(id, ph, std::current_exception());
      return;
    }
    const std::string path = ph.DriveFullPath();
    {
      std::lock_guard lock(busy_mu);
      busy.insert(path);
    }
    try {
      task->PreQueue();
      queue->AddTask(vask::ctx::Background(), task);
    } catch (const std::exception& e) {
      bool duplicate = errs::HasCode(e, taskqueue::kErrTaskAlreadyExisted);
      if (duplicate) {
        d.logger.Warnf("duplicated task {} found, skip it", task->Name());
      } else {
        d.logger.Errorf("add task {} err: {}", task->Name(), e.what());
        task->UndoPreQueue();
        Release(path);
      }
      failed(id, ph, std::current_exception());
      return;
    }
    d.logger.Infof("add task {} successfully", task->Name());
    auto done = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = done->get_future();
    tasks.Start([self = shared_from_this(), task, action, id, ph, path, done](std::stop_token stop) {
      std::exception_ptr err;
      try {
        std::shared_ptr<taskqueue::Result> result = task->Result(stop);
        // Stopped with the manager before the task ran: nothing to record,
        // and the outcome stays unset.
        if (!result) return;
        err = result->Error();
      } catch (const std::exception& e) {
        err = std::make_exception_ptr(errs::Internal(fmt::format("panic: {}", e.what())));
        self->d.logger.Errorf("panic occurred in task {}: {}", task->Name(), e.what());
      }
      self->Release(path);
      if (err) {
        self->d.logger.Errorf("execute task {} err: {}", task->Name(), vask::errors::WhatOf(err));
      } else {
        self->d.logger.Infof("task {} is finished", task->Name());
      }
      try {
        self->Completed(action, ph, err, id);
      } catch (const std::exception& e) {
        // The drive's final row is not written: it counts as failed.
        self->d.logger.Errorf("record the end of task {} err: {}", task->Name(), e.what());
        err = std::current_exception();
      }
      done->set_value(Outcome{id, ph, err});
    });
    out.push_back(std::move(outcome));
  }
}

std::future<Result> Manager::State::Request(std::string_view action, const std::string& pool_id,
                                            const std::string& password, const std::vector<Uuid>& profiles,
                                            const std::vector<Uuid>& shared, const std::vector<Option>& opts) {
  const bool encrypt = action == model::kEncryptionActionEncrypt;
  if (!PoolSetUp(pool_id)) throw Refusal(kErrSystemNotReady, errs::Kind::kUnavailable);
  if (d.file_system_type != storage::kFileSystemTypeBtrfs && d.file_system_type != storage::kFileSystemTypeZFS) {
    throw errs::Error(errs::Kind::kUnsupported,
                      fmt::format("{}: drives cannot be encrypted or decrypted on {} storage pools", kErrNotAvailable,
                                  d.file_system_type),
                      std::string(kErrNotAvailable));
  }
  HelperMap personal = PersonalHelpers(*d.db, *d.service_paths, profiles);
  HelperMap shared_map = SharedHelpers(*d.db, *d.service_paths, shared);
  if (encrypt) {
    for (const auto& [id, ph] : personal) {
      if (ph.IsSystemTrash()) throw Refusal(drive::kErrCannotEncryptRemovedPersonalDrive, errs::Kind::kInvalid);
    }
  }
  const EncryptionStatus blocking = encrypt ? EncryptionStatus::kDecrypting : EncryptionStatus::kEncrypting;
  drive::DriveEncryptions all = d.store->GetDriveEncryptions();
  auto blocked = [&](const model::EncryptionBasic& e) { return e.status == blocking; };
  bool busy_any = std::any_of(all.personal.begin(), all.personal.end(), [&](auto& r) { return blocked(r.encryption); }) ||
                  std::any_of(all.shared.begin(), all.shared.end(), [&](auto& r) { return blocked(r.encryption); });
  if (busy_any) throw Refusal(encrypt ? kErrCannotEncryptWhileDecrypting : kErrCannotDecryptWhileEncrypting);
  const EncryptionStatus next = encrypt ? EncryptionStatus::kEncrypting : EncryptionStatus::kDecrypting;
  std::vector<model::PersonalDriveEncryption> prow;
  std::vector<model::SharedDriveEncryption> srow;
  for (const auto& id : profiles) {
    model::PersonalDriveEncryption r;
    r.storage_profile_id = id;
    r.encryption.status = next;
    prow.push_back(std::move(r));
  }
  for (const auto& id : shared) {
    model::SharedDriveEncryption r;
    r.shared_drive_id = id;
    r.encryption.status = next;
    srow.push_back(std::move(r));
  }
  d.store->AcceptRequest(prow, srow);

  RequestConfig cfg;
  for (const auto& o : opts) o(cfg);
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> future = promise->get_future();
  tasks.Start([self = shared_from_this(), action = std::string(action), password, personal = std::move(personal),
               shared_map = std::move(shared_map), hook = cfg.hook, promise](std::stop_token) {
    self->Collect(action, password, personal, shared_map, hook, *promise);
  });
  return future;
}

void Manager::State::Collect(const std::string& action, const std::string& password, const HelperMap& personal,
                             const HelperMap& shared, const std::shared_ptr<Hook>& hook, std::promise<Result>& promise) {
  Result r;
  bool stopped = false;
  auto collect = [&](std::vector<std::future<Outcome>>& outcomes) {
    for (auto& f : outcomes) {
      Outcome o;
      try {
        o = f.get();
      } catch (const std::future_error&) {
        // The drive's wait ended with the manager before its task ran.
        stopped = true;
        continue;
      }
      model::EncryptionDrive drive;
      drive.id = o.id;
      drive.path_helper = o.ph;
      drive.name = EncryptionName(o.ph);
      if (o.err) {
        auto [code, meta] = CodeOf(o.err);
        drive.error = {code, meta};
        r.failed_drives.push_back(std::move(drive));
      } else {
        r.succeeded_drives.push_back(std::move(drive));
      }
    }
  };
  auto p = Enqueue(action, password, personal, hook);
  auto s = Enqueue(action, password, shared, hook);
  collect(p);
  collect(s);
  if (stopped) {
    promise.set_exception(std::make_exception_ptr(
        errs::Error(errs::Kind::kCanceled, fmt::format("{} drives: the drive encryption manager stopped", action))));
    return;
  }
  promise.set_value(std::move(r));
}

Manager::Manager(Deps deps) : s_(std::make_shared<State>()) {
  s_->d = std::move(deps);
  if (s_->d.service_paths == nullptr) throw errs::Invalid("the encryption task manager needs the service paths");
  s_->queue = taskqueue::NewManager(taskqueue::WithLogger(s_->d.logger), taskqueue::WithConcurrency(1),
                                    taskqueue::WithTaskQueue(taskqueue::New(taskqueue::WithCapacity(s_->d.queue_capacity))));
  s_->queue->Start();
}

Manager::~Manager() {
  // The running task hands its result to its wait: the queue stops first.
  if (s_->queue) s_->queue->Stop();
  s_->tasks.Stop();
}

void Manager::AddPostTerminalSuccessFns(std::vector<PostTerminalSuccessFn> fns) {
  std::unique_lock lock(s_->fns_mu);
  for (auto& f : fns) s_->fns.push_back(std::move(f));
}

std::future<Result> Manager::EncryptDrives(const std::string& pool_id, const std::string& password,
                                           const std::vector<Uuid>& storage_profile_ids,
                                           const std::vector<Uuid>& shared_drive_ids, const std::vector<Option>& opts) {
  return s_->Request(model::kEncryptionActionEncrypt, pool_id, password, storage_profile_ids, shared_drive_ids, opts);
}

std::future<Result> Manager::DecryptDrives(const std::string& pool_id, const std::string& password,
                                           const std::vector<Uuid>& storage_profile_ids,
                                           const std::vector<Uuid>& shared_drive_ids, const std::vector<Option>& opts) {
  return s_->Request(model::kEncryptionActionDecrypt, pool_id, password, storage_profile_ids, shared_drive_ids, opts);
}

std::pair<std::future<Result>, AffectedDrives> Manager::DecryptAllDrives(const std::string& pool_id,
                                                                         const std::string& password,
                                                                         const std::vector<Option>& opts) {
  if (!s_->PoolSetUp(pool_id)) throw Refusal(kErrSystemNotReady, errs::Kind::kUnavailable);
  AffectedDrives affected;
  try {
    // Protected by its row or by what the engine finds on disk.
    std::vector<drive::QueryOption> q = {drive::WithStoragePoolID(pool_id), drive::WithProtected()};
    drive::DriveEncryptions rows = s_->d.store->GetDriveEncryptions(q);
    drive::DriveEncryptions found = s_->d.store->GetDriveEncryptionsFromEncryptor(q);
    std::set<Uuid> seen;
    auto add = [&seen](std::vector<Uuid>& list, const Uuid& id) {
      if (seen.insert(id).second) list.push_back(id);
    };
    for (const auto* e : {&rows, &found}) {
      for (const auto& r : e->personal) add(affected.storage_profile_ids, r.storage_profile_id);
      for (const auto& r : e->shared) add(affected.shared_drive_ids, r.shared_drive_id);
    }
  } catch (const std::exception& e) {
    throw errs::Error("get protected drive IDs err", e);
  }
  auto join = [](const std::vector<Uuid>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : " ") + id.String();
    return "[" + out + "]";
  };
  s_->d.logger.Infof("start to decrypt protected drives, personal drives to be decrypted: {}, shared drives to be decrypted: {}",
                     join(affected.storage_profile_ids), join(affected.shared_drive_ids));
  try {
    auto f = DecryptDrives(pool_id, password, affected.storage_profile_ids, affected.shared_drive_ids, opts);
    return {std::move(f), std::move(affected)};
  } catch (const std::exception& e) {
    throw errs::Error("decrypt all drives err", e);
  }
}

std::string Manager::GetDriveEncryptionErrListPath(const std::string& pool_id, const Uuid& drive_id) {
  return drive::GetDriveEncryptionErrListPath(s_->d.service_paths->GetServicePathByStoragePoolID(pool_id)->String(),
                                              drive_id);
}

std::function<void(const std::string& pool_id)> Manager::OnStoragePoolReady() {
  return [s = s_](const std::string& pool_id) { s->OnPoolReady(pool_id); };
}

void Manager::Reset() { s_->Reset(); }

std::function<void()> PostRestore(std::shared_ptr<Manager> manager, vask::logger::Logger logger) {
  return [manager = std::move(manager), logger = std::move(logger)] {
    try {
      manager->Reset();
    } catch (const std::exception& e) {
      logger.Errorf("failed to run drive encryption reset in post-restore: {}", e.what());
    }
  };
}

}  // namespace sundrel::encryption::task
