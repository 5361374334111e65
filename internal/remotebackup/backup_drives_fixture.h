/*
 * Prepares drive records in a migrated test database and a matching folder for each on disk, so
 * tests can check both the record and the data path of a drive. SetUp fills the members, and a
 * test passes Paths() to the code under test to map a drive to its folder by id. Fails() turns a
 * thrown error into a text that can be compared. TearDown removes the folders before the database
 * goes.
 */
#pragma once

// Drives of every kind a backup meets, on a real PostgreSQL: an active and a
// deactivated shared drive, an ejected USB drive and a user's personal
// drive, each with a data folder under a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/drives/drive.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/drive_validation.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::remotebackup::testing {

class BackupDrives : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A return or skip inside the base SetUp ends only that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/backup-drives.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    team_ = Shared("team", "active");
    off_ = Shared("old", "deactivated");
    usb_.basic.id = model::Uuid::NewRandom();
    usb_.type.value = "usb";
    usb_.name = "stick";
    usb_.status = "ejected";
    usb_.usb = model::DriveUSBInfo{"S", "VOL-1", "exfat", 1, "rw"};
    model::CreateSharedDrive(db(), usb_);
    owner_.username = "ann";
    model::CreateUser(db(), owner_);
    mine_ = model::GenUserPolicy("p-ann", 5);
    mine_.type = "personal";
    mine_.storage_pool_id = "pool-a";
    model::CreatePolicy(db(), mine_);
    // The personal drive is a policy record; this update is what ties it to the user.
    db().Exec("UPDATE users SET applied_policy_id = $1 WHERE id = $2",
              {mine_.basic.id.String(), owner_.basic.id.String()});
    for (const auto& id : {team_.basic.id.String(), off_.basic.id.String(), usb_.basic.id.String(),
                           mine_.basic.id.String()}) {
      std::filesystem::create_directories(dir_ / id);
    }
  }
  void TearDown() override {
    // dir_ is still empty when SetUp stopped early, and there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  model::SharedDrive Shared(const std::string& name, const std::string& status) {
    model::SharedDrive d;
    d.name = name;
    d.status = status;
    d.settings = {10, "pool-a"};
    model::CreateSharedDrive(db(), d);
    return d;
  }
  // The folder path is captured by value, so the function does not depend on the fixture object.
  DataPathFn Paths() const {
    return [dir = dir_](const drives::Drive& d) { return (dir / d.id).string(); };
  }
  // Gives "" when nothing is thrown. An error with the text "gone" and the code X1 gives "gone
  // [X1]". Exceptions of other types are not caught and reach the test.
  std::string Fails(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const vask::errors::Error& e) {
      return std::string(e.what()) + (e.code().empty() ? "" : " [" + e.code() + "]");
    }
  }

  std::filesystem::path dir_;
  // The legacy layout; the drives' data folders come from Paths().
  zdpath::ServicePaths service_paths_;
  model::SharedDrive team_, off_, usb_;
  model::User owner_;
  model::Policy mine_;
};

}  // namespace sundrel::remotebackup::testing
