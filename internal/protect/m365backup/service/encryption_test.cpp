// Task encryption end to end: tasks backed up from the Graph stand-in over
// real sockets into real repositories, their chunks migrated between the two
// forms one migration at a time, the slot, a pool decrypted before its
// password goes, the reconciliation of flags with the disk, and the resume
// of cut-short migrations; real PostgreSQL throughout.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/service/encryption.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "internal/protect/m365backup/volumedb/volume_db.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::service {
namespace {

using namespace std::chrono_literals;
using repository::v2::DiskEncryptionState;
using store::testing::kTenant;
using testing::BackupLoopTest;
using testing::Eventually;

// A door the migration worker's progress report waits at while closed, so
// that a migration can be held running.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait_for(lock, 20s, [&] { return open_; });
    --waiting_;
  }
  bool Waiting() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

class RecordingKeys : public testing::Keys {
 public:
  void TryDeleteEncryptionKey(const std::string& pool_id) override {
    std::lock_guard lock(mu);
    tried.push_back(pool_id);
  }
  std::mutex mu;
  std::vector<std::string> tried;
};

class EncryptionTest : public BackupLoopTest {
 protected:
  // Encrypts the task, then starts its turn back to plain and holds that
  // migration before its end; `r` is the turn's result.
  void HoldTurnToPlain(model::M365BackupTask& t, UpdateTaskResult& r) {
    t.encryption_enabled = true;
    r = svc->UpdateTask(t);
    ASSERT_TRUE(r.migration_result);
    ASSERT_EQ(IDs(Result({nullptr, r.migration_result}).succeeded), std::vector<std::string>{t.id});
    gate.Close();
    t.encryption_enabled = false;
    r = svc->UpdateTask(t);
    ASSERT_TRUE(r.migration_result);
    ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  }
  void SetUp() override {
    BackupLoopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    recording = std::make_shared<RecordingKeys>();
    keys = recording;
    MakeService();
  }

  void MakeService() {
    Make();
    SealCredential(testing::kSecret);
    svc->SetEncryptionMigrationCallbacks(
        [this](const std::string& task_id, const std::string&, const std::string& target, std::int64_t,
               double fraction) {
          {
            std::lock_guard lock(cb_mu);
            progress[task_id + "/" + target].push_back(fraction);
          }
          gate.Pass();
        },
        [this](const std::string& task_id, const std::string&, const std::string& target, const std::string&) {
          std::lock_guard lock(cb_mu);
          failed.push_back(task_id + "/" + target);
        },
        [this](const std::string& task_id, const std::string&, const std::string& target) {
          std::lock_guard lock(cb_mu);
          completed.push_back(task_id + "/" + target);
        });
  }

  // A user whose drive holds files of its own content.
  void AddSeededUser(const std::string& id, int files, int seed) {
    standin.AddUser(kTenant, {{"id", id}, {"displayName", "Name " + id}, {"userPrincipalName", id + "@a.example"},
                              {"userType", "Member"}});
    const std::string drive = "drive-" + id;
    auto [st, out] = standin.Control("PUT", fmt::format("/tenants/{}/drives/{}", kTenant, drive),
                                     nlohmann::json{{"user", id}}.dump());
    ASSERT_EQ(st, 200) << out.dump();
    auto [st2, out2] = standin.Control(
        "POST", fmt::format("/tenants/{}/drives/{}/tree", kTenant, drive),
        nlohmann::json{{"folders", 1}, {"filesPerFolder", files}, {"size", 4000}, {"seed", seed}}.dump());
    ASSERT_EQ(st2, 200) << out2.dump();
  }

  // A task of the pool whose users were backed up, each user's chunks in
  // sealed packs of their own.
  model::M365BackupTask BackedUp(const std::string& name, const std::string& pool,
                                 const std::vector<std::string>& users) {
    model::M365BackupTask t = Create(name, pool);
    auto task = svc->OpenTask(t.id);
    for (const std::string& u : users) {
      task->EnableUsers({u});
      task->TriggerUserBackup({u});
      EXPECT_TRUE(Eventually([&] { return Finished(t, u); })) << u;
      EXPECT_EQ(State(t, u).status, model::Status::kSucceeded) << u << " " << State(t, u).last_error;
      task->Repo()->SealAllActivePacks();
    }
    return svc->GetTask(t.id);
  }

  void Start(int users = 2) {
    for (int i = 0; i < users; ++i) AddSeededUser("u" + std::to_string(i), 3, 10 + i);
    svc->Start();
    SyncUsers();
  }

  TaskBatchResult Result(const BatchQueues& q) {
    std::optional<TaskBatchResult> r = q.result->WaitFor(30s);
    EXPECT_TRUE(r.has_value()) << "the batch did not end";
    return r.value_or(TaskBatchResult{});
  }
  static std::vector<std::string> IDs(const std::vector<TaskMigrationResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.task_id);
    return out;
  }

  DiskEncryptionState Exhaustive(const model::M365BackupTask& t) {
    return svc->OpenTask(t.id)->EncryptionDiskStateExhaustive();
  }
  void SetFlag(const std::string& task_id, bool on) {
    handle()->Exec("UPDATE m365_backup_tasks SET encryption_enabled = $2 WHERE id = $1::uuid", {task_id, on});
  }
  // Every object of every bucket reads back whole.
  void ExpectReadable(const model::M365BackupTask& t) {
    auto task = svc->OpenTask(t.id);
    std::size_t objects = 0;
    for (const auto& b : task->Repo()->ListBuckets(vask::ctx::Background())) {
      auto bucket = task->Repo()->GetBucket(vask::ctx::Background(), b.name);
      for (const std::string& id : bucket.ListObjectIDs(vask::ctx::Background())) {
        auto reader = bucket.GetObjectReader(id);
        std::string out;
        char buf[8192];
        for (;;) {
          std::size_t n = reader->Read(buf, sizeof buf);
          if (n == 0) break;
          out.append(buf, n);
        }
        EXPECT_EQ(out.size(), bucket.GetObjectSize(vask::ctx::Background(), id)) << id;
        ++objects;
      }
    }
    EXPECT_GT(objects, 0u);
  }
  bool Logged(const std::string& text) {
    for (const auto& line : log.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t LogIndex(const std::string& text) {
    auto lines = log.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
  }

  std::shared_ptr<RecordingKeys> recording;
  Gate gate;
  std::mutex cb_mu;
  std::map<std::string, std::vector<double>> progress;
  std::vector<std::string> failed, completed;
};

TEST_F(EncryptionTest, ATaskSwitchedToEncryptedAndBackMigratesEveryChunk) {
  Start();
  model::M365BackupTask t = BackedUp("task", "pool-1", {"u0", "u1"});
  EXPECT_EQ(Exhaustive(t), DiskEncryptionState::kPlaintext);

  t.encryption_enabled = true;
  UpdateTaskResult r = svc->UpdateTask(t);
  EXPECT_TRUE(r.encryption_changed);
  ASSERT_TRUE(r.migration_result);
  TaskBatchResult res = Result({nullptr, r.migration_result});
  EXPECT_EQ(IDs(res.succeeded), std::vector<std::string>{t.id});
  EXPECT_TRUE(res.failed.empty());
  EXPECT_EQ(Exhaustive(t), DiskEncryptionState::kEncrypted);
  EXPECT_TRUE(svc->GetTask(t.id).encryption_enabled);
  EXPECT_TRUE(svc->OpenTask(t.id)->HasEncryptor());
  {
    std::lock_guard lock(cb_mu);
    std::vector<double> p = progress[t.id + "/encrypt"];
    ASSERT_GE(p.size(), 2u) << "one report a pack";
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i], p[i - 1]);
    EXPECT_DOUBLE_EQ(p.back(), 1.0);
    EXPECT_EQ(completed, std::vector<std::string>{t.id + "/encrypt"});
  }
  std::optional<MigrationStateResponse> view = svc->OpenTask(t.id)->GetMigrationStateForAPI();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, "completed");
  EXPECT_EQ(view->target_state, "encrypt");
  EXPECT_DOUBLE_EQ(view->progress, 1.0);
  EXPECT_FALSE(view->eta);
  EXPECT_FALSE(view->last_error);
  ASSERT_TRUE(view->started_at && view->completed_at);
  EXPECT_EQ(view->completed_at->size(), 20u) << *view->completed_at;  // 2026-01-02T03:04:05Z
  // The pool's copy of the configuration follows the flag.
  bool copied = false;
  for (const auto& vt : svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks()) {
    if (vt.id == t.id) copied = vt.encryption_enabled;
  }
  EXPECT_TRUE(copied);
  ExpectReadable(t);
  EXPECT_EQ(svc->Migrations().CurrentTaskID(), "") << "the slot is free again";

  t.encryption_enabled = false;
  r = svc->UpdateTask(t);
  res = Result({nullptr, r.migration_result});
  EXPECT_EQ(IDs(res.succeeded), std::vector<std::string>{t.id});
  EXPECT_EQ(Exhaustive(t), DiskEncryptionState::kPlaintext);
  EXPECT_FALSE(svc->OpenTask(t.id)->HasEncryptor());
  ExpectReadable(t);
  // Reopened, the task still reads its data.
  svc->CloseTask(t.id);
  ExpectReadable(t);
  // Without a pool-wide decryption pending, a finished decryption offers
  // the pool's key for deletion.
  std::lock_guard lock(recording->mu);
  EXPECT_EQ(recording->tried, std::vector<std::string>{"pool-1"});
}

// Turning a task plain writes plain at once, while the packs the migration
// has not rewritten yet stay readable with the pool's key; that key is held
// for reading only until the migration completes.
TEST_F(EncryptionTest, ATaskTurningPlainStaysReadableUntilEveryPackIsRewritten) {
  Start();
  model::M365BackupTask t = BackedUp("task", "pool-1", {"u0", "u1"});
  UpdateTaskResult r;
  HoldTurnToPlain(t, r);
  if (HasFatalFailure()) return;
  auto task = svc->OpenTask(t.id);
  ASSERT_TRUE(task->HasEncryptedChunksOnDisk()) << "the migration is held before its end";
  EXPECT_FALSE(task->HasEncryptor());
  EXPECT_EQ(task->Repo()->GetEncryptor(), nullptr) << "new chunks are written plain";
  ExpectReadable(t);

  gate.Open();
  EXPECT_EQ(IDs(Result({nullptr, r.migration_result}).succeeded), std::vector<std::string>{t.id});
  EXPECT_EQ(Exhaustive(t), DiskEncryptionState::kPlaintext);
  EXPECT_EQ(task->Repo()->GetReadEncryptor(), nullptr);
  ExpectReadable(t);
}

// A pool locked while one of its tasks turns plain takes the key kept for
// reading with it: the encrypted packs left read as locked.
TEST_F(EncryptionTest, ALockDuringATurnToPlainLocksTheEncryptedPacks) {
  // Two users, so two sealed packs at least: the turn is held after its
  // first pack, and one user's data may fit in one pack.
  Start();
  model::M365BackupTask t = BackedUp("task", "pool-1", {"u0", "u1"});
  UpdateTaskResult r;
  HoldTurnToPlain(t, r);
  if (HasFatalFailure()) return;
  auto task = svc->OpenTask(t.id);
  ASSERT_NE(task->Repo()->GetReadEncryptor(), nullptr);
  task->DisableEncryption();
  EXPECT_EQ(task->Repo()->GetReadEncryptor(), nullptr);
  bool locked = false;
  for (const auto& b : task->Repo()->ListBuckets(vask::ctx::Background())) {
    auto bucket = task->Repo()->GetBucket(vask::ctx::Background(), b.name);
    for (const std::string& id : bucket.ListObjectIDs(vask::ctx::Background())) {
      try {
        char buf[8192];
        auto reader = bucket.GetObjectReader(id);
        while (reader->Read(buf, sizeof buf) != 0) {
        }
      } catch (const std::exception& e) {
        locked = locked || repository::v2::Is(e, repository::v2::kErrStoragePoolLocked);
      }
    }
  }
  EXPECT_TRUE(locked);
  gate.Open();
  Result({nullptr, r.migration_result});
}

TEST_F(EncryptionTest, ALockedPoolRefusesTheChangeAndSavesNothing) {
  Start(1);
  model::M365BackupTask t = BackedUp("task", "pool-1", {"u0"});
  keys->locked.insert("pool-1");
  t.encryption_enabled = true;
  t.name = "renamed";
  vask::errors::Error e = testing::Caught([&] { svc->UpdateTask(t); });
  EXPECT_TRUE(e.Has(repository::v2::kErrStoragePoolLocked)) << e.what();
  EXPECT_FALSE(svc->GetTask(t.id).encryption_enabled);
  EXPECT_EQ(svc->GetTask(t.id).name, "task");
  e = testing::Caught([&] { svc->UpdateTaskEncryptionOnly(t); });
  EXPECT_TRUE(e.Has(repository::v2::kErrStoragePoolLocked)) << e.what();
  // The task's own start refuses before anything changes.
  e = testing::Caught([&] { svc->OpenTask(t.id)->StartEncryptionMigration(true); });
  EXPECT_TRUE(e.Has(repository::v2::kErrStoragePoolLocked)) << e.what();
  EXPECT_FALSE(svc->OpenTask(t.id)->HasEncryptor());
  EXPECT_FALSE(svc->OpenTask(t.id)->GetMigrationStatus());
  // An unchanged flag is saved even on a locked pool.
  t.encryption_enabled = false;
  EXPECT_FALSE(svc->UpdateTaskEncryptionOnly(t));
}

TEST_F(EncryptionTest, SameDirectionStartsShareTheOneResultAndAReversalTellsTheFirst) {
  Start();
  model::M365BackupTask t = BackedUp("task", "pool-1", {"u0", "u1"});
  gate.Close();
  BatchQueues a = svc->EncryptTasksBatch({{t.id, t.name, ""}}, true);
  ASSERT_TRUE(a.started->WaitFor(20s));
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  // The answer's view while it runs: some packs done, not all.
  std::optional<MigrationStateResponse> view = svc->GetMigrationStateForAPI(t.id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, "inProgress");
  EXPECT_EQ(view->target_state, "encrypt");
  EXPECT_GT(view->progress, 0);
  EXPECT_LT(view->progress, 1);
  EXPECT_FALSE(view->completed_at);
  BatchQueues b = svc->EncryptTasksBatch({{t.id, t.name, ""}}, true);
  ASSERT_TRUE(b.started->WaitFor(20s));
  EXPECT_TRUE(Logged("migration already running in target direction (encrypted=true)"));
  gate.Open();
  EXPECT_EQ(IDs(Result(a).succeeded), std::vector<std::string>{t.id});
  EXPECT_EQ(IDs(Result(b).succeeded), std::vector<std::string>{t.id});

  // Decrypt, then encrypt while the decryption runs.
  SetFlag(t.id, false);
  gate.Close();
  auto task = svc->OpenTask(t.id);
  std::shared_ptr<MigrationDone> first = task->StartEncryptionMigration(false);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  std::thread opener([&] { Eventually([&] { return Logged("reversing migration direction: false -> true"); }); gate.Open(); });
  std::shared_ptr<MigrationDone> second = task->StartEncryptionMigration(true);
  opener.join();
  std::optional<MigrationOutcome> got = first->WaitFor(20s);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->Has(kErrMigrationReversed)) << (*got)->what();
  got = second->WaitFor(20s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << (*got)->what();
  EXPECT_EQ(task->GetMigrationStatus()->target_encrypted, true);
  EXPECT_EQ(Exhaustive(t), DiskEncryptionState::kEncrypted);

  // Through batches: the replaced migration is in neither list of its batch.
  gate.Close();
  BatchQueues dec = svc->EncryptTasksBatch({{t.id, t.name, ""}}, false);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  std::thread opener2([&] { Eventually([&] { return Logged("reversing migration direction: false -> true"); }); gate.Open(); });
  BatchQueues enc = svc->EncryptTasksBatch({{t.id, t.name, ""}}, true);
  TaskBatchResult dr = Result(dec);
  opener2.join();
  EXPECT_TRUE(dr.succeeded.empty() && dr.failed.empty());
  EXPECT_EQ(IDs(Result(enc).succeeded), std::vector<std::string>{t.id});
}

TEST_F(EncryptionTest, ABatchRunsOneAtATimeAndAnUnmountFreesTheSlotForTheNext) {
  Start(3);
  // One pool each, so that the unmount closes the slot's holder alone (a
  // task of the same pool could take the slot while the unmount goes on,
  // and be interrupted in its turn).
  std::filesystem::create_directory(PoolPath("pool-3"));
  model::M365BackupTask a = BackedUp("a", "pool-2", {"u0"});
  model::M365BackupTask b = BackedUp("b", "pool-1", {"u1"});
  model::M365BackupTask c = BackedUp("c", "pool-3", {"u2"});
  gate.Close();
  BatchQueues q = svc->EncryptTasksBatch({{a.id, a.name, ""}, {b.id, b.name, ""}, {c.id, c.name, ""}}, true);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  EXPECT_FALSE(q.started->IsSet()) << "two of the three still wait for the slot";
  const std::string first = svc->Migrations().CurrentTaskID();
  ASSERT_FALSE(first.empty());
  model::M365BackupTask holder = first == a.id ? a : first == b.id ? b : c;
  for (const auto& t : {a, b, c}) {
    if (t.id != first) EXPECT_FALSE(svc->OpenTask(t.id)->GetMigrationStatus()) << "nothing started beside the first";
  }
  // Unmounting the holder's pool closes it; the next task takes the slot.
  std::thread unmount([&] { svc->UnmountTop(holder.storage_pool_id); });
  EXPECT_TRUE(Eventually([&] { return Logged("stopping migration worker"); }));
  gate.Open();
  unmount.join();
  TaskBatchResult r = Result(q);
  EXPECT_EQ(IDs(r.failed), std::vector<std::string>{holder.id});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_TRUE(r.failed[0].error->Has(kErrMigrationInterrupted)) << r.failed[0].error->what();
  std::vector<std::string> ok = IDs(r.succeeded);
  std::sort(ok.begin(), ok.end());
  std::vector<std::string> want;
  for (const auto& t : {a, b, c}) {
    if (t.id != holder.id) want.push_back(t.id);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ok, want);
  // A migration's result is handed over before its end handler gives the
  // slot back, so the last release may follow the batch's result.
  EXPECT_TRUE(Eventually([&] { return svc->Migrations().CurrentTaskID().empty(); }));
  // Never two at once: every slot taken is given back before the next.
  std::vector<std::string> slots;
  auto read_slots = [&] {
    slots.clear();
    for (const auto& line : log.Lines()) {
      if (line.find("acquired migration slot") != std::string::npos) slots.push_back("+");
      if (line.find("released migration slot") != std::string::npos) slots.push_back("-");
    }
    return slots.size() >= 6;
  };
  EXPECT_TRUE(Eventually(read_slots));
  ASSERT_EQ(slots.size(), 6u);
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i % 2 ? "-" : "+") << i;

  // The holder stays "inProgress" on disk and goes on when its pool is back.
  svc->OnStoragePoolReady()(holder.storage_pool_id);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(cb_mu);
    return std::count(completed.begin(), completed.end(), holder.id + "/encrypt") == 1;
  }));
  EXPECT_TRUE(Logged("resuming migration for task " + holder.id + " (target encrypted: true)"));
  EXPECT_EQ(Exhaustive(holder), DiskEncryptionState::kEncrypted);
}

TEST_F(EncryptionTest, APoolIsDecryptedBeforeItsPasswordMayGo) {
  Start();
  model::M365BackupTask t = BackedUp("enc", "pool-1", {"u0"});
  model::M365BackupTask plain = BackedUp("plain", "pool-1", {"u1"});
  t.encryption_enabled = true;
  Result({nullptr, svc->UpdateTask(t).migration_result});
  ASSERT_EQ(Exhaustive(t), DiskEncryptionState::kEncrypted);
  svc->CloseTask(t.id);
  EXPECT_TRUE(svc->HasPendingEncryptedData(vask::ctx::Background(), "pool-1"));
  {
    std::lock_guard lock(recording->mu);
    recording->tried.clear();
  }

  Service::PoolDecryption d = svc->DisableEncryptionForPool(vask::ctx::Background(), "pool-1");
  EXPECT_TRUE(d.triggered);
  EXPECT_TRUE(Logged("triggering decryption for task " + t.id));
  EXPECT_FALSE(Logged("triggering decryption for task " + plain.id));
  EXPECT_FALSE(svc->GetTask(t.id).encryption_enabled);
  if (d.waiter) {
    std::optional<MigrationOutcome> got = d.waiter->WaitFor(30s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << (*got)->what();
  }
  EXPECT_TRUE(Eventually([&] { return svc->Migrations().CurrentTaskID().empty(); }));
  EXPECT_EQ(Exhaustive(t), DiskEncryptionState::kPlaintext);
  EXPECT_FALSE(svc->HasPendingEncryptedData(vask::ctx::Background(), "pool-1"));
  {
    std::lock_guard lock(recording->mu);
    EXPECT_TRUE(recording->tried.empty()) << "the waiting deletion decides, not the migration's end";
  }
  // Nothing left to decrypt: nothing starts.
  d = svc->DisableEncryptionForPool(vask::ctx::Background(), "pool-1");
  EXPECT_FALSE(d.triggered);
  EXPECT_FALSE(d.waiter);
}

TEST_F(EncryptionTest, APoolDecryptionCutShortKeepsThePassword) {
  Start();
  model::M365BackupTask t = BackedUp("enc", "pool-1", {"u0", "u1"});
  t.encryption_enabled = true;
  Result({nullptr, svc->UpdateTask(t).migration_result});
  gate.Close();
  Service::PoolDecryption d = svc->DisableEncryptionForPool(vask::ctx::Background(), "pool-1");
  ASSERT_TRUE(d.triggered);
  ASSERT_TRUE(d.waiter);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  std::thread closer([&] { svc->CloseTask(t.id); });
  EXPECT_TRUE(Eventually([&] { return Logged("stopping migration worker"); }));
  gate.Open();
  closer.join();
  std::optional<MigrationOutcome> got = d.waiter->WaitFor(20s);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->Has(kErrMigrationInterrupted)) << (*got)->what();
  EXPECT_EQ(svc->Migrations().CurrentTaskID(), "") << "a closed task gives the slot back";
  EXPECT_TRUE(svc->HasPendingEncryptedData(vask::ctx::Background(), "pool-1"));

  // Switching encryption on again abandons a pending wait.
  svc->Migrations().StartDecryption(t.id, "pool-1");
  std::shared_ptr<MigrationDone> w = svc->Migrations().WaitForDecryption("pool-1");
  ASSERT_TRUE(w);
  t = svc->GetTask(t.id);
  t.encryption_enabled = true;
  EXPECT_TRUE(svc->UpdateTaskEncryptionOnly(t));
  got = w->WaitFor(1s);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->Has(kErrDecryptionWaitAborted));
}

TEST_F(EncryptionTest, ReconciliationSetsFlagsToWhatTheDiskHolds) {
  Start(3);
  // Plaintext data, flag on (left open); encrypted data, flag off (closed);
  // no data at all, flag on; a migration a close cut short, flag off.
  model::M365BackupTask plain = BackedUp("plain", "pool-1", {"u0"});
  model::M365BackupTask enc = BackedUp("enc", "pool-1", {"u1"});
  enc.encryption_enabled = true;
  Result({nullptr, svc->UpdateTask(enc).migration_result});
  model::M365BackupTask empty = Create("empty", "pool-1");
  model::M365BackupTask cut = BackedUp("cut", "pool-1", {"u2"});
  gate.Close();
  BatchQueues q = svc->EncryptTasksBatch({{cut.id, cut.name, ""}}, true);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  std::thread closer([&] { svc->CloseTask(cut.id); });
  EXPECT_TRUE(Eventually([&] { return Logged("stopping migration worker"); }));
  gate.Open();
  closer.join();
  EXPECT_EQ(IDs(Result(q).failed), std::vector<std::string>{cut.id});
  svc->CloseTask(enc.id);
  SetFlag(plain.id, true);
  SetFlag(enc.id, false);
  SetFlag(empty.id, true);
  SetFlag(cut.id, false);
  // A column another worker writes meanwhile is not touched.
  handle()->Exec("UPDATE m365_backup_tasks SET cloud_backup_status = 3 WHERE id = $1::uuid", {plain.id});

  // Reconciliation alone (the pool is locked, so nothing resumes).
  keys->locked.insert("pool-1");
  svc->OnStoragePoolReady()("pool-1");
  keys->locked.clear();
  EXPECT_FALSE(svc->GetTask(plain.id).encryption_enabled);
  EXPECT_TRUE(svc->GetTask(enc.id).encryption_enabled);
  EXPECT_TRUE(svc->GetTask(empty.id).encryption_enabled);
  EXPECT_FALSE(svc->GetTask(cut.id).encryption_enabled);
  EXPECT_EQ(static_cast<int>(svc->GetTask(plain.id).cloud_backup_status), 3);
  EXPECT_TRUE(Logged("skipping migration resume for task " + cut.id + ": storage pool locked"));
  for (const auto& vt : svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks()) {
    if (vt.id == plain.id) {
      EXPECT_FALSE(vt.encryption_enabled);
    }
    if (vt.id == enc.id) {
      EXPECT_TRUE(vt.encryption_enabled);
    }
  }
  // The unlock resumes the cut-short migration in its persisted direction.
  svc->ResumePendingMigrationsForPool("pool-1");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(cb_mu);
    return std::count(completed.begin(), completed.end(), cut.id + "/encrypt") == 1;
  }));
  EXPECT_EQ(Exhaustive(cut), DiskEncryptionState::kEncrypted);
}

TEST_F(EncryptionTest, PendingEncryptedDataCountsStrayChunksAndFailedAudits) {
  Start();
  model::M365BackupTask t = BackedUp("task", "pool-1", {"u0"});
  EXPECT_FALSE(svc->HasPendingEncryptedData(vask::ctx::Background(), "pool-1"));
  t.encryption_enabled = true;
  Result({nullptr, svc->UpdateTask(t).migration_result});
  svc->CloseTask(t.id);
  // A flag that says plaintext over encrypted chunks (a failed decryption).
  SetFlag(t.id, false);
  EXPECT_TRUE(svc->HasPendingEncryptedData(vask::ctx::Background(), "pool-1"));
  EXPECT_TRUE(Logged("has encrypted chunks on disk despite DB flag being disabled"));
  // An audit never opens a second instance beside a runtime.
  svc->OpenTask(t.id);
  EXPECT_FALSE(svc->Manager().AuditTaskHasEncryptedChunks(svc->GetTask(t.id)));
  EXPECT_TRUE(svc->HasPendingEncryptedData(vask::ctx::Background(), "pool-1"));
  svc->CloseTask(t.id);
  // A repository that cannot be opened refuses the password's deletion.
  std::filesystem::remove_all(TaskDir(t) + "/repository/index");
  std::ofstream(TaskDir(t) + "/repository/index") << "not an index";
  vask::errors::Error e = testing::Caught([&] { svc->HasPendingEncryptedData(vask::ctx::Background(), "pool-1"); });
  EXPECT_NE(std::string(e.what()).find("disk audit for task " + t.id), std::string::npos) << e.what();
  EXPECT_TRUE(Logged("(refusing password delete)"));
}

TEST_F(EncryptionTest, AMigrationAStopCutShortResumesAtTheNextStart) {
  Start();
  model::M365BackupTask t = BackedUp("task", "pool-1", {"u0", "u1"});
  gate.Close();
  BatchQueues q = svc->EncryptTasksBatch({{t.id, t.name, ""}}, true);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  std::thread stopper([&] { svc->Stop(); });
  EXPECT_TRUE(Eventually([&] { return Logged("stopping migration worker"); }));
  gate.Open();
  stopper.join();
  EXPECT_EQ(IDs(Result(q).failed), std::vector<std::string>{t.id});

  MakeService();
  svc->Start();
  EXPECT_TRUE(Logged("resuming migration for task " + t.id + " (target encrypted: true)"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(cb_mu);
    return std::count(completed.begin(), completed.end(), t.id + "/encrypt") == 1;
  }));
  EXPECT_EQ(Exhaustive(t), DiskEncryptionState::kEncrypted);
  // A completed migration is not resumed again.
  MakeService();
  svc->Start();
  EXPECT_EQ(svc->Manager().OpenCount(), 0u) << "the audit saw nothing under way";
}

TEST(MigrationLockerTest, OneSlotForTheWholeService) {
  vask::logger::testing::LogCapture log;
  MigrationLocker l(log.Logger());
  std::stop_source never;
  l.AcquireMigrationSlotBlocking("a", never.get_token());
  l.AcquireMigrationSlotBlocking("a", never.get_token());  // the holder asking again keeps it
  EXPECT_EQ(l.CurrentTaskID(), "a");
  l.ReleaseMigrationSlot("b");
  EXPECT_EQ(l.CurrentTaskID(), "a");
  bool warned = false;
  for (const auto& line : log.Lines()) warned |= line.find("task b tried to release slot but current is a") != std::string::npos;
  EXPECT_TRUE(warned);

  std::atomic<bool> b_in{false};
  std::thread b([&] {
    l.AcquireMigrationSlotBlocking("b", never.get_token());
    b_in = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(b_in);
  std::stop_source cancel;
  std::thread c([&] {
    vask::errors::Error e = testing::Caught([&] { l.AcquireMigrationSlotBlocking("c", cancel.get_token()); });
    EXPECT_TRUE(e.Has(kErrMigrationCancelled));
  });
  cancel.request_stop();
  c.join();
  l.ReleaseMigrationSlot("a");  // one release frees it
  b.join();
  EXPECT_TRUE(b_in);
  EXPECT_EQ(l.CurrentTaskID(), "b");
}

TEST(MigrationLockerTest, PoolDecryptionWaits) {
  vask::logger::testing::LogCapture log;
  MigrationLocker l(log.Logger());
  EXPECT_TRUE(l.CompleteDecryption("t", "p")) << "nothing recorded, nobody waits";
  EXPECT_FALSE(l.WaitForDecryption("p"));

  l.StartDecryption("t1", "p");
  l.StartDecryption("t2", "p");
  std::shared_ptr<MigrationDone> w = l.WaitForDecryption("p");
  ASSERT_TRUE(w);
  EXPECT_EQ(l.WaitForDecryption("p"), w);
  EXPECT_FALSE(l.CompleteDecryption("t1", "p"));
  EXPECT_FALSE(w->IsSet());
  EXPECT_FALSE(l.CompleteDecryption("t2", "p")) << "somebody waited: the waiter's owner decides";
  ASSERT_TRUE(w->IsSet());
  EXPECT_FALSE(w->Wait());

  // A decryption cut short ends the wait with the reason, also when it
  // came before anyone waited.
  l.StartDecryption("t1", "p");
  l.StartDecryption("t2", "p");
  l.AbortDecryption("t1", "p", MigrationError(kErrMigrationInterrupted));
  w = l.WaitForDecryption("p");
  ASSERT_TRUE(w && w->IsSet());
  ASSERT_TRUE(w->Wait());
  EXPECT_TRUE(w->Wait()->Has(kErrMigrationInterrupted));

  // Cancelling without a waiter only forgets the pool's tasks.
  l.StartDecryption("t1", "p");
  l.CancelDecryptionWait("p");
  EXPECT_TRUE(l.CompleteDecryption("t1", "p"));
}

TEST_F(EncryptionTest, ATaskWithoutRepositoryAnswersNotInitialized) {
  TaskDeps deps;
  deps.config.task_id = "00000000-0000-0000-0000-000000000001";
  deps.config.storage_pool_id = "pool-1";
  deps.config.storage_enc_mgr = keys;
  deps.store = &svc->Store();
  deps.logger = log.Logger();
  Task task(std::move(deps));
  for (const auto& [name, fn] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"start", [&] { task.StartEncryptionMigration(true); }},
           {"status", [&] { task.GetMigrationStatus(); }},
           {"chunks", [&] { task.HasEncryptedChunksOnDisk(); }},
           {"audit", [&] { task.EncryptionDiskState(); }},
           {"exhaustive", [&] { task.EncryptionDiskStateExhaustive(); }},
       }) {
    vask::errors::Error e = testing::Caught(fn);
    EXPECT_TRUE(e.Has(kErrRepositoryNotInitialized)) << name << ": " << e.what();
  }
  EXPECT_FALSE(task.IsMigrationRunning());
  EXPECT_FALSE(task.GetMigrationStateForAPI());
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
