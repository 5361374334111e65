#include "internal/protect/repository/v2/index/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <vector>

#include <fmt/format.h>

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/write_batch_with_index.h>

#include "internal/protect/repository/v2/index/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::repository::v2::index {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The store writes no log of its own.
class SilentLogger : public rocksdb::Logger {
 public:
  SilentLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

Error StatusError(const rocksdb::Status& s) {
  if (s.IsNotFound()) return ErrorOf(kErrKeyNotFound);
  if (s.IsBusy() || s.IsTryAgain()) return Error(Kind::kConflict, "transaction conflict: " + s.ToString());
  return Error(Kind::kInternal, s.ToString());
}

// helpers-check: allow the least key above every key with the prefix; no case
std::string UpperBound(std::string_view prefix) {
  std::string ub(prefix);
  while (!ub.empty()) {
    auto c = static_cast<unsigned char>(ub.back());
    if (c != 0xff) {
      ub.back() = static_cast<char>(c + 1);
      return ub;
    }
    ub.pop_back();
  }
  return ub;  // empty: no bound
}

// Runs `fn` over the keys below `prefix`, ascending, from a new iterator.
void ScanPrefix(const rocksdb::ReadOptions& base, std::string_view prefix,
                const std::function<rocksdb::Iterator*(const rocksdb::ReadOptions&)>& make,
                const std::function<bool(std::string_view, std::string_view)>& fn) {
  rocksdb::ReadOptions ro = base;
  std::string ub = UpperBound(prefix);
  rocksdb::Slice ub_slice(ub);
  if (!ub.empty()) ro.iterate_upper_bound = &ub_slice;
  std::unique_ptr<rocksdb::Iterator> it(make(ro));
  rocksdb::Slice p(prefix.data(), prefix.size());
  for (it->Seek(p); it->Valid(); it->Next()) {
    auto k = it->key();
    if (!k.starts_with(p)) break;
    if (!fn(std::string_view(k.data(), k.size()), std::string_view(it->value().data(), it->value().size()))) return;
  }
  if (!it->status().ok()) throw StatusError(it->status());
}

// Get in terms of Find.
class TxnBase : public Txn {
 public:
  std::string Get(std::string_view key) override {
    auto v = Find(key);
    if (!v) throw ErrorOf(kErrKeyNotFound);
    return std::move(*v);
  }
};

}  // namespace

struct Store::Impl {
  int lock_fd = -1;  // read lock on LOCK while open read-only
  rocksdb::DB* base = nullptr;
  rocksdb::OptimisticTransactionDB* txdb = nullptr;  // null when read-only
  rocksdb::ColumnFamilyHandle* column = nullptr;     // the default family of txdb
  // A call of WaitDurable while another syncs the log; woken on its own once
  // a sync covers its ticket, or handed the next sync.
  struct Waiter {
    std::uint64_t ticket;
    bool done = false;
    bool lead = false;
    std::condition_variable cv;
  };
  std::mutex sync_mu;
  std::uint64_t committed = 0;  // tickets handed out, guarded by sync_mu
  std::uint64_t durable = 0;
  bool syncing = false;
  std::vector<Waiter*> waiters;  // under sync_mu, while syncing
  std::function<void(std::uint64_t)> observer;

  std::uint64_t NoteCommit() {
    std::lock_guard lock(sync_mu);
    return ++committed;
  }
};

namespace {

class SnapshotTxn : public TxnBase {
 public:
  explicit SnapshotTxn(rocksdb::DB* db) : db_(db), snap_(db->GetSnapshot()) { ro_.snapshot = snap_; }
  ~SnapshotTxn() override { db_->ReleaseSnapshot(snap_); }
  std::optional<std::string> Find(std::string_view key) override {
    std::string v;
    auto s = db_->Get(ro_, rocksdb::Slice(key.data(), key.size()), &v);
    if (s.IsNotFound()) return std::nullopt;
    if (!s.ok()) throw StatusError(s);
    return v;
  }
  void Put(std::string_view, std::string_view) override { throw Error(Kind::kConflict, "read-only transaction"); }
  void Delete(std::string_view) override { throw Error(Kind::kConflict, "read-only transaction"); }
  void Scan(std::string_view prefix, bool, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    ScanPrefix(ro_, prefix, [&](const rocksdb::ReadOptions& ro) { return db_->NewIterator(ro); }, fn);
  }
  void SetSavePoint() override {}
  void RollbackToSavePoint() override {}
  void PopSavePoint() override {}
  std::uint64_t CommitNoWait() override { return 0; }
  void Commit() override {}

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snap_;
  rocksdb::ReadOptions ro_;
};

// Writes, save points and the durable commit of a read-write transaction
// over `Writes`, a RocksDB transaction or an indexed batch.
template <typename Writes>
class WritingTxn : public TxnBase {
 public:
  WritingTxn(Store& store, Store::Impl& impl) : store_(store), impl_(impl) {}
  void Put(std::string_view key, std::string_view value) override {
    Check(W().Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size())));
  }
  void Delete(std::string_view key) override { Check(W().Delete(rocksdb::Slice(key.data(), key.size()))); }
  void SetSavePoint() override { W().SetSavePoint(); }
  void RollbackToSavePoint() override { Check(W().RollbackToSavePoint()); }
  void PopSavePoint() override { Check(W().PopSavePoint()); }
  void Commit() override { store_.WaitDurable(CommitNoWait()); }

 protected:
  virtual Writes& W() = 0;
  static void Check(const rocksdb::Status& s) {
    if (!s.ok()) throw StatusError(s);
  }
  std::optional<std::string> Found(const rocksdb::Status& s, std::string&& v) {
    if (s.IsNotFound()) return std::nullopt;
    Check(s);
    return std::move(v);
  }
  Store& store_;
  Store::Impl& impl_;
  bool done_ = false;
};

class WriteTxn : public WritingTxn<rocksdb::Transaction> {
 public:
  WriteTxn(Store& store, Store::Impl& impl) : WritingTxn(store, impl) {
    rocksdb::WriteOptions wo;
    wo.sync = false;
    rocksdb::OptimisticTransactionOptions to;
    to.set_snapshot = true;
    tx_.reset(impl.txdb->BeginTransaction(wo, to));
    ro_.snapshot = tx_->GetSnapshot();
  }
  ~WriteTxn() override {
    if (!done_) tx_->Rollback();
  }
  std::optional<std::string> Find(std::string_view key) override {
    std::string v;
    auto s = tx_->GetForUpdate(ro_, rocksdb::Slice(key.data(), key.size()), &v);
    return Found(s, std::move(v));
  }
  void Scan(std::string_view prefix, bool, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    ScanPrefix(ro_, prefix, [&](const rocksdb::ReadOptions& ro) { return tx_->GetIterator(ro); }, fn);
  }
  std::uint64_t CommitNoWait() override {
    done_ = true;
    Check(tx_->Commit());
    return impl_.NoteCommit();
  }

 private:
  rocksdb::Transaction& W() override { return *tx_; }
  std::unique_ptr<rocksdb::Transaction> tx_;
  rocksdb::ReadOptions ro_;
};

// The batch of a serialised transaction: nothing is tracked, reads see the
// latest commits under the batch, and the commit is one plain write of it.
class SerialTxn : public WritingTxn<rocksdb::WriteBatchWithIndex> {
 public:
  SerialTxn(Store& store, Store::Impl& impl)
      : WritingTxn(store, impl), batch_(rocksdb::BytewiseComparator(), 0, true) {}
  std::optional<std::string> Find(std::string_view key) override {
    std::string v;
    auto s = batch_.GetFromBatchAndDB(impl_.base, ro_, rocksdb::Slice(key.data(), key.size()), &v);
    return Found(s, std::move(v));
  }
  void Scan(std::string_view prefix, bool, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    ScanPrefix(
        ro_, prefix,
        [&](const rocksdb::ReadOptions& ro) {
          return batch_.NewIteratorWithBase(impl_.column, impl_.base->NewIterator(ro), &ro);
        },
        fn);
  }
  std::uint64_t CommitNoWait() override {
    if (done_) throw Error(Kind::kInternal, "transaction already committed");
    done_ = true;
    rocksdb::WriteOptions wo;
    wo.sync = false;
    Check(impl_.base->Write(wo, batch_.GetWriteBatch()));
    return impl_.NoteCommit();
  }

 private:
  rocksdb::WriteBatchWithIndex& W() override { return batch_; }
  rocksdb::WriteBatchWithIndex batch_;
  rocksdb::ReadOptions ro_;
};

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { Close(); }

std::unique_ptr<Store> Store::Open(const std::string& dir, const StoreOptions& options) {
  rocksdb::Options o;
  o.create_if_missing = !options.read_only;
  o.info_log = std::make_shared<SilentLogger>();
  o.max_log_file_size = 0;
  o.keep_log_file_num = 1;
  o.enable_blob_files = true;
  o.min_blob_size = 2048;
  o.blob_file_size = 32ull << 20;
  o.write_buffer_size = 64ull << 20;
  o.max_write_buffer_number = 2;
  o.target_file_size_base = 2ull << 20;
  o.max_bytes_for_level_base = 10ull << 20;
  o.level0_file_num_compaction_trigger = 5;
  o.level0_slowdown_writes_trigger = 15;
  o.level0_stop_writes_trigger = 15;
  o.max_background_jobs = 2;
  // Most lookups of a commit miss in all but one table file, and many miss
  // in all of them (a copy's destination, a new chunk): a filter per file
  // answers those without reading its blocks, and one over the memory table
  // without walking it.
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  o.memtable_whole_key_filtering = true;
  o.memtable_prefix_bloom_size_ratio = 0.02;
  auto impl = std::make_unique<Impl>();
  rocksdb::Status s;
  if (options.read_only) {
    // The store's own lock is a write lock on LOCK; a read lock here refuses
    // the open while another process has the index open for writing, and
    // keeps writers out while this one reads.
    impl->lock_fd = ::open((dir + "/LOCK").c_str(), O_RDONLY | O_CLOEXEC);
    if (impl->lock_fd < 0) throw Error(Kind::kNotFound, "open index database: no index in " + dir);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(impl->lock_fd, F_SETLK, &fl) != 0) {
      ::close(impl->lock_fd);
      throw Error(Kind::kConflict, "open index database: the index is in use by another process");
    }
    s = rocksdb::DB::OpenForReadOnly(o, dir, &impl->base);
  } else {
    // Commits that validate in parallel lock one bucket per key; the
    // default million buckets cost tens of megabytes to allocate and clear
    // at every open, for a store whose commits mostly run one at a time.
    rocksdb::OptimisticTransactionDBOptions occ;
    occ.occ_lock_buckets = 1u << 14;
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    s = rocksdb::OptimisticTransactionDB::Open(
        rocksdb::DBOptions(o), occ, dir, {rocksdb::ColumnFamilyDescriptor(rocksdb::kDefaultColumnFamilyName, o)},
        &handles, &impl->txdb);
    if (s.ok()) {
      impl->column = handles.front();
      impl->base = impl->txdb->GetBaseDB();
    }
  }
  if (!s.ok()) {
    if (impl->lock_fd >= 0) ::close(impl->lock_fd);
    throw Error(Kind::kUnavailable, "open index database: " + s.ToString());
  }
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

std::unique_ptr<Txn> Store::Begin(bool writable) {
  if (!impl_->base) throw ErrorOf(kErrIndexClosed);
  if (!writable) return std::make_unique<SnapshotTxn>(impl_->base);
  if (!impl_->txdb) throw Error(Kind::kForbidden, "repository is open read-only");
  return std::make_unique<WriteTxn>(*this, *impl_);
}

std::unique_ptr<Txn> Store::BeginSerialized() {
  if (!impl_->base) throw ErrorOf(kErrIndexClosed);
  if (!impl_->txdb) throw Error(Kind::kForbidden, "repository is open read-only");
  return std::make_unique<SerialTxn>(*this, *impl_);
}

std::optional<std::string> Store::Get(std::string_view key) {
  if (!impl_->base) throw ErrorOf(kErrIndexClosed);
  std::string v;
  auto s = impl_->base->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &v);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) throw StatusError(s);
  return v;
}

bool Store::ReadOnly() const { return impl_->txdb == nullptr; }

void Store::WaitDurable(std::uint64_t ticket) {
  if (ticket == 0) return;
  std::unique_lock lock(impl_->sync_mu);
  if (impl_->durable >= ticket) return;
  if (impl_->syncing) {
    Impl::Waiter me{ticket};
    impl_->waiters.push_back(&me);
    me.cv.wait(lock, [&] { return me.done || me.lead; });
    if (me.done) return;
  }
  // Every commit that finished before this point is in the log the sync
  // flushes, this call's own among them.
  const std::uint64_t target = impl_->committed;
  impl_->syncing = true;
  lock.unlock();
  auto s = impl_->base->SyncWAL();
  lock.lock();
  if (s.ok()) {
    impl_->durable = std::max(impl_->durable, target);
    if (impl_->observer) impl_->observer(target);
  }
  // Wake the waiters the sync covered; the first of the others syncs next
  // (after a failed sync, every waiter is left, and one tries again). Each
  // is notified under the lock, so none can have gone before its notice.
  auto& ws = impl_->waiters;
  auto kept = ws.begin();
  for (auto* w : ws) {
    if (w->ticket <= impl_->durable) {
      w->done = true;
      w->cv.notify_one();
    } else {
      *kept++ = w;
    }
  }
  ws.erase(kept, ws.end());
  if (ws.empty()) {
    impl_->syncing = false;
  } else {
    ws.front()->lead = true;
    ws.front()->cv.notify_one();
    ws.erase(ws.begin());
  }
  if (!s.ok()) throw Error(Kind::kInternal, "sync index log: " + s.ToString());
}

void Store::SetSyncObserver(std::function<void(std::uint64_t)> observer) {
  std::lock_guard lock(impl_->sync_mu);
  impl_->observer = std::move(observer);
}

std::uint64_t Store::LastCommitTicket() const {
  std::lock_guard lock(impl_->sync_mu);
  return impl_->committed;
}

void Store::Close() {
  if (!impl_ || !impl_->base) return;
  if (impl_->txdb) {
    impl_->base->SyncWAL();
    // The memory table goes to a table file, so that the next open finds
    // an empty log instead of replaying every commit of this one; what it
    // holds is durable in the log already, so a failure here loses nothing.
    rocksdb::FlushOptions flush;
    flush.wait = true;
    impl_->base->Flush(flush);
    impl_->txdb->DestroyColumnFamilyHandle(impl_->column);
    impl_->column = nullptr;
    delete impl_->txdb;
  } else {
    delete impl_->base;
  }
  impl_->txdb = nullptr;
  impl_->base = nullptr;
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
  impl_->lock_fd = -1;
}

std::string EncodeU64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::uint64_t DecodeU64(std::string_view bytes) {
  if (bytes.size() != 8) throw Error(Kind::kInternal, fmt::format("invalid sequence value length: {}", bytes.size()));
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

Sequence::Sequence(Store& store, std::string key, std::uint64_t lease)
    : store_(store), key_(std::move(key)), lease_(lease) {
  std::lock_guard lock(mu_);
  LeaseLocked();
}

void Sequence::LeaseLocked() {
  auto tx = store_.Begin(true);
  auto cur = tx->Find(key_);
  std::uint64_t start = cur ? DecodeU64(*cur) : 0;
  tx->Put(key_, EncodeU64(start + lease_));
  tx->Commit();
  next_ = start;
  end_ = start + lease_;
}

std::uint64_t Sequence::Next() {
  std::lock_guard lock(mu_);
  if (next_ >= end_) LeaseLocked();
  return next_++;
}

void Sequence::Release() {
  std::lock_guard lock(mu_);
  auto tx = store_.Begin(true);
  tx->Put(key_, EncodeU64(next_));
  tx->Commit();
  end_ = next_;
}

}  // namespace sundrel::protect::repository::v2::index
