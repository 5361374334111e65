/*
 * Gives store tests a fixture whose SetUp first migrates the database and then opens the store, so
 * the builders work only after it has run to its end. A fixture that overrides SetUp calls this
 * one first and checks for a skip before using the store. The builders write through the store
 * itself, and their defaults share one tenant so that tasks and users match.
 */
#pragma once

// Test support: a fresh PostgreSQL database with the migrations applied, a
// store over it, and small builders of tenants, tasks and users.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/protect/m365backup/store/task_db.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/database/db.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::protect::m365backup::store::testing {

inline constexpr const char* kTenant = "tenant-a";

class StoreTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Without a usable database there is nothing to migrate, and store stays null.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    store = std::make_unique<TaskStore>(handle());
  }

  void AddApplication(const std::string& tenant = kTenant, const std::string& app_id = "app-a") {
    M365Application app;
    app.application_id = app_id;
    app.tenant_id = tenant;
    store->CreateApplication(app);
  }

  M365BackupTask AddTask(const std::string& name, bool auto_enable = false, std::vector<int> services = {1},
                         const std::string& tenant = kTenant, const std::string& pool = "pool-1") {
    M365BackupTask t;
    t.name = name;
    t.tenant_id = tenant;
    t.storage_pool_id = pool;
    t.services = std::move(services);
    t.auto_enable_new_users = auto_enable;
    // No id is set above, yet callers use the returned task's id: CreateTask fills it into t.
    store->CreateTask(t);
    return t;
  }

  // Only builds the struct; nothing is stored until it is passed to AddUsers.
  static User MakeUser(const std::string& id, const std::string& name, const std::string& type = "Member",
                       bool deleted = false, const std::string& tenant = kTenant) {
    User u;
    u.tenant_id = tenant;
    u.user_id = id;
    u.user_principal_name = id + "@example.com";
    u.display_name = name;
    u.user_type = type;
    u.deleted = deleted;
    u.synced_at = std::chrono::system_clock::now();
    return u;
  }

  // Stores users and enables them on the task (one state per service).
  void AddUsers(const std::vector<User>& users, const std::string& tenant = kTenant) {
    store->SyncUsers(tenant, users, /*baseline=*/true);
  }

  std::int64_t Count(const std::string& sql, const std::vector<vask::database::Value>& args = {}) {
    // The typed zero selects the column by position; a bare 0 could also be taken for a null name
    // pointer.
    return db().MustQueryRow(sql, args).Get<std::int64_t>(std::size_t{0});
  }

  std::unique_ptr<TaskStore> store;
};

inline std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace sundrel::protect::m365backup::store::testing
