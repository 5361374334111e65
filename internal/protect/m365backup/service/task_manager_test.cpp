/*
 * Runs the task manager through its service against real directories and databases, from creating
 * a task to opening, claiming, deleting and rebuilding it. The tests compare up to four places
 * that have to agree: the main store, the copy in the pool's volume database, the directory tree
 * and the table of open runtimes. The fixture's `created`, `deleted`, `not_ready`, `keys`,
 * `events`, `log` and `now` either record what the service did or steer what it sees. Several
 * tests therefore clear a recorder, or take a picture of the tree, just before the call they
 * judge.
 */
#include "internal/protect/m365backup/service/task_manager.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protect/m365backup/service/service_testing.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "internal/protect/repository/v2/repository_test_support.h"
#include "vask/database/errors.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace fs = std::filesystem;
using testing::Caught;
using testing::ServiceTest;
using vask::errors::HasCode;
namespace repo = repository::v2;

// A missing file reads as an empty string, so a comparison with expected contents fails instead of
// throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class M365TaskManagerTest : public ServiceTest {};

// Deleting has to undo each trace that creating and opening left: the directory, the copy on the
// pool, the row in the main store and the open runtime.
TEST_F(M365TaskManagerTest, CreateOpenDeleteLifecycleOnThePool) {
  model::M365BackupTask t = Create("daily");
  const std::string dir = TaskDir(t);
  EXPECT_TRUE(fs::is_directory(dir + "/users"));
  // The area was made with mode 0700 by the manager, the task directory by the daemon.
  EXPECT_EQ(created, std::vector<std::string>{dir});
  // The pool keeps its own record of the task beside the main store's row, under the same id.
  std::vector<volumedb::VolumeTask> copies = svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].id, t.id);

  std::shared_ptr<Task> rt = svc->OpenTask(t.id);
  // These two are looked for only after the open; EncryptedTaskOfALockedPoolOpensNothing shows
  // that a refused open leaves neither behind.
  EXPECT_TRUE(fs::exists(dir + "/task.db"));
  EXPECT_TRUE(fs::is_directory(dir + "/repository"));
  EXPECT_EQ(rt->BasePath(), dir);

  svc->DeleteTask(t.id);
  EXPECT_EQ(deleted, std::vector<std::string>{dir});
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
  EXPECT_EQ(svc->Manager().OpenCount(), 0u);
}

// Eight opens race for one task. Exactly one does the work and the other seven get its runtime,
// which the log lines confirm as 1 + 7 = 8.
TEST_F(M365TaskManagerTest, ConcurrentOpensShareOneRuntime) {
  model::M365BackupTask t = Create("shared");
  std::vector<std::shared_ptr<Task>> got(8);
  std::vector<std::thread> threads;
  // Each thread takes `i` by value and writes only its own slot, so `got` needs no lock; it is
  // read after the joins.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = svc->OpenTask(t.id); });
  for (auto& th : threads) th.join();
  for (const auto& rt : got) EXPECT_EQ(rt.get(), got[0].get());
  EXPECT_EQ(log.Count("opening task " + t.id), 1);
  EXPECT_EQ(log.Count("already open, reusing instance"), 7);
  // Upper-case text names the same task.
  std::string upper = t.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(svc->OpenTask(upper).get(), got[0].get());
}

// Two different causes, a pool that is not ready and a task directory that is gone, must end in
// the same code and kind, because opening may not rebuild a directory on its own.
TEST_F(M365TaskManagerTest, OpenRefusesUnreadyPoolsAndMissingDirectoriesWithoutCreatingAnything) {
  model::M365BackupTask unprovisioned = Create("a", "pool-2");
  model::M365BackupTask gone = Create("b");
  fs::remove_all(TaskDir(gone));
  not_ready.insert("pool-2");
  // Taken after the removal, so a directory that the failed open brought back would show up as a
  // difference.
  const std::set<std::string> before = Tree();
  for (const auto* t : {&unprovisioned, &gone}) {
    vask::errors::Error e = Caught([&] { svc->OpenTask(t->id); });
    EXPECT_TRUE(HasCode(e, kErrStoragePoolNotReady)) << e.what();
    EXPECT_EQ(e.kind(), vask::errors::Kind::kForbidden);
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(svc->Manager().OpenCount(), 0u);
}

TEST_F(M365TaskManagerTest, OpenBadInput) {
  // `rfind(prefix, 0) == 0` is a starts-with test; the rest of the text may vary.
  EXPECT_EQ(testing::ErrorOf([&] { svc->OpenTask("not-a-uuid"); }).rfind("invalid task id: ", 0), 0u);
  vask::errors::Error missing = Caught([&] { svc->OpenTask("6f1c1d4e-0000-4000-8000-000000000001"); });
  EXPECT_TRUE(HasCode(missing, kErrTaskNotFound));
  // One error answers to both codes: the service's own and that of the database error it wraps.
  EXPECT_TRUE(HasCode(missing, vask::database::kErrRecordNotFound));
  EXPECT_EQ(std::string(missing.what()), "task not found: record not found");

  // This task exists but its tenant has no application, so the open gets past the task lookup and
  // fails at the next one.
  model::M365BackupTask orphan = AddTask("no app", false, {1}, "tenant-without-app");
  EXPECT_EQ(testing::ErrorOf([&] { svc->OpenTask(orphan.id); }).rfind("get application failed: ", 0), 0u);

  // The failed open registered nothing, so both calls refuse the id, each with its own wording.
  EXPECT_EQ(testing::ErrorOf([&] { svc->Manager().GetTask(orphan.id); }), "task " + orphan.id + " not open");
  EXPECT_EQ(testing::ErrorOf([&] { svc->Manager().CloseTask(orphan.id); }), "task " + orphan.id + " not found");
}

// A runtime that outlives its pool's unlocked state must refuse writes rather than fall back to
// plain ones. The audit is run before and after the refused write, and again after the recovery,
// and has to find only encrypted data each time.
TEST_F(M365TaskManagerTest, EncryptedTaskNeverWritesPlaintextAfterThePoolGoes) {
  model::M365BackupTask t = Create("secret", "pool-1", /*encrypted=*/true);
  std::shared_ptr<Task> rt = svc->OpenTask(t.id);
  ASSERT_TRUE(rt->HasEncryptor());
  repo::Bucket b = rt->Repo()->GetOrCreateBucket("/users/u1/drive");
  repo::testing::StringSource src(repo::testing::RandomBytes(64 << 10, 1));
  b.Store({}, "/items/a:1", "", &src);
  rt->Repo()->SealAllActivePacks();
  EXPECT_EQ(rt->Repo()->AuditEncryptionStateExhaustive(), repo::DiskEncryptionState::kEncrypted);

  // The test still holds `rt` and the bucket `b` here, as a backup under way would. The runtime
  // stays marked as encrypted, which is what turns the next write into an error.
  svc->OnStoragePoolNotReady()("pool-1");
  EXPECT_TRUE(rt->EncryptionEnabled());
  repo::testing::StringSource more(repo::testing::RandomBytes(64 << 10, 2));
  // Storing and sealing share one closure because the test accepts the refusal from either step.
  vask::errors::Error e = Caught([&] {
    b.Store({}, "/items/b:1", "", &more);
    rt->Repo()->SealAllActivePacks();
  });
  EXPECT_TRUE(HasCode(e, repo::kErrStoragePoolLocked)) << e.what();
  EXPECT_EQ(rt->Repo()->AuditEncryptionStateExhaustive(), repo::DiskEncryptionState::kEncrypted);

  // Still locked: the same runtime; unlocked again: a fresh one that writes.
  keys->locked.insert("pool-1");
  // While the key is locked a new runtime could not write either, so the old one is handed back.
  // Once the key is available, the next open replaces it.
  EXPECT_EQ(svc->OpenTask(t.id).get(), rt.get());
  keys->locked.clear();
  std::shared_ptr<Task> again = svc->OpenTask(t.id);
  EXPECT_NE(again.get(), rt.get());
  EXPECT_FALSE(again->EncryptorLocked());
  repo::testing::StringSource third(repo::testing::RandomBytes(64 << 10, 3));
  again->Repo()->GetOrCreateBucket("/users/u1/drive").Store({}, "/items/c:1", "", &third);
  again->Repo()->SealAllActivePacks();
  EXPECT_EQ(again->Repo()->AuditEncryptionStateExhaustive(), repo::DiskEncryptionState::kEncrypted);
}

// The key is needed before anything is written, so a locked pool leaves no task.db, no repository
// and no entry among the open runtimes.
TEST_F(M365TaskManagerTest, EncryptedTaskOfALockedPoolOpensNothing) {
  model::M365BackupTask t = Create("locked", "pool-1", /*encrypted=*/true);
  keys->locked.insert("pool-1");
  vask::errors::Error e = Caught([&] { svc->OpenTask(t.id); });
  EXPECT_TRUE(HasCode(e, repo::kErrStoragePoolLocked));
  EXPECT_EQ(std::string(e.what()), "initialize task: storage pool is locked");
  EXPECT_FALSE(fs::exists(TaskDir(t) + "/task.db"));
  EXPECT_FALSE(fs::exists(TaskDir(t) + "/repository"));
  EXPECT_EQ(svc->Manager().OpenCount(), 0u);
}

// Claiming changes the main store and the copy on the pool together. If the copy fails, the state
// must still be idle with its manual priority, so the user's request stays waiting and no snapshot
// row is left.
TEST_F(M365TaskManagerTest, ClaimFailsWholeWhenTheMirrorCannotBeWritten) {
  model::M365BackupTask t = Create("claim");
  AddUsers({MakeUser("u1", "Ann")});
  std::shared_ptr<Task> rt = svc->OpenTask(t.id);
  rt->EnableUsers({"u1"});
  rt->TriggerUserBackup({"u1"});
  // Closing only the volume database makes the mirror write fail while the main store keeps
  // working.
  rt->VolumeDB()->Close();
  EXPECT_FALSE(testing::ErrorOf([&] { rt->FetchAndClaimBackup(); }).empty());
  model::BackupState s = store->GetBackupState({}, t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
  EXPECT_EQ(s.trigger_priority, model::kPriorityManual);
  EXPECT_EQ(s.status, model::Status::kIdle);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 0);
}

TEST_F(M365TaskManagerTest, ClaimMirrorsSnapshotAndState) {
  model::M365BackupTask t = Create("claim");
  AddUsers({MakeUser("u1", "Ann")});
  std::shared_ptr<Task> rt = svc->OpenTask(t.id);
  // The list is empty, yet the claim below returns u1, the one user added, so an empty list does
  // not mean nobody.
  rt->EnableUsers({});
  rt->TriggerBackup();
  model::BackupState s = rt->FetchAndClaimBackup();
  EXPECT_EQ(s.entity_id, "u1");
  std::vector<volumedb::VolumeSnapshot> snaps = rt->VolumeDB()->ListAllSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // The mirrored snapshot carries the version that the claim has just assigned.
  EXPECT_EQ(snaps[0].version, s.latest_version);
  std::vector<volumedb::VolumeBackupState> states = rt->VolumeDB()->ListAllBackupStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].status, static_cast<int>(s.status));

  // Retention side: empty version lists touch nothing; a size is mirrored.
  rt->DeleteSnapshotsByVersions(s.GetBackupID(), {});
  EXPECT_EQ(rt->VolumeDB()->ListAllSnapshots().size(), 1u);
  rt->UpdateTotalSize(s.GetBackupID(), 777);
  EXPECT_EQ(rt->VolumeDB()->ListAllBackupStates()[0].total_size, 777);
  // Deleting by version has to remove the snapshot from the pool's copy and from the main store
  // alike, as the two checks below confirm.
  rt->DeleteSnapshotsByVersions(s.GetBackupID(), {s.latest_version});
  EXPECT_TRUE(rt->VolumeDB()->ListAllSnapshots().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_snapshots"), 0);
}

TEST_F(M365TaskManagerTest, RetentionManagerAndNamesOfATarget) {
  model::M365BackupTask t = Create("names");
  std::shared_ptr<Task> rt = svc->OpenTask(t.id);
  // Both services are refused, but with different texts: mailbox as not yet implemented,
  // sharepoint as unsupported.
  EXPECT_EQ(testing::ErrorOf([&] { rt->GetServiceRetentionManager("u1", model::M365Service::kMailbox); }),
            "mailbox data deletion not yet implemented");
  EXPECT_EQ(testing::ErrorOf([&] { rt->GetServiceRetentionManager("u1", model::M365Service::kSharepoint); }),
            "unsupported service: sharepoint");
  auto rm = rt->GetServiceRetentionManager("u1", model::M365Service::kDrive);
  ASSERT_NE(rm, nullptr);
  rm->Close();
  EXPECT_TRUE(fs::exists(TaskDir(t) + "/users/u1-drive.db"));
  const model::BackupID id{model::EntityType::kUser, "u1", model::M365Service::kDrive};
  EXPECT_EQ(rt->GetRepoBackupBucketName(id), "/users/u1/drive");
  EXPECT_EQ(rt->GetBackupErrorLogPath(id), TaskDir(t) + "/users/u1-drive-errors.log");
  // A user id becomes part of a file name and of a bucket path, as in `/users/u1-drive.db` above.
  // An id such as `../x` would lead out of the users directory, so separators, dot names, blanks
  // and control characters are refused before any path is built.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "x\n"}) {
    vask::errors::Error e = Caught([&] { rt->GetServiceRetentionManager(bad, model::M365Service::kDrive); });
    EXPECT_TRUE(HasCode(e, kErrInvalidUserID)) << bad;
  }
  EXPECT_EQ(ValidUserID("3f2a.b_c-d!e"), "3f2a.b_c-d!e");
  // The letter itself is allowed, so it is the length of 129 that is refused.
  EXPECT_TRUE(HasCode(Caught([] { ValidUserID(std::string(129, 'a')); }), kErrInvalidUserID));
}

// The first call makes two folders; the second finds them and makes none, yet still logs success,
// hence two log lines.
TEST_F(M365TaskManagerTest, PoolReadyTwiceKeepsExistingFolders) {
  auto ready = svc->OnStoragePoolReady();
  ready("pool-2");
  EXPECT_EQ(created.size(), 2u);
  ready("pool-2");
  EXPECT_EQ(created.size(), 2u);
  EXPECT_EQ(log.Count("created m365 backups and restore logs structures for storage pool pool-2 successfully"), 2);
}

TEST_F(M365TaskManagerTest, ReinitOrphanWritesOnlyTheCopyWhenTheDirectorySurvived) {
  model::M365BackupTask kept = Create("kept");
  model::M365BackupTask lost = Create("lost");
  const std::string file = TaskDir(kept) + "/users/u1-drive.db";
  { std::ofstream(file) << "user data"; }
  auto vdb = svc->Volumes().Open(VolumeDBPath(PoolPath()));
  // Both tasks lose their copy on the pool, but only `lost` also loses its directory, which gives
  // the two cases to tell apart.
  vdb->DeleteTask(kept.id);
  vdb->DeleteTask(lost.id);
  fs::remove_all(TaskDir(lost));
  // Creating the tasks has already recorded both directories; without the clear they would hide
  // what the rebuild itself creates.
  created.clear();
  svc->Manager().ReinitOrphanTaskDirs(PoolPath());
  // The surviving directory keeps its contents and is not created again, while both tasks get
  // their copy back.
  EXPECT_EQ(ReadFile(file), "user data");
  EXPECT_EQ(created, std::vector<std::string>{TaskDir(lost)});
  EXPECT_TRUE(fs::is_directory(TaskDir(lost) + "/users"));
  EXPECT_EQ(vdb->ListAllTasks().size(), 2u);
}

TEST_F(M365TaskManagerTest, ReinitOrphanLeavesTasksOfOtherPools) {
  model::M365BackupTask other = Create("other", "pool-2");
  fs::remove_all(TaskDir(other));
  // Runs before the clear, so whatever this call creates for the pool is not counted against the
  // rebuild.
  svc->Manager().OnStoragePoolReady(PoolPath());
  created.clear();
  svc->Manager().ReinitOrphanTaskDirs(PoolPath());
  EXPECT_TRUE(created.empty());
  EXPECT_FALSE(fs::exists(TaskDir(other)));
}

// The event per user goes out for each storageFull report, while the task-level event and its
// legacy form are held back for three hours per code.
TEST_F(M365TaskManagerTest, TaskFailureEventsAtMostOncePerCodeInThreeHours) {
  TaskManager& m = svc->Manager();
  for (int i = 0; i < 3; ++i) m.ReportBackupError("t1", "Task", "u1", "Ann", "storageFull");
  EXPECT_EQ(events->Count("M365UserBackupTaskFailedV1"), 3);
  EXPECT_EQ(events->Count("M365BackupTaskFailedStorageFullV1"), 1);
  EXPECT_EQ(events->legacy, std::vector<std::string>{"m365BackupTaskFailedStorageFull"});
  // Another code has its own quiet period, so it is reported at once although storageFull has just
  // been sent.
  m.ReportBackupError("t1", "Task", "u1", "Ann", "throttled");
  EXPECT_EQ(events->Count("M365BackupTaskFailedOtherV1"), 1);
  // Exactly three hours later the code may be reported again; the limit itself already counts as
  // expired.
  now = now.load() + std::chrono::hours(3);
  m.ReportBackupError("t1", "Task", "u1", "Ann", "storageFull");
  EXPECT_EQ(events->Count("M365BackupTaskFailedStorageFullV1"), 2);
  for (int i = 0; i < 3; ++i) m.ReportBackupError("t1", "Task", "u1", "Ann", "unlicensed");
  EXPECT_EQ(events->Count("M365UserAccountUnlicensedV1"), 3);
  // Three storageFull, one throttled and one later storageFull make 5. The three unlicensed
  // reports raise their own event and add nothing here.
  EXPECT_EQ(events->Count("M365UserBackupTaskFailedV1"), 5);
}

TEST_F(M365TaskManagerTest, InitTaskWithPlainDirectoriesRefusesAnExistingOneAndWritesNoCopy) {
  model::M365BackupTask t = AddTask("manual");
  svc->Manager().OnStoragePoolReady(PoolPath());
  fs::create_directories(TaskDir(t) + "/users");
  svc->RegisterCreatePathFunc({});  // plain directories
  // The directory is already there, so InitTask fails, and it must do so before it writes the copy
  // to the pool.
  EXPECT_EQ(testing::ErrorOf([&] { svc->Manager().InitTask(t); }).rfind("create task directory failed: ", 0), 0u);
  EXPECT_TRUE(svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks().empty());
  // `fs::remove` takes only an empty directory, so the child goes first.
  fs::remove(TaskDir(t) + "/users");
  fs::remove(TaskDir(t));
  svc->Manager().InitTask(t);
  struct stat st {};
  ASSERT_EQ(::stat(TaskDir(t).c_str(), &st), 0);
  // The process mask can be read only by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode follows the mask: 022 leaves 0755, while 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_EQ(svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks().size(), 1u);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
