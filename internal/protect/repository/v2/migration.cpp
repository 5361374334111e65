/*
 * Rewrites sealed packs so that their chunks are all encrypted or all plain, and reports which
 * form the packs on disk hold. Start saves a first state record and launches Run on its own
 * thread; Run selects packs through Initialize, rewrites them one by one with MigratePack,
 * rechecks them with Verify and ends in Finish. The chunk headers decide what still needs work,
 * while the stored record serves progress and status. A cancelled run returns without Finish,
 * which leaves clearing the running flag to Stop. The worker's mutex guards the flag and the
 * callbacks, and callbacks are called with it released.
 */
#include "internal/protect/repository/v2/migration.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/pack_reader.h"
#include "internal/protect/repository/v2/pack_rewrite.h"
#include "internal/protect/repository/v2/repository.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;
using vask::timeutil::TimePoint;

namespace {

TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

bool Cancelled(const vask::ctx::Context& ctx) { return ctx.StopToken().stop_requested(); }

void ThrowIfCancelled(const vask::ctx::Context& ctx) {
  if (Cancelled(ctx)) throw Error(Kind::kCanceled, "context canceled");
}

std::string StateKey() { return std::string(1, index::kMigrationStateKey); }

// Gives nullopt both for a missing record and for one whose status is empty, so callers need only
// one check for "no migration known". A record that does not parse throws.
std::optional<MigrationState> LoadState(index::Store& store) {
  std::optional<std::string> raw;
  {
    auto tx = store.Begin(false);
    raw = tx->Find(StateKey());
  }
  if (!raw) return std::nullopt;
  auto s = UnmarshalMigrationState(*raw);
  if (s.status.empty()) return std::nullopt;
  return s;
}

// Commit waits for the log sync, so the record is on disk when this returns.
void SaveState(index::Store& store, const MigrationState& s) {
  auto tx = store.Begin(true);
  tx->Put(StateKey(), MarshalMigrationState(s));
  tx->Commit();
}

// Calls fn(pack, entry, record) for every footer entry of every pack in
// order, raw; fn returns false to stop. Messages name the pack and chunk.
template <typename Fn>
void ScanRawChunks(Repository& repo, const std::vector<std::uint64_t>& packs, const vask::ctx::Context* ctx, Fn&& fn) {
  for (auto id : packs) {
    // Cancellation is checked once per pack, not per chunk. With a null `ctx` the scan runs on
    // until `fn` stops it or a read fails.
    if (ctx) ThrowIfCancelled(*ctx);
    std::unique_ptr<ReadOnlyPack> pack;
    try {
      pack = ReadOnlyPack::OpenSealed(repo.Packs(), id, &repo.Decompressor(), nullptr);
    } catch (const std::exception& e) {
      throw Wrapf(e, "open pack {}", id);
    }
    if (!pack->GetFooter()) continue;
    for (const auto& e : *pack->GetFooter()) {
      RawRecord rec;
      // Only the read is wrapped. What `fn` throws leaves the scan unchanged, so Verify's mismatch
      // message keeps its own wording.
      try {
        rec = pack->ReadRawChunk(e.id);
      } catch (const std::exception& ex) {
        throw Wrapf(ex, "read chunk {} in pack {}", ShortID(e.id), id);
      }
      // Ends the whole scan, not just this pack: one chunk can settle the answer for the audits.
      if (!fn(id, e, rec)) return;
    }
  }
}

}  // namespace

// The zero check avoids a division by zero; a run with nothing to do reads as fully done (1.0).
// With 3 of 4 packs processed the result is 0.75.
double MigrationState::Progress() const {
  return total_packs == 0 ? 1.0 : static_cast<double>(processed_packs) / static_cast<double>(total_packs);
}

// A record with no packs counts as complete whatever its status, in line with Progress returning
// 1.0 for it.
bool MigrationState::IsComplete() const { return status == kMigrationCompleted || total_packs == 0; }

// Extrapolates from the average time per pack so far. With 4 of 10 packs done after 20 s, a pack
// takes 5 s and the 6 left give 30 s. If the fifth ends at 30 s, the average is 6 s and 5 packs
// again give 30 s, so the stored value stays.
void MigrationState::UpdateEta(TimePoint now) {
  if (processed_packs == 0 || total_packs == 0) {
    cached_eta_seconds = 0;
    return;
  }
  auto per_pack = (now - started_at).count() / processed_packs;
  auto remaining = std::chrono::nanoseconds((total_packs - processed_packs) * per_pack);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  // Zero doubles as "no estimate yet", so the first non-zero result is taken whatever its size;
  // after that only a smaller one replaces it.
  if (cached_eta_seconds == 0 || secs < cached_eta_seconds) cached_eta_seconds = secs;
}

// Optional fields are left out when unset, empty or zero, and UnmarshalMigrationState gives a
// missing field that same default, so the two must be changed together.
std::string MarshalMigrationState(const MigrationState& s) {
  nlohmann::ordered_json j;
  j["target_encrypted"] = s.target_encrypted;
  j["status"] = s.status;
  j["total_packs"] = s.total_packs;
  j["processed_packs"] = s.processed_packs;
  j["started_at"] = vask::timeutil::FormatRFC3339Nano(s.started_at, true);
  if (s.completed_at) j["completed_at"] = vask::timeutil::FormatRFC3339Nano(*s.completed_at);
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
  if (s.last_processed_at) j["last_processed_at"] = vask::timeutil::FormatRFC3339Nano(*s.last_processed_at);
  if (s.cached_eta_seconds != 0) j["cached_eta_seconds"] = s.cached_eta_seconds;
  return j.dump();
}

MigrationState UnmarshalMigrationState(std::string_view text) {
  MigrationState s;
  // A missing field takes its default, but a present field of the wrong type makes `value` throw,
  // which ends up as kInvalid below. A record from which a field is absent therefore still loads.
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw Error(Kind::kInvalid, "migration state is not a JSON object");
    s.target_encrypted = j.value("target_encrypted", false);
    s.status = j.value("status", "");
    s.total_packs = j.value("total_packs", std::int64_t{0});
    s.processed_packs = j.value("processed_packs", std::int64_t{0});
    // Unlike the other fields, a time that is not a string is treated as absent rather than as an
    // error. A string still has to parse.
    auto time = [&](const char* key) -> std::optional<TimePoint> {
      if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
      return vask::timeutil::ParseRFC3339(j[key].get<std::string>());
    };
    s.started_at = time("started_at").value_or(TimePoint{});
    s.completed_at = time("completed_at");
    s.last_error = j.value("last_error", "");
    s.last_processed_at = time("last_processed_at");
    s.cached_eta_seconds = j.value("cached_eta_seconds", std::int64_t{0});
  } catch (const Error& e) {
    throw Wrapf(e, "unmarshal migration state");
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("unmarshal migration state: {}", e.what()));
  }
  return s;
}

std::string_view DiskEncryptionStateText(DiskEncryptionState s) {
  switch (s) {
    case DiskEncryptionState::kEmpty: return "empty";
    case DiskEncryptionState::kPlaintext: return "plaintext";
    case DiskEncryptionState::kEncrypted: return "encrypted";
  }
  // Reached only by a value outside the enum, such as one cast from an integer; the switch covers
  // each named state.
  return "unknown";
}

// ---- Repository: sealed packs and audits ----

std::vector<std::uint64_t> Repository::SealedPacks() {
  // The result is the set of packs that chunk records name, minus the active ones. If records name
  // 7, 3, 7 and 9 while 9 is active, the result is 3, 7. The set removes duplicates and sorts
  // ascending, which the binary search in Verify relies on.
  std::set<std::uint64_t> active, named;
  // Both scans share one read transaction and so one snapshot. With separate ones, a pack could
  // change from active to sealed in between and be judged by mismatched records.
  auto tx = store_->Begin(false);
  tx->Scan(std::string(1, index::kActivePackPrefix), false, [&](std::string_view key, std::string_view) {
    try {
      active.insert(index::ParseActivePackKey(key));
    } catch (const std::exception&) {
    }
    return true;
  });
  tx->Scan(std::string(1, index::kChunkIndexPrefix), true, [&](std::string_view, std::string_view value) {
    pb::ChunkIndexValue v;
    if (v.ParseFromArray(value.data(), static_cast<int>(value.size())) && !active.count(v.pack_id()))
      named.insert(v.pack_id());
    return true;
  });
  return {named.begin(), named.end()};
}

// The target plays no part here. Leaving out packs already in the wanted form is done in
// Initialize, by reading their chunks.
std::vector<std::uint64_t> Repository::SelectPacksForMigration(bool) { return SealedPacks(); }

std::optional<MigrationState> Repository::GetMigrationStatus() {
  Use use(*this);
  return LoadState(*store_);
}

// A quick sample: the first chunk of the first pack that has any decides for the whole repository.
// In a half-migrated repository the answer depends on which pack comes first;
// AuditEncryptionStateExhaustive looks further.
DiskEncryptionState Repository::AuditEncryptionState() {
  Use use(*this);
  auto packs = SealedPacks();
  for (auto id : packs) {
    std::unique_ptr<ReadOnlyPack> pack;
    try {
      pack = ReadOnlyPack::OpenSealed(pack_path_, id, compressor_.get(), nullptr);
    } catch (const std::exception& e) {
      throw Wrapf(e, "open pack {}", id);
    }
    // A pack without chunks says nothing about the form, so the next one is tried. If none has a
    // chunk, the result is kEmpty.
    if (!pack->GetFooter() || pack->GetFooter()->empty()) continue;
    const auto& first = pack->GetFooter()->front();
    try {
      return pack->ReadRawChunk(first.id).header.encrypted ? DiskEncryptionState::kEncrypted
                                                           : DiskEncryptionState::kPlaintext;
    } catch (const std::exception& e) {
      throw Wrapf(e, "read chunk {} in pack {}", ShortID(first.id), id);
    }
  }
  return DiskEncryptionState::kEmpty;
}

// One encrypted chunk anywhere gives kEncrypted, so kPlaintext means that the scan read every
// listed chunk and found none encrypted. For a plain first chunk followed by an encrypted one this
// returns kEncrypted where AuditEncryptionState returns kPlaintext.
DiskEncryptionState Repository::AuditEncryptionStateExhaustive() {
  Use use(*this);
  auto packs = SealedPacks();
  if (packs.empty()) return DiskEncryptionState::kEmpty;
  bool encrypted = false;
  ScanRawChunks(*this, packs, nullptr, [&](std::uint64_t, const FooterEntry&, const RawRecord& rec) {
    encrypted = rec.header.encrypted;
    // Stops at the first encrypted chunk; an all-plain repository is read to its end.
    return !encrypted;
  });
  return encrypted ? DiskEncryptionState::kEncrypted : DiskEncryptionState::kPlaintext;
}

// Reports errors in the answer instead of throwing. The flag differs by stage: false when the
// packs could not even be listed, true when a scan broke off, because the unread chunks may be
// encrypted. Callers need to look at the error text as well as the flag.
Repository::EncryptedChunkAnswer Repository::HasAnyEncryptedChunk() {
  // Optional so that it can be constructed inside the try, where a throw becomes an answer, and
  // still live until the scan below is over.
  std::optional<Use> use;
  std::vector<std::uint64_t> packs;
  try {
    use.emplace(*this);
    packs = SealedPacks();
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  bool encrypted = false;
  try {
    ScanRawChunks(*this, packs, nullptr, [&](std::uint64_t, const FooterEntry&, const RawRecord& rec) {
      encrypted = rec.header.encrypted;
      return !encrypted;
    });
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
  return {encrypted, std::nullopt};
}

void Repository::StartEncryptionMigration(bool target, std::shared_ptr<const Encryptor> encryptor) {
  // Checked first because starting a migration writes the state record and later the packs.
  if (ReadOnly()) throw Error(Kind::kForbidden, "repository is open read-only");
  Use use(*this);
  migration_->Start(target, std::move(encryptor));
}
void Repository::StopEncryptionMigration() {
  if (migration_) migration_->Stop();
}
bool Repository::IsMigrationRunning() { return migration_ && migration_->IsRunning(); }
void Repository::SetMigrationCompleteCallback(MigrationCompleteCallback cb) {
  if (migration_) migration_->SetOnComplete(std::move(cb));
}
void Repository::SetMigrationProgressCallback(MigrationProgressCallback cb) {
  if (migration_) migration_->SetOnProgress(std::move(cb));
}
void Repository::SetMigrationFailedCallback(MigrationFailedCallback cb) {
  if (migration_) migration_->SetOnFailed(std::move(cb));
}

// ---- the worker ----

MigrationWorker::MigrationWorker(Repository& repo, const vask::logger::Logger& log)
    : repo_(repo), log_(log.WithField("component", "migration-worker")) {}

// Stop returns at once when the run has already ended by itself, and then joins nothing. The joins
// here make sure that no thread still uses the members once they are destroyed.
MigrationWorker::~MigrationWorker() {
  Stop();
  for (auto& t : ended_)
    if (t.joinable()) t.join();
  if (thread_.joinable()) thread_.join();
}

// The checks, the saved record and the thread launch form one step under `mu_`, so two concurrent
// calls cannot both start a run.
void MigrationWorker::Start(bool target, std::shared_ptr<const Encryptor> encryptor) {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (running_) throw Error(Kind::kConflict, "migration already running");
    if (!encryptor) throw Error(Kind::kInvalid, "encryptor required for migration");
    // The run reads `target_` and `encryptor_` without the lock. That works because they are set
    // before its thread exists and, while `running_` is true, another Start is refused.
    target_ = target;
    encryptor_ = std::move(encryptor);
    running_ = true;
    MigrationState s;
    s.target_encrypted = target;
    s.status = kMigrationInProgress;
    s.started_at = Now();
    // Saved before the thread starts, so a failure reaches the caller directly. The flag and the
    // encryptor are then put back, and Start can be called again.
    try {
      SaveState(repo_.Store(), s);
    } catch (const std::exception& e) {
      running_ = false;
      encryptor_.reset();
      throw Wrapf(e, "save preliminary state");
    }
    // The previous run has ended its work (running was cleared); when this
    // Start comes from its own callback it cannot be joined at all.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
      ended_.push_back(std::move(thread_));
    else
      previous = std::move(thread_);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  log_.Infof("migration worker started: target_encrypted={}", target);
  // Joined only after `mu_` is released: the old thread may still be in its callback, and a
  // callback that asks IsRunning needs that mutex. Joining under the lock could deadlock.
  if (previous.joinable()) previous.join();
}

void MigrationWorker::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
  }
  log_.Infof("stopping migration worker");
  thread_.request_stop();
  // Joined without holding `mu_`, since the run takes it in NotifyProgress and Finish. A progress
  // callback that calls Stop is on the worker thread itself, which cannot join itself; the run
  // then ends at the next cancellation check it reaches.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  {
    std::lock_guard lock(mu_);
    // A cancelled run returns without reaching Finish, so the flag is cleared and the encryptor
    // dropped here. Without this, each later Start would fail with "migration already running".
    running_ = false;
    encryptor_.reset();
  }
  log_.Infof("migration worker stopped");
}

bool MigrationWorker::IsRunning() {
  std::lock_guard lock(mu_);
  return running_;
}

// Callbacks may be replaced during a run. The worker copies them when it is about to call, so the
// one set last before that moment is used.
void MigrationWorker::SetOnComplete(MigrationCompleteCallback cb) {
  std::lock_guard lock(mu_);
  on_complete_ = std::move(cb);
}
void MigrationWorker::SetOnProgress(MigrationProgressCallback cb) {
  std::lock_guard lock(mu_);
  on_progress_ = std::move(cb);
}
void MigrationWorker::SetOnFailed(MigrationFailedCallback cb) {
  std::lock_guard lock(mu_);
  on_failed_ = std::move(cb);
}

std::optional<MigrationState> MigrationWorker::GetStatus() { return LoadState(repo_.Store()); }

void MigrationWorker::Run(std::stop_token stop) {
  // Ties the context to the thread's stop token, so that `request_stop` in Stop shows up in each
  // Cancelled check below.
  vask::ctx::Context ctx = vask::ctx::Context().WithStopToken(stop);
  std::vector<std::uint64_t> packs;
  try {
    packs = Initialize(ctx);
  } catch (const std::exception& e) {
    if (Cancelled(ctx)) {
      log_.Infof("migration cancelled: processed 0/0 packs");
      return;
    }
    log_.Errorf("failed to initialize migration: {}", e.what());
    MarkFailed(e.what());
    return;
  }
  // Verify is skipped here because Initialize has just scanned the sealed packs and found no chunk
  // in the other form.
  if (packs.empty()) {
    log_.Infof("no packs need migration");
    MarkCompleted();
    return;
  }
  log_.Infof("migration started: {} packs to process", packs.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    if (Cancelled(ctx)) {
      log_.Infof("migration cancelled: processed {}/{} packs", done, packs.size());
      return;
    }
    try {
      MigratePack(ctx, packs[i]);
    } catch (const std::exception& e) {
      // A stop while a pack is rewritten is a cancellation, not a failure.
      if (Cancelled(ctx)) {
        log_.Infof("migration cancelled: processed {}/{} packs", done, packs.size());
        return;
      }
      // One bad pack does not end the run; the others are still migrated. If its chunks keep the
      // old form, Verify finds them afterwards and the run is recorded as failed.
      log_.Warnf("failed to migrate pack {}: {}", packs[i], e.what());
      continue;
    }
    // Counts successes, while `processed_packs` below holds the position in the list. With 5 packs
    // of which the third fails, the run ends with `done` at 4 and `processed_packs` at 5.
    ++done;
    try {
      if (auto s = LoadState(repo_.Store())) {
        s->processed_packs = static_cast<std::int64_t>(i + 1);
        s->last_processed_at = Now();
        s->UpdateEta(Now());
        // Failing to save progress is logged and the run goes on, since pack selection depends on
        // the chunk headers and not on this number. The callback still gets the new figures.
        try {
          SaveState(repo_.Store(), *s);
        } catch (const std::exception& e) {
          log_.Errorf("failed to persist migration progress (status={}, processed={}/{}): {}", s->status,
                      s->processed_packs, s->total_packs, e.what());
        }
        NotifyProgress(*s);
      }
    } catch (const std::exception& e) {
      log_.Errorf("failed to load migration state: {}", e.what());
    }
    log_.Debugf("migrated pack {} ({}/{})", packs[i], i + 1, packs.size());
  }
  try {
    // Looks at the sealed packs as they are now, not just at those selected, so packs sealed
    // during the run are checked too.
    Verify(ctx);
  } catch (const std::exception& e) {
    if (Cancelled(ctx)) {
      log_.Infof("migration cancelled during verification: processed {}/{} packs", done, packs.size());
      return;
    }
    log_.Errorf("post-migration verification failed: {}", e.what());
    MarkFailed(std::string("verification: ") + e.what());
    return;
  }
  MarkCompleted();
  log_.Infof("migration completed: processed {} packs", done);
}

std::vector<std::uint64_t> MigrationWorker::Initialize(const vask::ctx::Context& ctx) {
  std::optional<MigrationState> loaded;
  try {
    loaded = LoadState(repo_.Store());
  } catch (const std::exception& e) {
    throw Wrapf(e, "load migration state");
  }
  // A pack is selected by content: a single chunk in the wrong form is enough, and the scan stops
  // there. Packs finished by an interrupted run hold only chunks in the target form and drop out.
  auto needing = [&] {
    std::vector<std::uint64_t> out;
    for (auto id : repo_.SealedPacks()) {
      ThrowIfCancelled(ctx);
      bool needs = false;
      try {
        // No context is passed, on purpose. A cancellation thrown inside this try would be taken
        // for a read error and put the pack on the list; the check above the try lets it leave
        // Initialize instead.
        ScanRawChunks(repo_, {id}, nullptr, [&](std::uint64_t, const FooterEntry&, const RawRecord& rec) {
          needs = rec.header.encrypted != target_;
          return !needs;
        });
      } catch (const std::exception& e) {
        log_.Warnf("pack {} errored during needsMigration scan; including for migration anyway: {}", id, e.what());
        needs = true;
      }
      if (needs) out.push_back(id);
    }
    return out;
  };
  if (loaded && loaded->status == kMigrationInProgress && loaded->total_packs > 0) {
    log_.Infof("resuming existing migration");
    return needing();
  }
  // SealedPacks leaves out active packs, so they are sealed before the selection to have their
  // chunks included.
  SealResult sealed = repo_.SealAllActivePacks();
  if (sealed.error) log_.Warnf("failed to seal some active packs: {}", *sealed.error);
  if (sealed.count > 0) log_.Infof("sealed {} active packs before migration", sealed.count);
  std::vector<std::uint64_t> packs;
  try {
    packs = needing();
  } catch (const std::exception& e) {
    throw Wrapf(e, "select packs");
  }
  MigrationState s;
  s.target_encrypted = target_;
  s.status = kMigrationInProgress;
  s.total_packs = static_cast<std::int64_t>(packs.size());
  // Keeps the time from the record Start saved, so the estimate also counts the time spent sealing
  // and scanning before the first pack.
  s.started_at = loaded ? loaded->started_at : Now();
  try {
    SaveState(repo_.Store(), s);
  } catch (const std::exception& e) {
    throw Wrapf(e, "save migration state");
  }
  return packs;
}

void MigrationWorker::MigratePack(const vask::ctx::Context& ctx, std::uint64_t pack_id) {
  // Held for the whole pack, from opening to the end of the rewrite, and released between packs so
  // that other holders of the lock get a turn.
  std::lock_guard lock(repo_.write_mu_);
  std::unique_ptr<ReadOnlyPack> pack;
  try {
    pack = ReadOnlyPack::OpenSealed(repo_.Packs(), pack_id, &repo_.Decompressor(), nullptr);
  } catch (const std::exception& e) {
    throw Wrapf(e, "open pack {}", pack_id);
  }
  if (!pack->GetFooter() || pack->GetFooter()->empty()) return;
  const bool target = target_;
  const Encryptor& enc = *encryptor_;
  PackRewrite how{.suffix = ".migration-tmp", .mode = 0600, .name_pack = true};
  // Throws once a stop is requested. Run sees the stop request when it catches the exception and
  // ends quietly instead of logging a failed pack.
  how.before_each = [&] { ThrowIfCancelled(ctx); };
  how.transform = [&](RawRecord& rec) {
    // Chunks already in the target form pass through untouched. In a mixed pack this keeps an
    // encrypted chunk from being encrypted a second time.
    if (rec.header.encrypted == target) return;
    try {
      if (target) {
        try {
          rec.data = enc.Encrypt(rec.data);
        } catch (const std::exception& e) {
          throw Wrapf(e, "encrypt");
        }
      } else {
        try {
          rec.data = enc.Decrypt(rec.data);
        } catch (const std::exception& e) {
          throw Wrapf(e, "decrypt");
        }
      }
    } catch (const std::exception& e) {
      throw Wrapf(e, "transform chunk {} in pack {}", ShortID(rec.header.id), pack_id);
    }
    // Set only after the data was converted, so flag and data change together; a failed conversion
    // throws before reaching this line.
    rec.header.encrypted = target;
  };
  RewritePack(repo_.Packs(), *pack, *pack->GetFooter(), how);
}

void MigrationWorker::Verify(const vask::ctx::Context& ctx) {
  std::vector<std::uint64_t> packs;
  try {
    packs = repo_.SealedPacks();
  } catch (const std::exception& e) {
    throw Wrapf(e, "enumerate sealed packs");
  }
  for (auto id : packs) {
    try {
      // Here the context is passed, as a cancellation is meant to get out: the handler below
      // rethrows it when a stop was requested.
      ScanRawChunks(repo_, {id}, &ctx, [&](std::uint64_t, const FooterEntry& e, const RawRecord& rec) {
        if (rec.header.encrypted != target_)
          throw Error(Kind::kInternal, fmt::format("pack {} chunk {} has Encrypted={}, want {}", id, ShortID(e.id),
                                                   rec.header.encrypted, target_));
        return true;
      });
    } catch (const std::exception& e) {
      // Compaction may have removed the pack meanwhile: what no chunk record
      // names any more holds nothing to verify.
      if (Cancelled(ctx) || std::filesystem::exists(repo_.Packs().Get(id))) throw;
      // The pack list is read afresh because the one above may predate the removal. A pack whose
      // file is gone but which chunk records still name is a real error and is rethrown.
      auto now = repo_.SealedPacks();
      if (std::binary_search(now.begin(), now.end(), id)) throw;
    }
  }
}

void MigrationWorker::MarkCompleted() { Finish(false, ""); }

void MigrationWorker::MarkFailed(const std::string& message) { Finish(true, message); }

// Records the end of the run, clears `running` and only then calls the
// callback, so that the callback may start the next migration.
void MigrationWorker::Finish(bool failed, const std::string& message) {
  // Trouble with the record is only logged. The flag must still be cleared and the callback
  // called, or the worker would look busy forever.
  try {
    if (auto s = LoadState(repo_.Store())) {
      if (failed) {
        s->status = kMigrationFailed;
        s->last_error = message;
      } else {
        s->status = kMigrationCompleted;
        s->completed_at = Now();
      }
      try {
        SaveState(repo_.Store(), *s);
      } catch (const std::exception& e) {
        log_.Errorf("failed to persist {} migration state: {}", failed ? "failed" : "completed", e.what());
      }
    }
  } catch (const std::exception& e) {
    log_.Errorf("failed to load migration state at {}: {}", failed ? "failure" : "completion", e.what());
  }
  MigrationCompleteCallback on_complete;
  MigrationFailedCallback on_failed;
  bool target;
  {
    // Everything needed later is copied under the lock. Once `running_` is false, another Start
    // may change `target_`, and the callbacks may call methods that lock `mu_`, which a thread
    // must not lock twice.
    std::lock_guard lock(mu_);
    running_ = false;
    encryptor_.reset();
    on_complete = on_complete_;
    on_failed = on_failed_;
    target = target_;
  }
  // Every pack is plain now: the key kept for reading them goes.
  if (!failed && !target) repo_.SetReadKey(nullptr);
  if (failed && on_failed) {
    log_.Infof("calling migration failed callback");
    on_failed(target, message);
  } else if (!failed && on_complete) {
    log_.Infof("calling migration completion callback");
    on_complete(target);
  }
}

// Copies under the lock and calls after releasing it, so the callback may use IsRunning or the
// setters. It runs on the worker thread between packs, so a slow callback delays the next pack.
void MigrationWorker::NotifyProgress(const MigrationState& s) {
  MigrationProgressCallback cb;
  bool target;
  {
    std::lock_guard lock(mu_);
    cb = on_progress_;
    target = target_;
  }
  if (cb) cb(s.Progress(), s.status, target, s.cached_eta_seconds);
}

}  // namespace sundrel::protect::repository::v2
