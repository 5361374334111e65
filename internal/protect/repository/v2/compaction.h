#pragma once

// Reclaiming the space of dead chunks: the statistics and selection of
// sealed packs carrying deletion hints, and the background worker that
// deletes packs whose chunks are all dead and rewrites the others without
// them under the same id.
//
//   auto ids = repo->SelectPacksForCompaction(ctx, SelectionOptions{});
//   for (auto id : ids) repo->Compact(ctx, id);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "vask/logger/logger.h"

namespace sundrel::protect::repository::v2 {

class Repository;

struct PackStats {
  std::uint64_t pack_id = 0;
  bool is_sealed = false;
  std::uint64_t total_size = 0;  // the file, footer included
  int chunk_count = 0;           // footer entries
  int deleted_chunks = 0;        // deletion hints of the pack
  double deletion_ratio = 0;
  std::uint64_t fragmented_bytes = 0;  // (total_size / chunk_count) * deleted_chunks
};

struct SelectionOptions {
  double min_deletion_ratio = 0.2;
  std::uint64_t min_fragmented_bytes = 1u << 20;
  int max_packs = 100;                // 0 or less: no limit
  int max_deletion_entries = 100000;  // hints read per selection; 0 or less: no limit
};

struct CompactionResult {
  std::uint64_t pack_id = 0;
  std::uint64_t original_size = 0;
  std::uint64_t compacted_size = 0;  // 0 when the pack was deleted
  int chunks_retained = 0;
  int chunks_deleted = 0;
  double deletion_ratio = 0;
  std::chrono::nanoseconds duration{0};
  std::uint64_t new_pack_id = 0;  // the same id, or 0 when deleted
};

// One per open repository: a cycle every `interval` and on Trigger, at most
// `max_packs_per_cycle` packs a cycle, those with the most dead bytes first.
class CompactionWorker {
 public:
  CompactionWorker(Repository& repo, std::chrono::milliseconds interval, int max_packs_per_cycle,
                   const vask::logger::Logger& log);
  ~CompactionWorker();
  void Start();
  // Returns once the loop has left; a pack being compacted is finished first.
  void Stop();
  // Asks for a cycle; a request while one is pending is dropped.
  void Trigger();

 private:
  void Loop(std::stop_token stop);
  void RunCycle(std::stop_token stop);

  Repository& repo_;
  std::chrono::milliseconds interval_;
  int max_packs_per_cycle_;
  SelectionOptions selection_;
  vask::logger::Logger log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::jthread thread_;
};

}  // namespace sundrel::protect::repository::v2
