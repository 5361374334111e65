#pragma once

// Records since when each storage pool has been broken ("failed",
// "suspended", "storageNotFound"), in file_sharing_broken_storage_pool_times:
// from pool status events, a scan a few seconds after the start, and the
// pool's provision state (provisioned clears the row, failed sets it). The
// share-link manager caps the expiry of links on such pools.

#include <any>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/filesharing/manager.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
class Service;
struct Storage;
}  // namespace sundrel::storage

namespace sundrel::filesharing {

bool IsBrokenPoolStatus(std::string_view status);

// The storage service as the watcher reads it.
class PoolSource {
 public:
  virtual ~PoolSource() = default;
  virtual std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view name) = 0;
  // (pool id, status) of every pool.
  virtual std::vector<std::pair<std::string, std::string>> PoolStatuses() = 0;
};
std::shared_ptr<PoolSource> StoragePoolSource(std::shared_ptr<storage::Service> service);

class BrokenStoragePoolExpireWatcher {
 public:
  struct Options {
    std::chrono::milliseconds first_update_delay{5000};
    Clock now;
  };
  BrokenStoragePoolExpireWatcher(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db,
                                 Options options);
  BrokenStoragePoolExpireWatcher(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db)
      : BrokenStoragePoolExpireWatcher(std::move(logger), std::move(db), Options{}) {}
  ~BrokenStoragePoolExpireWatcher();

  void Start(std::shared_ptr<PoolSource> pools);
  // Ends the run and waits for its tasks and running handlers.
  void Stop();
  // The provision-state hook: 2 (provisioned) clears, 3 (failed) sets.
  void OnProvisionStateUpdated(const std::string& pool_id, int state);

  void SetExpire(const std::string& pool_id);
  void UnsetExpire(const std::string& pool_id);
  void FirstUpdate();

 private:
  void OnEvent(const std::any& value);

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::Service> db_;
  Options options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<PoolSource> pools_;
  std::shared_ptr<vask::observer::subscriber::Subscriber> subscriber_;
  std::shared_ptr<vask::observer::subject::Observable> observable_;
  std::jthread first_update_;
  int running_handlers_ = 0;
  bool running_ = false;
};

}  // namespace sundrel::filesharing
