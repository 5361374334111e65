#pragma once

// Changes inside drive folders, read from the kernel's inotify and shared by
// any number of consumers. One watcher instance runs at a time: one inotify
// descriptor, its watches with a count of holders each, and a ring of the
// last 4096 events. Each consumer takes a Subscription, adds folders and
// receives only the events of its own folders. An instance ends at a read
// failure or a kernel queue overflow; its subscriptions then fail, and a new
// instance starts 2 seconds later.
//
//   auto watcher = fswatcher::NewWatcher(log);
//   auto sub = watcher->Subscribe();               // throws while no instance runs
//   auto fd = zdpath::OpenInDrive(folder, O_PATH | O_DIRECTORY);
//   std::uint32_t wd = sub->AddFolder(fd.get(), full_path);
//   fswatcher::Event e = sub->Recv(ctx);           // {wd, full_path + "/" + name, op}
//   sub->Close();
//   watcher->Close();                              // at shutdown
//
// Watches never follow a symbolic link: AddFolder watches the folder of an
// open handle, Add a path whose last element is no link.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/fswatcher/errors.h"
#include "internal/fswatcher/ring_buffer.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::fswatcher {

// The kernel watch mask: closed after writing, moved out, moved in, created,
// deleted, the folder itself deleted or moved; refused (EEXIST) when the
// inode is already watched.
inline constexpr std::uint32_t kWatchMask = 0x10000FC8;
inline constexpr std::chrono::milliseconds kRestartDelay{2000};

class Instance;

class Subscription {
 public:
  explicit Subscription(std::shared_ptr<Instance> instance);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Watches the folder at `path`, whose last element must not be a link.
  // Returns its watch descriptor. Throws "add watch path failed: ..." (with
  // ErrDuplicatedWatchPath when the kernel already watches the inode under
  // another path) or ErrDuplicatedWatchPath when this subscription already
  // holds the folder.
  std::uint32_t Add(const std::string& path);
  // The same for the folder of `dir_fd` (a handle opened beneath its drive
  // root, O_PATH is enough); `path` names it in the events.
  std::uint32_t AddFolder(int dir_fd, const std::string& path);
  // Releases the descriptor when this subscription holds it.
  void Remove(std::uint32_t wd);
  // The next event of one of this subscription's descriptors. An OpIgnored
  // event releases its descriptor before it is returned. Throws the
  // instance's end, ErrSlowConsumer, or the context's end.
  Event Recv(const vask::ctx::Context& ctx);
  // Releases every descriptor.
  void Close();

 private:
  std::uint32_t Hold(std::uint32_t wd);

  std::shared_ptr<Instance> instance_;
  std::mutex mu_;
  std::set<std::uint32_t> wds_;
  std::uint64_t read_idx_;  // used by the one task that calls Recv
};

class Watcher {
 public:
  struct Options {
    std::chrono::milliseconds restart_delay = kRestartDelay;
  };
  Watcher(vask::logger::Logger log, Options options);
  // Closes.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // A subscription on the running instance that sees only later events.
  // Throws "watcher is not ready v2" (kind unavailable) between instances.
  std::shared_ptr<Subscription> Subscribe();
  // Ends the running instance and returns once the supervising task has
  // stopped. A second call does nothing.
  void Close();

  // How many holders the running instance counts for the watch of `path`
  // (0 when unwatched or no instance runs).
  int WatchRefCount(const std::string& path) const;
  // Ends the running instance as a read failure would (a new one starts
  // after the restart delay).
  void EndInstanceForTesting();

 private:
  void Supervise();

  vask::logger::Logger log_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::shared_ptr<Instance> instance_;
  std::thread supervisor_;
};

// A watcher whose supervising task starts at once.
std::shared_ptr<Watcher> NewWatcher(vask::logger::Logger log, Watcher::Options options = {});

}  // namespace sundrel::fswatcher
