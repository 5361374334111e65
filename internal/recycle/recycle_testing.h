/*
 * Gives recycle tests a fixture that pairs rows in a migrated database with matching drive folders
 * on disk. SetUp builds the temporary tree first and then points paths_ at it, so the Add helpers
 * can insert a row and create its folders under the same name. Tests move time by hand through
 * now_ and read back what was sent from the shared recorder. TearDown removes the tree before the
 * base class finishes.
 */
#pragma once

// Test support: a database at the newest migration, a drive folder tree
// below a temporary folder standing for every pool's service folder, and
// recorders of the notifications and analytics reports.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/model/basic.h"
#include "internal/recycle/migrator.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::recycle::testing {

namespace fs = std::filesystem;

// Stands in for both the notifier and the analytics reporter. A mutex guards both lists, and the
// readers return copies, so a test can inspect a result while further events arrive.
class EventRecorder final : public Notifier, public AnalyticsReporter {
 public:
  void NotifyClients(const notification::event::Events& events) override {
    std::lock_guard lock(mu_);
    for (const auto& e : events) events_.push_back(e);
  }
  void SendGeneralError(std::string_view text) override {
    std::lock_guard lock(mu_);
    reports_.emplace_back(text);
  }
  std::vector<notification::event::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() {
    // Takes no lock itself: Events() locks mu_, and std::mutex is not recursive, so locking here
    // as well would deadlock.
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<notification::event::Event> events_;
  std::vector<std::string> reports_;
};

class RecycleTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/recycle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "srv");
    fs::create_directories(dir_ / "outside");
    // Set explicitly because the mode create_directories gives depends on the umask. Tests can
    // then tell whether something reached through a link changed this folder.
    fs::permissions(dir_ / "outside", fs::perms(0755));
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths((dir_ / "srv").string()),
        [] { return std::string("pool"); }));
  }
  void TearDown() override {
    // dir_ stays empty when SetUp stopped early, and then there is no tree to remove.
    if (!dir_.empty()) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing, so the base TearDown below
      // still runs.
      fs::remove_all(dir_, ec);
    }
    DatabaseTest::TearDown();
  }

  TimePoint Now() const { return TimePoint(std::chrono::seconds(now_.load())); }
  void Advance(std::chrono::seconds by) { now_ += by.count(); }
  // The returned clock captures this, so it must not be called after the fixture is gone. It reads
  // now_ on each call and therefore sees later Advance calls: after Advance(3600s) from the start
  // value it yields 1'800'003'600 seconds.
  Clock TestClock() {
    return [this] { return Now(); };
  }

  // A shared drive row on pool "pool" and its folder with ".data" and a
  // ".trashcan" of mode 0755.
  model::Uuid AddShared(const std::string& name, bool enabled, const std::string& type = "shared",
                        bool nfs_isolated = false) {
    const auto id = model::Uuid::NewRandom();
    db().Exec(
        "INSERT INTO shared_drives (id, name, type, storage_pool_id, nfs_isolated, samba_recycle_enabled) "
        "VALUES ($1, $2, $3, 'pool', $4, $5)",
        {id.String(), name, type, nfs_isolated, enabled});
    MakeFolders(SharedFolder(name));
    return id;
  }
  // A user whose applied profile lies on pool "pool", with its drive
  // folder; the profile id, which keys the personal drive.
  model::Uuid AddPersonal(const std::string& username) {
    const auto policy = model::Uuid::NewRandom();
    db().Exec("INSERT INTO policies (id, name, storage_pool_id, type) VALUES ($1, $2, 'pool', 'personal')",
              {policy.String(), username});
    db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, $2, $3)",
              {model::Uuid::NewRandom().String(), username, policy.String()});
    MakeFolders(PersonalFolder(username));
    return policy;
  }
  // A manager, who hears of the drives' failures.
  model::Uuid AddAdmin(const std::string& username) {
    const auto id = model::Uuid::NewRandom();
    db().Exec("INSERT INTO users (id, username) VALUES ($1, $2)", {id.String(), username});
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
              {model::ManagerGroupID.String(), id.String()});
    return id;
  }
  void SetPersonalSwitch(bool on) {
    // An UPDATE changes nothing if the service row does not exist, so this relies on the row being
    // there already.
    db().Exec("UPDATE services SET enable = $1 WHERE id = $2", {on, model::ServicePersonalDriveRecycleBinID.String()});
  }

  fs::path SharedFolder(const std::string& name) const {
    return zdpath::NewSharedDrivePath(paths_, "pool", name)->String();
  }
  fs::path PersonalFolder(const std::string& user) const {
    return zdpath::NewPersonalDrivePath(paths_, "pool", user)->String();
  }
  static void MakeFolders(const fs::path& drive) {
    fs::create_directories(drive / ".data");
    fs::create_directories(drive / ".trashcan");
    fs::permissions(drive / ".trashcan", fs::perms(0755));
  }
  // Replaces the folder by a link to the outside folder.
  void LinkOutside(const fs::path& p) {
    // The link cannot be created while something exists at this path. If p is already a link,
    // remove_all deletes the link and leaves its target alone.
    fs::remove_all(p);
    fs::create_directory_symlink(dir_ / "outside", p);
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    // lstat looks at a link itself rather than its target. The failure value lies above the 07777
    // mask, so it can never equal a real mode.
    if (::lstat(p.c_str(), &st) != 0) return 01000000;  // missing
    return st.st_mode & 07777;
  }
  bool HasFailureRow(const model::Uuid& id, const std::string& type) {
    return db().QueryRow("SELECT 1 FROM samba_recycle_migration_failures WHERE drive_id = $1 AND drive_type = $2",
                         {id.String(), type})
        .has_value();
  }
  int FailureRows() {
    return static_cast<int>(db().MustQueryRow("SELECT count(*) FROM samba_recycle_migration_failures").Get<std::int64_t>(0));
  }

  fs::path dir_;
  // The pools' service folders handed to the managers: every pool under <dir>/srv.
  zdpath::ServicePaths paths_;
  std::atomic<std::int64_t> now_{1'800'000'000};
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
};

}  // namespace sundrel::recycle::testing
