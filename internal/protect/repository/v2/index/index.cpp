/*
 * Keeps a reference count and a pack id for each indexed chunk, and beside them deletion hints
 * keyed by pack and chunk. The methods that take a Txn change counts inside the caller's
 * transaction and leave the commit to it; the others open their own. A count that drops to 0
 * leaves a hint, and PrepareCompaction checks each hint against the current count before it
 * removes an index entry. The hint of a removed entry stays until RemoveDeletion deletes it.
 */
#include "internal/protect/repository/v2/index/index.h"

#include <fmt/format.h>

#include "internal/protect/repository/v2/index/keys.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2::index {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

namespace {

pb::ChunkIndexValue Decode(const std::string& raw, const char* what) {
  pb::ChunkIndexValue v;
  if (!v.ParseFromString(raw)) throw Error(Kind::kInternal, fmt::format("{}: invalid ChunkIndexValue", what));
  return v;
}

// With a null `what`, an error from the store passes through unwrapped.
void PutValue(Txn& tx, const std::string& key, const pb::ChunkIndexValue& v, const char* what) {
  std::string out;
  if (!v.SerializeToString(&out)) throw Error(Kind::kInternal, "marshal value failed");
  try {
    tx.Put(key, out);
  } catch (const std::exception& e) {
    if (what == nullptr) throw;
    throw Wrapf(e, "{}", what);
  }
}

// Collects all ids before returning, so PrepareCompaction deletes hints only after the scan over
// them has ended. One unreadable key fails the whole scan.
std::vector<ChunkID> ScanDeletions(Txn& tx, std::uint64_t pack_id) {
  std::vector<ChunkID> ids;
  tx.Scan(DeletedChunkPrefix(pack_id), false, [&](std::string_view key, std::string_view) {
    try {
      ids.push_back(ParseDeletedChunkKey(key).chunk_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "unmarshal deleted chunk key");
    }
    return true;
  });
  return ids;
}

}  // namespace

// Never creates an entry, so the chunk must already be in the index.
void Index::CommitChunkReference(Txn& tx, const ChunkID& id) {
  auto key = ChunkIndexKey(id);
  std::string raw;
  try {
    raw = tx.Get(key);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get entry failed");
  }
  auto v = Decode(raw, "unmarshal value failed");
  v.set_refcount(v.refcount() + 1);
  PutValue(tx, key, v, "set entry failed");
}

void Index::CommitNewChunks(Txn& tx, const ChunkID& id, std::uint64_t pack_id) {
  auto key = ChunkIndexKey(id);
  std::optional<std::string> raw;
  try {
    raw = tx.Find(key);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get entry failed");
  }
  pb::ChunkIndexValue v;
  if (!raw) {
    v.set_pack_id(pack_id);
    v.set_refcount(1);
  } else {
    // The stored pack id is kept: a chunk indexed in pack 3 and committed again for pack 5 still
    // points to pack 3, with its count one higher.
    v = Decode(*raw, "decode existing value failed");
    v.set_refcount(v.refcount() + 1);
    try {
      tx.Put(DeletedChunkKey(pack_id, id), "");
    } catch (const std::exception& e) {
      throw Wrapf(e, "add chunk to deletion entry failed");
    }
  }
  PutValue(tx, key, v, nullptr);
}

void Index::DeleteTx(Txn& tx, const ChunkID& id) {
  auto key = ChunkIndexKey(id);
  std::string raw;
  try {
    raw = tx.Get(key);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get index entry failed");
  }
  auto v = Decode(raw, "unmarshal value failed");
  // A count already at 0 stays 0: wrapping round would make the chunk
  // unreclaimable for good.
  if (v.refcount() > 0) v.set_refcount(v.refcount() - 1);
  PutValue(tx, key, v, "set entry failed");
  // Also true for a count that was 0 before the call; the hint is then written again under the
  // same key, which changes nothing.
  if (v.refcount() == 0) {
    try {
      tx.Put(DeletedChunkKey(v.pack_id(), id), "");
    } catch (const std::exception& e) {
      throw Wrapf(e, "set chunk deletion entry failed");
    }
  }
}

std::vector<ChunkID> Index::ListDeletions(std::uint64_t pack_id) {
  auto tx = store_.Begin(false);
  return ScanDeletions(*tx, pack_id);
}

// All changes share one write transaction, so an error part way leaves the index as it was.
// `unrecorded` may be null; otherwise it receives the hinted ids that have no index entry, for
// instance those dropped by an earlier run whose hints remain.
std::vector<ChunkID> Index::PrepareCompaction(std::uint64_t pack_id, std::vector<ChunkID>* unrecorded) {
  auto tx = store_.Begin(true);
  std::vector<ChunkID> hints;
  try {
    hints = ScanDeletions(*tx, pack_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "list deletion hints");
  }
  std::vector<ChunkID> dropped;
  for (const auto& id : hints) {
    auto key = ChunkIndexKey(id);
    std::optional<std::string> raw;
    try {
      raw = tx->Find(key);
    } catch (const std::exception& e) {
      throw Wrapf(e, "read chunk {}", ShortID(id));
    }
    if (!raw) {
      if (unrecorded) unrecorded->push_back(id);
      continue;
    }
    auto v = Decode(*raw, "unmarshal chunk");
    // The chunk gained a reference after it was hinted, so the hint goes and the entry stays.
    if (v.refcount() != 0) {
      try {
        tx->Delete(DeletedChunkKey(pack_id, id));
      } catch (const std::exception& e) {
        throw Wrapf(e, "remove false positive hint for {}", ShortID(id));
      }
      continue;
    }
    try {
      tx->Delete(key);
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete chunk {} from index", ShortID(id));
    }
    dropped.push_back(id);
  }
  tx->Commit();
  return dropped;
}

std::uint64_t Index::Read(const ChunkID& id) {
  auto pack = Find(id);
  if (!pack) throw ErrorOf(kErrChunkNotFound);
  return *pack;
}

// Does not look at the count: a chunk at 0 is still found until compaction removes its entry. Read
// differs only in throwing when there is none.
std::optional<std::uint64_t> Index::Find(const ChunkID& id) {
  auto raw = store_.Get(ChunkIndexKey(id));
  if (!raw) return std::nullopt;
  return Decode(*raw, "get chunk index entry").pack_id();
}

void Index::RemoveDeletion(std::uint64_t pack_id, const ChunkID& id) {
  auto tx = store_.Begin(true);
  try {
    tx->Delete(DeletedChunkKey(pack_id, id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "delete from deleted chunk bucket");
  }
  tx->Commit();
}

}  // namespace sundrel::protect::repository::v2::index
