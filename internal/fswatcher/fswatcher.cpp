/*
 * Turns inotify records into events that several subscriptions can read at their own pace. An
 * Instance owns the descriptor and a thread that reads it, maps watch descriptors to paths and
 * writes batches into a RingBuffer; a Subscription keeps its own read index and passes on just the
 * events of descriptors it holds. Watches are shared by path and counted, so the kernel watch goes
 * with the last holder. A Watcher runs a supervising thread that starts an Instance, waits for its
 * reader to end, and starts the next after a delay.
 */
#include "internal/fswatcher/fswatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sundrel::fswatcher {

using vask::errors::Error;
using vask::errors::Kind;

Error ErrDuplicatedWatchPath() {
  return Error(Kind::kConflict, std::string(kMsgDuplicatedWatchPath), std::string(kErrDuplicatedWatchPath));
}
Error ErrSlowConsumer() {
  return Error(Kind::kUnavailable, std::string(kMsgSlowConsumer), std::string(kErrSlowConsumer));
}

namespace {

Error SystemError(int err) { return Error(Kind::kInternal, std::strerror(err)); }

// Called once the context is done. A requested stop wins over a passed deadline, so a context with
// both reports kCanceled.
void ThrowContextEnd(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) throw Error(Kind::kCanceled, "context canceled");
  throw Error(Kind::kTimeout, "context deadline exceeded");
}

// A record is a 16-byte header plus a name field of up to 256 bytes, so one read has room for at
// least 30 records.
constexpr std::size_t kReadBufferSize = 8192;

}  // namespace

// ---- ring ----

RingBuffer::RingBuffer() : slots_(std::make_unique<std::array<Event, kRingSize>>()), buffer_(*slots_) {}

// write_idx_ only grows, and the remainder picks the slot: with 4096 slots, event 4100 overwrites
// event 4 in slot 4. The batch goes in under one exclusive lock, so readers see it whole. An empty
// batch still wakes them, and they go back to waiting.
void RingBuffer::WriteEvents(std::vector<Event> events) {
  {
    std::unique_lock lock(mu_);
    for (Event& e : events) buffer_[write_idx_++ % kRingSize] = std::move(e);
  }
  Broadcast();
}

// WaitAndRLock looks at the error before the indices, so once it is set a reader gets the error
// even if events are still unread.
void RingBuffer::WriteError(std::exception_ptr err) {
  {
    std::unique_lock lock(mu_);
    err_ = std::move(err);
  }
  Broadcast();
}

void RingBuffer::Broadcast() {
  {
    std::lock_guard n(notify_mu_);
    ++generation_;
  }
  notify_cv_.notify_all();
}

std::uint64_t RingBuffer::GetWriteIdx() const {
  std::shared_lock lock(mu_);
  return write_idx_;
}

// Returns with the shared lock held, so that the slots cannot be overwritten while the caller
// reads them. It returns only when at least one event at or after read_idx is there.
std::shared_lock<std::shared_mutex> RingBuffer::WaitAndRLock(const vask::ctx::Context& ctx,
                                                             std::uint64_t read_idx) const {
  for (;;) {
    if (ctx.Done()) ThrowContextEnd(ctx);
    std::uint64_t seen;
    {
      std::lock_guard n(notify_mu_);
      // Taken before the ring is examined. If a write lands after the check below but before the
      // wait, generation_ has moved from, say, 5 to 6, and the wait ends at once instead of
      // missing it.
      seen = generation_;
    }
    std::shared_lock lock(mu_);
    if (err_) std::rethrow_exception(err_);
    if (write_idx_ < read_idx) throw Error(Kind::kInternal, "invalid read index");
    // Being exactly kRingSize behind is still readable. One more and the slot of read_idx already
    // holds a newer event.
    if (write_idx_ - read_idx > kRingSize) throw ErrSlowConsumer();
    if (write_idx_ > read_idx) return lock;
    // The writer needs this mutex exclusively, so holding it through the wait would block the very
    // write being waited for.
    lock.unlock();
    std::unique_lock n(notify_mu_);
    auto woken = [&] { return generation_ != seen; };
    if (auto deadline = ctx.Deadline()) {
      notify_cv_.wait_until(n, ctx.StopToken(), *deadline, woken);
    } else {
      notify_cv_.wait(n, ctx.StopToken(), woken);
    }
  }
}

// ---- one inotify descriptor and its read loop ----

class Instance {
 public:
  explicit Instance(vask::logger::Logger log) : log_(std::move(log)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw Error("create inotify failed", SystemError(errno));
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      // Saved first, because close may change errno. The descriptor is closed by hand since a
      // constructor that throws gets no destructor call.
      int err = errno;
      ::close(fd_);
      throw Error("create inotify failed", SystemError(err));
    }
    reader_ = std::thread([this] { ReadLoop(); });
  }
  // The order matters: the reader polls both descriptors, so it is woken and joined before either
  // is closed here.
  ~Instance() {
    Shutdown();
    Join();
    CloseFd();
    ::close(wake_);
  }

  RingBuffer& Ring() { return ring_; }

  // Makes the waiting read fail at once; a second call does nothing.
  void Shutdown() {
    // Nobody reads the counter back, so wake_ stays readable and a later poll sees it too.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  void Join() {
    // The supervisor and the destructor both come here; the lock lets only one of them find the
    // thread joinable.
    std::lock_guard lock(join_mu_);
    if (reader_.joinable()) reader_.join();
  }

  // A watch on `target` (a path or a handle's /proc link) recorded as `path`.
  std::uint32_t AddRef(const std::string& path, const std::string& target, std::uint32_t extra_flags) {
    // Held across the kernel call, so the read loop, which needs this mutex to look up a path,
    // cannot meet an event of the new watch before its path is recorded.
    std::unique_lock lock(maps_mu_);
    auto it = path_to_wd_.find(path);
    std::uint32_t wd;
    if (it != path_to_wd_.end()) {
      wd = it->second;
    } else {
      int got;
      {
        std::lock_guard f(fd_mu_);
        got = fd_ < 0 ? -1 : inotify_add_watch(fd_, target.c_str(), kWatchMask | extra_flags);
        if (fd_ < 0) errno = EBADF;
      }
      if (got < 0) {
        int err = errno;
        // The maps compare path strings and the kernel compares inodes. "/x/docs" and "/x/./docs"
        // are two keys here but one folder there, and the second is refused this way.
        if (err == EEXIST) {
          throw Error("add watch path failed",
                      Error(Kind::kConflict, fmt::format("{}: {}", kMsgDuplicatedWatchPath, std::strerror(err)),
                            std::string(kErrDuplicatedWatchPath)));
        }
        throw Error(err == ENOENT || err == ENOTDIR ? Kind::kNotFound : Kind::kInternal, "add watch path failed",
                    SystemError(err));
      }
      wd = static_cast<std::uint32_t>(got);
      path_to_wd_[path] = wd;
      wd_to_path_[wd] = path;
    }
    // A new descriptor starts from the map's default of 0, so its first holder makes it 1.
    ++ref_counts_[wd];
    return wd;
  }

  void RemoveRef(std::uint32_t wd) {
    std::unique_lock lock(maps_mu_);
    auto rc = ref_counts_.find(wd);
    if (rc == ref_counts_.end()) return;
    if (--rc->second > 0) return;
    // The maps are cleared before the kernel watch. Events of this descriptor still in the queue,
    // including the IN_IGNORED that the removal causes, then find no path and are dropped by the
    // read loop.
    ref_counts_.erase(rc);
    std::string path;
    if (auto p = wd_to_path_.find(wd); p != wd_to_path_.end()) {
      path = p->second;
      path_to_wd_.erase(path);
      wd_to_path_.erase(p);
    }
    // If the kernel has already dropped the watch, or the descriptor is closed, this fails and is
    // only logged. The holder is released either way.
    if (RemoveKernelWatch(wd) != 0) {
      log_.Errorf("Remove watch path '{}'({}) failed: {}", path, wd, std::strerror(errno));
    }
  }

  int RefCount(const std::string& path) const {
    std::shared_lock lock(maps_mu_);
    auto it = path_to_wd_.find(path);
    if (it == path_to_wd_.end()) return 0;
    auto rc = ref_counts_.find(it->second);
    return rc == ref_counts_.end() ? 0 : rc->second;
  }

  // The read loop's end ("read inotify events failed: ..."), or null.
  std::exception_ptr Failure() const { return failure_; }

 private:
  int RemoveKernelWatch(std::uint32_t wd) {
    std::lock_guard f(fd_mu_);
    // After the descriptor is closed its number may belong to another
    // instance: never pass it to the kernel then.
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    return inotify_rm_watch(fd_, static_cast<int>(wd));
  }

  void CloseFd() {
    std::lock_guard f(fd_mu_);
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone for AddRef and RemoveKernelWatch, and makes the destructor's
    // call harmless after the read loop has closed it.
    fd_ = -1;
  }

  // One read of up to kReadBufferSize bytes, waiting for readability.
  std::size_t Read(char* buf) {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw Error("read failed", SystemError(errno));
      }
      // Checked before the inotify descriptor, so a shutdown wins over events that are waiting.
      if (fds[1].revents != 0) throw Error("read failed", SystemError(EBADF));
      ssize_t n = ::read(fd_, buf, kReadBufferSize);
      if (n < 0) {
        // The descriptor is non-blocking: readiness that turns out to be empty leads back to poll
        // instead of a blocked read.
        if (errno == EAGAIN || errno == EINTR) continue;
        throw Error("read failed", SystemError(errno));
      }
      return static_cast<std::size_t>(n);
    }
  }

  void ReadLoop() {
    // The bytes are accessed as inotify_event below, so the buffer needs that type's alignment.
    alignas(inotify_event) char buf[kReadBufferSize];
    try {
      for (;;) {
        std::size_t n = Read(buf);
        struct Record {
          std::uint32_t wd, mask;
          std::string name;
        };
        std::vector<Record> records;
        for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          // Lost events may concern any watch, so the whole instance ends. Records parsed earlier
          // from the same read are not published either.
          if (ev->mask & IN_Q_OVERFLOW) throw Error(Kind::kUnavailable, "inotify queue overflow");
          std::string name(ev->name, ev->len);
          // The kernel pads names with zero bytes: "a" arrives in a field of 16 and is cut back to
          // one character.
          name.erase(name.find_last_not_of('\0') + 1);
          if (ev->len == 0) name.clear();
          records.push_back({static_cast<std::uint32_t>(ev->wd), ev->mask, std::move(name)});
          off += sizeof(inotify_event) + ev->len;
        }
        std::vector<Event> events;
        for (const Record& r : records) {
          Op op;
          if (r.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) {
            op = Op::kChanged;
          } else if (r.mask & IN_MOVE_SELF) {
            // The recorded path no longer leads to the folder. Dropping the kernel watch makes the
            // kernel send IN_IGNORED, which tells holders to release; the path stays in the maps
            // until they do, so both events can still be named.
            if (RemoveKernelWatch(r.wd) != 0) {
              log_.Errorf("Remove watch '{}'({}) failed: {}", PathOf(r.wd), r.wd, std::strerror(errno));
            }
            op = Op::kRemoved;
          } else if (r.mask & (IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF)) {
            op = Op::kRemoved;
          } else if (r.mask & IN_IGNORED) {
            op = Op::kIgnored;
          } else if (r.mask & IN_UNMOUNT) {
            // The kernel follows an unmount with IN_IGNORED, and that event ends the watch for its
            // holders.
            continue;
          } else {
            op = Op::kOther;
          }
          std::string path;
          {
            std::shared_lock lock(maps_mu_);
            auto it = wd_to_path_.find(r.wd);
            if (it == wd_to_path_.end()) continue;
            // An event about the watched folder itself has no name and gets the folder's path; one
            // about an entry becomes folder, slash, name.
            path = r.name.empty() ? it->second : it->second + "/" + r.name;
          }
          events.push_back({r.wd, std::move(path), op});
        }
        ring_.WriteEvents(std::move(events));
      }
    } catch (const std::exception& e) {
      failure_ = std::make_exception_ptr(Error("read inotify events failed", e));
      ring_.WriteError(failure_);
      CloseFd();
    }
  }

  std::string PathOf(std::uint32_t wd) const {
    std::shared_lock lock(maps_mu_);
    auto it = wd_to_path_.find(wd);
    return it == wd_to_path_.end() ? std::string() : it->second;
  }

  vask::logger::Logger log_;
  std::mutex fd_mu_;
  int fd_ = -1;
  int wake_ = -1;
  RingBuffer ring_;
  // Guards the three maps below. Where fd_mu_ is needed as well, this one is taken first.
  mutable std::shared_mutex maps_mu_;
  std::map<std::string, std::uint32_t> path_to_wd_;
  std::map<std::uint32_t, std::string> wd_to_path_;
  std::map<std::uint32_t, int> ref_counts_;
  std::exception_ptr failure_;  // set by the read loop before it ends
  std::mutex join_mu_;
  std::thread reader_;
};

// ---- subscriptions ----

Subscription::Subscription(std::shared_ptr<Instance> instance)
    : instance_(std::move(instance)), read_idx_(instance_->Ring().GetWriteIdx()) {}

Subscription::~Subscription() { Close(); }

// Takes over the reference that AddRef has just counted. For a duplicate that reference is given
// back, so the count goes from 1 to 2 and returns to 1.
std::uint32_t Subscription::Hold(std::uint32_t wd) {
  std::lock_guard lock(mu_);
  if (!wds_.insert(wd).second) {
    instance_->RemoveRef(wd);
    throw ErrDuplicatedWatchPath();
  }
  return wd;
}

std::uint32_t Subscription::Add(const std::string& path) {
  return Hold(instance_->AddRef(path, path, IN_ONLYDIR | IN_DONT_FOLLOW));
}

// IN_DONT_FOLLOW is left out, since the /proc entry is itself a link that must be followed. The
// watch does not depend on the handle staying open.
std::uint32_t Subscription::AddFolder(int dir_fd, const std::string& path) {
  // The /proc link of the handle leads to the handle's own folder whatever
  // its path names now.
  return Hold(instance_->AddRef(path, fmt::format("/proc/self/fd/{}", dir_fd), IN_ONLYDIR));
}

void Subscription::Remove(std::uint32_t wd) {
  {
    std::lock_guard lock(mu_);
    if (wds_.erase(wd) == 0) return;
  }
  instance_->RemoveRef(wd);
}

Event Subscription::Recv(const vask::ctx::Context& ctx) {
  for (;;) {
    std::optional<Event> out;
    instance_->Ring().WaitEvents(ctx, read_idx_, [&](const Event& e) {
      // Advances for foreign events as well, so they are passed over once and not examined again
      // by the next call.
      ++read_idx_;
      {
        std::lock_guard lock(mu_);
        if (!wds_.contains(e.wd)) return true;
      }
      // The descriptor is dead in the kernel. Until its holders let go, path_to_wd_ would give it
      // to anyone adding the same path again.
      if (e.op == Op::kIgnored) Remove(e.wd);
      out = e;
      return false;
    });
    if (out) return std::move(*out);
  }
}

void Subscription::Close() {
  std::set<std::uint32_t> wds;
  {
    std::lock_guard lock(mu_);
    // Emptying the set under the lock means a second Close, or the destructor after it, finds
    // nothing to release.
    wds.swap(wds_);
  }
  for (std::uint32_t wd : wds) instance_->RemoveRef(wd);
}

// ---- the watcher ----

Watcher::Watcher(vask::logger::Logger log, Options options) : log_(std::move(log)), options_(options) {
  supervisor_ = std::thread([this] { Supervise(); });
}

Watcher::~Watcher() { Close(); }

std::shared_ptr<Watcher> NewWatcher(vask::logger::Logger log, Watcher::Options options) {
  return std::make_shared<Watcher>(std::move(log), options);
}

std::shared_ptr<Subscription> Watcher::Subscribe() {
  std::lock_guard lock(mu_);
  if (!instance_) throw Error(Kind::kUnavailable, std::string(kMsgNotReady));
  return std::make_shared<Subscription>(instance_);
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The supervisor holds mu_ from testing closed_ until it has stored the instance. So either
    // the instance is visible here and is shut down, or the supervisor sees closed_ before
    // starting one.
    if (instance_) instance_->Shutdown();
  }
  cv_.notify_all();
  if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id()) supervisor_.join();
}

int Watcher::WatchRefCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  return instance_ ? instance_->RefCount(path) : 0;
}

void Watcher::EndInstanceForTesting() {
  std::lock_guard lock(mu_);
  if (instance_) instance_->Shutdown();
}

void Watcher::Supervise() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    log_.Info("Start filesystem watcher instance");
    std::shared_ptr<Instance> instance;
    try {
      instance = std::make_shared<Instance>(log_);
    } catch (const std::exception& e) {
      log_.Errorf("Watcher instance start failed: {}", e.what());
      cv_.wait_for(lock, options_.restart_delay, [this] { return closed_; });
      continue;
    }
    log_.Info("Filesystem watcher instance started");
    instance_ = instance;
    // Released while the instance runs; otherwise Subscribe and Close would block until it ended.
    lock.unlock();
    instance->Join();
    lock.lock();
    // Read after Join, when the reader has finished writing it. An end caused by Close is not
    // logged as an error.
    if (auto f = instance->Failure(); f && !closed_) {
      try {
        std::rethrow_exception(f);
      } catch (const std::exception& e) {
        log_.Errorf("Watcher instance got error: {}", e.what());
      }
    }
    // Subscribe refuses from here until the next instance is stored. Existing subscriptions keep
    // the old object alive through their own pointers.
    instance_.reset();
    cv_.wait_for(lock, options_.restart_delay, [this] { return closed_; });
  }
}

}  // namespace sundrel::fswatcher
