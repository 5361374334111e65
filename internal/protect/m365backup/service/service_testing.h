/*
 * Gives a test a complete Service over real directories and a real database, with each outside
 * dependency observable or adjustable. SetUp prepares the directories and fakes once, and Make
 * builds the service from the fixture's fields, so a test sets fields and calls Make again to get
 * a service with other settings. The callbacks handed to the service read the fixture when they
 * run, which lets a test change pool readiness, time or delete failures under a live service. The
 * fixture's own mutex guards the recorded paths, and the event recorder has a separate one.
 */
#pragma once

// Test support: a fresh PostgreSQL database with the migrations, pools as
// folders below a temporary directory, a recording stand-in for the drive
// daemon's create and delete of a path, an event recorder and a pool
// encryption manager with a fixed 32-byte key.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/store/store_testing.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::service::testing {

// Keeps only type names; the messages themselves are dropped. An event sent through
// ProcessAndReportNewEvent lands in both lists, one sent through ReportNewEventOnly in names
// alone.
class Events : public EventCenter {
 public:
  void ProcessAndReportNewEvent(const LegacyTaskEvent& event,
                                std::unique_ptr<google::protobuf::Message> message) override {
    std::lock_guard lock(mu);
    legacy.push_back(event.name);
    names.push_back(message->GetTypeName());
  }
  void ReportNewEventOnly(std::unique_ptr<google::protobuf::Message> message) override {
    std::lock_guard lock(mu);
    names.push_back(message->GetTypeName());
  }
  int Count(const std::string& type) {
    std::lock_guard lock(mu);
    // The comparison is on the full name: Count("Foo") counts "sundrel.sysevent.Foo" and not
    // "sundrel.sysevent.FooBar".
    return static_cast<int>(std::count(names.begin(), names.end(), "sundrel.sysevent." + type));
  }
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> legacy;
};

class Keys : public StorageEncryptionManager {
 public:
  // The key is handed out even for a pool listed in locked, so a locked pool shows only to code
  // that asks IsStoragePoolUnlocked.
  std::string GetMasterKey(const std::string&) override { return std::string(32, 'k'); }
  bool IsStoragePoolUnlocked(const std::string& pool_id) override { return locked.count(pool_id) == 0; }
  std::set<std::string> locked;
};

class ServiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp merely returns here, so it has to be checked.
    // TearDown still runs afterwards and copes with the empty root and null svc.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp replaces the X characters in place, which needs a writable array rather than a
    // string literal.
    char t[] = "/tmp/m365-service-test-XXXXXX";
    root = mkdtemp(t);
    for (const char* p : {"pool-1", "pool-2"}) std::filesystem::create_directory(root + "/" + p);
    AddApplication();
    keys = std::make_shared<Keys>();
    events = std::make_shared<Events>();
    Make();
  }
  void TearDown() override {
    // The service goes first because it works on the directories and the database that the next
    // two steps take away.
    svc.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
    StoreTest::TearDown();
  }

  void Make() {
    // The old service must be gone before its successor opens the same directories and database.
    // Root, keys and events outlive it, so a second Make acts like a restart over existing data.
    svc.reset();
    Service::Deps d{
        .db = handle(),
        .resolve_pool_path = [this](const std::string& pool) { return root + "/" + pool; },
        .pool_ready = [this](const std::string& pool) { return not_ready.count(pool) == 0; },
        .storage_enc_mgr = keys,
        .logger = log.Logger(),
        .now = [this] { return now.load(); },
        .credential_key = credential_key,
    };
    d.backup_timings.loop = backup_loop;
    // Runs after the defaults are filled in, so it can override any of them, backup_loop included.
    if (tune) tune(d);
    svc = std::make_unique<Service>(std::move(d));
    svc->RegisterCreatePathFunc([this](const std::string& path) {
      {
        // Recorded before the directory is attempted, so created also lists paths that then end in
        // a conflict. The lock covers the list only, not the file operation.
        std::lock_guard lock(mu);
        created.push_back(path);
      }
      // The daemon answers a conflict for an existing drive.
      if (!std::filesystem::create_directory(path)) throw vask::errors::Conflict("drive exists: " + path);
    });
    svc->RegisterDeletePathFunc([this](const std::string& path) {
      {
        std::lock_guard lock(mu);
        deleted.push_back(path);
      }
      // The refused path is already in deleted, while its directory stays on disk.
      if (failing_delete.count(path)) throw vask::errors::Internal("daemon refused");
      std::filesystem::remove_all(path);
    });
    svc->RegisterEventCenter(events);
  }

  std::string PoolPath(const std::string& pool = "pool-1") { return root + "/" + pool; }
  // For pool "pool-1" and task id "t1" this is root + "/pool-1/.m365_backups/tasks/t1".
  std::string TaskDir(const model::M365BackupTask& t) { return PoolPath(t.storage_pool_id) + "/.m365_backups/tasks/" + t.id; }

  // A task created through the service.
  model::M365BackupTask Create(const std::string& name, const std::string& pool = "pool-1", bool encrypted = false,
                               const std::string& tenant = store::testing::kTenant) {
    model::M365BackupTask t;
    t.name = name;
    t.tenant_id = tenant;
    t.storage_pool_id = pool;
    t.services = {1};
    t.encryption_enabled = encrypted;
    svc->CreateTask(t);
    return t;
  }

  // Full paths of files and directories alike; comparing two results shows what an operation added
  // or removed.
  std::set<std::string> Tree() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) out.insert(e.path().string());
    return out;
  }

  // Adjusts the service's settings before Make builds it.
  std::function<void(Service::Deps&)> tune;
  // The tests of the service's frame claim backups themselves; the loop's
  // own tests switch it on.
  bool backup_loop = false;
  std::string root;
  std::set<std::string> not_ready;
  std::set<std::string> failing_delete;
  // Stands still at the moment the fixture was constructed until a test stores another value.
  // Atomic because the service may read it from other threads.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  std::mutex mu;
  std::vector<std::string> created, deleted;
  std::shared_ptr<const model::CredentialKey> credential_key =
      std::make_shared<model::CredentialKey>(std::string(32, 'c'));
  std::shared_ptr<Keys> keys;
  std::shared_ptr<Events> events;
  vask::logger::testing::LogCapture log;
  // Declared last, hence destroyed first, while the log, keys and lists its callbacks use still
  // exist.
  std::unique_ptr<Service> svc;
};

// True once `cond` holds, false when `limit` passes first.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  // With 12 ms the tests fall at about 0, 5, 10 and 15 ms, and success at the last one still
  // counts. This is real time, independent of the fixture's now.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string ErrorOf(const std::function<void()>& fn) { return store::testing::ErrorOf(fn); }

// The error thrown by fn, or a test failure.
inline vask::errors::Error Caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vask::errors::Error& e) {
    return e;
  } catch (const std::exception& e) {
    // ADD_FAILURE does not stop the test, so an error is still returned for the caller's further
    // checks.
    ADD_FAILURE() << "not a project error: " << e.what();
    return vask::errors::Internal(e.what());
  }
  ADD_FAILURE() << "no error";
  return vask::errors::Internal("no error");
}

}  // namespace sundrel::protect::m365backup::service::testing
