#pragma once

// The SMB recycle bins: one switch per shared drive (its
// samba_recycle_enabled column) and one for all personal drives (a services
// row), passed to the configuration daemon and the SMB share configuration,
// and the migration of drives' folders with its background retry.
//
//   recycle::Manager m(log, db, paths, daemon, notifier, analytics, {.migrate_interval = 1h});
//   vask::observer::hooks::Handle h = m.AddPostSetSharedDriveFns({rewrite_share});
//   m.Init();    // the personal switch to the daemon
//   m.Start();   // the retry
//   m.SetSharedDrive(ctx, id, true);
//   m.Stop();

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/recycle/migrator.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::client {
class Client;
}  // namespace sundrel::client

namespace sundrel::recycle {

// The configuration daemon's switch of the personal drives' recycle bin.
class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual void SetPersonalDriveRecycle(bool enabled) = 0;
};

// The switch over the daemon client (its activate and deactivate requests,
// both without payload); the client must outlive it. Null: every switch
// fails as unavailable.
std::shared_ptr<Daemon> NewDaemon(client::Client* client);

// Called inside the transaction of a shared drive's switch with the drive
// as it is now; an error rolls the switch back.
using PostSetSharedDriveFn = std::function<void(vask::database::Executor& tx, const model::SharedDrive& drive)>;

inline constexpr std::chrono::minutes kDefaultMigrateInterval{10};

struct Options {
  // The period of the retry; not positive: kDefaultMigrateInterval, with a
  // warning.
  std::chrono::nanoseconds migrate_interval{kDefaultMigrateInterval};
  // "ZFS" or "Btrfs"; null: none (a migration fails, the type unknown).
  std::function<std::string()> file_system_type;
  Clock now;  // null: the system clock
};

class Manager {
 public:
  // `paths` (the pools' service folders) outlive the manager.
  Manager(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, const zdpath::ServicePaths& paths,
          std::shared_ptr<Daemon> zdc, std::shared_ptr<Notifier> notifier, std::shared_ptr<AnalyticsReporter> analytics,
          Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The functions run, in order, inside the transaction that stores a
  // shared drive's switch; the handle takes them back.
  [[nodiscard]] vask::observer::hooks::Handle AddPostSetSharedDriveFns(std::vector<PostSetSharedDriveFn> fns);

  // Applies the personal drives' switch to the daemon; throws on failure.
  void Init();
  // Starts the retry task; Stop ends it and waits for it, and drops the
  // post-set functions.
  void Start();
  void Stop();
  // After a console restore: the personal switch again; failures are logged.
  void PostRestore();

  bool PersonalDriveEnabled();
  // Stores the switch and tells the daemon in one transaction: a refusal
  // undoes the stored value. The same value again does nothing.
  void SetPersonalDrive(const model::NosUser& acting, bool enabled);
  // Switches one shared drive in a transaction bound to ctx: enabling
  // migrates the drive first (a failure carries
  // kErrSambaRecycleMigrateFailed), then the flag is stored and every
  // post-set function rewrites the share. Refused with
  // kErrSharedDriveSMBConfigNotAvailable while no post-set function is
  // registered. The same value again does nothing.
  void SetSharedDrive(const vask::ctx::Context& ctx, const model::Uuid& drive_id, bool enabled);

  void Migrate(const model::Uuid& drive_id, std::string_view drive_type, std::string_view trigger);
  // Migrates the drive that a drive folder path names; paths of snapshots,
  // of unknown drives and unparsable ones succeed without work.
  void MigrateByPath(const std::string& path, std::string_view trigger);
  // The pool-ready step of personal drives: each user's drive on the pool,
  // failures logged.
  void MigratePersonalDrivesOfPool(const std::string& pool_id, std::string_view trigger);

  std::string SharedDriveStatus(const model::Uuid& drive_id);
  std::string PersonalDriveAggregateStatus();

  // One beat of the retry, as the task runs it.
  void TickOnce();

 private:
  void ApplyPersonalDriveRecycleToZDC();
  // Sends the personal switch; a failure is wrapped in the phrase of its
  // direction.
  void SwitchDaemon(bool enabled, std::string_view activate_failed, std::string_view deactivate_failed);

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  const zdpath::ServicePaths& paths_;
  std::shared_ptr<Daemon> zdc_;
  Migrator mg_;
  std::chrono::nanoseconds interval_;
  std::mutex mu_;  // the task
  vask::observer::hooks::List<void(vask::database::Executor&, const model::SharedDrive&)> post_set_fns_;
  std::jthread retry_;
};

}  // namespace sundrel::recycle
