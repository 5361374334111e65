/*
 * Lends pack files to writers through a limited number of slots and keeps an index record per open
 * pack saying how far it is committed. GetWriter gives out a slot and a pack, pooled or new; the
 * caller then writes chunks, syncs, adds the new offset to its own index transaction with Commit,
 * and calls CommittedCallback once that transaction has landed. Closing the writer pools a
 * committed pack or undoes an uncommitted one, then frees the slot. After a restart the recorded
 * offsets decide what is kept.
 */
#include "internal/protect/repository/v2/writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/protect/repository/v2/index/keys.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

// Takes all `n` units at once or none, so a caller asking for every slot never sits on part of
// them. Free units are looked at before the context: an ended context still succeeds when no wait
// is needed.
void WeightedSemaphore::Acquire(const vask::ctx::Context& ctx, int n) {
  std::unique_lock lock(mu_);
  while (free_ < n) {
    if (ctx.StopToken().stop_requested()) throw Error(Kind::kCanceled, "context canceled");
    if (ctx.Deadline() && vask::ctx::Context::Clock::now() >= *ctx.Deadline())
      throw Error(Kind::kTimeout, "context deadline exceeded");
    // The end of a context does not signal this condition variable, so the wait runs in short
    // pieces to notice it.
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  free_ -= n;
}

void WeightedSemaphore::Release(int n) {
  {
    std::lock_guard lock(mu_);
    free_ += n;
  }
  // Waiters may want different amounts, so all are woken and each tests its own `n`.
  cv_.notify_all();
}

namespace {
std::string EncodeActive(std::uint64_t offset, std::uint32_t count) {
  pb::ActivePackValue v;
  v.set_offset(offset);
  v.set_entry_count(count);
  return v.SerializeAsString();
}

// A file that is already gone counts as removed, which lets a cleanup cut short by a crash be
// repeated.
void RemoveFile(const std::string& path, const char* what) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno(what, errno);
}
}  // namespace

PackWriterManager::PackWriterManager(index::Store& store, index::Sequence& pack_ids, PackPath path,
                                     std::uint64_t max_pack_size, std::size_t max_chunks, vask::logger::Logger log)
    : store_(store), pack_ids_(pack_ids), path_(std::move(path)), max_pack_size_(max_pack_size),
      max_chunks_(max_chunks), log_(std::move(log)) {
  try {
    RecoverPacks();
  } catch (const std::exception& e) {
    pool_.clear();
    throw Wrapf(e, "recover packs");
  }
}

// Rebuilds the pool from the index records. With records (7, offset 0) and (9, offset 4096), pack
// 7 never had a commit, so its file and record are removed, while pack 9 is scanned and pooled at
// 4096.
void PackWriterManager::RecoverPacks() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
  {
    auto tx = store_.Begin(false);
    tx->Scan(std::string(1, index::kActivePackPrefix), true, [&](std::string_view k, std::string_view v) {
      std::uint64_t id;
      try {
        id = index::ParseActivePackKey(k);
      } catch (const std::exception& e) {
        throw Wrapf(e, "invalid active pack key {}", ShortID(k));
      }
      pb::ActivePackValue val;
      if (!val.ParseFromArray(v.data(), static_cast<int>(v.size())))
        throw Error(Kind::kInternal, fmt::format("invalid value in active pack {}", id));
      records.emplace_back(id, val.offset());
      return true;
    });
  }
  // The scans only read, and each waits on its own file's reads: they run
  // side by side; the packs are then cut back and opened in ascending id,
  // the first failure ending recovery as before.
  struct Scanned {
    ActivePack::Scan scan;
    std::exception_ptr error;
  };
  // Sized before the threads start; the atomic counter gives each index to one thread, so the
  // entries need no lock.
  std::vector<Scanned> scans(records.size());
  {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < records.size(); i = next++) {
        if (records[i].second == 0) continue;
        try {
          scans[i].scan = ActivePack::ScanForOpen(path_, records[i].first, records[i].second);
        } catch (...) {
          // Kept for the loop below, since an exception leaving a thread's function would end the
          // process.
          scans[i].error = std::current_exception();
        }
      }
    };
    std::vector<std::jthread> threads;
    // Counts from 1 because the calling thread works too: three records start two threads if
    // kSlots allows. The jthreads join at the end of this block, so every scan is finished before
    // its result is used.
    for (std::size_t t = 1; t < std::min<std::size_t>(records.size(), kSlots); ++t) threads.emplace_back(work);
    work();
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto [id, offset] = records[i];
    if (offset != 0) {
      try {
        if (scans[i].error) std::rethrow_exception(scans[i].error);
        pool_.emplace(id, ActivePack::OpenScanned(path_, id, offset, log_, std::move(scans[i].scan)));
      } catch (const std::exception& e) {
        throw Wrapf(e, "reopen pack failed");
      }
      continue;
    }
    // File first, then record: a crash in between leaves the record at offset 0, and the next
    // recovery tries again.
    RemoveFile(path_.Get(id), "delete pack failed");
    try {
      DeleteRecord(id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete pack {} from database", id);
    }
  }
}

void PackWriterManager::DeleteRecord(std::uint64_t pack_id) {
  auto tx = store_.Begin(true);
  tx->Delete(index::ActivePackKey(pack_id));
  tx->Commit();
}

std::unique_ptr<ActivePack> PackWriterManager::CreateActivePack() {
  std::uint64_t id;
  try {
    id = pack_ids_.Next();
  } catch (const std::exception& e) {
    throw Wrapf(e, "get pack ID");
  }
  // The record comes first: a crash before the file exists leaves a record
  // at offset 0, which the next open removes; the other order would leave a
  // file nothing names.
  try {
    auto tx = store_.Begin(true);
    tx->Put(index::ActivePackKey(id), EncodeActive(0, 0));
    tx->Commit();
  } catch (const std::exception& e) {
    throw Wrapf(e, "record pack in database");
  }
  try {
    return ActivePack::Create(path_, id);
  } catch (const std::exception& e) {
    // Best effort, so that the caller sees the original failure; a record left behind has offset 0
    // and is removed by RecoverPacks.
    try {
      DeleteRecord(id);
    } catch (...) {
    }
    throw Wrapf(e, "create pack file");
  }
}

// The slot comes before the pack and passes to the returned writer, whose Close releases it.
std::unique_ptr<PackWriter> PackWriterManager::GetWriter(const vask::ctx::Context& ctx) {
  const auto asked = std::chrono::steady_clock::now();
  try {
    sem_.Acquire(ctx, 1);
  } catch (const std::exception& e) {
    throw Wrapf(e, "acquire write slot");
  }
  slot_wait_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
  std::unique_ptr<ActivePack> pack;
  {
    std::lock_guard lock(mu_);
    if (!pool_.empty()) {
      pack = std::move(pool_.begin()->second);
      pool_.erase(pool_.begin());
    }
  }
  // Done outside `mu_`, so creating a file and committing its record does not hold up others using
  // the pool.
  if (!pack) {
    try {
      pack = CreateActivePack();
    } catch (const std::exception& e) {
      // No writer exists yet to release the slot.
      sem_.Release(1);
      throw Wrapf(e, "create new pack");
    }
  }
  return std::unique_ptr<PackWriter>(new PackWriter(*this, std::move(pack)));
}

void PackWriterManager::ReturnPack(std::unique_ptr<ActivePack> pack) {
  std::lock_guard lock(mu_);
  // Read before the move below, as the order in which arguments are evaluated is not fixed.
  auto id = pack->ID();
  pool_.emplace(id, std::move(pack));
}

// Succeeds once no writer is out. A thread still holding a writer would wait here until its
// context ends.
void PackWriterManager::AcquireAllWriterSlots(const vask::ctx::Context& ctx) { sem_.Acquire(ctx, kSlots); }
void PackWriterManager::ReleaseAllWriterSlots() { sem_.Release(kSlots); }

// Call with all writer slots held: a pack lent to a writer is absent from the pool and would be
// taken for an orphan. Failures are reported in the result, beside the count sealed so far.
SealResult PackWriterManager::SealAllActivePacks() {
  std::lock_guard lock(mu_);
  SealResult r;
  for (auto it = pool_.begin(); it != pool_.end();) {
    auto& pack = it->second;
    auto id = it->first;
    try {
      // A pack may be sealed already if an earlier call failed at deleting its record; then just
      // the deletion is repeated.
      if (!pack->IsSealed()) {
        try {
          pack->Seal();
        } catch (const std::exception& e) {
          throw Wrapf(e, "seal pack {}", id);
        }
      }
      try {
        DeleteRecord(id);
      } catch (const std::exception& e) {
        throw Wrapf(e, "delete active pack {} from db", id);
      }
    } catch (const std::exception& e) {
      r.error = e.what();
      return r;
    }
    pack->Close();
    it = pool_.erase(it);
    ++r.count;
  }
  // Records without a pooled pack, such as one whose reopening failed in PackWriter::Close. Those
  // that cannot be opened or sealed are skipped and keep their record.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> orphans;
  try {
    auto tx = store_.Begin(false);
    tx->Scan(std::string(1, index::kActivePackPrefix), true, [&](std::string_view k, std::string_view v) {
      if (k.size() != 9) return true;
      pb::ActivePackValue val;
      if (!val.ParseFromArray(v.data(), static_cast<int>(v.size()))) return true;
      auto id = index::ParseActivePackKey(k);
      if (!pool_.count(id)) orphans.emplace_back(id, val.offset());
      return true;
    });
  } catch (const std::exception& e) {
    r.error = fmt::format("scan active packs: {}", e.what());
    return r;
  }
  for (auto [id, offset] : orphans) {
    std::unique_ptr<ActivePack> pack;
    try {
      pack = ActivePack::Open(path_, id, offset, log_);
      pack->Seal();
    } catch (const std::exception&) {
      if (pack) pack->Close();
      continue;
    }
    pack->Close();
    try {
      DeleteRecord(id);
      ++r.count;
    } catch (const std::exception&) {
    }
  }
  return r;
}

void PackWriterManager::Close() {
  std::lock_guard lock(mu_);
  std::vector<std::string> errs;
  for (auto& [id, pack] : pool_)
    if (pack->Close() != 0) errs.push_back(fmt::format("close pack {}: {}", id, std::strerror(errno)));
  pool_.clear();
  if (!errs.empty()) throw Error(Kind::kInternal, fmt::format("close errors: [{}]", fmt::join(errs, " ")));
}

PackWriter::PackWriter(PackWriterManager& m, std::unique_ptr<ActivePack> pack)
    : manager_(m), current_(std::move(pack)) {
  rotated_.reserve(2);
}

PackWriter::~PackWriter() { Close(); }

// `seal` is false when the pack has already refused a write as sealed or closed.
void PackWriter::Rotate(bool seal) {
  if (seal) {
    try {
      current_->Seal();
    } catch (const std::exception& e) {
      throw Wrapf(e, "seal pack");
    }
  }
  current_->Close();
  // The old record stays until Commit deletes it in the caller's transaction; until then Close
  // needs it to roll back.
  rotated_.push_back(current_->ID());
  // The writer keeps no pack while it has none to hand: a failure here
  // leaves nothing to roll back but the rotated packs.
  current_.reset();
  try {
    current_ = manager_.CreateActivePack();
  } catch (const std::exception& e) {
    throw Wrapf(e, "create new pack");
  }
}

// Returns the pack holding the chunk, which can change from call to call. Limits are tested before
// the write, so a pack may overshoot: with a maximum of 100 and an offset of 90, a 30-byte chunk
// still goes in, and the next new chunk rotates.
std::uint64_t PackWriter::WriteChunk(const ChunkID& id, std::string_view data, bool compressed, bool encrypted) {
  if (!current_) throw ErrorOf(kErrPackClosed);
  // A chunk the pack already holds is not written again and does not rotate.
  if (current_->Contains(id)) return current_->ID();
  auto st = current_->GetStats();
  if (st.offset >= manager_.max_pack_size_ || st.entries >= manager_.max_chunks_) Rotate(true);
  try {
    current_->WriteChunk(id, data, compressed, encrypted);
  } catch (const std::exception& e) {
    if (!Is(e, kErrPackSealed) && !Is(e, kErrPackClosed)) throw Wrapf(e, "write chunk to pack");
    try {
      Rotate(false);
    } catch (const std::exception& e2) {
      throw Wrapf(e2, "rotate after sealed/closed");
    }
    try {
      current_->WriteChunk(id, data, compressed, encrypted);
    } catch (const std::exception& e2) {
      throw Wrapf(e2, "write chunk after rotation");
    }
  }
  dirty_ = true;
  return current_->ID();
}

// Must come before Commit, or the index could record an offset whose bytes are not yet durable.
void PackWriter::Sync() {
  if (!dirty_ || !current_) return;
  current_->Sync();
}

// Changes nothing in the writer, so it can still roll back if the transaction fails. After
// rotating from pack 4 to 5, record 4 is deleted and record 5 goes from 0 to its real offset.
void PackWriter::Commit(index::Txn& tx) {
  for (auto id : rotated_) {
    try {
      tx.Delete(index::ActivePackKey(id));
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete sealed active pack {}", id);
    }
  }
  auto st = current_->GetStats();
  try {
    tx.Put(index::ActivePackKey(current_->ID()), EncodeActive(st.offset, static_cast<std::uint32_t>(st.entries)));
  } catch (const std::exception& e) {
    throw Wrapf(e, "update active pack {}", current_->ID());
  }
}

// Call after the transaction has landed. From here on Close keeps the pack as it is, so no more
// chunks may be written.
void PackWriter::CommittedCallback() {
  rotated_.clear();
  current_->Commit();
  committed_ = true;
}

// Reports failures as text because the destructor calls it too. Repeated calls do nothing, so the
// slot is released once.
std::optional<std::string> PackWriter::Close() {
  if (closed_) return std::nullopt;
  closed_ = true;
  std::vector<std::string> errs;
  if (committed_) {
    manager_.ReturnPack(std::move(current_));
  } else if (rotated_.empty()) {
    try {
      // `current_` is set here: Rotate lists the old pack in `rotated_` before letting go of it.
      current_->Rollback();
      manager_.ReturnPack(std::move(current_));
    } catch (const std::exception& e) {
      errs.push_back(fmt::format("rollback pack failed: {}", e.what()));
      current_->Close();
    }
  } else {
    // Packs after the first were created by this writer and hold nothing committed, so they are
    // deleted whole. Having gone from 3 through 4 to 5, it drops 4 and 5 and reopens 3.
    std::vector<std::uint64_t> drop(rotated_.begin() + 1, rotated_.end());
    if (current_) {
      current_->Close();
      drop.push_back(current_->ID());
      current_.reset();
    }
    for (auto id : drop) {
      try {
        RemoveFile(manager_.path_.Get(id), "delete pack file");
      } catch (const std::exception& e) {
        errs.push_back(fmt::format("delete pack file {}: {}", id, e.what()));
      }
      try {
        manager_.DeleteRecord(id);
      } catch (const std::exception& e) {
        errs.push_back(fmt::format("delete active pack {} from database: {}", id, e.what()));
      }
    }
    // Its record was not changed by the failed commit, so the offset there is still the last
    // committed one.
    std::uint64_t first = rotated_.front();
    try {
      std::string raw;
      {
        auto tx = manager_.store_.Begin(false);
        raw = tx->Get(index::ActivePackKey(first));
      }
      pb::ActivePackValue v;
      v.ParseFromString(raw);
      manager_.ReturnPack(ActivePack::Open(manager_.path_, first, v.offset(), manager_.log_));
    } catch (const std::exception& e) {
      errs.push_back(fmt::format("reopen pack {} failed: {}", first, e.what()));
    }
  }
  // Released last, so that whoever gets the slot finds the returned pack already in the pool.
  manager_.sem_.Release(1);
  if (errs.empty()) return std::nullopt;
  return fmt::format("rollback packs failed: {}", fmt::join(errs, "\n"));
}

}  // namespace sundrel::protect::repository::v2
