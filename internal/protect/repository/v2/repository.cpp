/*
 * Opens and closes a repository and carries its buckets, keys and index commits. Open builds the
 * parts in order of dependence and Close takes them down again once the calls counted by Use have
 * left. Index writes that go through CommitLocked are queued under group_mu_ and committed in
 * groups under write_mu_ by whichever caller leads; CreateBucket uses a transaction of its own.
 * Separate locks guard the lifetime, the readers' open packs and the scans remembered for active
 * packs.
 */
#include "internal/protect/repository/v2/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/protect/repository/v2/index/keys.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

// Writes the object by hand to fix the order and layout of the fields, since nlohmann::json sorts
// its keys by default. Strings still go through the library for quoting; the version is a bare
// number.
std::string MarshalConfig(const Config& c) {
  nlohmann::json q;  // only for string escaping
  auto s = [](const std::string& v) { return nlohmann::json(v).dump(); };
  return fmt::format("{{\n  \"magic\": {},\n  \"version\": {},\n  \"chunker_algorithm\": {},\n  \"compression\": {}\n}}",
                     s(c.magic), c.version, s(c.chunker_algorithm), s(c.compression));
}

// A magic or version that is absent or of the wrong type becomes an empty string or 0 and is then
// refused, while the two optional fields keep the defaults of Config. Unknown keys are ignored.
// Errors raised by the JSON library come out as kInvalid.
Config UnmarshalConfig(std::string_view bytes) {
  Config c;
  try {
    auto j = nlohmann::json::parse(bytes);
    if (!j.is_object()) throw Error(Kind::kInvalid, "config is not a JSON object");
    c.magic = j.contains("magic") && j["magic"].is_string() ? j["magic"].get<std::string>() : "";
    if (c.magic != "v2-repository") throw Error(Kind::kInvalid, fmt::format("invalid config magic: {}", c.magic));
    c.version = j.contains("version") && j["version"].is_number_integer() ? j["version"].get<int>() : 0;
    if (c.version != 1) throw Error(Kind::kInvalid, fmt::format("unsupported config version: {}", c.version));
    if (j.contains("chunker_algorithm") && j["chunker_algorithm"].is_string())
      c.chunker_algorithm = j["chunker_algorithm"].get<std::string>();
    if (j.contains("compression") && j["compression"].is_string()) c.compression = j["compression"].get<std::string>();
  } catch (const Error& e) {
    throw Wrapf(e, "unmarshal config");
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("unmarshal config: {}", e.what()));
  }
  return c;
}

namespace {

// Creates one level only, so the parent must exist: Open makes the repository folder before the
// packs folder. A name that already exists is accepted.
void MkdirOne(const std::string& dir, const char* what) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ThrowErrno(what, errno);
}

// Temporary name, sync, rename, sync the folder: a crash leaves the old
// file or the whole new one.
void WriteFileAtomic(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string tmp = dir + "/." + name + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("write config file", errno);
  // Closes the descriptor if one of the steps below throws.
  Fd guard(fd);
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from `done` until the rest is
  // out; an interrupted call is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write config file", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) ThrowErrno("write config file", errno);
  guard.Close();
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) ThrowErrno("write config file", errno);
  SyncDir(dir);
}

// Returns false only for a missing file; other failures throw. LoadOrCreateConfig relies on this,
// or an unreadable config would be taken for an absent one and replaced by defaults. The bytes are
// appended, so `out` should come in empty.
bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    ThrowErrno("read config file", errno);
  }
  Fd guard(fd);
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("read config file", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Temporary files of pack rewrites: 1 for encryption migration, 2 for
// compaction, 0 for anything else.
int TempKind(const char* name) {
  static constexpr std::string_view kMigration = ".migration-tmp", kCompaction = ".compact-tmp";
  std::string_view n(name);
  auto ends = [&](std::string_view suffix) {
    // The length test guards the subtraction, which would wrap for a name shorter than the suffix.
    return n.size() >= suffix.size() && n.substr(n.size() - suffix.size()) == suffix;
  };
  return ends(kMigration) ? 1 : ends(kCompaction) ? 2 : 0;
}

}  // namespace

// Touches no files; Open does the work. Each path is built from the member before it, so the class
// must declare them in this order.
Repository::Repository(std::string path, RepositoryOptions options)
    : path_(std::move(path)), packs_dir_(path_ + "/packs"), pack_path_(packs_dir_), options_(std::move(options)) {}

// An exception must not leave a destructor, so close errors are lost here. A caller that wants to
// see them calls Close itself.
Repository::~Repository() {
  try {
    Close();
  } catch (...) {
  }
}

// If Open throws, the half-built repository is destroyed and its destructor runs Close, which is
// why Close tests each part before using it.
std::unique_ptr<Repository> OpenRepository(const std::string& path, RepositoryOptions options) {
  std::unique_ptr<Repository> repo(new Repository(path, std::move(options)));
  repo->Open();
  return repo;
}

// The index and the config are set up in both modes; what follows the read-only return exists only
// in a writable repository. Methods that may run in either mode must therefore allow for a null
// writers_. A step that fails undoes the earlier ones before it throws.
void Repository::Open() {
  if (!options_.chunker) options_.chunker = std::make_shared<TieredChunkerFactory>();
  if (!options_.compressor) options_.compressor = std::make_shared<Lz4CompressorFactory>(0);
  compressor_ = options_.compressor->NewCompressor();
  encryptor_ = options_.encryptor;
  budget_ = std::make_unique<DecodeBudget>(options_.decode_budget);
  const bool ro = options_.read_only;
  if (!ro) {
    MkdirOne(path_, "create repo directory");
    MkdirOne(packs_dir_, "create packs directory");
  }
  try {
    store_ = index::Store::Open(path_ + "/index", {.read_only = ro});
  } catch (const std::exception& e) {
    throw Wrapf(e, "open index database");
  }
  index_ = std::make_unique<index::Index>(*store_);
  try {
    LoadOrCreateConfig();
  } catch (const std::exception& e) {
    store_->Close();
    throw Wrapf(e, "load config");
  }
  // From here on come sequences, writers, batcher, encoders and workers, none of which a read-only
  // repository has.
  if (ro) return;
  try {
    pack_seq_ = std::make_unique<index::Sequence>(*store_, std::string(index::kPackIDSequence), 10);
  } catch (const std::exception& e) {
    store_->Close();
    throw Wrapf(e, "create pack ID sequence");
  }
  try {
    bucket_seq_ = std::make_unique<index::Sequence>(*store_, std::string(index::kBucketIDSequence), 1);
  } catch (const std::exception& e) {
    pack_seq_->Release();
    store_->Close();
    throw Wrapf(e, "create bucket ID sequence");
  }
  try {
    writers_ = std::make_unique<PackWriterManager>(*store_, *pack_seq_, pack_path_, options_.max_pack_size,
                                                   options_.max_chunks_per_pack, options_.log);
  } catch (const std::exception& e) {
    pack_seq_->Release();
    bucket_seq_->Release();
    store_->Close();
    throw Wrapf(e, "initialize writer manager");
  }
  batcher_ = std::make_unique<StoreBatcher>(*this);
  encoders_ = std::make_unique<ChunkEncoders>(options_.compressor);
  // Must precede the start of the compaction worker, whose own temporary file could otherwise be
  // deleted while in use.
  CleanupStaleMigrationTempFiles();
  compaction_ = std::make_unique<CompactionWorker>(*this, options_.compaction_interval,
                                                   options_.compaction_packs_per_cycle, options_.log);
  compaction_->Start();
  migration_ = std::make_unique<MigrationWorker>(*this, options_.log);
}

// Writes a config only when the file is absent and the repository is writable; an existing file is
// parsed and left as it is.
void Repository::LoadOrCreateConfig() {
  std::string raw;
  if (!ReadFile(path_ + "/config.json", raw)) {
    if (options_.read_only) throw Error(Kind::kNotFound, "read config file: no config.json", "file does not exist");
    config_ = Config{};
    WriteFileAtomic(path_, "config.json", MarshalConfig(config_));
    return;
  }
  config_ = UnmarshalConfig(raw);
}

// Both kinds go: nothing rewrites a pack before the workers start, and a
// compaction temporary left behind would otherwise lie there for good.
void Repository::CleanupStaleMigrationTempFiles() {
  // Indexed by TempKind's result, so slot 0 stays unused.
  int removed[3] = {0, 0, 0};
  DIR* d = ::opendir(packs_dir_.c_str());
  // The cleanup is best effort: a folder that can't be opened or a file that can't be removed is
  // passed over without failing the open.
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = packs_dir_ + "/" + name;
    struct stat st {};
    // Doesn't follow symbolic links, so a link to a folder is not entered and the cleanup stays
    // inside the packs folder.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      DIR* g = ::opendir(full.c_str());
      if (!g) continue;
      while (auto* f = ::readdir(g)) {
        struct stat fst {};
        // Skips folders, which also takes care of "." and "..". The search goes no deeper than
        // this one level.
        if (::fstatat(::dirfd(g), f->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(fst.st_mode)) continue;
        int kind = TempKind(f->d_name);
        if (kind != 0 && ::unlinkat(::dirfd(g), f->d_name, 0) == 0) ++removed[kind];
      }
      ::closedir(g);
    } else if (int kind = TempKind(name.c_str()); kind != 0 && ::unlink(full.c_str()) == 0) {
      ++removed[kind];
    }
  }
  ::closedir(d);
  if (removed[1] > 0) options_.log.Infof("cleaned up {} stale migration temp files", removed[1]);
  if (removed[2] > 0) options_.log.Infof("cleaned up {} stale compaction temp files", removed[2]);
}

// Counts a call in for as long as the object lives. Testing closed_ and raising the count under
// one lock leaves no gap in which Close could see zero while a call gets in. When the constructor
// throws, no destructor runs and the count is unchanged. The lock is not kept, so calls may nest,
// as DeleteBucket and GetBucket do; the inner one can fail if Close began in between.
Repository::Use::Use(Repository& repo) : repo_(repo) {
  std::lock_guard lock(repo_.life_mu_);
  if (repo_.closed_) throw ErrorOf(kErrIndexClosed);
  ++repo_.in_use_;
}

Repository::Use::~Use() {
  std::lock_guard lock(repo_.life_mu_);
  // Close waits for the count to reach zero, so only the last call out has to notify.
  if (--repo_.in_use_ == 0) repo_.life_cv_.notify_all();
}

// Reads the flag without life_mu_. The relaxed load orders no other memory, so the answer is a
// hint to stop early, not a replacement for Use.
bool Repository::Closing() { return closed_.load(std::memory_order_relaxed); }

// Registers the address of the reader's slot, not the pack in it, so Close also reaches a pack
// opened into the slot later. The slot must stay at this address until it is detached.
void Repository::AttachReaderPack(std::unique_ptr<ReadOnlyPack>* slot) {
  std::lock_guard lock(readers_mu_);
  reader_packs_.insert(slot);
}

void Repository::DetachReaderPack(std::unique_ptr<ReadOnlyPack>* slot) {
  std::lock_guard lock(readers_mu_);
  reader_packs_.erase(slot);
}

// Takes the lock under which Close empties the slots, so the two can't reset the same pointer at
// once.
void Repository::DropReaderPack(std::unique_ptr<ReadOnlyPack>& slot) {
  std::lock_guard lock(readers_mu_);
  slot.reset();
}

// keep_ gets hold of the repository only if a shared_ptr owns it. OpenRepository returns a
// unique_ptr; unless that was turned into a shared_ptr, the bucket must not outlive the
// repository.
Bucket::Bucket(std::string name, std::uint32_t id, Repository* repo)
    : name_(std::move(name)), id_(id), keep_(repo->weak_from_this().lock()), repo_(repo) {}

// A second call returns at once, even while the first is still waiting. A thread that holds a Use
// must not call this, as it would wait for its own count to drop.
void Repository::Close() {
  {
    std::unique_lock lock(life_mu_);
    if (closed_) return;
    closed_ = true;
    // A reader waiting for decode room gives up rather than hold the close.
    if (budget_) budget_->Close();
    life_cv_.wait(lock, [&] { return in_use_ == 0; });
  }
  // No call runs now and none starts: the workers (whose steps are not
  // counted) end, then every file closes, the readers' packs too.
  if (migration_) migration_->Stop();
  if (compaction_) compaction_->Stop();
  if (encoders_) encoders_->Close();
  {
    std::lock_guard lock(readers_mu_);
    // Empties the slots but leaves them registered, so the readers can still detach them later.
    for (std::unique_ptr<ReadOnlyPack>* slot : reader_packs_) slot->reset();
  }
  std::vector<std::string> errs;
  // Runs one step and records its failure, so that a step that throws doesn't keep the later ones
  // from running. The errors are thrown together at the end, joined by spaces inside brackets.
  auto step = [&](const char* what, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      errs.push_back(fmt::format("{}: {}", what, e.what()));
    }
  };
  if (writers_) step("close writer manager", [&] { writers_->Close(); });
  if (index_) step("close index", [&] { index_->Close(); });
  if (pack_seq_) step("release pack ID sequence", [&] { pack_seq_->Release(); });
  if (bucket_seq_) step("release bucket ID sequence", [&] { bucket_seq_->Release(); });
  // The store comes last because the writers, the index and both sequences were built on it and
  // may still need it while they finish.
  if (store_) step("close db", [&] { store_->Close(); });
  if (!errs.empty()) throw Error(Kind::kInternal, fmt::format("close errors: [{}]", fmt::join(errs, " ")));
}

// Returns a copy made under the lock, so a caller can use it while another thread replaces or
// drops the entry. An unknown pack yields a default ActiveScan.
Repository::ActiveScan Repository::KnownActiveScan(std::uint64_t pack_id) {
  std::lock_guard lock(scans_mu_);
  auto it = active_scans_.find(pack_id);
  return it == active_scans_.end() ? ActiveScan{} : it->second;
}

void Repository::NoteActiveScan(std::uint64_t pack_id, ActiveScan scan) {
  std::lock_guard lock(scans_mu_);
  auto& known = active_scans_[pack_id];
  // Scans may be reported out of order. If one ending at 9000 is noted before one ending at 5000,
  // the longer one stays.
  if (scan.end > known.end) known = std::move(scan);
  // Packs that were sealed since and not read again would stay; the lowest
  // ids are the oldest, so they go first.
  constexpr std::size_t kMaxActiveScans = 64;
  while (active_scans_.size() > kMaxActiveScans) active_scans_.erase(active_scans_.begin());
}

void Repository::ForgetActiveScan(std::uint64_t pack_id) {
  std::lock_guard lock(scans_mu_);
  active_scans_.erase(pack_id);
}

// An unknown pack yields a SealedScan with null entries, which makes OpenSealed load the footer.
// An outdated one does no harm either, as OpenSealed compares the file's identity before using it.
SealedScan Repository::KnownSealedScan(std::uint64_t pack_id) { return sealed_scans_.Get(pack_id).value_or(SealedScan{}); }

void Repository::NoteSealedScan(std::uint64_t pack_id, SealedScan scan) { sealed_scans_.Add(pack_id, std::move(scan)); }

// One caller's place in the queue. It lives on that caller's stack and refers to the caller's
// functions, which holds because CommitLocked doesn't return before the request is done. The
// leader fills in `error` and `ticket` before it sets `done` under group_mu_, so the owner may
// read them without the lock afterwards.
struct Repository::CommitRequest {
  const std::function<void(index::Txn&)>& body;
  const char* what;
  const std::function<void()>& after_commit;
  std::exception_ptr error;
  std::uint64_t ticket = 0;
  // Under group_mu_: set when a group holding the request has committed, or
  // when the request is handed the lead. Each waiter is woken on its own, so
  // a group's end wakes its members and the next leader, not every waiter.
  bool done = false;
  bool lead = false;
  std::condition_variable cv;
};

// Queues the request, then either waits for a leader to commit it or becomes the leader. Neither
// `body` nor `after_commit` may call this again: the nested request would wait for a leader that
// is itself busy running them. An error from `after_commit` is rethrown too, although the writes
// are committed by then.
void Repository::CommitLocked(const std::function<void(index::Txn&)>& body, const char* what,
                              const std::function<void()>& after_commit) {
  CommitRequest request{body, what, after_commit};
  {
    std::unique_lock lock(group_mu_);
    group_queue_.push_back(&request);
    if (group_leading_) {
      // Wakes up for one of two reasons: another leader has finished this request, or it is now
      // first in the queue and must lead.
      request.cv.wait(lock, [&] { return request.done || request.lead; });
    } else {
      group_leading_ = true;
      request.lead = true;
    }
    if (!request.done) {
      // The leader is first in the queue. Everything queued so far goes in
      // its group; what comes while the group commits waits for the next.
      constexpr std::size_t kMaxGroup = 256;
      std::vector<CommitRequest*> group;
      // With 300 requests queued, 256 go into this group; the other 44 stay for the next leader
      // along with whatever arrives meanwhile.
      const std::size_t n = std::min(group_queue_.size(), kMaxGroup);
      group.assign(group_queue_.begin(), group_queue_.begin() + static_cast<std::ptrdiff_t>(n));
      group_queue_.erase(group_queue_.begin(), group_queue_.begin() + static_cast<std::ptrdiff_t>(n));
      // Frees the queue during the commit, which is what lets the next group gather.
      lock.unlock();
      CommitGroup(group);
      lock.lock();
      // The next leader first, then the members; each is notified under the
      // lock, so none can have returned (and gone) before its notice.
      if (group_queue_.empty()) {
        // No one is left to take over, so the next caller to arrive will find no leader and lead
        // itself.
        group_leading_ = false;
      } else {
        group_queue_.front()->lead = true;
        group_queue_.front()->cv.notify_one();
      }
      for (auto* r : group) {
        r->done = true;
        if (r != &request) r->cv.notify_one();
      }
    }
  }
  if (request.error) std::rethrow_exception(request.error);
  // Waits with neither lock held, so other groups can commit in the meantime. `after_commit` has
  // already run at this point, before the commit is known to be durable.
  store_->WaitDurable(request.ticket);
}

// Runs under the write lock. Every request ends with its error or with the
// ticket of the commit that holds it; an after-commit step runs only once
// its request's transaction has committed. Every transaction that may write
// what these read (chunk records, manifests, metadata, a writer's pack
// records) runs under the same lock, or holds the pack it writes alone, so
// the transactions are serialised ones: no read is tracked and no commit
// checked.
void Repository::CommitGroup(const std::vector<CommitRequest*>& group) {
  std::lock_guard lock(write_mu_);
  // Gives a request a transaction of its own. Failures of the body or the commit are wrapped with
  // the request's `what`; a failure of after_commit is kept as it is. Nothing escapes the
  // function, so the remaining requests still get their turn.
  auto alone = [&](CommitRequest& r) {
    try {
      try {
        auto tx = store_->BeginSerialized();
        r.body(*tx);
        r.ticket = tx->CommitNoWait();
      } catch (const std::exception& e) {
        throw Wrapf(e, "{}", r.what);
      }
      if (r.after_commit) r.after_commit();
    } catch (...) {
      r.error = std::current_exception();
    }
  };
  if (group.size() == 1) {
    alone(*group.front());
    return;
  }
  std::vector<CommitRequest*> in;  // the requests whose writes the transaction holds
  std::uint64_t ticket = 0;
  try {
    auto tx = store_->BeginSerialized();
    for (auto* r : group) {
      // Marks where this request's writes begin, so that a failing body can be undone without
      // losing those of the requests before it.
      tx->SetSavePoint();
      try {
        r->body(*tx);
      } catch (const std::exception& e) {
        tx->RollbackToSavePoint();
        r->error = std::make_exception_ptr(Wrapf(e, "{}", r->what));
        continue;
      }
      tx->PopSavePoint();
      in.push_back(r);
    }
    ticket = tx->CommitNoWait();
  } catch (const std::exception&) {
    // Nothing of the group was written: each request on its own, as if it
    // had come alone.
    for (auto* r : group) {
      // Clears an error from the group attempt, so that request gets a fresh try as well. Bodies
      // can thus run twice and must not leave effects outside the transaction that a second run
      // would spoil.
      r->error = nullptr;
      alone(*r);
    }
    return;
  }
  for (auto* r : in) {
    r->ticket = ticket;
    try {
      // Runs in queue order, still under write_mu_. An exception marks its own request alone; the
      // others go on.
      if (r->after_commit) r->after_commit();
    } catch (...) {
      r->error = std::current_exception();
    }
  }
}

// Puts the caller's index changes and the writer's records into one transaction, so they become
// visible together or not at all. The writer's callback and Close run only after a commit; on
// failure the writer is left to the caller.
void Repository::CommitWithWriter(PackWriter& writer, const std::function<void(index::Txn&)>& body) {
  CommitLocked(
      [&](index::Txn& tx) {
        body(tx);
        try {
          writer.Commit(tx);
        } catch (const std::exception& e) {
          throw Wrapf(e, "commit writer");
        }
      },
      "commit failed",
      [&] {
        writer.CommittedCallback();
        writer.Close();
      });
}

void Repository::CreateBucket(const vask::ctx::Context&, std::string_view name) {
  Use use(*this);
  // Names of 1 to 255 bytes are accepted.
  if (name.empty() || name.size() >= 256) throw ErrorOf(kErrInvalidBucketName);
  if (ReadOnly()) throw Error(Kind::kForbidden, "repository is open read-only");
  std::uint64_t id;
  try {
    // The id is drawn before the name is looked up, so an attempt to create an existing bucket
    // uses one up. Ids are therefore not necessarily consecutive.
    id = bucket_seq_->Next();
  } catch (const std::exception& e) {
    throw Wrapf(e, "get bucket ID");
  }
  auto key = index::BucketKey(name);
  auto tx = store_->Begin(true);
  std::optional<std::string> existing;
  try {
    // Looks in the same transaction that will write the key.
    existing = tx->Find(key);
  } catch (const std::exception& e) {
    throw Wrapf(e, "check bucket existence");
  }
  if (existing) throw ErrorOf(kErrBucketAlreadyExists);
  pb::BucketValue v;
  v.set_bucket_id(static_cast<std::uint32_t>(id));
  v.set_created_at(std::time(nullptr));
  try {
    tx->Put(key, v.SerializeAsString());
    tx->Commit();
  } catch (const std::exception& e) {
    throw Wrapf(e, "create bucket");
  }
}

Bucket Repository::GetBucket(const vask::ctx::Context&, std::string_view name) {
  Use use(*this);
  auto tx = store_->Begin(false);
  std::optional<std::string> raw;
  try {
    raw = tx->Find(index::BucketKey(name));
  } catch (const std::exception& e) {
    throw Wrapf(e, "get bucket");
  }
  if (!raw) throw ErrorOf(kErrBucketNotFound);
  pb::BucketValue v;
  if (!v.ParseFromString(*raw)) throw Error(Kind::kInternal, "unmarshal bucket value: invalid BucketValue");
  return Bucket(std::string(name), v.bucket_id(), this);
}

// Takes no Use of its own, since the methods it calls do. Only kErrBucketNotFound leads to a
// creation; other errors pass through.
Bucket Repository::GetOrCreateBucket(std::string_view name) {
  vask::ctx::Context ctx;
  try {
    return GetBucket(ctx, name);
  } catch (const std::exception& e) {
    if (!Is(e, kErrBucketNotFound)) throw;
  }
  try {
    CreateBucket(ctx, name);
  } catch (const std::exception& e) {
    throw Wrapf(e, "create bucket failed");
  }
  // CreateBucket returns nothing, so the new bucket is read back to learn its id.
  return GetBucket(ctx, name);
}

bool Repository::BucketExists(const vask::ctx::Context&, std::string_view name) {
  Use use(*this);
  auto tx = store_->Begin(false);
  try {
    return tx->Find(index::BucketKey(name)).has_value();
  } catch (const std::exception& e) {
    throw Wrapf(e, "check bucket existence");
  }
}

std::vector<BucketInfo> Repository::ListBuckets(const vask::ctx::Context&) {
  Use use(*this);
  std::vector<BucketInfo> out;
  auto tx = store_->Begin(false);
  tx->Scan(std::string(1, index::kBucketPrefix), true, [&](std::string_view k, std::string_view v) {
    // A key is one prefix byte followed by the name, so a length of 1 would mean a bucket without
    // a name.
    if (k.size() <= 1)
      throw Error(Kind::kInternal, fmt::format("unmarshal bucket key: invalid bucket key length: {}", k.size()));
    pb::BucketValue bv;
    if (!bv.ParseFromArray(v.data(), static_cast<int>(v.size())))
      throw Error(Kind::kInternal, "unmarshal bucket value: invalid BucketValue");
    out.push_back({std::string(k.substr(1)), bv.bucket_id(), static_cast<std::time_t>(bv.created_at())});
    return true;
  });
  return out;
}

// Deletes the objects one after another and the bucket's key last, not in one transaction. If an
// object fails, the earlier ones are gone but the bucket can still be found, so the call can be
// repeated.
void Repository::DeleteBucket(const vask::ctx::Context& ctx, std::string_view name) {
  Use use(*this);
  Bucket b = GetBucket(ctx, name);
  std::vector<std::string> ids;
  try {
    ids = b.ListObjectIDs(ctx);
  } catch (const std::exception& e) {
    throw Wrapf(e, "list objects for deletion");
  }
  for (const auto& id : ids) {
    try {
      b.Delete(ctx, id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete object {}", id);
    }
  }
  CommitLocked([&](index::Txn& tx) { tx.Delete(index::BucketKey(name)); }, "delete bucket");
}

// The Use covers the hand-out only; it ends on return and doesn't count the writer while the
// caller works with it.
std::unique_ptr<PackWriter> Repository::GetChunkWriter(const vask::ctx::Context& ctx) {
  Use use(*this);
  if (ReadOnly()) throw Error(Kind::kForbidden, "repository is open read-only");
  return writers_->GetWriter(ctx);
}

// Takes the writer slots first and write_mu_ second. A writer needs write_mu_ to commit before it
// can finish, so waiting for slots with that lock held could block for good. A read-only
// repository or a failed wait for slots is reported in the result rather than thrown.
SealResult Repository::SealAllActivePacks() {
  Use use(*this);
  if (ReadOnly()) return {0, "repository is open read-only"};
  try {
    writers_->AcquireAllWriterSlots(vask::ctx::Context());
  } catch (const std::exception& e) {
    return {0, fmt::format("acquire writer slots: {}", e.what())};
  }
  SealResult r;
  {
    std::lock_guard lock(write_mu_);
    r = writers_->SealAllActivePacks();
  }
  writers_->ReleaseAllWriterSlots();
  return r;
}

// A read-only repository has no writers and reports zero.
std::chrono::nanoseconds Repository::WriterSlotWait() const {
  return writers_ ? writers_->SlotWait() : std::chrono::nanoseconds(0);
}

// Holds every writer slot while the key changes, so no writer is at work across the switch. The
// locks are taken in the same order as in SealAllActivePacks.
void Repository::SetEncryptor(std::shared_ptr<const Encryptor> encryptor) {
  // Optional so that a failed construction can be caught here, while a successful one lasts to the
  // end of the function.
  std::optional<Use> use;
  try {
    use.emplace(*this);
  } catch (const std::exception&) {
    // Closed: no writer is left to wait for.
    std::lock_guard lock(write_mu_);
    encryptor_.store(std::move(encryptor));
    return;
  }
  if (writers_) writers_->AcquireAllWriterSlots(vask::ctx::Context());
  {
    std::lock_guard lock(write_mu_);
    encryptor_.store(std::move(encryptor));
  }
  if (writers_) writers_->ReleaseAllWriterSlots();
}

std::shared_ptr<const Encryptor> Repository::GetEncryptor() { return encryptor_.load(); }

void Repository::SetReadKey(std::shared_ptr<const Encryptor> key) {
  std::lock_guard lock(write_mu_);
  read_key_ = std::move(key);
}

// The write key takes precedence; the read key serves only while no write key is set. Takes
// write_mu_, which a running group commit holds, so this must not be called from a commit body.
std::shared_ptr<const Encryptor> Repository::GetReadEncryptor() {
  std::lock_guard lock(write_mu_);
  auto write_key = encryptor_.load();
  return write_key ? write_key : read_key_;
}

}  // namespace sundrel::protect::repository::v2
