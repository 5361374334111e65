#pragma once

// Pack writers. The manager hands out at most four writers at once, each
// over one active pack from a pool (lowest id first), creates packs when the
// pool is empty and recovers the packs the previous run left active.
//
// A store: GetWriter, WriteChunk..., Sync, Commit(tx) inside its index
// transaction, CommittedCallback once that committed, Close on every way
// out. A writer closed without commit rolls back all it wrote.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/protect/repository/v2/active_pack.h"
#include "internal/protect/repository/v2/index/store.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::repository::v2 {

class PackWriterManager;

// A counting semaphore whose waits a context can end.
class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int capacity) : free_(capacity) {}
  // Throws the context's end ("context canceled" / "context deadline exceeded").
  void Acquire(const vask::ctx::Context& ctx, int n);
  void Release(int n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

class PackWriter {
 public:
  ~PackWriter();
  // Returns the id of the pack that now holds the chunk.
  std::uint64_t WriteChunk(const ChunkID& id, std::string_view data, bool compressed, bool encrypted);
  // Makes every chunk written so far durable; nothing to do when none was.
  void Sync();
  void Commit(index::Txn& tx);
  void CommittedCallback();
  // Hands the pack back (committed) or rolls back; errors of the rollback are
  // returned as text.
  std::optional<std::string> Close();

 private:
  friend class PackWriterManager;
  PackWriter(PackWriterManager& m, std::unique_ptr<ActivePack> pack);
  void Rotate(bool seal);

  PackWriterManager& manager_;
  std::unique_ptr<ActivePack> current_;
  std::vector<std::uint64_t> rotated_;  // the first is the pack it started with
  bool committed_ = false;
  bool dirty_ = false;
  bool closed_ = false;
};

struct SealResult {
  int count = 0;
  std::optional<std::string> error;
};

class PackWriterManager {
 public:
  // Recovers the active packs ("recover packs: %w").
  PackWriterManager(index::Store& store, index::Sequence& pack_ids, PackPath path, std::uint64_t max_pack_size,
                    std::size_t max_chunks, vask::logger::Logger log);
  std::unique_ptr<PackWriter> GetWriter(const vask::ctx::Context& ctx);
  void AcquireAllWriterSlots(const vask::ctx::Context& ctx);
  void ReleaseAllWriterSlots();
  // Call holding all slots.
  SealResult SealAllActivePacks();
  void Close();
  const PackPath& Path() const { return path_; }
  // The time GetWriter's callers have spent waiting for a slot, all together.
  std::chrono::nanoseconds SlotWait() const { return std::chrono::nanoseconds(slot_wait_ns_.load()); }

  static constexpr int kSlots = 4;

 private:
  friend class PackWriter;
  void RecoverPacks();
  std::unique_ptr<ActivePack> CreateActivePack();
  void DeleteRecord(std::uint64_t pack_id);
  void ReturnPack(std::unique_ptr<ActivePack> pack);

  index::Store& store_;
  index::Sequence& pack_ids_;
  PackPath path_;
  std::uint64_t max_pack_size_;
  std::size_t max_chunks_;
  vask::logger::Logger log_;
  WeightedSemaphore sem_{kSlots};
  std::atomic<std::int64_t> slot_wait_ns_{0};
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<ActivePack>> pool_;
};

}  // namespace sundrel::protect::repository::v2
