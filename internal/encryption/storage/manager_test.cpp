/*
 * Drives the real pool encryption manager over a temporary volume with pools p1 and p2, while
 * fakes stand in for the engine's lock, the migrator and the password removal. The fakes read and
 * write fixture fields, so a test sets a field, fires a pool callback and then checks the unlock
 * and locking sets, the cached password, the log and the recorded calls. A password has to be both
 * set up and verified before the manager holds it in its cache, and whether it is cached decides
 * which way the ready callback goes. Settings are copied into a manager when it is made, so a test
 * changes them before calling Make.
 */
#include "internal/encryption/storage/manager.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/eventcenter/center.h"
#include "pkg/fskvstore/fskvstore.h"
#include "pkg/sealedbox/sealedbox.h"
#include "internal/storage/model.h"
#include "proto/sysevent/settings_driveEncryption.pb.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::storage {
namespace {

namespace fs = std::filesystem;
using system::testing::TestVolume;

constexpr char kDir[] = "encryption/passwords";

// Keeps what the event center reports, as text the tests can compare. The mutex is needed because
// reports can arrive from the center's own task while the test thread reads.
class Reports final : public eventcenter::EventService {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lock(mu_);
    if (m) messages_.push_back(std::move(m));
  }
  // Waits a little for the center's own task.
  std::vector<std::string> Names() {
    // Polls at most 200 times 10 ms, about 2 s, and stops at the first message. If none arrives
    // the result is empty, so the caller's comparison fails instead of hanging.
    for (int i = 0; i < 200; ++i) {
      {
        // The inner scope frees the mutex before the sleep; holding it there would keep Report
        // from adding the awaited message.
        std::lock_guard lock(mu_);
        if (!messages_.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) out.push_back(m->GetTypeName() + " " + m->ShortDebugString());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<google::protobuf::Message>> messages_;
};

// The mask drops the file type bits, so an owner-only regular file compares equal to 0600. After a
// failed stat the zeroed struct gives 0.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p1_ = volume_.Pool("p1");
    p2_ = volume_.Pool("p2");
    const std::string key_file = (volume_.Dir() / "box.key").string();
    // The temporary stream closes at the end of this statement, so the key text is on disk before
    // the box is made from the file.
    std::ofstream(key_file) << sealedbox::Box::GenerateKeyText();
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    box_ = std::make_shared<sealedbox::Box>(key_file, [] { return std::string("00:11:22:33:44:55"); });
    settings_.password_dir = kDir;
    settings_.kvstore_dir = (volume_.Dir() / "kv").string();
    settings_.private_key = (volume_.Dir() / "keys/enc.key").string();
    settings_.public_key = (volume_.Dir() / "keys/enc.pub").string();
    settings_.cache_enable = true;
  }

  // Each call makes a new manager over the same volume, box and settings, so a second call acts as
  // a restart. The fakes capture the fixture, which lets a test change their behaviour after the
  // manager exists.
  std::shared_ptr<Manager> Make() {
    Deps d;
    d.service_paths = &volume_.Paths();
    d.logger = log_.Logger();
    d.kv_box = box_;
    d.pool_provisioned = [](const std::string&) { return true; };
    d.get_storage_pool = [](const std::string& id) {
      sundrel::storage::Pool p;
      p.id = id;
      // Number 2 is what makes the reported display name "Storage Pool 2".
      p.number = 2;
      return p;
    };
    d.events = events_;
    d.is_migration_completed = [this](const std::string& id) { return !hybrid_.contains(id); };
    d.lock_pool_drives = [this](const std::string& id) {
      // Counted before the possible throw, so failed attempts are included.
      ++lock_calls_;
      if (during_lock_) during_lock_(id);
      if (lock_fails_) throw vask::errors::Internal("lock failed");
    };
    d.check_and_delete_password = [this](const vask::ctx::Context&, const std::string& id, std::int64_t rev) {
      deletes_.emplace_back(id, rev);
    };
    // Retries run without pauses but keep their number. Left empty, this would fall back to really
    // sleeping.
    d.retry.sleep = [](std::chrono::milliseconds) {};
    d.password_options.master_key_iterations = 1000;
    return New(settings_, std::move(d));
  }

  // Tests check the state as soon as this returns, so they rely on the callback doing its work on
  // the calling thread.
  void Ready(Manager& m, const std::string& pool) { m.OnStoragePoolReady()(vask::ctx::Background(), {pool, "", ""}); }

  std::string PasswdPath(const std::string& srv) const { return srv + "/" + kDir + "/passwd"; }
  // p1 with a verified password and a file from before master keys.
  void SetUpWithoutMasterKey(Manager& m) {
    m.Passwords().SetupPassword("p1", "secret-pw");
    auto j = nlohmann::json::parse(std::ifstream(PasswdPath(p1_)));
    j.erase("master_key");
    std::ofstream(PasswdPath(p1_)) << j.dump();
    m.Passwords().VerifyPassword("p1", "secret-pw");
  }

  TestVolume volume_;
  std::string p1_, p2_;
  std::shared_ptr<sealedbox::Box> box_;
  Settings settings_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  // Built from reports_, so it must stay declared after it.
  std::shared_ptr<eventcenter::EventCenter> events_ = std::make_shared<eventcenter::EventCenter>(reports_);
  // Pools that still have a hybrid drive; the migration check answers false for these.
  std::set<std::string> hybrid_;
  int lock_calls_ = 0;
  bool lock_fails_ = false;
  std::function<void(const std::string&)> during_lock_;
  // Pool id and password revision of each automatic removal requested.
  std::vector<std::pair<std::string, std::int64_t>> deletes_;
};

TEST_F(ManagerTest, KeyPairIsMadeOwnerOnlyAndAWidePrivateKeyStopsTheStart) {
  // No key files exist yet, so this call creates the pair; the second call below finds them with
  // the mode changed to 0640.
  Make();
  EXPECT_EQ(Mode(settings_.private_key), 0600);
  EXPECT_EQ(Mode(fs::path(settings_.private_key).parent_path()), 0700);
  ::chmod(settings_.private_key.c_str(), 0640);
  try {
    Make();
    ADD_FAILURE() << "a group-readable private key was accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrPrivateKeyOpen);
  }
  EXPECT_TRUE(log_.Contains("readable by group or others"));
}

TEST_F(ManagerTest, SettingsReadNestedOrDottedKeys) {
  // Mixes both forms in one section: the token and kvstore keys are nested, the password and cache
  // keys dotted.
  const auto s = ParseSettings(nlohmann::json::parse(R"({
    "accessToken": {"expiration": "10m", "privateKey": "/k", "publicKey": "/p"},
    "password.dir": "passwords", "kvstore": {"dir": "/kv"}, "cache.enable": true})"));
  EXPECT_EQ(s.auth_token_exp, std::chrono::minutes(10));
  EXPECT_EQ(s.private_key, "/k");
  EXPECT_EQ(s.public_key, "/p");
  EXPECT_EQ(s.password_dir, "passwords");
  EXPECT_EQ(s.kvstore_dir, "/kv");
  EXPECT_TRUE(s.cache_enable);
  EXPECT_FALSE(ParseSettings(nlohmann::json::object()).cache_enable);
  // A password directory that climbs out of the pool's service path must be refused when the
  // manager is made.
  settings_.password_dir = "../escape";
  EXPECT_THROW(Make(), vask::errors::Error);
  EXPECT_TRUE(log_.Contains("failed to create encryption password manager"));
}

TEST_F(ManagerTest, CachedPoolWithCompletedMigrationStaysUnlockedAndGetsItsMasterKey) {
  auto m = Make();
  SetUpWithoutMasterKey(*m);
  Ready(*m, "p1");
  EXPECT_TRUE(m->InUnlockSet("p1"));
  EXPECT_EQ(lock_calls_, 0);
  EXPECT_TRUE(m->Passwords().HasMasterKey("p1"));
  EXPECT_TRUE(log_.Contains("backfilled master key for storage pool p1 after upgrade"));
}

class PendingM365 final : public M365EncryptionHandler {
 public:
  // The default answer has nothing in progress and a future without shared state, so its future
  // must not be waited on.
  Disabling DisableEncryptionForPool(const vask::ctx::Context&, const std::string&) override { return {}; }
  bool HasPendingEncryptedData(const vask::ctx::Context&, const std::string&) override { return true; }
  void ResumePendingMigrationsForPool(const std::string&) override {}
};

// Same setup as the previous test except for the handler: pending data holds back the master key
// but not the unlock.
TEST_F(ManagerTest, NoNewMasterKeyWhileMicrosoft365DataIsEncrypted) {
  auto m = Make();
  m->SetM365EncryptionHandler(std::make_shared<PendingM365>());
  SetUpWithoutMasterKey(*m);
  Ready(*m, "p1");
  EXPECT_TRUE(m->InUnlockSet("p1"));
  EXPECT_FALSE(m->Passwords().HasMasterKey("p1"));
}

TEST_F(ManagerTest, HybridDriveLeftLocksThePoolAndReportsIt) {
  auto m = Make();
  m->Passwords().SetupPassword("p1", "secret-pw");
  m->Passwords().VerifyPassword("p1", "secret-pw");
  hybrid_.insert("p1");
  Ready(*m, "p1");
  EXPECT_EQ(lock_calls_, 1);
  EXPECT_FALSE(m->InUnlockSet("p1"));
  EXPECT_FALSE(m->InLockingSet("p1"));
  // Locking also drops the cached password, so the pool needs a new verification.
  EXPECT_THROW(m->Passwords().GetPassword("p1"), vask::errors::Error);
  EXPECT_EQ(reports_->Names(), std::vector<std::string>{"sundrel.sysevent.EncryptedDrivesLockedV1 data { storagePool: "
                                                        "\"Storage Pool 2\" } panel_data { storagePool { id: \"p1\" } }"});
  EXPECT_TRUE(log_.Contains("storage pool p1 has been locked successfully"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
}

TEST_F(ManagerTest, PoolWithoutCachedPasswordIsLockedAndAFailingLockLeavesItLocking) {
  auto m = Make();
  m->Passwords().SetupPassword("p1", "pw");
  lock_fails_ = true;
  Ready(*m, "p1");
  // One first try plus ten retries, all failing. The pool then stays in the locking set, unlike
  // after a successful lock.
  EXPECT_EQ(lock_calls_, 11);
  EXPECT_TRUE(m->InLockingSet("p1"));
  EXPECT_TRUE(log_.Contains("failed to lock storage pool p1 at pool ready"));
}

TEST_F(ManagerTest, PoolWithoutPasswordLeavesTheUnlockSet) {
  auto m = Make();
  Ready(*m, "p1");
  EXPECT_FALSE(m->InUnlockSet("p1"));
  EXPECT_EQ(lock_calls_, 0);
  EXPECT_TRUE(log_.Contains("storage pool p1's password is not set, skip ready event handle"));
}

TEST_F(ManagerTest, RemovalDuringABusyOperationStillClearsThePool) {
  auto m = Make();
  for (const char* p : {"p1", "p2"}) {
    m->Passwords().SetupPassword(p, "pw");
    m->Passwords().VerifyPassword(p, "pw");
  }
  Ready(*m, "p2");
  ASSERT_TRUE(m->InUnlockSet("p2"));
  // Added after p2 became ready, so just p1 takes the lock path.
  hybrid_.insert("p1");
  // The lock of p1 holds the busy guard while p2 is removed.
  during_lock_ = [&](const std::string&) {
    // Runs inside p1's lock, on the same thread. Removal must go ahead without waiting for the
    // guard, while shutdown gives up and logs that it is busy.
    m->OnStoragePoolRemoved()(vask::ctx::Background(), {"p2"});
    m->OnShutdown();
  };
  Ready(*m, "p1");
  EXPECT_TRUE(log_.Contains("mgr is busy, skip OnShutdown"));
  EXPECT_FALSE(m->InUnlockSet("p2"));
  EXPECT_THROW(m->Passwords().GetPassword("p2"), vask::errors::Error);
  // And the guard is still free afterwards.
  during_lock_ = nullptr;
  // Had the guard leaked, this call would be skipped as busy and the cache not stored.
  m->OnShutdown();
  EXPECT_TRUE(log_.Contains("cache stored to system"));
}

TEST_F(ManagerTest, NotReadyForgetsThePool) {
  auto m = Make();
  m->Passwords().SetupPassword("p1", "pw");
  m->Passwords().VerifyPassword("p1", "pw");
  Ready(*m, "p1");
  m->OnStoragePoolNotReady()(vask::ctx::Background(), {"p1"});
  EXPECT_FALSE(m->InUnlockSet("p1"));
  EXPECT_THROW(m->Passwords().GetPassword("p1"), vask::errors::Error);
}

TEST_F(ManagerTest, CacheSurvivesARestartAcrossProcesses) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays 1 unless every step succeeds. The child leaves through _exit, so it neither returns
    // into the test runner nor destroys the fixture whose volume the parent still uses.
    int rc = 1;
    try {
      auto m = Make();
      m->Init();
      m->Passwords().SetupPassword("p1", "pw-one");
      m->Passwords().VerifyPassword("p1", "pw-one");
      m->OnShutdown();
      rc = 0;
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string cache_file = settings_.kvstore_dir + "/" + fskvstore::FileName(kCacheKey);
  EXPECT_EQ(Mode(cache_file), 0600);
  auto m = Make();
  m->Init();
  EXPECT_TRUE(m->InUnlockSet("p1"));
  EXPECT_EQ(m->Passwords().GetPassword("p1").Get(), "pw-one");
  // Loading consumes the stored cache: the file is gone once Init has restored the password.
  EXPECT_FALSE(fs::exists(cache_file));
  EXPECT_TRUE(log_.Contains("storage pool cache loaded, temporarily set to unlocked, pools: [p1]"));
  // The restored unlock is provisional until the pool is ready; with migration completed it is
  // kept.
  Ready(*m, "p1");
  EXPECT_TRUE(m->InUnlockSet("p1"));
}

TEST_F(ManagerTest, WithCachingOffNothingIsStoredOrLoaded) {
  settings_.cache_enable = false;
  auto m = Make();
  m->Passwords().SetupPassword("p1", "pw");
  m->Passwords().VerifyPassword("p1", "pw");
  m->OnShutdown();
  EXPECT_TRUE(log_.Contains("cache store not allowed, skip OnShutdown"));
  EXPECT_FALSE(fs::exists(settings_.kvstore_dir + "/" + fskvstore::FileName(kCacheKey)));
  auto next = Make();
  next->Init();
  EXPECT_FALSE(next->InUnlockSet("p1"));
  EXPECT_THROW(next->Passwords().GetPassword("p1"), vask::errors::Error);
}

TEST_F(ManagerTest, PersonalDriveRemovalChecksThePasswordOnlyForRealDeletions) {
  auto m = Make();
  auto hook = m->OnPersonalDriveRemoved();
  model::Policy policy;
  policy.storage_pool_id = "p1";
  // The four calls differ in one condition each: no password set, third argument true, an error
  // passed, and finally none of these, which alone requests a removal.
  hook("alice", policy, false, nullptr);
  EXPECT_TRUE(deletes_.empty()) << "no password set";
  m->Passwords().SetupPassword("p1", "pw");
  const std::runtime_error failed("deletion failed");
  hook("alice", policy, true, nullptr);
  hook("alice", policy, false, &failed);
  EXPECT_TRUE(deletes_.empty());
  hook("alice", policy, false, nullptr);
  ASSERT_EQ(deletes_.size(), 1u);
  EXPECT_EQ(deletes_[0].first, "p1");
  // The request carries the current revision, which lets the removal notice a password changed in
  // the meantime.
  EXPECT_EQ(deletes_[0].second, m->Passwords().GetPasswordRevision("p1"));
}

}  // namespace
}  // namespace sundrel::encryption::storage
