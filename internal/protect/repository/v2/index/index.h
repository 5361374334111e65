#pragma once

// Chunk records of the repository: where each chunk lies and how many
// manifest entries name it, plus per-pack deletion hints for compaction.
// Operations that take a Txn work inside the caller's transaction; the others
// run their own.

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/protect/repository/v2/index/errors.h"
#include "internal/protect/repository/v2/index/store.h"

namespace sundrel::protect::repository::v2::index {

class Index {
 public:
  explicit Index(Store& store) : store_(store) {}

  void Close() {}
  // +1 on an existing record; a missing record fails "get entry failed".
  void CommitChunkReference(Txn& tx, const ChunkID& id);
  // A new record {pack, 1}, or +1 on an existing one with a hint for the
  // redundant copy in `pack_id`.
  void CommitNewChunks(Txn& tx, const ChunkID& id, std::uint64_t pack_id);
  // -1 (never below 0); at 0 a hint for the record's pack.
  void DeleteTx(Txn& tx, const ChunkID& id);
  std::vector<ChunkID> ListDeletions(std::uint64_t pack_id);
  // Drops the records of the hinted chunks whose count is 0 and returns
  // their ids; hints of referenced chunks go as false positives. Hints whose
  // chunk has no record at all are left and, with `unrecorded`, listed there.
  // Durable once it returns.
  std::vector<ChunkID> PrepareCompaction(std::uint64_t pack_id, std::vector<ChunkID>* unrecorded = nullptr);
  // The pack holding the chunk, or kErrChunkNotFound.
  std::uint64_t Read(const ChunkID& id);
  // The pack holding the chunk, or none when it has no record.
  std::optional<std::uint64_t> Find(const ChunkID& id);
  void RemoveDeletion(std::uint64_t pack_id, const ChunkID& id);

 private:
  Store& store_;
};

}  // namespace sundrel::protect::repository::v2::index
