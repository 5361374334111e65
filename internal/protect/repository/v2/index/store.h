#pragma once

// The index's key-value store: RocksDB behind a small transactional surface.
//
//   auto store = Store::Open(dir, {});
//   auto tx = store->Begin(true);
//   tx->Put(key, value);
//   store->WaitDurable(tx->CommitNoWait());   // on disk once this returns
//
// Read transactions are snapshots; read-write transactions see their own
// writes and fail at commit when a key they read or wrote changed since they
// began (kind kConflict, nothing written). A missing key is kErrKeyNotFound.
// Commits are not synced one by one: WaitDurable syncs the log once for every
// commit that finished before the sync began.
//
// BeginSerialized is the read-write transaction of a caller that runs, one at
// a time under a lock of its own, every transaction that may write the keys
// it reads: it reads the latest committed values (and its own writes), keeps
// no record of what it read or wrote, and commits without a conflict check.
// A checked transaction that read or wrote a key before such a commit still
// fails at its own commit.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sundrel::protect::repository::v2::index {

struct StoreOptions {
  // Opens without writing anything: no transaction may write.
  bool read_only = false;
};

class Txn {
 public:
  virtual ~Txn() = default;
  // The value, or throws kErrKeyNotFound.
  virtual std::string Get(std::string_view key) = 0;
  virtual std::optional<std::string> Find(std::string_view key) = 0;
  virtual void Put(std::string_view key, std::string_view value) = 0;
  virtual void Delete(std::string_view key) = 0;
  // Keys beginning with `prefix`, ascending; `fn` returns false to stop.
  // Without `with_values` the value handed over is empty.
  virtual void Scan(std::string_view prefix, bool with_values,
                    const std::function<bool(std::string_view key, std::string_view value)>& fn) = 0;
  // Marks the point RollbackToSavePoint returns to: the writes made since
  // are dropped and the keys read since no longer checked at commit.
  // PopSavePoint forgets the latest mark and keeps the writes. Read
  // transactions have nothing to mark.
  virtual void SetSavePoint() = 0;
  virtual void RollbackToSavePoint() = 0;
  virtual void PopSavePoint() = 0;
  // Commits without waiting for the log sync; returns the ticket for
  // Store::WaitDurable. A read transaction commits nothing (ticket 0).
  virtual std::uint64_t CommitNoWait() = 0;
  // CommitNoWait, then WaitDurable.
  virtual void Commit() = 0;
};

class Store {
 public:
  static std::unique_ptr<Store> Open(const std::string& dir, const StoreOptions& options);
  ~Store();

  std::unique_ptr<Txn> Begin(bool writable);
  std::unique_ptr<Txn> BeginSerialized();
  // The latest committed value of one key, without a transaction or a
  // snapshot (one key read alone is as consistent as a snapshot of it).
  std::optional<std::string> Get(std::string_view key);
  // Returns once every commit up to `ticket` is on disk.
  void WaitDurable(std::uint64_t ticket);
  bool ReadOnly() const;
  void Close();

  // Called right after each log sync with the highest ticket it covers.
  void SetSyncObserver(std::function<void(std::uint64_t)> observer);
  std::uint64_t LastCommitTicket() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A persistent sequence of values from 0, leased `lease` at a time in the
// store under `key` (8 bytes big-endian: the first value not leased).
class Sequence {
 public:
  Sequence(Store& store, std::string key, std::uint64_t lease);
  std::uint64_t Next();
  // Stores the first value not handed out, so that a clean close loses none.
  void Release();

 private:
  void LeaseLocked();
  Store& store_;
  std::string key_;
  std::uint64_t lease_;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;
};

std::string EncodeU64(std::uint64_t v);
std::uint64_t DecodeU64(std::string_view bytes);

}  // namespace sundrel::protect::repository::v2::index
