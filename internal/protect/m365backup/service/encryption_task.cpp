// The encryption migration of one open task: its start, reversal and join,
// the latch of its outcome, and the views of its persisted state.

#include <fmt/format.h>

#include "internal/protect/m365backup/service/task.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace repo = repository::v2;

// RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string WholeSeconds(vask::timeutil::TimePoint t) {
  // The cast drops the fraction instead of rounding: 10:00:05.900 becomes 10:00:05.
  return vask::timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

std::shared_ptr<const repo::Encryptor> Task::CreateEncryptorFromStoragePool() {
  std::string key;
  try {
    key = config_.storage_enc_mgr->GetMasterKey(config_.storage_pool_id);
  } catch (const std::exception& e) {
    throw Error("get master key", e);
  }
  std::shared_ptr<const repo::Encryptor> enc;
  try {
    enc = repo::NewEncryptorWithKey(key);
  } catch (const std::exception& e) {
    // The throw below skips the fill at the end, so the local key is overwritten here as well.
    std::fill(key.begin(), key.end(), '\0');
    throw Error("create encryptor", e);
  }
  std::fill(key.begin(), key.end(), '\0');
  return enc;
}

void Task::UpdateEncryptionState(bool encrypted, std::shared_ptr<const repo::Encryptor> encryptor) {
  // Held to the end, so that the fields and the repository's two keys change as one step for other
  // holders of this mutex. Without an open repository only the fields change.
  std::unique_lock lock(encryptor_mu_);
  // Turning encryption off writes plain at once, but the packs already
  // encrypted stay readable with the pool's key until the migration has
  // rewritten them all (the repository drops that key then).
  std::shared_ptr<const repo::Encryptor> read_key = encrypted ? nullptr : encryptor;
  encryptor_ = encrypted ? std::move(encryptor) : nullptr;
  config_.encryption_enabled = encrypted;
  locked_ = false;
  if (std::shared_ptr<repo::Repository> r = SharedRepo()) {
    r->SetEncryptor(encryptor_);
    r->SetReadKey(std::move(read_key));
  }
  logger_.Info(encrypted ? "encryption enabled for new writes" : "encryption disabled for new writes");
}

repo::Repository& Task::RequireRepo() {
  // A closed repository stays with the runtime: the reference outlives Close.
  repo::Repository* r = Repo();
  if (r == nullptr) throw MigrationError(kErrRepositoryNotInitialized);
  return *r;
}

// Returns the latch that will carry the outcome: that of a run already going the same way, or a
// new one. migration_mu_ is held throughout, so concurrent starts are handled one after the other.
// The pool must be unlocked for decryption too, since the old packs are read with its key.
std::shared_ptr<MigrationDone> Task::StartEncryptionMigration(bool encrypt) {
  std::lock_guard lock(migration_mu_);
  repo::Repository& r = RequireRepo();
  if (!config_.storage_enc_mgr) throw MigrationError(kErrNoStorageEncryptionManager);
  if (!config_.storage_enc_mgr->IsStoragePoolUnlocked(config_.storage_pool_id)) {
    throw repo::ErrorOf(repo::kErrStoragePoolLocked);
  }
  if (r.IsMigrationRunning()) {
    std::optional<repo::MigrationState> state;
    try {
      state = r.GetMigrationStatus();
    } catch (const std::exception& e) {
      throw Error("get migration status", e);
    }
    if (state && state->target_encrypted == encrypt) {
      logger_.Infof("migration already running in target direction (encrypted={})", encrypt);
      // Joining needs a latch to hand out. When there is none, the run is stopped and started anew
      // below, like a reversal.
      if (std::shared_ptr<MigrationDone> done = GetMigrationDone()) return done;
    }
    if (state) {
      logger_.Infof("reversing migration direction: {} -> {}", state->target_encrypted, encrypt);
    } else {
      logger_.Infof("stopping pending migration to start new migration (encrypted={})", encrypt);
    }
    // Sent before the stop because a latch keeps its first value: those waiting on the old run
    // learn that it was reversed, and a later result for the same latch is dropped.
    SendMigrationResult(MigrationError(kErrMigrationReversed));
    r.StopEncryptionMigration();
  }
  // Created after the old run has stopped and before the new one starts, so that even an early end
  // of the new run finds its own latch.
  std::shared_ptr<MigrationDone> done = CreateMigrationDone(encrypt);
  std::shared_ptr<const repo::Encryptor> enc;
  try {
    enc = CreateEncryptorFromStoragePool();
  } catch (const std::exception& e) {
    // The latch is already visible through GetMigrationDone, so it gets the error as well;
    // otherwise anyone who picked it up would wait on. The caller gets the exception.
    SendMigrationResult(AsError(e));
    throw;
  }
  // Switched before the rewriting starts, so that new writes already have the target form. If the
  // start then fails, the switch is not undone.
  UpdateEncryptionState(encrypt, enc);
  try {
    r.StartEncryptionMigration(encrypt, enc);
  } catch (const std::exception& e) {
    logger_.Warnf("migration failed to start but encryption state was already updated: {}", e.what());
    SendMigrationResult(AsError(e));
    throw;
  }
  return done;
}

std::optional<repo::MigrationState> Task::GetMigrationStatus() { return RequireRepo().GetMigrationStatus(); }

// Without a repository this answers false, where the neighbouring queries throw through
// RequireRepo. The local shared_ptr keeps the repository alive during the call.
bool Task::IsMigrationRunning() {
  std::shared_ptr<repo::Repository> r = SharedRepo();
  return r && r->IsMigrationRunning();
}

bool Task::HasEncryptedChunksOnDisk() {
  repo::Repository::EncryptedChunkAnswer a = RequireRepo().HasAnyEncryptedChunk();
  if (a.error) throw Error(Kind::kInternal, *a.error);
  return a.any;
}

repo::DiskEncryptionState Task::EncryptionDiskState() { return RequireRepo().AuditEncryptionState(); }

repo::DiskEncryptionState Task::EncryptionDiskStateExhaustive() {
  return RequireRepo().AuditEncryptionStateExhaustive();
}

MigrationStateResponse ToMigrationStateResponse(const repo::MigrationState& s) {
  MigrationStateResponse out;
  out.status = s.status;
  // With 30 of 120 packs processed this gives 0.25; the zero case avoids dividing by zero.
  out.progress = s.total_packs == 0 ? 1.0 : static_cast<double>(s.processed_packs) / static_cast<double>(s.total_packs);
  out.target_state = TargetState(s.target_encrypted);
  if (s.status == repo::kMigrationInProgress && s.cached_eta_seconds > 0) out.eta = s.cached_eta_seconds;
  // A default time point stands for "not started" and leaves the field empty.
  if (s.started_at != vask::timeutil::TimePoint{}) out.started_at = WholeSeconds(s.started_at);
  if (s.completed_at) out.completed_at = WholeSeconds(*s.completed_at);
  if (!s.last_error.empty()) out.last_error = s.last_error;
  return out;
}

// None covers three cases alike: no open repository, a status that could not be read, and no
// recorded migration.
std::optional<MigrationStateResponse> Task::GetMigrationStateForAPI() {
  std::optional<repo::MigrationState> s;
  try {
    s = GetMigrationStatus();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!s) return std::nullopt;
  return ToMigrationStateResponse(*s);
}

// Null before the first start and after CloseMigrationDone. The latch of an ended migration stays
// here, already set, until the next start replaces it.
std::shared_ptr<MigrationDone> Task::GetMigrationDone() {
  std::lock_guard lock(migration_done_mu_);
  return migration_done_;
}

// The previous latch is replaced without being set, so its outcome must have been sent before. The
// target is kept for the callback in CloseMigrationDone.
std::shared_ptr<MigrationDone> Task::CreateMigrationDone(bool target) {
  std::lock_guard lock(migration_done_mu_);
  migration_done_ = std::make_shared<MigrationDone>();
  migration_done_target_ = target;
  return migration_done_;
}

void Task::CloseMigrationDone() {
  std::shared_ptr<MigrationDone> done;
  bool target = false;
  {
    std::lock_guard lock(migration_done_mu_);
    // Taken out under the lock, so a later SendMigrationResult finds no latch and a second close
    // does nothing. The callback below runs without this mutex and may therefore call
    // GetMigrationDone.
    done = std::move(migration_done_);
    migration_done_.reset();
    target = migration_done_target_;
  }
  // Set returns false when the migration already has an outcome; then nothing was interrupted and
  // the callback is not called.
  if (!done || !done->Set(MigrationError(kErrMigrationInterrupted))) return;
  logger_.Infof("encryption migration of task {} interrupted by close", config_.task_id);
  if (config_.on_encryption_migration_interrupted) {
    config_.on_encryption_migration_interrupted(config_.task_id, config_.storage_pool_id, TargetState(target));
  }
}

// An empty outcome means completed. Without a latch the outcome is dropped, and on a latch already
// set it changes nothing.
void Task::SendMigrationResult(MigrationOutcome outcome) {
  std::lock_guard lock(migration_done_mu_);
  if (migration_done_) migration_done_->Set(std::move(outcome));
}

}  // namespace sundrel::protect::m365backup::service
