#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/repository.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

namespace {

pb::ObjectManifestValue DecodeManifest(const std::string& raw) {
  pb::ObjectManifestValue m;
  if (!m.ParseFromString(raw)) throw Error(Kind::kInternal, "unmarshal object manifest: invalid ObjectManifestValue");
  for (const auto& c : m.chunks())
    if (c.size() != 32)
      throw Error(Kind::kInternal, fmt::format("damaged object manifest: chunk entry of {} bytes", c.size()));
  return m;
}

// Removes one object and drops its references. Returns false, changing
// nothing, when the object has no manifest; every other failure throws.
bool DeleteObjectTx(index::Index& idx, index::Txn& tx, std::uint32_t bucket, std::string_view object_id) {
  auto mkey = index::ObjectKey(index::kObjectManifestPrefix, bucket, object_id);
  auto raw = tx.Find(mkey);
  if (!raw) return false;
  auto m = DecodeManifest(*raw);
  for (const auto& c : m.chunks()) {
    auto id = index::ToChunkID(c);
    try {
      idx.DeleteTx(tx, id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete chunk {}", ShortID(id));
    }
  }
  try {
    tx.Delete(mkey);
  } catch (const std::exception& e) {
    throw Wrapf(e, "delete object manifest");
  }
  try {
    tx.Delete(index::ObjectKey(index::kObjectMetadataPrefix, bucket, object_id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "delete object metadata");
  }
  return true;
}

}  // namespace

void CommitStoreTx(index::Index& idx, index::Txn& tx, const StoreCommit& c, std::span<const ChunkID> also_referenced) {
  try {
    DeleteObjectTx(idx, tx, c.bucket, c.object_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "delete existing object failed");
  }
  for (std::size_t i = 0; i < c.reused.size(); ++i) {
    try {
      idx.CommitChunkReference(tx, c.reused[i]);
    } catch (const std::exception& e) {
      throw Wrapf(e, "commit refcount for chunk {} failed({}/{})", ShortID(c.reused[i]), i, c.reused.size());
    }
  }
  for (std::size_t i = 0; i < c.fresh.size(); ++i) {
    try {
      idx.CommitNewChunks(tx, c.fresh[i].first, c.fresh[i].second);
    } catch (const std::exception& e) {
      throw Wrapf(e, "commit new chunk {} index failed({}/{})", ShortID(c.fresh[i].first), i, c.fresh.size());
    }
  }
  // Later occurrences of a chunk this store (or an earlier store of its
  // group) wrote: plain references, so the copy just written carries no
  // hint against itself.
  auto reference = [&](std::span<const ChunkID> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      try {
        idx.CommitChunkReference(tx, ids[i]);
      } catch (const std::exception& e) {
        throw Wrapf(e, "commit refcount for chunk {} failed({}/{})", ShortID(ids[i]), i, ids.size());
      }
    }
  };
  reference(c.repeated);
  reference(also_referenced);
  try {
    tx.Put(index::ObjectKey(index::kObjectManifestPrefix, c.bucket, c.object_id), c.manifest);
  } catch (const std::exception& e) {
    throw Wrapf(e, "write object manifest");
  }
  try {
    tx.Put(index::ObjectKey(index::kObjectMetadataPrefix, c.bucket, c.object_id), c.metadata);
  } catch (const std::exception& e) {
    throw Wrapf(e, "write object metadata");
  }
}

namespace {

void RefuseReadOnly(const Repository& repo) {
  if (repo.ReadOnly()) throw Error(Kind::kForbidden, "repository is open read-only");
}

enum class Seen { kReused, kNew };

constexpr std::size_t kMaxInFlightChunks = 8;
constexpr std::size_t kMaxInFlightBytes = 64u << 20;

}  // namespace

void Bucket::Store(const vask::ctx::Context& ctx, std::string_view object_id, std::string_view metadata,
                   Source* source, StoreOptions options) const {
  Repository::Use use(*repo_);
  if (object_id.empty()) throw ErrorOf(kErrInvalidObjectID);
  RefuseReadOnly(*repo_);
  // The writer slot is taken when the first new chunks are ready to be
  // written (or, for a stream with none, before the commit): reading,
  // chunking, hashing and looking up the first chunks hold no slot, so the
  // slots' stores spend their turn writing, syncing and committing. The
  // encryptor is read once the slot is held, so a change of encryptor,
  // which waits for every slot, never falls inside what the store encodes.
  std::unique_ptr<PackWriter> writer;
  std::shared_ptr<const Encryptor> encryptor;
  // What new chunks are encoded with: read at the first one, then the
  // slot's encryptor once the slot is held. A chunk encoded with another
  // one than the slot's (a change began meanwhile) is encoded again.
  std::shared_ptr<const Encryptor> encode_with;
  auto hold_writer = [&] {
    if (writer) return;
    try {
      writer = repo_->writers_->GetWriter(ctx);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get chunk writer");
    }
    encryptor = repo_->GetEncryptor();
    encode_with = encryptor;
  };
  auto chunker = repo_->options_.chunker->NewChunker(options.size_hint);
  chunker->Reset(source);
  // New chunks are encoded by the repository's encoders while this thread
  // reads on, at most kMaxInFlightChunks or kMaxInFlightBytes at a time,
  // and written in stream order as they are done. The latest one waits
  // here until the next is found: the last chunk of a stream (the only one
  // of a small file) is encoded on this thread, with no hand-over.
  std::deque<std::unique_ptr<EncodeTask>> in_flight;
  std::vector<std::unique_ptr<EncodeTask>> spare;  // their buffers kept
  std::size_t in_flight_bytes = 0;
  EncodeTask* unsubmitted = nullptr;
  std::unique_ptr<Compressor> own;
  auto run_here = [&](EncodeTask& t) {
    if (!own) own = repo_->options_.compressor->NewCompressor();
    t.RunHere(*own);
  };
  auto submit_latest = [&] {
    if (!unsubmitted) return;
    if (!repo_->encoders_->TrySubmit(*unsubmitted)) run_here(*unsubmitted);
    unsubmitted = nullptr;
  };
  // Whatever way the store ends, the encoders are done with its tasks
  // before they go.
  struct WaitAll {
    std::deque<std::unique_ptr<EncodeTask>>& tasks;
    ~WaitAll() {
      for (auto& t : tasks) t->Wait();
    }
  } wait_all{in_flight};

  pb::ObjectManifestValue manifest;
  std::vector<ChunkID> reused, repeated;
  std::vector<std::pair<ChunkID, std::uint64_t>> fresh;
  std::map<ChunkID, Seen> seen;
  std::uint64_t total = 0;
  // Writes the chunk at the head of the stream (the slot is held).
  auto write_head = [&] {
    auto t = std::move(in_flight.front());
    in_flight.pop_front();
    if (t.get() == unsubmitted) {
      unsubmitted = nullptr;
      run_here(*t);
    }
    t->Wait();
    in_flight_bytes -= t->chunk.plain.size();
    if (t->error) std::rethrow_exception(t->error);
    if (t->chunk.encryptor != encryptor) {
      t->chunk.encryptor = encryptor;
      run_here(*t);
      if (t->error) std::rethrow_exception(t->error);
    }
    std::uint64_t pack = 0;
    try {
      pack = writer->WriteChunk(t->chunk.id, t->chunk.stored, true, encryptor != nullptr);
    } catch (const std::exception& e) {
      throw Wrapf(e, "write chunk to pack");
    }
    fresh.emplace_back(t->chunk.id, pack);
    spare.push_back(std::move(t));
  };
  while (true) {
    // A close waits for this store: it gives up at its next chunk.
    if (repo_->Closing()) throw ErrorOf(kErrIndexClosed);
    std::span<const std::uint8_t> chunk;
    try {
      chunk = chunker->Next();
    } catch (const std::exception& e) {
      throw Error(Kind::kUnavailable, std::string(kErrSourceReaderFailed), e, std::string(kErrSourceReaderFailed));
    }
    if (chunk.empty()) break;
    total += chunk.size();
    ChunkID id = Sha256(chunk);
    manifest.add_chunks(index::IDBytes(id).data(), 32);
    // Hash and look up first: a known chunk costs neither compression nor
    // encryption, and one repeated in this stream is written once.
    if (auto it = seen.find(id); it != seen.end()) {
      (it->second == Seen::kNew ? repeated : reused).push_back(id);
      continue;
    }
    bool known = false;
    try {
      known = repo_->index_->Find(id).has_value();
    } catch (const std::exception& e) {
      throw Wrapf(e, "check chunk existence");
    }
    if (known) {
      reused.push_back(id);
      seen.emplace(id, Seen::kReused);
      continue;
    }
    submit_latest();
    if (!encode_with) encode_with = repo_->GetEncryptor();
    std::unique_ptr<EncodeTask> t;
    if (spare.empty()) {
      t = std::make_unique<EncodeTask>();
    } else {
      t = std::move(spare.back());
      spare.pop_back();
    }
    t->chunk.id = id;
    t->chunk.plain.assign(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    t->chunk.encryptor = encode_with;
    t->error = nullptr;
    unsubmitted = t.get();
    in_flight.push_back(std::move(t));
    in_flight_bytes += chunk.size();
    seen.emplace(id, Seen::kNew);
    if (in_flight.size() >= kMaxInFlightChunks || in_flight_bytes >= kMaxInFlightBytes) {
      submit_latest();
      hold_writer();
      while (in_flight.size() >= kMaxInFlightChunks || in_flight_bytes >= kMaxInFlightBytes) write_head();
    }
    // Once the slot is held, what the encoders finished goes to the pack.
    while (writer && !in_flight.empty() && in_flight.front().get() != unsubmitted &&
           in_flight.front()->Done())
      write_head();
  }
  if (unsubmitted) {
    run_here(*unsubmitted);
    unsubmitted = nullptr;
  }
  manifest.set_total_size(total);
  manifest.set_created_at(std::time(nullptr));
  StoreCommit commit{.bucket = id_, .object_id = object_id, .metadata = metadata};
  if (!manifest.SerializeToString(&commit.manifest)) throw Error(Kind::kInternal, "marshal object manifest");
  commit.reused = std::move(reused);
  commit.repeated = std::move(repeated);
  // The whole stream is read and it never needed a slot: a small store,
  // written, synced and committed together with the others waiting.
  if (!writer && in_flight.size() < StoreBatcher::kMaxMemberChunks && in_flight_bytes <= StoreBatcher::kMaxMemberBytes) {
    StoreBatcher::Member member;
    member.chunks.reserve(in_flight.size());
    for (auto& t : in_flight) {
      t->Wait();
      if (t->error) std::rethrow_exception(t->error);
    }
    for (auto& t : in_flight) {
      member.bytes += t->chunk.plain.size();
      member.chunks.push_back(std::move(t->chunk));
    }
    in_flight.clear();
    member.commit = std::move(commit);
    repo_->batcher_->Store(ctx, member);
    return;
  }
  hold_writer();
  while (!in_flight.empty()) write_head();
  try {
    writer->Sync();
  } catch (const std::exception& e) {
    throw Wrapf(e, "sync packs");
  }
  commit.fresh = std::move(fresh);
  auto& idx = *repo_->index_;
  repo_->CommitWithWriter(*writer, [&](index::Txn& tx) { CommitStoreTx(idx, tx, commit, {}); });
}

void Bucket::Copy(const vask::ctx::Context&, std::string_view src_id, std::string_view dst_id,
                  std::string_view metadata) const {
  Repository::Use use(*repo_);
  if (src_id.empty() || dst_id.empty()) throw ErrorOf(kErrInvalidObjectID);
  RefuseReadOnly(*repo_);
  std::optional<std::string> raw;
  try {
    raw = repo_->store_->Get(index::ObjectKey(index::kObjectManifestPrefix, id_, src_id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "read source manifest");
  }
  if (!raw) throw ErrorOf(kErrObjectNotFound);
  pb::ObjectManifestValue m;
  try {
    m = DecodeManifest(*raw);
  } catch (const std::exception& e) {
    throw Wrapf(e, "read source manifest");
  }
  m.set_created_at(std::time(nullptr));
  const std::string mbytes = m.SerializeAsString();
  const auto mkey = index::ObjectKey(index::kObjectManifestPrefix, id_, dst_id);
  const auto dkey = index::ObjectKey(index::kObjectMetadataPrefix, id_, dst_id);
  auto& idx = *repo_->index_;
  repo_->CommitLocked(
      [&](index::Txn& tx) {
        try {
          DeleteObjectTx(idx, tx, id_, dst_id);
        } catch (const std::exception& e) {
          throw Wrapf(e, "delete existing destination object failed");
        }
        for (const auto& c : m.chunks()) {
          auto id = index::ToChunkID(c);
          try {
            idx.CommitChunkReference(tx, id);
          } catch (const std::exception& e) {
            throw Wrapf(e, "commit refcount for chunk {} failed", ShortID(id));
          }
        }
        try {
          tx.Put(mkey, mbytes);
        } catch (const std::exception& e) {
          throw Wrapf(e, "write manifest");
        }
        try {
          tx.Put(dkey, metadata);
        } catch (const std::exception& e) {
          throw Wrapf(e, "write metadata");
        }
      },
      "atomic copy");
}

void Bucket::Delete(const vask::ctx::Context&, std::string_view object_id) const {
  Repository::Use use(*repo_);
  RefuseReadOnly(*repo_);
  auto& idx = *repo_->index_;
  try {
    repo_->CommitLocked(
        [&](index::Txn& tx) {
          if (!DeleteObjectTx(idx, tx, id_, object_id)) throw ErrorOf(kErrObjectNotFound);
        },
        "delete object");
  } catch (const std::exception& e) {
    // A missing chunk record (a damaged index) abandons the delete the same way.
    if (Is(e, kErrObjectNotFound) || Is(e, kErrKeyNotFound)) throw ErrorOf(kErrObjectNotFound);
    throw;
  }
}

std::string Bucket::GetMetadata(const vask::ctx::Context&, std::string_view object_id) const {
  Repository::Use use(*repo_);
  auto tx = repo_->store_->Begin(false);
  std::optional<std::string> raw;
  try {
    raw = tx->Find(index::ObjectKey(index::kObjectMetadataPrefix, id_, object_id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "read object metadata");
  }
  if (!raw) throw ErrorOf(kErrObjectNotFound);
  return *raw;
}

std::uint64_t Bucket::GetObjectSize(const vask::ctx::Context&, std::string_view object_id) const {
  Repository::Use use(*repo_);
  if (object_id.empty()) throw ErrorOf(kErrInvalidObjectID);
  auto tx = repo_->store_->Begin(false);
  std::optional<std::string> raw;
  try {
    raw = tx->Find(index::ObjectKey(index::kObjectManifestPrefix, id_, object_id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "read object manifest");
  }
  if (!raw) throw ErrorOf(kErrObjectNotFound);
  return DecodeManifest(*raw).total_size();
}

bool Bucket::Exists(const vask::ctx::Context&, std::string_view object_id) const {
  Repository::Use use(*repo_);
  if (object_id.empty()) throw ErrorOf(kErrInvalidObjectID);
  auto tx = repo_->store_->Begin(false);
  return tx->Find(index::ObjectKey(index::kObjectManifestPrefix, id_, object_id)).has_value();
}

std::vector<std::string> Bucket::ListObjectIDs(const vask::ctx::Context&) const {
  Repository::Use use(*repo_);
  std::vector<std::string> ids;
  auto tx = repo_->store_->Begin(false);
  tx->Scan(index::ObjectPrefix(index::kObjectManifestPrefix, id_), false, [&](std::string_view k, std::string_view) {
    try {
      ids.push_back(index::ParseObjectKey(k).object_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "unmarshal object manifest key");
    }
    return true;
  });
  return ids;
}

}  // namespace sundrel::protect::repository::v2
