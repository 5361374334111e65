#pragma once

// The deduplicating repository of one backup task.
//
//   auto repo = OpenRepository(dir, {.encryptor = NewEncryptorWithKey(key)});
//   auto bucket = repo->GetOrCreateBucket("user-1");
//   bucket.Store(ctx, "file@v1", metadata, &source);
//   auto reader = bucket.GetObjectReader("file@v1");
//
// Layout: config.json, packs/G/pack-N.pack (G = N rounded down to 10000),
// index/ (the key-value index). Every call that changes the index returns
// only once the change is on disk. From open to close a background worker
// compacts sealed packs with dead chunks; an encryption migration runs only
// between StartEncryptionMigration and its end.
//
// Close may come while others still use the repository: every bucket and
// reader handed out holds the repository object (when it is owned by a
// std::shared_ptr) so it stays valid, Close waits only for the calls running
// at that moment, closes every file (the readers' open packs too) and from
// then on every call fails with kErrIndexClosed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/protect/repository/v2/chunk_encoders.h"
#include "internal/protect/repository/v2/chunker.h"
#include "internal/protect/repository/v2/codec.h"
#include "internal/protect/repository/v2/compaction.h"
#include "internal/protect/repository/v2/format.h"
#include "internal/protect/repository/v2/index/index.h"
#include "internal/protect/repository/v2/index/store.h"
#include "internal/protect/repository/v2/migration.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "internal/protect/repository/v2/store_batcher.h"
#include "internal/protect/repository/v2/writer.h"
#include "pkg/util/expiringlru/expiring_lru.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::repository::v2 {

struct RepositoryOptions {
  std::shared_ptr<const ChunkerFactory> chunker;        // default: the four tiers
  std::shared_ptr<const CompressorFactory> compressor;  // default: LZ4, fast level
  std::shared_ptr<const Encryptor> encryptor;           // none: chunks are stored plain
  vask::logger::Logger log;
  // For audits: nothing is written, recovered or removed; writes are refused.
  bool read_only = false;
  std::uint64_t max_pack_size = 512ull << 20;
  std::size_t max_chunks_per_pack = 2048;
  // Decoded chunk bytes all readers of the repository may hold at once.
  std::uint64_t decode_budget = 1ull << 30;
  // The compaction worker's period and packs per cycle.
  std::chrono::milliseconds compaction_interval = std::chrono::minutes(5);
  int compaction_packs_per_cycle = 10;
};

struct Config {
  std::string magic = "v2-repository";
  int version = 1;
  std::string chunker_algorithm = "fastcdc-v1.0.0";
  std::string compression = "lz4";
};
// config.json bytes: one key a line, two-space indent, no final newline.
std::string MarshalConfig(const Config& c);
// Validates magic and version ("unmarshal config: ...").
Config UnmarshalConfig(std::string_view bytes);

struct BucketInfo {
  std::string name;
  std::uint32_t bucket_id;
  std::time_t created_at;
};

struct StoreOptions {
  std::int64_t size_hint = 0;
};

class Repository;
class ObjectReader;
class SeekableObjectReader;
class ObjectReadSeeker;

class Bucket {
 public:
  const std::string& Name() const { return name_; }
  std::uint32_t ID() const { return id_; }

  // Stores or replaces an object; a null source is an empty stream. A failing
  // source gives kErrSourceReaderFailed; any failure leaves no trace.
  void Store(const vask::ctx::Context& ctx, std::string_view object_id, std::string_view metadata, Source* source,
             StoreOptions options = {}) const;
  void Copy(const vask::ctx::Context& ctx, std::string_view src_id, std::string_view dst_id,
            std::string_view metadata) const;
  void Delete(const vask::ctx::Context& ctx, std::string_view object_id) const;
  std::string GetMetadata(const vask::ctx::Context& ctx, std::string_view object_id) const;
  std::uint64_t GetObjectSize(const vask::ctx::Context& ctx, std::string_view object_id) const;
  bool Exists(const vask::ctx::Context& ctx, std::string_view object_id) const;
  std::vector<std::string> ListObjectIDs(const vask::ctx::Context& ctx) const;

  std::unique_ptr<ObjectReader> GetObjectReader(std::string_view object_id) const;
  std::unique_ptr<SeekableObjectReader> GetSeekableReader(std::string_view object_id) const;
  std::unique_ptr<ObjectReadSeeker> GetObjectReadSeeker(std::string_view object_id, std::int64_t size) const;

 private:
  friend class Repository;
  Bucket(std::string name, std::uint32_t id, Repository* repo);
  std::string name_;
  std::uint32_t id_;
  std::shared_ptr<Repository> keep_;  // null when the repository is not shared-owned
  Repository* repo_;
};

class Repository : public std::enable_shared_from_this<Repository> {
 public:
  ~Repository();
  // Joins every failure of the close steps ("close errors: [...]"). Waits
  // for the calls running now; later ones fail with kErrIndexClosed.
  void Close();

  // Held for the length of every call that touches the open files; throws
  // kErrIndexClosed once Close has begun.
  class Use {
   public:
    explicit Use(Repository& repo);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Repository& repo_;
  };

  // A reader's open pack, closed by Close: the reader registers the slot it
  // keeps its pack in for its whole life and lets its pack go through
  // DropReaderPack.
  void AttachReaderPack(std::unique_ptr<ReadOnlyPack>* slot);
  void DetachReaderPack(std::unique_ptr<ReadOnlyPack>* slot);
  void DropReaderPack(std::unique_ptr<ReadOnlyPack>& slot);
  // What readers found in an active pack, so that the next reader of it
  // scans only the records committed since (object_reader.cpp).
  struct ActiveScan {
    std::shared_ptr<const EntryMap> entries;
    std::uint64_t end = 0;
  };
  ActiveScan KnownActiveScan(std::uint64_t pack_id);
  void NoteActiveScan(std::uint64_t pack_id, ActiveScan scan);
  void ForgetActiveScan(std::uint64_t pack_id);
  // What readers found in the footers of sealed packs, so that the next
  // reader of the same file takes its entries instead of decoding them again.
  SealedScan KnownSealedScan(std::uint64_t pack_id);
  void NoteSealedScan(std::uint64_t pack_id, SealedScan scan);

  Bucket GetOrCreateBucket(std::string_view name);
  Bucket GetBucket(const vask::ctx::Context& ctx, std::string_view name);
  void CreateBucket(const vask::ctx::Context& ctx, std::string_view name);
  void DeleteBucket(const vask::ctx::Context& ctx, std::string_view name);
  std::vector<BucketInfo> ListBuckets(const vask::ctx::Context& ctx);
  bool BucketExists(const vask::ctx::Context& ctx, std::string_view name);

  std::unique_ptr<PackWriter> GetChunkWriter(const vask::ctx::Context& ctx);
  SealResult SealAllActivePacks();
  // The time stores have spent waiting for a writer slot since the open
  // (for measurements); zero when read-only.
  std::chrono::nanoseconds WriterSlotWait() const;
  void SetEncryptor(std::shared_ptr<const Encryptor> encryptor);
  std::shared_ptr<const Encryptor> GetEncryptor();
  // The key reads decrypt with while new chunks are written plain: a
  // migration to plaintext leaves encrypted packs until it has rewritten
  // each, and those stay readable. Dropped when that migration completes;
  // none: encrypted chunks read as "storage pool is locked".
  void SetReadKey(std::shared_ptr<const Encryptor> key);
  // What readers decrypt with: the write key when set, else the read key.
  std::shared_ptr<const Encryptor> GetReadEncryptor();

  // Compaction (compaction.cpp). The worker runs from open to close;
  // TriggerCompaction asks it for a cycle now.
  void TriggerCompaction();
  CompactionResult Compact(const vask::ctx::Context& ctx, std::uint64_t pack_id);
  std::vector<std::uint64_t> SelectPacksForCompaction(const vask::ctx::Context& ctx, const SelectionOptions& opts);
  PackStats GetPackStats(std::uint64_t pack_id);

  // Encryption migration and audits (migration.cpp).
  void StartEncryptionMigration(bool target_encrypted, std::shared_ptr<const Encryptor> encryptor);
  void StopEncryptionMigration();
  bool IsMigrationRunning();
  void SetMigrationCompleteCallback(MigrationCompleteCallback cb);
  void SetMigrationProgressCallback(MigrationProgressCallback cb);
  void SetMigrationFailedCallback(MigrationFailedCallback cb);
  // None when no migration was ever recorded.
  std::optional<MigrationState> GetMigrationStatus();
  // Every sealed pack (the target does not narrow it).
  std::vector<std::uint64_t> SelectPacksForMigration(bool target_encrypted);
  // From the first chunk of the first sealed pack that has one.
  DiskEncryptionState AuditEncryptionState();
  // Encrypted when any chunk is, plaintext when none is, empty without sealed packs.
  DiskEncryptionState AuditEncryptionStateExhaustive();
  struct EncryptedChunkAnswer {
    bool any = false;
    // A pack that could not be read answers "any" with its error; a failed
    // enumeration answers not "any" with its error.
    std::optional<std::string> error;
  };
  EncryptedChunkAnswer HasAnyEncryptedChunk();

  bool ReadOnly() const { return options_.read_only; }
  const std::string& Path() const { return path_; }
  const PackPath& Packs() const { return pack_path_; }
  index::Store& Store() { return *store_; }
  index::Index& Index() { return *index_; }
  const Compressor& Decompressor() const { return *compressor_; }
  const Config& GetConfig() const { return config_; }
  DecodeBudget& Budget() { return *budget_; }

 private:
  friend class Bucket;
  friend class MigrationWorker;
  friend class StoreBatcher;
  friend std::unique_ptr<Repository> OpenRepository(const std::string& path, RepositoryOptions options);
  Repository(std::string path, RepositoryOptions options);
  void Open();
  void LoadOrCreateConfig();
  void CleanupStaleMigrationTempFiles();
  // True once Close has begun.
  bool Closing();
  // Packs some chunk record names that have no active-pack record, ascending.
  std::vector<std::uint64_t> SealedPacks();
  // Commit under the write lock without waiting, then wait for the log sync
  // outside it. Calls that arrive while another group holds the lock are
  // committed together in one transaction, each body behind a save point
  // (a body that throws drops only its own writes), and share one log sync;
  // a group that fails to commit is retried one call at a time.
  void CommitLocked(const std::function<void(index::Txn&)>& body, const char* what,
                    const std::function<void()>& after_commit = {});
  struct CommitRequest;
  void CommitGroup(const std::vector<CommitRequest*>& group);
  // CommitLocked of a store's index writes (`body`) with its writer's pack
  // records; the writer is handed back once they committed.
  void CommitWithWriter(PackWriter& writer, const std::function<void(index::Txn&)>& body);

  std::string path_;
  std::string packs_dir_;
  PackPath pack_path_;
  RepositoryOptions options_;
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<index::Store> store_;
  std::unique_ptr<index::Index> index_;
  Config config_;
  std::unique_ptr<index::Sequence> pack_seq_;
  std::unique_ptr<index::Sequence> bucket_seq_;
  std::unique_ptr<PackWriterManager> writers_;
  std::unique_ptr<StoreBatcher> batcher_;  // small stores, grouped behind one slot
  std::unique_ptr<ChunkEncoders> encoders_;  // new chunks of every store; writable only
  std::mutex write_mu_;
  // Calls of CommitLocked waiting for a group; one of them leads at a time.
  std::mutex group_mu_;
  std::vector<CommitRequest*> group_queue_;
  bool group_leading_ = false;
  // Read without a lock by every store; changed under write_mu_ while
  // SetEncryptor holds every writer slot.
  std::atomic<std::shared_ptr<const Encryptor>> encryptor_;
  std::shared_ptr<const Encryptor> read_key_;  // see SetReadKey; under write_mu_
  std::unique_ptr<DecodeBudget> budget_;
  // Close and the calls in flight.
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  int in_use_ = 0;
  // Set under life_mu_; Closing reads it without the lock, once a chunk.
  std::atomic<bool> closed_ = false;
  std::mutex readers_mu_;
  std::unordered_set<std::unique_ptr<ReadOnlyPack>*> reader_packs_;
  std::mutex scans_mu_;
  std::map<std::uint64_t, ActiveScan> active_scans_;
  // A pack's entries take about 100 bytes a chunk; the least recently used
  // pack goes first. An entry needs no expiry: it serves only while the
  // pack file keeps the identity it was read with.
  expiringlru::ExpiringLRU<std::uint64_t, SealedScan> sealed_scans_{
      64, std::chrono::hours(24 * 365), [] { return std::chrono::steady_clock::now(); }};
  std::unique_ptr<CompactionWorker> compaction_;
  std::unique_ptr<MigrationWorker> migration_;
};

// Opens (creating when needed) the repository in `path`; its parent must exist.
std::unique_ptr<Repository> OpenRepository(const std::string& path, RepositoryOptions options = {});

}  // namespace sundrel::protect::repository::v2
