#pragma once

// Small stores grouped behind one writer slot. A store whose whole stream
// was read, chunked and encoded before it needed a slot hands its new chunks
// and its index writes to the batcher; one of the stores waiting there leads
// (at most two at a time): it takes one slot, writes every waiting store's chunks into one
// pack, syncs that pack once and commits every store in one transaction, so
// that many small files cost one pack sync and one commit between them.
// Each store still returns only once its chunks and its index entries are
// durable, and a store that fails leaves no trace: the leader drops the
// whole group's writes (the pack is cut back), fails that store and runs
// the others again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/protect/repository/v2/codec.h"
#include "internal/protect/repository/v2/format.h"
#include "internal/protect/repository/v2/index/index.h"
#include "internal/protect/repository/v2/writer.h"
#include "vask/ctx/context.h"

namespace sundrel::protect::repository::v2 {

class Repository;

// The index writes of one store: the object's old version removed, a
// reference for every known chunk, a record for every new one, the manifest
// and the metadata.
struct StoreCommit {
  std::uint32_t bucket = 0;
  std::string_view object_id;
  std::string_view metadata;
  std::string manifest;  // the encoded manifest
  std::vector<ChunkID> reused;
  // New chunks with the pack each went to.
  std::vector<std::pair<ChunkID, std::uint64_t>> fresh;
  // Later occurrences of chunks this store writes, and chunks another store
  // of the same group wrote first: references, after the new records.
  std::vector<ChunkID> repeated;
};
// Applies `c` inside `tx` (bucket.cpp).
void CommitStoreTx(index::Index& idx, index::Txn& tx, const StoreCommit& c, std::span<const ChunkID> also_referenced);

// Compresses `plain` and encrypts the frame when there is an encryptor;
// returns the bytes to store, a view of the compressor's frame or of `sealed`.
std::string_view EncodeChunk(Compressor& compressor, const Encryptor* encryptor, std::span<const std::uint8_t> plain,
                             std::string& sealed);

class StoreBatcher {
 public:
  // A new chunk of a grouped store, encoded (by the repository's encoders
  // or the store's own thread) with the encryptor it names.
  struct Chunk {
    ChunkID id;
    std::string plain;
    std::string stored;  // compressed, then encrypted with `encryptor`
    std::shared_ptr<const Encryptor> encryptor;
    // Encodes `plain` into `stored`.
    void Encode(Compressor& compressor, std::shared_ptr<const Encryptor> with);
  };
  struct Member {
    StoreCommit commit;
    std::vector<Chunk> chunks;
    std::size_t bytes = 0;  // plain bytes of `chunks`
    std::exception_ptr error;
    bool done = false;
  };

  // Stores of at most this many new chunks and bytes are grouped.
  static constexpr std::size_t kMaxMemberChunks = 8;
  static constexpr std::size_t kMaxMemberBytes = 8u << 20;

  explicit StoreBatcher(Repository& repo) : repo_(repo) {}
  // Returns once the member's chunks and index writes are durable, or throws
  // its failure. A context that ends while the member waits for its group
  // fails it as a wait for a writer slot would.
  void Store(const vask::ctx::Context& ctx, Member& member);

 private:
  // Writes, syncs and commits `group` under one slot (`writer`'s, or a new
  // one when it is null). Every member ends
  // with its error or committed, except those returned: a member failed
  // inside the shared transaction, so nothing of the group was kept and
  // the returned ones must run again.
  std::vector<Member*> Run(const std::vector<Member*>& group, std::unique_ptr<PackWriter> writer);
  std::unique_ptr<PackWriter> TakeWriter(const vask::ctx::Context& ctx);

  static constexpr std::size_t kMaxGroup = 64;
  // Groups written at once: while one syncs, the next is written; the other
  // slots stay for the stores too large to group.
  static constexpr int kMaxLeaders = 2;
  static constexpr std::size_t kMaxGroupBytes = 16u << 20;

  Repository& repo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Member*> queue_;
  int leaders_ = 0;
};

}  // namespace sundrel::protect::repository::v2
