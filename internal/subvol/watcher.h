#pragma once

// The watch of one pool's `.deleted` folder: every entry that appears in it
// (created or moved in) is handed on by its full path.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "vask/logger/logger.h"

namespace sundrel::fswatcher {
class Subscription;
class Watcher;
}  // namespace sundrel::fswatcher

namespace sundrel::subvol {

class PoolWatcher {
 public:
  // Throws on failure; the error is logged as the handling error of the event.
  using OnCreated = std::function<void(const std::string& full_path)>;

  // Subscribes to `watcher` and watches `dir` (whose last element must not
  // be a link; nothing creates it). Throws "new watcher: ..." when no
  // subscription can be had, "add watch list: ..." when the folder cannot
  // be watched.
  PoolWatcher(vask::logger::Logger logger, fswatcher::Watcher& watcher, std::string dir, OnCreated on_created);
  ~PoolWatcher();  // Close
  PoolWatcher(const PoolWatcher&) = delete;
  PoolWatcher& operator=(const PoolWatcher&) = delete;

  // Ends the watch and its task. Idempotent.
  void Close();
  const std::string& Dir() const { return dir_; }

 private:
  void Loop(std::stop_token stop);

  vask::logger::Logger logger_;
  std::string dir_;
  OnCreated on_created_;
  std::shared_ptr<fswatcher::Subscription> sub_;
  std::jthread task_;
};

}  // namespace sundrel::subvol
