/*
 * Runs backup cycles: it walks source folders through handles, hashes each file, stores its
 * content once under its SHA-256 and writes one manifest per drive. A version exists for readers
 * once its record, first written as in progress, is rewritten with a final status after the
 * manifests. Old versions are dropped by count, and blobs that no manifest names are collected
 * afterwards. Cycles and collections of one task keep each other out through two sets of task ids
 * under one mutex. Reading goes the other way, from record to manifest (kept in a local cache) to
 * blob, whose hash is checked on download.
 */
#include "internal/remotebackup/ncsbackup/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/ncsbackup/blob_transfers.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/ncs/ncs.h"
#include "vask/files/fd.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;
namespace fs = std::filesystem;
using vask::files::UniqueFd;

// Each function holds its own copy of the shared pointer, so the client lives as long as one of
// them does.
AccountAPI AccountAPIOf(std::shared_ptr<ncs::CloudAPIClient> client) {
  AccountAPI a;
  a.credentials = [client](const Ctx& ctx) { return client->GetCredentials(ctx); };
  a.subscription = [client](const Ctx& ctx) { return client->GetSubscription(ctx); };
  a.settings = [client](const Ctx& ctx) { return client->GetSettings(ctx); };
  a.usage = [client](const Ctx& ctx) { return client->GetUsage(ctx); };
  return a;
}

namespace {

// To be called only once ctx.Done() is true: a context that was not stopped is taken to have
// passed its deadline.
errs::Error ContextErr(const Ctx& ctx) {
  if (ctx.StopToken().stop_requested()) return errs::Error(errs::Kind::kCanceled, "context canceled");
  return errs::Error(errs::Kind::kTimeout, "context deadline exceeded");
}

// "<cause>: no source drive exists", still the cause's value.
errs::Error NoSourceDrive(const errs::Error& cause) {
  return errs::Error(cause.kind(), fmt::format("{}: no source drive exists", cause.what()), cause.code());
}

std::string NowText() { return vask::timeutil::FormatRFC3339(std::chrono::system_clock::now()); }

// A read-only, seekable stream over a file descriptor (pread: the file
// offset is not used).
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    // Bytes still unread in the buffer are served first; a new pread here would drop them.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::pread(fd_, buf_, sizeof(buf_), pos_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    pos_ += n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    off_type base = 0;
    // pos_ is the file offset just past the buffer, so the reader's place is pos_ less what is
    // unread. With 262144 bytes loaded and 100 consumed, 262044 are unread and the place is 100.
    const off_type cur = pos_ - (egptr() - gptr());
    if (dir == std::ios_base::cur) {
      base = cur;
    } else if (dir == std::ios_base::end) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return pos_type(off_type(-1));
      base = st.st_size;
    }
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type p, std::ios_base::openmode) override {
    if (off_type(p) < 0) return pos_type(off_type(-1));
    pos_ = off_type(p);
    // Empties the buffer, so the next read loads again from the new place instead of serving bytes
    // of the old one.
    setg(buf_, buf_, buf_);
    return p;
  }

 private:
  int fd_;
  off_t pos_ = 0;
  char buf_[256 * 1024];
};

// What must stay equal for a file to count as unchanged. The access time is left out, since
// reading the file may move it; the change time is in, as it moves even when a program sets the
// modification time back.
struct Stamp {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::int64_t btime = 0;
  std::uint32_t mode = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t Nanos(const struct statx_timestamp& t) {
  // Whole seconds and the rest in one number: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool StatAt(int dirfd, const char* name, int flags, struct statx& out) {
  // With AT_EMPTY_PATH and an empty name this describes the descriptor itself, even one opened
  // with O_PATH; with a name it describes the item in that folder, and a link is described as the
  // link.
  return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                 STATX_BASIC_STATS | STATX_BTIME, &out) == 0;
}

Stamp StampOf(const struct statx& sx) {
  Stamp s;
  s.size = static_cast<std::int64_t>(sx.stx_size);
  s.mtime = Nanos(sx.stx_mtime);
  s.ctime = Nanos(sx.stx_ctime);
  // Not every filesystem reports a creation time. Without the mask bit the field holds nothing
  // usable, so 0 stands for unknown, and does so on both sides of a comparison.
  s.btime = (sx.stx_mask & STATX_BTIME) ? Nanos(sx.stx_btime) : 0;
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  s.mode = sx.stx_mode & 07777;
  return s;
}

// The SHA-256 of the whole file read through `fd`; false when a read fails.
bool HashFd(int fd, std::string& hex, std::int64_t& read_bytes) {
  Sha256 hash;
  std::vector<char> buf(256 * 1024);
  off_t pos = 0;
  while (true) {
    // Reads at explicit offsets from 0, so the descriptor's own offset stays where it was and the
    // upload can read the same descriptor again from the start.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    pos += n;
  }
  hex = hash.Hex();
  read_bytes = pos;
  return true;
}

std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::string JoinPath(const std::string& parent, std::string_view name) {
  // The root already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
  return parent == "/" ? "/" + std::string(name) : parent + "/" + std::string(name);
}

// The walk of one source folder, beneath its drive's root, through folder
// Whether an open file is no longer what was read from it: its stamp moved
// since `before`, or the read did not see all of its size.
bool ChangedSince(int fd, const struct statx& before, std::int64_t read_bytes) {
  struct statx now {};
  // A failing stat counts as changed. The byte count catches what the stamps alone would not: a
  // file of 10 bytes at the stat from which 12 were read is refused even if both stamps agree.
  return !StatAt(fd, "", AT_EMPTY_PATH, now) || !(StampOf(now) == StampOf(before)) ||
         read_bytes != static_cast<std::int64_t>(before.stx_size);
}

// handles; links are recorded, never followed.
class Walk {
 public:
  // Most arguments are kept as references and must outlive the walk. The known set and the upload
  // counter belong to the cycle and are shared by the walks of its folders, so content stored for
  // one folder is not sent again for the next.
  Walk(const Ctx& ctx, const vask::logger::Logger& log, std::size_t transfers, ncs::CloudStorage& storage,
       const model::Uuid& task, std::set<std::string>& known, const std::set<std::string>* stored,
       std::int64_t& uploaded,
       const std::function<void(std::int64_t)>& on_file, const std::function<void(const std::string&)>& on_hashed)
      : ctx_(ctx),
        log_(log),
        transfer_limit_(transfers),
        storage_(storage),
        task_(task),
        known_(known),
        stored_(stored),
        uploaded_(uploaded),
        on_file_(on_file),
        on_hashed_(on_hashed) {}

  // Throws for a failure of the folder as a whole.
  void Run(const SourceDrive& src, std::map<std::string, ManifestEntry>& entries, FolderOutcome& out) {
    // An O_PATH handle cannot read the folder but serves as the base for openat and statx. Since
    // each step starts from a held handle, renaming a parent meanwhile cannot lead the walk
    // elsewhere.
    UniqueFd dir(::open(src.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw ErrSrcNotFound();
    std::string path = "/";
    AddDir(dir.Get(), path, entries);
    std::stringstream parts(src.sub);
    std::string part;
    // Opens the sub-path one part at a time, because O_NOFOLLOW guards only the last part of a
    // path. Each folder on the way gets an entry: "photos/2024" adds "/", "/photos" and
    // "/photos/2024". Empty parts and "." are passed over, so "a//b/" equals "a/b".
    while (std::getline(parts, part, '/')) {
      if (part.empty() || part == ".") continue;
      if (!IsSafeItemName(part)) throw ErrSrcNotFound();
      UniqueFd next(::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) throw ErrSrcNotFound();
      dir = std::move(next);
      path = JoinPath(path, part);
      AddDir(dir.Get(), path, entries);
    }
    out_ = &out;
    entries_ = &entries;
    WalkDir(dir.Get(), path);
    // Every file enters the manifest only once its blob is stored.
    if (transfers_) transfers_->Wait();
    // After the wait, because an upload that ends there can still report a changed file.
    OrderFailures();
    // Reached only when the whole folder was walked; an exception leaves the flag as it was.
    out.walked = true;
  }

 private:
  void AddDir(int fd, const std::string& path, std::map<std::string, ManifestEntry>& entries) {
    struct statx sx {};
    if (!StatAt(fd, "", AT_EMPTY_PATH, sx)) throw ErrSrcNotFound();
    const Stamp s = StampOf(sx);
    ManifestEntry e;
    e.path = path;
    e.type = std::string(kItemDir);
    e.mode = s.mode;
    e.mtime = s.mtime;
    e.btime = s.btime;
    // Folders of the same drive share this map, so a parent they have in common is written again
    // under the same key and appears once.
    entries[path] = std::move(e);
  }

  // A failed item, placed among the others in walk order (`seq`, the
  // item's place in the walk) whenever it is known.
  void Fail(const std::string& path, std::string why) { Fail(path, std::move(why), seq_); }
  void Fail(const std::string& path, std::string why, std::uint64_t seq) {
    // An upload can fail a file long after the walk passed it: item 3 may be reported after item
    // 7. Comparing with the last number alone is enough, since a list out of order has at least
    // one such step down.
    if (!fail_seq_.empty() && seq < fail_seq_.back()) late_failure_ = true;
    out_->failed.push_back({path, std::move(why)});
    // Runs parallel to the failed list, index by index, which is what OrderFailures relies on. The
    // outcome handed to Run must therefore start with no failed items.
    fail_seq_.push_back(seq);
  }
  void OrderFailures() {
    if (!late_failure_) return;
    std::vector<std::size_t> idx(fail_seq_.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Sorts positions, not items, because the numbers lie in a separate list. Numbers {1, 7, 3}
    // give positions {0, 2, 1}; equal numbers keep the order in which they were reported.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return fail_seq_[a] < fail_seq_[b]; });
    std::vector<FailedItem> ordered;
    ordered.reserve(idx.size());
    for (const auto i : idx) ordered.push_back(std::move(out_->failed[i]));
    out_->failed = std::move(ordered);
  }

  // Records what lies in one folder and calls itself for subfolders. An item that cannot be read
  // is put on the failed list and the walk goes on; only a done context or a failure of the blob
  // store ends it by exception.
  void WalkDir(int dir_path_fd, const std::string& path) {
    if (ctx_.Done()) throw ContextErr(ctx_);
    // The handle passed in is O_PATH and cannot be listed, so "." is opened through it for
    // reading. It is the same folder even if its name now points elsewhere.
    const int rfd = ::openat(dir_path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0) {
      Fail(path, Errno("open folder"));
      return;
    }
    // On success the stream owns rfd and closedir closes it. On failure ownership stays here,
    // hence the close by hand.
    DIR* d = ::fdopendir(rfd);
    if (d == nullptr) {
      ::close(rfd);
      Fail(path, Errno("read folder"));
      return;
    }
    // The names are gathered and the stream closed before going deeper, so each level of a deep
    // tree holds its path handle but no open listing.
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
      const std::string_view n(de->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    // Directory order is up to the filesystem. Sorting gives a fixed order, on which the item
    // numbers and with them the order of the failures rest.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (ctx_.Done()) throw ContextErr(ctx_);
      // Counted before any check, so that a refused name has its place among the failures too.
      ++seq_;
      const std::string child = JoinPath(path, name);
      if (!IsSafeItemName(name)) {
        Fail(child, "unsupported file name");
        continue;
      }
      struct statx sx {};
      if (!StatAt(dir_path_fd, name.c_str(), 0, sx)) {
        // An item deleted between the listing and the stat is simply absent from the backup, not a
        // failure.
        if (errno != ENOENT) Fail(child, Errno("stat"));
        continue;
      }
      const Stamp st = StampOf(sx);
      ManifestEntry e;
      e.path = child;
      e.mode = st.mode;
      e.mtime = st.mtime;
      e.btime = st.btime;
      if (S_ISDIR(sx.stx_mode)) {
        // The item may have been swapped for a link or a file since the stat; the flags make the
        // open fail then, and the item is reported rather than followed.
        UniqueFd sub(::openat(dir_path_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          Fail(child, Errno("open folder"));
          continue;
        }
        e.type = std::string(kItemDir);
        (*entries_)[child] = e;
        ++out_->items;
        WalkDir(sub.Get(), child);
      } else if (S_ISLNK(sx.stx_mode)) {
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(dir_path_fd, name.c_str(), target.data(), target.size());
        if (n < 0) {
          Fail(child, Errno("read link"));
          continue;
        }
        // readlinkat adds no terminator and returns the length, so the buffer is cut to it. The
        // entry's size is that length: 4 for a link to "../a".
        target.resize(static_cast<std::size_t>(n));
        e.type = std::string(kItemSymlink);
        e.target = std::move(target);
        e.size = static_cast<std::int64_t>(e.target.size());
        (*entries_)[child] = e;
        ++out_->items;
      } else if (S_ISREG(sx.stx_mode)) {
        File(dir_path_fd, name, child, std::move(e));
      }
      // Devices, sockets and pipes are not backed up.
    }
  }

  void File(int dir_path_fd, const std::string& name, const std::string& path, ManifestEntry e) {
    // The name may no longer be the regular file that was seen. O_NOFOLLOW refuses a link,
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    UniqueFd fd(::openat(dir_path_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
      if (errno != ENOENT) Fail(path, Errno("open"));
      return;
    }
    struct statx before {};
    // Asks the open handle, not the name, so the type and stamp belong to the very file that is
    // read below.
    if (!StatAt(fd.Get(), "", AT_EMPTY_PATH, before) || !S_ISREG(before.stx_mode)) {
      Fail(path, "not a regular file");
      return;
    }
    std::string sha;
    std::int64_t read_bytes = 0;
    if (!HashFd(fd.Get(), sha, read_bytes)) {
      Fail(path, Errno("read"));
      return;
    }
    // Called between the hashing and the check for changes, so a change made during the call is
    // noticed.
    if (on_hashed_) on_hashed_(path);
    if (ChangedSince(fd.Get(), before, read_bytes)) {
      Fail(path, std::string(kErrFileChanged));
      return;
    }
    const Stamp st = StampOf(before);
    e.type = std::string(kItemFile);
    e.size = st.size;
    // These values replace those from the stat by name, which may have described another file if
    // the name was replaced before the open.
    e.mode = st.mode;
    e.mtime = st.mtime;
    e.btime = st.btime;
    e.sha256 = sha;
    if (transfers_) transfers_->Drain();
    // The item number is stored with the file because seq_ will have moved on by the time its
    // upload ends.
    Store(Pending{std::move(fd), before, read_bytes, std::move(e), seq_});
  }

  // A file hashed and checked, its entry made, waiting for its blob.
  struct Pending {
    // Kept open from hashing to upload, so the upload reads the same file even when the name has
    // been replaced or removed.
    UniqueFd fd;
    // The stamp from before the hashing; the check after the upload compares with it again and so
    // spans both reads.
    struct statx before;
    std::int64_t read_bytes = 0;
    ManifestEntry e;
    std::uint64_t seq = 0;
  };

  // Adds the file's entry once its blob is stored: at once when the blob is
  // known, after the upload of the same content for another file when one
  // is on its way (a bounded number of files wait so, holding their
  // handles; beyond that the walk waits), else after its own upload.
  void Store(Pending f) {
    const std::string& sha = f.e.sha256;
    // Waiting files each hold an open handle, hence the bound. With a limit of 4, a fifth file
    // whose content is on its way waits for the transfers here and is then looked up afresh below.
    // transfers_ is set at this point, because Upload makes it before it adds anything to
    // pending_.
    if (!known_.contains(sha) && pending_.contains(sha) && waiting_ >= transfer_limit_) transfers_->Wait();
    if (known_.contains(sha) || (stored_ != nullptr && stored_->contains(sha))) {
      // A blob found in the listing becomes known for the rest of the cycle. Its file is added
      // without an upload and without being counted as one.
      known_.insert(sha);
      Add(std::move(f.e));
      return;
    }
    if (const auto it = pending_.find(sha); it != pending_.end()) {
      it->second.push_back(std::move(f));
      ++waiting_;
      return;
    }
    Upload(std::move(f));
  }

  // Looks the blob of the file up and uploads it when absent, on a worker;
  // the entries enter the manifest once that has succeeded. A failure of
  // the store fails the walk (thrown from Submit or Wait); a file changed
  // while it went up fails that item, its blob is removed again and a file
  // waiting for the same content uploads it instead.
  void Upload(Pending f) {
    if (!transfers_) transfers_.emplace(log_, transfer_limit_);
    enum class Outcome { kFound, kUploaded, kChanged };
    struct Job {
      Pending f;
      std::string key;
      Outcome outcome = Outcome::kFound;
    };
    // Copied before f is moved into the job, and needed again by the completion callback.
    const std::string sha = f.e.sha256;
    auto job = std::make_shared<Job>(Job{std::move(f), BlobKey(task_, sha)});
    // Without a listing of the task's blobs the store must be asked for each one. With it, Store
    // has already found the blob missing.
    const bool look_up = stored_ == nullptr;
    // Marks the content as on its way. An existing queue is left untouched, which the retry after
    // a changed file needs: it puts the remaining files in the queue before it comes here.
    pending_.try_emplace(sha);
    // Captured apart from the walk, so the worker touches only its job, the store and the context,
    // and none of the walk's maps or counters.
    ncs::CloudStorage& storage = storage_;
    const Ctx& ctx = ctx_;
    transfers_->Submit(
        [job, look_up, &storage, &ctx] {
          Pending& f = job->f;
          // Closes the file when the worker leaves, whether by return or by exception, so finished
          // files do not hold handles until their callback runs.
          struct Close {
            UniqueFd& fd;
            ~Close() { fd.Reset(); }
          } close{f.fd};
          if (look_up && storage.StatObject(ctx, job->key)) return;
          FdStreamBuf buf(f.fd.Get());
          std::istream in(&buf);
          storage.Upload(ctx, job->key, in, std::nullopt);
          // What went up must still be what was hashed.
          if (ChangedSince(f.fd.Get(), f.before, f.read_bytes)) {
            // The blob lies under the hash of the earlier content. Left there, later files with
            // that hash would be taken as stored although the bytes differ.
            storage.DeleteObject(ctx, job->key);
            job->outcome = Outcome::kChanged;
            return;
          }
          job->outcome = Outcome::kUploaded;
        },
        [this, job, sha](std::exception_ptr err) {
          // The completion works on the walk's maps and counters without a lock, so it must not
          // run at the same time as the walk's own steps.
          std::vector<Pending> waiting;
          if (const auto it = pending_.find(sha); it != pending_.end()) {
            waiting = std::move(it->second);
            pending_.erase(it);
          }
          // The queue leaves pending_ and the counter together, before an error is thrown on, so
          // waiting_ stays the sum of the queue lengths.
          waiting_ -= waiting.size();
          if (err) std::rethrow_exception(err);
          if (job->outcome == Outcome::kChanged) {
            Fail(job->f.e.path, std::string(kErrFileChanged), job->f.seq);
            if (waiting.empty()) return;
            // The next file in line takes over. If A changed while B and C waited, waiting_ went
            // from 2 to 0 above; B is uploaded now, C forms the new queue and waiting_ becomes 1.
            Pending next = std::move(waiting.front());
            waiting.erase(waiting.begin());
            waiting_ += waiting.size();
            pending_[sha] = std::move(waiting);
            Upload(std::move(next));
            return;
          }
          // A blob that the look-up found is not counted, so the total shows what this cycle
          // really sent.
          if (job->outcome == Outcome::kUploaded) ++uploaded_;
          known_.insert(sha);
          Add(std::move(job->f.e));
          for (auto& w : waiting) {
            // The waiting files were checked when they were hashed, and content with their hash is
            // now stored, so nothing more is read from them.
            w.fd.Reset();
            Add(std::move(w.e));
          }
        });
  }

  void Add(ManifestEntry e) {
    // Size and path are copied first, because the statement that files the entry moves it away.
    const std::int64_t size = e.size;
    std::string path = e.path;
    (*entries_)[std::move(path)] = std::move(e);
    ++out_->items;
    out_->bytes += size;
    if (on_file_) on_file_(size);
  }

  const Ctx& ctx_;
  const vask::logger::Logger& log_;
  std::size_t transfer_limit_;
  ncs::CloudStorage& storage_;
  model::Uuid task_;
  std::set<std::string>& known_;
  // The task's blobs as listed at the start, when they were: a blob found
  // there is not looked up, one missing is uploaded without a look-up.
  const std::set<std::string>* stored_;
  std::int64_t& uploaded_;
  const std::function<void(std::int64_t)>& on_file_;
  const std::function<void(const std::string&)>& on_hashed_;
  FolderOutcome* out_ = nullptr;
  std::map<std::string, ManifestEntry>* entries_ = nullptr;
  std::uint64_t seq_ = 0;
  std::vector<std::uint64_t> fail_seq_;
  bool late_failure_ = false;
  // Blobs on their way up for a file of this walk, with the other files of
  // the same content that wait for them.
  std::map<std::string, std::vector<Pending>> pending_;
  // The number of files in the queues of pending_, kept apart so that Store need not add them up.
  std::size_t waiting_ = 0;
  // Made at the first upload; ended (waiting for what is in flight) first.
  std::optional<BlobTransfers> transfers_;
};

std::string ReadAll(ncs::CloudStorage& storage, const Ctx& ctx, const std::string& key) {
  std::string out;
  // Assigns rather than appends, so a reader called a second time would start over instead of
  // doubling the text.
  storage.DownloadTo(ctx, key, [&](std::istream& in) { out.assign(std::istreambuf_iterator<char>(in), {}); });
  return out;
}

}  // namespace

Writer::Writer(WriterDeps deps) : d_(std::move(deps)) {
  // The storage is the one thing the writer cannot do without; the account functions may be unset
  // and are tested before use.
  if (!d_.storage) throw errs::Invalid("ncsbackup: cloud storage not configured");
}

void Writer::CheckHealth(const Ctx& ctx, const model::Uuid& task_id) {
  (void)task_id;
  // Called only for the exception it may throw; the credentials themselves are not used here.
  if (d_.api.credentials) (void)d_.api.credentials(ctx);
  if (d_.api.subscription) {
    const ncs::SubscriptionInfo sub = d_.api.subscription(ctx);
    if (!sub.is_active) {
      // Suspension is tested before expiry, so a suspended account that also has an expiry date is
      // reported as suspended. An inactive one with neither has no subscription.
      if (sub.status == "suspended") throw ncs::ErrDeviceSuspended();
      if (sub.status == "expired" || sub.expired_at) throw ncs::ErrSubscriptionExpired();
      throw ncs::ErrNoSubscription();
    }
  }
  if (d_.api.usage) {
    const ncs::UsageResponse u = d_.api.usage(ctx);
    // A limit of 0 means there is none to check. Reaching a limit counts as exceeding it: 100 of
    // 100 bytes used is refused, while 5 used with a quota of 0 passes.
    if ((u.total_quota_bytes > 0 && u.total_used_bytes >= u.total_quota_bytes) ||
        (u.application_limit_bytes > 0 && u.application_used_bytes >= u.application_limit_bytes)) {
      throw ncs::ErrQuotaExceeded();
    }
  }
}

std::vector<std::uint64_t> Writer::VersionNumbers(const Ctx& ctx, const model::Uuid& task_id) {
  std::vector<std::uint64_t> numbers;
  d_.storage->ListPrefix(ctx, VersionsPrefix(task_id), [&](const ncs::ObjectInfo& o) {
    // Only the keys are looked at, so a version whose record cannot be read still has its number
    // in the list. The manifests under the same prefix are passed over.
    if (const auto n = VersionOfKey(o.Key)) numbers.push_back(*n);
  });
  // Ascending order is relied on: RunCycle takes the last number as the highest and retention
  // drops from the front.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::vector<VersionRecord> Writer::ListVersions(const Ctx& ctx, const model::Uuid& task_id, bool committed_only) {
  return ReadVersions(ctx, task_id, VersionNumbers(ctx, task_id), committed_only);
}

std::vector<VersionRecord> Writer::ReadVersions(const Ctx& ctx, const model::Uuid& task_id,
                                                const std::vector<std::uint64_t>& numbers, bool committed_only) {
  std::vector<VersionRecord> out;
  for (const auto n : numbers) {
    VersionRecord v;
    try {
      v = DecodeVersion(ReadAll(*d_.storage, ctx, VersionKey(task_id, n)));
    } catch (const errs::Error& e) {
      // Only a record that was fetched but cannot be decoded is left out. An error of the storage
      // is thrown on, so that an outage does not make versions seem to be gone.
      if (e.kind() != errs::Kind::kInvalid) throw;
      d_.log.Warnf("task {}: version {} has an unreadable record, left out: {}", task_id.String(), n, e.what());
      continue;
    }
    // A record must agree with the key it was found under; otherwise its number would lead to
    // another version's manifests.
    if (v.version != n || v.task_id != task_id) {
      d_.log.Warnf("task {}: version record {} names another version, left out", task_id.String(), n);
      continue;
    }
    if (committed_only && !v.Committed()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

VersionRecord Writer::GetVersion(const Ctx& ctx, const model::Uuid& task_id, std::uint64_t version) {
  if (version == 0) throw ErrSnapshotNotFound();
  // Asked first, so that a missing record gives the same answer as version 0, an undecodable
  // record or an uncommitted one: snapshot not found.
  if (!d_.storage->StatObject(ctx, VersionKey(task_id, version))) throw ErrSnapshotNotFound();
  VersionRecord v;
  try {
    v = DecodeVersion(ReadAll(*d_.storage, ctx, VersionKey(task_id, version)));
  } catch (const errs::Error& e) {
    if (e.kind() != errs::Kind::kInvalid) throw;
    throw errs::Error("read version record", ErrSnapshotNotFound());
  }
  if (!v.Committed() || v.version != version || v.task_id != task_id) throw ErrSnapshotNotFound();
  return v;
}

std::string Writer::CachePath(const VersionRecord& v, const model::Uuid& drive_id) const {
  if (d_.cache_dir.empty()) return {};
  // The snapshot id is part of the folder name because a number can come again: when version 5 was
  // left unfinished and removed, the next cycle may be version 5 too, and must not find the older
  // manifest.
  return (fs::path(d_.cache_dir) / v.task_id.String() /
          (std::to_string(v.version) + "-" + v.snapshot_id.String()) / (drive_id.String() + ".manifest.gz"))
      .string();
}

// helpers-check: allow evicts cached chunks down to the cache's bound; no text
void Writer::TrimCache() {
  // Without a folder there is no cache, and a bound of 0 or less means that nothing is evicted.
  if (d_.cache_dir.empty() || d_.cache_max_bytes <= 0) return;
  std::error_code ec;
  struct Item {
    fs::path path;
    fs::file_time_type at;
    std::uintmax_t size;
  };
  std::vector<Item> items;
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(d_.cache_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto size = it->file_size(ec);
    items.push_back({it->path(), it->last_write_time(ec), size});
    total += size;
  }
  // Oldest written first. A read does not touch the time, so the order is by when a manifest was
  // cached, not by its last use.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
  for (const auto& i : items) {
    // Stops as soon as the rest fits. With a bound of 100 and files of 60, 30 and 30 from the
    // oldest on, only the first goes and 60 remain.
    if (total <= static_cast<std::uintmax_t>(d_.cache_max_bytes)) break;
    fs::remove(i.path, ec);
    total -= i.size;
  }
}

std::vector<ManifestEntry> Writer::ReadManifest(const Ctx& ctx, const VersionRecord& v, const model::Uuid& drive_id,
                                                std::vector<std::string>* refused) {
  const std::string cached = CachePath(v, drive_id);
  if (!cached.empty()) {
    std::ifstream in(cached, std::ios::binary);
    if (in) {
      const std::string gz((std::istreambuf_iterator<char>(in)), {});
      try {
        return DecodeManifest(gz, std::size_t{1} << 31, refused);
      } catch (const errs::Error& e) {
        // A cached copy that cannot be decoded is not fatal: control falls through to the storage,
        // and the fresh copy then replaces it.
        d_.log.Warnf("cached manifest {} unreadable, read again: {}", cached, e.what());
      }
    }
  }
  const std::string key = ManifestKey(v.task_id, v.version, drive_id);
  if (!d_.storage->StatObject(ctx, key)) throw ErrItemNotFound();
  const std::string gz = ReadAll(*d_.storage, ctx, key);
  // Decoded before it is cached, so content that cannot be read throws here and never reaches the
  // cache.
  auto entries = DecodeManifest(gz, std::size_t{1} << 31, refused);
  if (!cached.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(cached).parent_path(), ec);
    // Written under another name and then renamed, so a reader opening the final name does not
    // meet a file still being written. Errors of the folder creation and the rename stay in ec;
    // the decoded entries are returned all the same.
    const std::string tmp = cached + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(gz.data(), static_cast<std::streamsize>(gz.size()));
    }
    fs::rename(tmp, cached, ec);
    TrimCache();
  }
  return entries;
}

bool Writer::IsWriting(const model::Uuid& task_id) const {
  std::lock_guard lk(mu_);
  return writing_.contains(task_id);
}

// Called twice in a cycle for the same key: first with the in-progress status, which announces the
// version, then with the final one, which commits it.
void Writer::PutVersion(const Ctx& ctx, const VersionRecord& v) {
  std::istringstream in(EncodeVersion(v));
  d_.storage->Upload(ctx, VersionKey(v.task_id, v.version), in, std::nullopt);
}

void Writer::RemoveUncommitted(const Ctx& ctx, const model::Uuid& task_id) {
  // Runs while the task is marked as being written, so an uncommitted record found here is not
  // that of another cycle in this process. Records that cannot be read are not listed and so stay.
  for (const auto& v : ListVersions(ctx, task_id, false)) {
    if (v.Committed()) continue;
    d_.log.Infof("task {}: removing version {} left unfinished", task_id.String(), v.version);
    // Data before record: if this is interrupted, the record remains and the next cycle finds it
    // and finishes the removal.
    d_.storage->DeletePrefix(ctx, VersionDataPrefix(task_id, v.version));
    d_.storage->DeleteObject(ctx, VersionKey(task_id, v.version));
  }
  const auto removed = d_.storage->RemoveIncompleteUploads(ctx, TaskPrefix(task_id));
  if (removed > 0) d_.log.Infof("task {}: removed {} incomplete uploads", task_id.String(), removed);
}

std::set<std::string> Writer::BlobsOf(const Ctx& ctx, const VersionRecord& v) {
  std::set<std::string> out;
  for (const auto& d : v.drives) {
    // RunCycle uploads no manifest for a failed drive, so asking for one would throw.
    if (d.status == kStatusFailed || d.status == kStatusInProgress) continue;
    for (const auto& e : ReadManifest(ctx, v, d.drive_id)) {
      if (e.type == kItemFile) out.insert(e.sha256);
    }
  }
  return out;
}

CycleResult Writer::RunCycle(const Ctx& ctx, const model::RemoteBackupTask& task,
                             const std::vector<std::optional<SourceDrive>>& sources, const ProgressFn& progress) {
  const model::Uuid task_id = task.basic.id;
  {
    std::unique_lock lk(mu_);
    // Tested before the wait, so a second cycle fails at once, and again by the insert after it,
    // because waiting releases the mutex and another cycle may have entered.
    if (writing_.contains(task_id)) throw errs::Conflict("ncsbackup: a cycle of the task is running");
    // A collection from outside a cycle ends first: it could otherwise
    // delete a blob this cycle finds stored and names.
    collected_.wait(lk, [&] { return !collecting_.contains(task_id); });
    if (!writing_.insert(task_id).second) throw errs::Conflict("ncsbackup: a cycle of the task is running");
  }
  // Takes the mark away however the cycle ends, by return or by exception; a mark left behind
  // would refuse later cycles of the task.
  struct Done {
    Writer* w;
    model::Uuid id;
    ~Done() {
      std::lock_guard lk(w->mu_);
      w->writing_.erase(id);
    }
  } done{this, task_id};

  RemoveUncommitted(ctx, task_id);
  // The first cycle of the task in this process also collects what earlier
  // processes left: blobs of cycles that never committed.
  bool first = false;
  {
    std::lock_guard lk(mu_);
    first = collected_at_start_.insert(task_id).second;
  }
  if (first) {
    try {
      Collect(ctx, task_id, true);
    } catch (const std::exception& e) {
      if (ctx.Done()) throw ContextErr(ctx);
      d_.log.Warnf("task {}: unused blobs not collected: {}", task_id.String(), e.what());
      std::lock_guard lk(mu_);
      // Takes the mark back, so the next cycle of the task tries the first collection again.
      collected_at_start_.erase(task_id);
    }
  }
  CycleResult r;
  std::vector<VersionRecord> committed;
  VersionRecord& v = r.version;
  try {
    // Above every record key present, readable or not: a record that cannot
    // be read now is never written over.
    const std::vector<std::uint64_t> numbers = VersionNumbers(ctx, task_id);
    committed = ReadVersions(ctx, task_id, numbers, false);
    // Record numbers 1, 2 and 5 give 6, and a task without records starts at 1. Gaps are not
    // filled.
    v.version = numbers.empty() ? 1 : numbers.back() + 1;
    v.snapshot_id = model::Uuid::NewRandom();
  } catch (const std::exception& e) {
    throw errs::Error("ncs backend: allocate version id", e);
  }
  v.task_id = task_id;
  v.task_name = task.name;
  v.created_at = NowText();
  v.status = std::string(kStatusInProgress);

  // The drives of the folders, in the order they first appear.
  r.folders.resize(sources.size());
  std::vector<model::Uuid> order;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Each folder keeps its own error at its own index, while a drive is entered once however many
    // of its folders are listed. For folders on A, on a locked B and on A again, the version holds
    // A alone and the second folder holds the error.
    const auto& s = sources[i];
    if (!s) {
      r.folders[i].err = ErrSrcNotFound();
    } else if (s->locked) {
      r.folders[i].err = ErrNcsDriveLocked();
    } else if (s->nfs_isolated) {
      r.folders[i].err = ErrNcsDriveNFSIsolated();
    } else if (!v.Drive(s->id)) {
      v.drives.push_back({s->id, s->name, s->type, std::string(kStatusInProgress), 0, 0});
      order.push_back(s->id);
    }
  }
  // Thrown before the record is written, so a cycle without a usable source leaves no trace in the
  // storage. The first folder's error gives the cause.
  if (order.empty()) {
    throw NoSourceDrive(sources.empty() || !r.folders[0].err ? ErrSrcNotFound() : *r.folders[0].err);
  }
  // Must come before the first look-up or upload of a blob: Collect keeps its hands off the blobs
  // while it sees this record. A cycle that ends early leaves it behind for RemoveUncommitted.
  PutVersion(ctx, v);

  // Blobs named by the previous committed version need no look-up.
  std::set<std::string> known;
  // From the newest back to the first committed version; the loop ends there even if its manifests
  // could not be read.
  for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
    if (!it->Committed()) continue;
    try {
      known = BlobsOf(ctx, *it);
    } catch (const std::exception& e) {
      d_.log.Warnf("task {}: previous manifests unreadable, every blob is looked up: {}", task_id.String(), e.what());
      // BlobsOf may fail on a later drive. An empty set leads to the listing below, which finds
      // the blobs instead.
      known.clear();
    }
    break;
  }

  // With no blob named by a committed version (the task's first cycle),
  // the blobs of interrupted cycles are found in one listing rather than
  // looked up one by one; the record above is written before it.
  std::optional<std::set<std::string>> stored;
  if (known.empty()) {
    stored.emplace();
    const std::string blobs = BlobsPrefix(task_id);
    d_.storage->ListPrefix(ctx, blobs, [&](const ncs::ObjectInfo& o) {
      if (o.Key.size() > blobs.size() && o.Key.compare(0, blobs.size(), blobs) == 0) {
        const std::string_view sha = std::string_view(o.Key).substr(blobs.size());
        if (IsSha256Hex(sha)) stored->emplace(sha);
      }
    });
  }

  CycleProgress p;
  p.folders = sources.size();
  // The totals run on over all folders of the cycle, with p.folder telling which one is being
  // walked. Only files are reported, not folders or links.
  const std::function<void(std::int64_t)> on_file = [&](std::int64_t size) {
    p.bytes += size;
    ++p.items;
    if (progress) progress(p);
  };
  // Kept per drive, not per folder, so several folders of one drive end up in a single manifest,
  // and an item they share is in it once.
  std::map<model::Uuid, std::map<std::string, ManifestEntry>> manifests;
  std::map<model::Uuid, bool> drive_partial, drive_walked;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (r.folders[i].err || !sources[i]) continue;
    if (ctx.Done()) throw ContextErr(ctx);
    p.folder = i;
    const SourceDrive& s = *sources[i];
    Walk walk(ctx, d_.log, d_.blob_transfers, *d_.storage, task_id, known, stored ? &*stored : nullptr,
              r.uploaded_blobs, on_file, d_.on_hashed);
    try {
      walk.Run(s, manifests[s.id], r.folders[i]);
    } catch (const errs::Error& e) {
      if (ctx.Done()) throw;
      // A source that is gone fails its folder alone. Other errors, such as one of the blob store,
      // end the cycle before the commit, and so does a done context, tested first.
      if (Is(e, kSrcNotFound)) {
        r.folders[i].err = e;
        continue;
      }
      throw;
    }
    // One walked folder is enough for its drive to get a manifest.
    drive_walked[s.id] = true;
    for (const auto& f : r.folders[i].failed) {
      d_.log.Warnf("task {}: {} in drive {} not backed up: {}", task_id.String(), f.path, s.name, f.error);
    }
    if (!r.folders[i].failed.empty()) drive_partial[s.id] = true;
  }

  for (auto& d : v.drives) {
    if (!drive_walked[d.drive_id]) {
      d.status = std::string(kStatusFailed);
      continue;
    }
    std::vector<ManifestEntry> list;
    for (auto& [path, e] : manifests[d.drive_id]) {
      // The root is in the manifest but is not counted, and only files add to the size. "/", "/a"
      // and "/a/x" of 10 bytes give 2 items and 10 bytes.
      if (e.type != kItemDir || path != "/") ++d.item_count;
      d.size += e.type == kItemFile ? e.size : 0;
      list.push_back(std::move(e));
    }
    std::istringstream in(EncodeManifest(std::move(list)));
    // The manifests go up before the commit, so a committed record does not point to one that is
    // still missing.
    d_.storage->Upload(ctx, ManifestKey(task_id, v.version, d.drive_id), in, std::nullopt);
    d.status = std::string(drive_partial[d.drive_id] ? kStatusPartiallyCompleted : kStatusCompleted);
    v.item_count += d.item_count;
    v.total_size += d.size;
  }
  const bool any = std::any_of(v.drives.begin(), v.drives.end(),
                               [](const DriveRecord& d) { return d.status != kStatusFailed; });
  if (!any) {
    // Nothing to keep: the record goes, no version is committed.
    d_.storage->DeletePrefix(ctx, VersionDataPrefix(task_id, v.version));
    d_.storage->DeleteObject(ctx, VersionKey(task_id, v.version));
    errs::Error first = ErrSrcNotFound();
    for (const auto& f : r.folders) {
      if (f.err) {
        first = *f.err;
        break;
      }
    }
    throw NoSourceDrive(first);
  }
  // A failed drive makes the version partial just as a drive with failed items does.
  const bool partial = std::any_of(v.drives.begin(), v.drives.end(),
                                   [](const DriveRecord& d) { return d.status != kStatusCompleted; });
  // The last point at which cancelling drops the version. After the commit it stands, and trouble
  // with retention or collection is only logged.
  if (ctx.Done()) throw ContextErr(ctx);
  v.status = std::string(partial ? kStatusPartiallyCompleted : kStatusCompleted);
  v.completed_at = NowText();
  // The commit: the record rewritten last.
  PutVersion(ctx, v);
  d_.log.Infof("task {}: version {} committed ({} items, {} bytes, {} blobs uploaded)", task_id.String(), v.version,
               v.item_count, v.total_size, r.uploaded_blobs);

  if (d_.api.settings) {
    try {
      // Not ApplyRetention: its collection counts as one from outside and would turn back at this
      // cycle's own mark. The call to Collect below does that work.
      DropOldVersions(ctx, task_id, d_.api.settings(ctx).retention_keep_versions);
    } catch (const std::exception& e) {
      d_.log.Warnf("task {}: retention not applied: {}", task_id.String(), e.what());
    }
  }
  // Whatever the retention: the blobs of interrupted cycles and of dropped
  // versions go now.
  try {
    Collect(ctx, task_id, true);
  } catch (const std::exception& e) {
    d_.log.Warnf("task {}: unused blobs not collected: {}", task_id.String(), e.what());
  }
  return r;
}

void Writer::ApplyRetention(const Ctx& ctx, const model::Uuid& task_id, std::int64_t keep) {
  // While a restoration or archive of the task runs, nothing is dropped and nothing is collected.
  if (!DropOldVersions(ctx, task_id, keep)) return;
  Collect(ctx, task_id, false);
}

bool Writer::DropOldVersions(const Ctx& ctx, const model::Uuid& task_id, std::int64_t keep) {
  if (d_.task_busy && d_.task_busy(task_id)) {
    d_.log.Infof("task {}: retention waits for a restoration or archive", task_id.String());
    // False means only that the task is busy; having nothing to drop returns true, so the caller
    // still collects.
    return false;
  }
  if (keep < 1) return true;
  const auto versions = ListVersions(ctx, task_id, true);
  if (versions.size() <= static_cast<std::size_t>(keep)) return true;
  // The list is ascending and holds committed versions only, so the oldest go first. Versions 1,
  // 2, 4, 6 and 7 with 3 to keep give 2: versions 1 and 2 are dropped.
  const std::size_t drop = versions.size() - static_cast<std::size_t>(keep);
  // Records first: a version is gone for readers before its manifests are.
  for (std::size_t i = 0; i < drop; ++i) {
    d_.storage->DeleteObject(ctx, VersionKey(task_id, versions[i].version));
    d_.log.Infof("task {}: version {} removed by retention (keep {})", task_id.String(), versions[i].version, keep);
  }
  for (std::size_t i = 0; i < drop; ++i) d_.storage->DeletePrefix(ctx, VersionDataPrefix(task_id, versions[i].version));
  return true;
}

// Deletes the blobs that no manifest names. With own_cycle the caller is the running cycle, whose
// mark already keeps others out; otherwise a mark of its own is set, which a starting cycle waits
// for.
void Writer::Collect(const Ctx& ctx, const model::Uuid& task_id, bool own_cycle) {
  if (!own_cycle) {
    std::lock_guard lk(mu_);
    if (writing_.contains(task_id) || collecting_.contains(task_id)) {
      d_.log.Infof("task {}: unused blobs are left to the running cycle", task_id.String());
      return;
    }
    collecting_.insert(task_id);
  }
  // Built only after the mark is set, so the early return above cannot remove the mark of another
  // collection. It covers the later returns and exceptions, and wakes a cycle that waits to start.
  struct Release {
    Writer* w;
    model::Uuid id;
    bool own;
    ~Release() {
      if (own) return;
      {
        std::lock_guard lk(w->mu_);
        w->collecting_.erase(id);
      }
      w->collected_.notify_all();
    }
  } release{this, task_id, own_cycle};

  // The blobs are listed before the versions: a cycle elsewhere writes its
  // "inProgress" record before it looks up or uploads any blob, so a blob
  // it may name is either missing from this list or its record shows below.
  const std::string blobs = BlobsPrefix(task_id);
  std::vector<std::string> candidates;
  d_.storage->ListPrefix(ctx, blobs, [&](const ncs::ObjectInfo& o) {
    if (o.Key.size() > blobs.size() && o.Key.compare(0, blobs.size(), blobs) == 0 &&
        IsSha256Hex(std::string_view(o.Key).substr(blobs.size()))) {
      candidates.push_back(o.Key);
    }
  });
  if (candidates.empty()) return;

  std::set<std::uint64_t> records;
  std::vector<std::string> manifests;
  d_.storage->ListPrefix(ctx, VersionsPrefix(task_id), [&](const ncs::ObjectInfo& o) {
    if (const auto n = VersionOfKey(o.Key)) {
      records.insert(*n);
    } else if (o.Key.ends_with(".manifest.gz")) {
      manifests.push_back(o.Key);
    }
  });
  // The manifests of readable records are read through the cache; any
  // other manifest found (a record unreadable, or naming another version)
  // still keeps its blobs.
  std::map<std::string, std::pair<VersionRecord, model::Uuid>> known;
  for (const auto n : records) {
    VersionRecord v;
    try {
      v = DecodeVersion(ReadAll(*d_.storage, ctx, VersionKey(task_id, n)));
    } catch (const errs::Error& e) {
      if (e.kind() != errs::Kind::kInvalid) throw;
      continue;
    }
    if (v.version != n || v.task_id != task_id) continue;
    if (!v.Committed()) {
      d_.log.Infof("task {}: version {} is being written, unused blobs are kept", task_id.String(), n);
      // What a version in progress will name is not known yet, so nothing is deleted. RunCycle
      // therefore collects only after removing unfinished versions at its start, or after
      // committing its own.
      return;
    }
    // Maps each manifest key to its version and drive, which ReadManifest needs to find the cached
    // copy.
    for (const auto& d : v.drives) known[ManifestKey(task_id, n, d.drive_id)] = {v, d.drive_id};
  }
  std::set<std::string> named;
  for (const auto& key : manifests) {
    // A manifest that cannot be read whole throws: what it names is unknown.
    const auto it = known.find(key);
    const auto entries = it != known.end() ? ReadManifest(ctx, it->second.first, it->second.second)
                                           : DecodeManifest(ReadAll(*d_.storage, ctx, key));
    for (const auto& e : entries) {
      if (e.type == kItemFile) named.insert(e.sha256);
    }
  }
  std::size_t removed = 0;
  for (const auto& key : candidates) {
    // The part of the key after the prefix is the hash, the same text that the manifest entries
    // carry.
    if (named.contains(key.substr(blobs.size()))) continue;
    d_.storage->DeleteObject(ctx, key);
    ++removed;
  }
  if (removed > 0) d_.log.Infof("task {}: {} blobs no version names removed", task_id.String(), removed);
}

// The content is written to fd as it arrives and judged at the end. When this throws, fd may hold
// partial or wrong bytes, so the caller must not put the file in place.
void DownloadVerified(const Ctx& ctx, Writer& writer, const model::Uuid& task_id, const ManifestEntry& e, int fd) {
  Sha256 hash;
  writer.Storage()->DownloadTo(ctx, BlobKey(task_id, e.sha256), [&](std::istream& in) {
    std::vector<char> buf(256 * 1024);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last block is usually short and sets the stream's fail state, yet its bytes count;
      // gcount tells how many there are.
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      hash.Update(std::string_view(buf.data(), n));
      if (vask::files::WriteAll(fd, std::string_view(buf.data(), n)) != n) {
        throw errs::Internal(fmt::format("ncsbackup: write restored content: {}", std::strerror(errno)));
      }
    }
  });
  if (hash.Hex() != e.sha256) throw ErrContentMismatch();
}

errs::Error ErrContentMismatch() {
  return errs::Error(errs::Kind::kInternal, std::string(kErrContentMismatch), std::string(kErrContentMismatch));
}

}  // namespace sundrel::remotebackup::ncsbackup
