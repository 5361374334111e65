/*
 * Writes a row with the time at which a storage pool was first seen broken, and deletes it when
 * the pool is provisioned again. Status events, one delayed scan and the provision-state hook all
 * end in SetExpire or UnsetExpire, which log database errors instead of throwing them. Start
 * subscribes and launches the scan thread; Stop undoes both and waits until no handler is running.
 * mu_ guards the run state and is not held during database calls.
 */
#include "internal/filesharing/watcher.h"

#include "internal/storage/events.h"
#include "internal/storage/model.h"
#include "internal/storage/service.h"
#include "vask/database/postgres/postgres.h"

namespace sundrel::filesharing {

namespace db = vask::database;

bool IsBrokenPoolStatus(std::string_view status) {
  return status == storage::kPoolStatusFailed || status == storage::kPoolStatusSuspended ||
         status == storage::kPoolStatusStorageNotFound;
}

namespace {

class ServicePools final : public PoolSource {
 public:
  explicit ServicePools(std::shared_ptr<storage::Service> service) : service_(std::move(service)) {}
  std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view name) override {
    return service_->EventObservable(name);
  }
  std::vector<std::pair<std::string, std::string>> PoolStatuses() override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : service_->GetStorage().pools) out.emplace_back(p.id, p.status);
    return out;
  }

 private:
  std::shared_ptr<storage::Service> service_;
};

}  // namespace

std::shared_ptr<PoolSource> StoragePoolSource(std::shared_ptr<storage::Service> service) {
  return std::make_shared<ServicePools>(std::move(service));
}

BrokenStoragePoolExpireWatcher::BrokenStoragePoolExpireWatcher(vask::logger::Logger logger,
                                                               std::shared_ptr<db::Service> db, Options options)
    : logger_(std::move(logger)), db_(std::move(db)), options_(std::move(options)) {}

BrokenStoragePoolExpireWatcher::~BrokenStoragePoolExpireWatcher() { Stop(); }

void BrokenStoragePoolExpireWatcher::Start(std::shared_ptr<PoolSource> pools) {
  std::lock_guard lock(mu_);
  // A second Start during a run is ignored, including its `pools`; after Stop a new run can begin.
  if (running_) return;
  running_ = true;
  pools_ = std::move(pools);
  observable_ = pools_->EventObservable(storage::kEventPoolStatusChanged);
  // The callback holds a bare `this`, so the watcher must not go away before Stop has unregistered
  // it and waited for running calls.
  subscriber_ = vask::observer::subscriber::New([this](const std::any& v) { OnEvent(v); });
  if (observable_) observable_->Register(subscriber_);
  first_update_ = std::jthread([this](std::stop_token stop) {
    {
      std::unique_lock lock(mu_);
      // The predicate stays false, so notifications from OnEvent do not cut the delay short; only
      // the timeout or a stop request ends the wait.
      cv_.wait_for(lock, stop, options_.first_update_delay, [] { return false; });
      if (stop.stop_requested()) return;
    }
    FirstUpdate();
  });
}

void BrokenStoragePoolExpireWatcher::Stop() {
  std::shared_ptr<vask::observer::subject::Observable> observable;
  std::shared_ptr<vask::observer::subscriber::Subscriber> subscriber;
  {
    // Clearing running_ first turns away events that arrive from now on. The lock is released
    // before the join below, because the scan thread takes mu_ itself and would otherwise block
    // it.
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    observable = std::move(observable_);
    subscriber = std::move(subscriber_);
  }
  if (observable && subscriber) observable->Unregister(subscriber);
  first_update_.request_stop();
  if (first_update_.joinable()) first_update_.join();
  std::unique_lock lock(mu_);
  // Waits for handlers that got in before running_ was cleared. A handler must therefore not call
  // Stop, as it would wait for itself.
  cv_.wait(lock, [&] { return running_handlers_ == 0; });
}

void BrokenStoragePoolExpireWatcher::OnEvent(const std::any& value) {
  {
    std::lock_guard lock(mu_);
    // The check and the count share one lock: either Stop sees this handler in the count, or the
    // handler sees that the run is over.
    if (!running_) return;
    ++running_handlers_;
  }
  if (const auto* e = std::any_cast<storage::PoolStatusChangedEvent>(&value)) {
    // A healthy status is ignored here and leaves the row alone; only the provision state clears
    // it.
    if (IsBrokenPoolStatus(e->status)) SetExpire(e->pool_id);
  } else {
    logger_.Warn("on storage pool status changed: unexpected event type");
  }
  std::lock_guard lock(mu_);
  --running_handlers_;
  // Notified with the lock still held, so Stop cannot return, and the watcher be destroyed, before
  // this call is done.
  cv_.notify_all();
}

void BrokenStoragePoolExpireWatcher::FirstUpdate() {
  std::shared_ptr<PoolSource> pools;
  {
    std::lock_guard lock(mu_);
    // Copied so that the query below runs without the lock and does not hold up events.
    pools = pools_;
  }
  if (!pools) return;
  std::vector<std::pair<std::string, std::string>> statuses;
  try {
    statuses = pools->PoolStatuses();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get storage: {}", e.what());
    // The scan is not repeated in this run; later status events still set rows.
    return;
  }
  for (const auto& [id, status] : statuses) {
    if (IsBrokenPoolStatus(status)) SetExpire(id);
  }
}

void BrokenStoragePoolExpireWatcher::SetExpire(const std::string& pool_id) {
  const Time now = options_.now ? options_.now() : std::chrono::system_clock::now();
  try {
    // The conflict clause keeps the earliest time: suspended at 10:00 and failed at 10:10 leaves
    // 10:00.
    db::postgres::RawDB(*db_)->Exec(
        "INSERT INTO file_sharing_broken_storage_pool_times (storage_pool_id, since) VALUES ($1, $2) "
        "ON CONFLICT (storage_pool_id) DO NOTHING",
        {pool_id, now});
  } catch (const std::exception& e) {
    logger_.Errorf("on storage pool status changed: failed to insert storage pool status record: {}", e.what());
  }
}

void BrokenStoragePoolExpireWatcher::UnsetExpire(const std::string& pool_id) {
  try {
    // Once the row is gone, the next failure starts with a fresh time. Without a row nothing is
    // deleted.
    db::postgres::RawDB(*db_)->Exec("DELETE FROM file_sharing_broken_storage_pool_times WHERE storage_pool_id = $1",
                                    {pool_id});
  } catch (const std::exception& e) {
    logger_.Errorf("on storage pool status changed: failed to delete storage pool status record: {}", e.what());
  }
}

// Does not look at running_, so it also works before Start and after Stop. States other than 2 and
// 3 change nothing.
void BrokenStoragePoolExpireWatcher::OnProvisionStateUpdated(const std::string& pool_id, int state) {
  if (state == 2) {
    UnsetExpire(pool_id);
  } else if (state == 3) {
    SetExpire(pool_id);
  }
}

}  // namespace sundrel::filesharing
