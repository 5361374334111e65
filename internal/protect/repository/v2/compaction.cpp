/*
 * Finds sealed packs with enough dead chunks and reclaims their space, on request or from a
 * background thread. Selection gathers pack ids from the deletion hints in the index, measures
 * each pack and orders them by estimated dead bytes. Compact then works on one pack under the
 * repository's write lock: index records go first, then the pack file is rewritten or removed, and
 * the hints go last, so an interrupted run leaves hints by which the pack is found again. The
 * worker thread chains the two in cycles, started by a timer or by Trigger, and the pending flag
 * is what its mutex guards.
 */
#include "internal/protect/repository/v2/compaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/pack_reader.h"
#include "internal/protect/repository/v2/pack_rewrite.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

namespace {

void ThrowIfDone(const vask::ctx::Context& ctx) {
  // Stop is tested first, so a call that is both stopped and past its deadline reports the
  // cancellation.
  if (ctx.StopToken().stop_requested()) throw Error(Kind::kCanceled, "context canceled");
  if (ctx.Done()) throw Error(Kind::kTimeout, "context deadline exceeded");
}

}  // namespace

void Repository::TriggerCompaction() {
  if (compaction_) compaction_->Trigger();
}

// For a pack still being written only the id is filled in, and is_sealed stays false. Callers must
// test that flag before they use the numbers.
PackStats Repository::GetPackStats(std::uint64_t pack_id) {
  PackStats s;
  s.pack_id = pack_id;
  try {
    auto tx = store_->Begin(false);
    if (tx->Find(index::ActivePackKey(pack_id))) return s;
  } catch (const std::exception& e) {
    throw Wrapf(e, "check pack status");
  }
  s.is_sealed = true;
  struct stat st {};
  if (::stat(pack_path_.Get(pack_id).c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    ThrowErrno(err == ENOENT ? "pack file not found" : "stat pack file", err);
  }
  s.total_size = static_cast<std::uint64_t>(st.st_size);
  try {
    auto pack = ReadOnlyPack::OpenSealed(pack_path_, pack_id, compressor_.get(), nullptr);
    s.chunk_count = static_cast<int>(pack->GetFooter()->size());
  } catch (const std::exception& e) {
    throw Wrapf(e, "open pack");
  }
  try {
    // Hints are counted as they stand, without comparing them to the footer. Hints for chunks that
    // live again or were never in the pack count too, so the ratio is an estimate and can exceed
    // 1.
    s.deleted_chunks = static_cast<int>(index_->ListDeletions(pack_id).size());
  } catch (const std::exception& e) {
    throw Wrapf(e, "list deletions");
  }
  // Guards both divisions; a pack without chunks keeps ratio and bytes at 0.
  if (s.chunk_count > 0) {
    s.deletion_ratio = static_cast<double>(s.deleted_chunks) / s.chunk_count;
    // Dead bytes are estimated from the average chunk size, with the division rounded down first:
    // 1000 bytes in 3 chunks, 2 of them deleted, give 333 * 2 = 666.
    s.fragmented_bytes = s.total_size / static_cast<std::uint64_t>(s.chunk_count) *
                         static_cast<std::uint64_t>(s.deleted_chunks);
  }
  return s;
}

std::vector<std::uint64_t> Repository::SelectPacksForCompaction(const vask::ctx::Context& ctx,
                                                                 const SelectionOptions& opts) {
  std::map<std::uint64_t, int> hints;
  try {
    auto tx = store_->Begin(false);
    int seen = 0;
    tx->Scan(std::string(1, index::kDeletedChunkPrefix), false, [&](std::string_view key, std::string_view) {
      ThrowIfDone(ctx);
      // Tested before counting, so a table holding exactly the limit is read in full without a
      // warning; one entry more stops the scan.
      if (opts.max_deletion_entries > 0 && seen >= opts.max_deletion_entries) {
        options_.log.Warnf(
            "warning: reached MaxDeletionEntries limit ({}), some packs may not have been evaluated for compaction",
            opts.max_deletion_entries);
        return false;
      }
      ++seen;
      // Only the set of ids matters from here on. GetPackStats counts the hints again, so a pack
      // whose hints were partly scanned is still judged on all of them.
      ++hints[index::ParseDeletedChunkKey(key).pack_id];
      return true;
    });
  } catch (const std::exception& e) {
    throw Wrapf(e, "scan deletion table");
  }
  struct Candidate {
    std::uint64_t id;
    std::uint64_t fragmented;
  };
  std::vector<Candidate> kept;
  for (const auto& [id, count] : hints) {
    // Kept outside the try below, whose catch would otherwise take a cancellation for an
    // unreadable pack and carry on.
    ThrowIfDone(ctx);
    PackStats s;
    try {
      s = GetPackStats(id);
    } catch (const std::exception&) {
      // One pack that cannot be measured, for example because its file is gone, must not block the
      // others.
      continue;
    }
    if (!s.is_sealed) continue;
    if (s.deletion_ratio >= opts.min_deletion_ratio && s.fragmented_bytes >= opts.min_fragmented_bytes)
      kept.push_back({id, s.fragmented_bytes});
  }
  // Packs with equal dead bytes keep the map's order, lowest id first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate& a, const Candidate& b) { return a.fragmented > b.fragmented; });
  if (opts.max_packs > 0 && kept.size() > static_cast<std::size_t>(opts.max_packs)) kept.resize(opts.max_packs);
  std::vector<std::uint64_t> out;
  out.reserve(kept.size());
  for (const auto& c : kept) out.push_back(c.id);
  return out;
}

// The context is not consulted: once begun, a pack is carried through, and a stop takes effect
// between packs.
CompactionResult Repository::Compact(const vask::ctx::Context&, std::uint64_t pack_id) {
  if (ReadOnly()) throw Error(Kind::kForbidden, "repository is open read-only");
  auto start = std::chrono::steady_clock::now();
  // Held to the end, so the state checked next still applies when the file is replaced. The time
  // spent waiting for the lock is part of the reported duration.
  std::lock_guard lock(write_mu_);
  PackStats stats = GetPackStats(pack_id);
  if (!stats.is_sealed) throw ErrorOf(kErrPackNotSealed);

  std::vector<ChunkID> unrecorded;
  std::vector<ChunkID> dropped;
  try {
    // Durable before the pack file changes: a record that came back after a
    // power loss would point into a pack that no longer holds the chunk.
    dropped = index_->PrepareCompaction(pack_id, &unrecorded);
  } catch (const std::exception& e) {
    throw Wrapf(e, "prepare compaction");
  }

  std::unique_ptr<ReadOnlyPack> pack;
  try {
    pack = ReadOnlyPack::OpenSealed(pack_path_, pack_id, compressor_.get(), nullptr);
  } catch (const std::exception& e) {
    throw Wrapf(e, "open pack");
  }
  if (!pack->GetFooter()) throw Error(Kind::kInternal, "pack footer is nil");
  const auto& footer = *pack->GetFooter();

  // Dead in this pack: the chunks whose records were just dropped, and those
  // with no record at all (a hint left by an interrupted compaction): no
  // object can reference a chunk that has no record.
  std::set<ChunkID> dead(dropped.begin(), dropped.end());
  std::set<ChunkID> footer_ids;
  for (const auto& e : footer) footer_ids.insert(e.id);
  // Unrecorded ids count as dead only if the footer lists them; the rest would inflate the counts
  // for chunks this pack never held.
  for (const auto& id : unrecorded)
    if (footer_ids.count(id)) dead.insert(id);
  std::vector<FooterEntry> keep;
  int removed = 0;
  // Walking the footer, not the dead set, keeps the survivors in their footer order.
  for (const auto& e : footer) {
    if (dead.count(e.id))
      ++removed;
    else
      keep.push_back(e);
  }

  // Runs after the file has been dealt with. Removing hints earlier would leave dead bytes that no
  // selection could find if the rewrite then failed.
  auto remove_hints = [&] {
    for (const auto* list : {&dropped, &unrecorded})
      for (const auto& id : *list) {
        try {
          index_->RemoveDeletion(pack_id, id);
        } catch (const std::exception& e) {
          throw Wrapf(e, "cleanup deletion hint for {}", ShortID(id));
        }
      }
  };

  CompactionResult r;
  r.pack_id = pack_id;
  r.original_size = stats.total_size;
  if (removed == 0) {
    // Nothing of this pack is dead; hints for chunks it does not hold can
    // never lead anywhere, so they go instead of reselecting the pack for ever.
    pack->Close();
    if (!unrecorded.empty()) remove_hints();
    // Reported as an error although the hints were tidied up, so callers can tell that the file
    // was left alone.
    throw ErrorOf(kErrPackHasNoDeletions);
  }
  // Nothing survives, so the file goes, and compacted_size and new_pack_id keep the 0 that marks a
  // deleted pack.
  if (keep.empty()) {
    pack->Close();
    RemovePackFile(pack_path_, pack_id);
  } else {
    // The old pack stays open until the rewrite has copied the surviving records from it.
    r.compacted_size = RewritePack(pack_path_, *pack, keep, PackRewrite{.suffix = ".compact-tmp", .mode = 0644});
    pack->Close();
    r.chunks_retained = static_cast<int>(keep.size());
    r.new_pack_id = pack_id;
  }
  r.chunks_deleted = removed;
  r.deletion_ratio = stats.chunk_count > 0 ? static_cast<double>(removed) / stats.chunk_count : 0;
  remove_hints();
  r.duration = std::chrono::steady_clock::now() - start;
  return r;
}

CompactionWorker::CompactionWorker(Repository& repo, std::chrono::milliseconds interval, int max_packs_per_cycle,
                                   const vask::logger::Logger& log)
    : repo_(repo), interval_(interval), max_packs_per_cycle_(max_packs_per_cycle),
      log_(log.WithField("component", "compaction-worker")) {}

CompactionWorker::~CompactionWorker() { Stop(); }

void CompactionWorker::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  log_.Infof("compaction worker started: interval={}, max_packs_per_cycle={}",
             vask::timeutil::FormatDuration(interval_), max_packs_per_cycle_);
}

void CompactionWorker::Stop() {
  // Makes a second Stop, or one without a Start, do nothing; the destructor relies on this.
  if (!thread_.joinable()) return;
  log_.Infof("stopping compaction worker");
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
  log_.Infof("compaction worker stopped");
}

// Needs no running thread: the flag stays set until a loop picks it up.
void CompactionWorker::Trigger() {
  {
    std::lock_guard lock(mu_);
    if (pending_) {
      log_.Debugf("compaction trigger ignored: cycle already pending");
      return;
    }
    pending_ = true;
  }
  log_.Debugf("compaction cycle triggered manually");
  cv_.notify_all();
}

void CompactionWorker::Loop(std::stop_token stop) {
  log_.Debugf("compaction worker loop started");
  auto next_tick = std::chrono::steady_clock::now() + interval_;
  while (true) {
    bool manual = false;
    {
      std::unique_lock lock(mu_);
      // Wakes on a request, a stop or the tick. The predicate reads pending_ under the lock, so a
      // Trigger that came before the wait is not lost.
      cv_.wait_until(lock, stop, next_tick, [&] { return pending_; });
      if (stop.stop_requested()) {
        log_.Debugf("compaction worker loop exiting");
        return;
      }
      manual = pending_;
      // Cleared before the cycle runs, so a Trigger arriving during it queues one more cycle.
      pending_ = false;
    }
    if (manual) {
      log_.Debugf("compaction worker: manual cycle triggered");
    } else {
      log_.Debugf("compaction worker: periodic cycle triggered");
      next_tick += interval_;
      auto now = std::chrono::steady_clock::now();
      // With 5-minute ticks, a cycle from minute 5 to 17 is followed at once by another; 15 has
      // passed by then, so the next tick is 22.
      if (next_tick <= now) next_tick = now + interval_;  // ticks missed while a cycle ran are dropped
    }
    RunCycle(stop);
  }
}

void CompactionWorker::RunCycle(std::stop_token stop) {
  log_.Debugf("starting compaction cycle");
  auto start = std::chrono::steady_clock::now();
  vask::ctx::Context ctx = vask::ctx::Context().WithStopToken(stop);
  std::vector<std::uint64_t> ids;
  try {
    ids = repo_.SelectPacksForCompaction(ctx, selection_);
  } catch (const std::exception& e) {
    log_.Errorf("failed to select packs for compaction: {}", e.what());
    return;
  }
  if (ids.empty()) {
    log_.Debugf("compaction cycle: no packs need compaction");
    return;
  }
  log_.Infof("compaction cycle: found {} packs eligible for compaction", ids.size());
  if (max_packs_per_cycle_ > 0 && ids.size() > static_cast<std::size_t>(max_packs_per_cycle_)) {
    log_.Infof("limiting compaction to {} packs (out of {} eligible)", max_packs_per_cycle_, ids.size());
    // The list is ordered by dead bytes, so the cut drops the packs with the least to gain, which
    // a later cycle can select again.
    ids.resize(max_packs_per_cycle_);
  }
  int ok = 0, failed = 0;
  std::uint64_t saved = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (stop.stop_requested()) {
      log_.Infof("compaction cycle cancelled: processed {}/{} packs", i, ids.size());
      return;
    }
    try {
      auto r = repo_.Compact(ctx, ids[i]);
      // The sizes are unsigned: a result no smaller than the original counts as 0 instead of
      // wrapping round.
      std::uint64_t s = r.original_size > r.compacted_size ? r.original_size - r.compacted_size : 0;
      log_.Debugf("compacted pack {}: original={}, compacted={}, saved={}, chunks_deleted={}", r.pack_id,
                  r.original_size, r.compacted_size, s, r.chunks_deleted);
      saved += s;
      ++ok;
    } catch (const std::exception& e) {
      log_.Warnf("failed to compact pack {}: {}", ids[i], e.what());
      // A failed pack, including one without dead chunks, is counted and the cycle goes on to the
      // next.
      ++failed;
    }
  }
  log_.Infof("compaction cycle completed: duration={}, success={}, failed={}, saved={} bytes",
             vask::timeutil::FormatDuration(std::chrono::steady_clock::now() - start), ok, failed, saved);
}

}  // namespace sundrel::protect::repository::v2
