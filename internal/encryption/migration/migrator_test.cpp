// The migrator against the daemon stand-in, whose encrypted folders are
// real gocryptfs mounts in the test's own mount namespace, and a real
// PostgreSQL.

#include "internal/encryption/migration/migrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/layout.h"
#include "internal/encryption/system/test_daemon.h"
#include "internal/encryption/system/test_modes.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/model/shared_drive.h"
#include "internal/upload/checksum/checksum.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::migration {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
using model::Uuid;
using system::testing::Mode;
using system::testing::Slurp;

// One password serves for laying out a drive, unlocking it and migrating it, because the mounts
// are real and have to open with the key the drive was created with.
constexpr const char* kPassword = "pool password";

// One flat record for all three events. RecordingNotifier fills it by position, so the field order
// is part of its contract: a "finished" entry has to pass 0 for percent to reach code and
// required. Fields an event does not carry keep their defaults.
struct Sent {
  std::string what;  // "started", "progress", "finished"
  bool personal = false;
  Uuid id;
  double percent = 0;
  std::string code;
  std::int64_t required = 0;
};

// Keeps the notifications in arrival order so that a test can check their number, order and values
// after the run.
class RecordingNotifier final : public Notifier {
 public:
  void Started(bool personal, const Uuid& id) override { Add({"started", personal, id}); }
  void Progress(bool personal, const Uuid& id, double percent) override { Add({"progress", personal, id, percent}); }
  void Finished(bool personal, const Uuid& id, const std::string& code, std::int64_t required) override {
    Add({"finished", personal, id, 0, code, required});
  }
  // Returns copies taken under the lock, so the result stays valid while more events arrive. An
  // index counts within one kind of event: Of("progress")[0] is the first progress event, whatever
  // was sent before it.
  std::vector<Sent> Of(const std::string& what) {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.what == what) out.push_back(s);
    }
    return out;
  }

 private:
  void Add(Sent s) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// What a migrated file must keep: content, permission bits, owner, group and modification time to
// the nanosecond. The defaulted comparison covers every field. Inode and change time are left out
// on purpose, since a copied file cannot keep them.
struct Stamp {
  std::string content;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// Reads the attributes with lstat, so those of a link would be its own. The mask 07777 drops the
// file type and keeps the permission, set-id and sticky bits. Time is folded into one number:
// 1'600'000'007 s and 861'000 ns give 1'600'000'007'000'861'000, which needs the 64-bit cast
// before the multiplication. The check is an EXPECT because an ASSERT cannot be used in a function
// that returns a value.
Stamp StampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {Slurp(path), st.st_mode & 07777, st.st_uid, st.st_gid,
          std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Builds a whole migrator around a temporary database, a temporary volume with pool p1 and the
// test daemon. A test usually creates a drive row, lays out the folder of the same name, calls
// OnStoragePoolReady to get the drive on the hybrid list, and then migrates.
class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = db::testing::RequireServer();
    // Skipping returns from SetUp here, so the members below stay null. TearDown still runs after
    // a skip and has to cope with that.
    if (!server) GTEST_SKIP() << "no PostgreSQL";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is unavailable here";
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    service_ = temp_->StartService();
    raw_ = db::postgres::RawDB(*service_);
    // The pool's root folder; a drive's full path is this plus "/" and its name.
    srv_ = vol_.Pool("p1");
    // Drive names lead to their pools through the database.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(raw_), zdpath::NewMultiPoolVolumePaths(vol_.Dir().string()), [] { return std::string("p1"); }));
    zd_ = std::make_unique<system::testing::TestDaemon>(vol_.Dir().string(), true, true);
    status_ = std::make_shared<drive::StatusStore>(raw_, nullptr, paths_, log_.Logger());
    modes_ = mode::Manager::New(paths_, ".encryption_migration/mode_list.json", mode::NewDBLookups(raw_), log_.Logger());
    encryptor_ = system::New(paths_, log_.Logger(), zd_->Client().get(), modes_, std::string(system::kDefaultEncryptionSnapshotDir), "Btrfs");
    notifier_ = std::make_shared<RecordingNotifier>();
    MigratorDeps deps;
    deps.db = service_;
    deps.zdc = zd_->Client().get();
    deps.status = status_;
    deps.encryptor = encryptor_;
    deps.modes = modes_;
    deps.notifier = notifier_;
    deps.logger = log_.Logger();
    deps.service_paths = &paths_;
    // The migrator takes its hooks once, at construction. This wrapper looks at after_copy_ at
    // each call instead, so a test can set, replace or clear its own hook later without building a
    // new migrator.
    deps.after_copy = [this](const std::string& target) {
      if (after_copy_) after_copy_(target);
    };
    migrator_ = std::make_unique<EncryptedDriveMigrator>(deps);
  }
  void TearDown() override {
    // The migrator goes first because it holds a bare pointer to the daemon's client. The null
    // check is for a skipped SetUp, where no daemon was started.
    migrator_.reset();
    if (zd_) zd_->Daemon().Reset();
  }

  // A shared drive of pool p1 whose row says encrypted.
  Uuid SharedDrive(const std::string& name) {
    model::SharedDrive d;
    // No folder is laid out here. The caller creates one below srv_ with this same name, since the
    // name is what ties the row to the folder.
    d.name = name;
    d.settings.storage_pool_id = "p1";
    model::CreateSharedDrive(*raw_, d);
    status_->UpdateSharedDriveEncryption(model::EncryptionStatus::kEncrypted, "", {}, d.basic.id);
    return d.basic.id;
  }

  // A hybrid drive with `n` files in its data (some in a sub-folder, each
  // with its own owner, mode and time) and one in its trash.
  std::string HybridDrive(const std::string& name, int n) {
    std::map<std::string, std::string> files;
    // Every fifth file goes to the sub-folder: for n = 12 these are sub/f00.txt, sub/f05.txt and
    // sub/f10.txt, while f07.txt lies at the top. The loop below must build the names with the
    // same expression to find the files again.
    for (int i = 0; i < n; ++i) files[fmt::format("{}f{:02}.txt", i % 5 == 0 ? "sub/" : "", i)] = fmt::format("content {}", i);
    std::string d = srv_ + "/" + name;
    zd_->Daemon().LayOutHybridDrive(d, kPassword, files);
    for (int i = 0; i < n; ++i) {
      std::string p = d + "/.data/" + fmt::format("{}f{:02}.txt", i % 5 == 0 ? "sub/" : "", i);
      // Each file gets values of its own, so a copy that mixes up files or falls back to defaults
      // shows in the stamps. File 7 has owner 1007, group 2007, mode 0600 and 861'000 ns past the
      // second; the odd nanoseconds reveal a copy that keeps whole seconds only. Giving files away
      // like this needs root.
      EXPECT_EQ(::lchown(p.c_str(), 1000 + i, 2000 + i), 0);
      EXPECT_EQ(::chmod(p.c_str(), i % 2 ? 0600 : 0640), 0);
      // The access time is left as it is, and Stamp does not compare it.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000 + i, 123'000 * i}};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // This file makes the drive's total n + 1, which the progress counts in the tests rely on.
    std::ofstream(d + "/.trashcan/old.txt") << "in the trash";
    return d;
  }

  // Maps each file's path relative to the drive, such as ".data/sub/f00.txt", to its stamp, so two
  // maps compare the file set and the attributes at once. Directories are passed over; their
  // owner, mode and time are not compared.
  std::map<std::string, Stamp> Stamps(const std::string& drive) {
    std::map<std::string, Stamp> out;
    for (const char* tree : {"/.data", "/.trashcan"}) {
      for (const auto& e : fs::recursive_directory_iterator(drive + tree)) {
        if (!e.is_directory()) out[fs::relative(e.path(), drive).string()] = StampOf(e.path().string());
      }
    }
    return out;
  }

  // Asks the mode manager's list, not the folder on disk, and looks only at the shared drives of
  // p1.
  bool Hybrid(const Uuid& id) { return modes_->GetStoragePoolHybridModeDrives("p1").shared.count(id) > 0; }

  // The daemon keys its mounts by the path relative to the volume, so the volume's folder and one
  // slash are cut off; the point must lie below that folder. The result is the type the daemon
  // recorded, 3 for a hybrid unlock and 1 for a passphrase one, or -1 when nothing is mounted
  // there.
  int MountTypeOf(const std::string& point) {
    nlohmann::json mounts = zd_->Daemon().State()["mounts"];
    std::string rel = point.substr(vol_.Dir().string().size() + 1);
    return mounts.contains(rel) ? mounts[rel].value("type", -1) : -1;
  }

  // An empty string means that nothing was thrown, the same convention as the code of a successful
  // Finished.
  std::string CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return ToErrorCode(e);
    }
    return "";
  }

  // The order of these members matters, as they are destroyed from the bottom up. The migrator
  // goes first, then the hook it calls and the daemon whose client it uses, while the paths it
  // points to and the volume under the mounts go last.
  system::testing::TestVolume vol_;
  zdpath::ServicePaths paths_;
  std::string srv_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> raw_;
  std::shared_ptr<db::postgres::Service> service_;
  std::unique_ptr<system::testing::TestDaemon> zd_;
  std::shared_ptr<drive::StatusStore> status_;
  std::shared_ptr<mode::Manager> modes_;
  std::shared_ptr<system::Encryptor> encryptor_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::function<void(const std::string&)> after_copy_;
  std::unique_ptr<EncryptedDriveMigrator> migrator_;
};

TEST_F(MigratorTest, AHybridDriveMovesToPassphraseWithEveryFileKept) {
  Uuid team = SharedDrive("Team");
  std::string d = HybridDrive("Team", 50);
  ASSERT_EQ(MountTypeOf(d + "/.unencrypted"), 3);
  // The damage is made to the stored, encrypted file, so the drive still lists it. The block below
  // makes sure of the exact case wanted: opening works and reading fails with EIO. A file that
  // could not even be opened would test something else.
  zd_->Daemon().DamageEncryptedFile(d + "/.data/f07.txt");
  {
    int fd = ::open((d + "/.data/f07.txt").c_str(), O_RDONLY);
    char b;
    ASSERT_GE(fd, 0);
    ASSERT_LT(::read(fd, &b, 1), 0);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
  }
  std::map<std::string, Stamp> before = Stamps(d);
  // The damaged file has no readable content to compare, so it is taken out of both maps and
  // checked by its name alone.
  before.erase(".data/f07.txt");
  // Nothing has put the drive on the hybrid list so far; the pool's start-up work does it here,
  // and a migration only looks at that list.
  migrator_->OnStoragePoolReady("p1");
  ASSERT_TRUE(Hybrid(team));

  std::string second;
  bool migrating = false;
  // This runs inside the outer MigrateAllDrives, right after a copy, so the state it sees is that
  // of a migration in progress. The second run asks for another pool, p2, and is refused all the
  // same: the guard belongs to the migrator, not to a pool. Once a code was caught, the later
  // copies skip the hook.
  after_copy_ = [&](const std::string&) {
    if (!second.empty()) return;
    second = CodeOf([&] { migrator_->MigrateAllDrives("p2", kPassword); });
    migrating = migrator_->IsSharedDriveMigrating(team) && migrator_->GetDriveMigrationSummary().migrating;
  };
  migrator_->MigrateAllDrives("p1", kPassword);

  EXPECT_EQ(second, kCodeMigratingAlready);
  EXPECT_TRUE(migrating);
  EXPECT_FALSE(migrator_->IsSharedDriveMigrating(team));
  EXPECT_FALSE(Hybrid(team));
  EXPECT_TRUE(migrator_->IsMigrationCompleted("p1"));
  std::map<std::string, Stamp> after = Stamps(d);
  EXPECT_EQ(after.count(".data/f07.txt"), 1u);  // still listed, never deleted
  after.erase(".data/f07.txt");
  EXPECT_EQ(after, before);
  EXPECT_EQ(MountTypeOf(d + "/.unencrypted"), 1);  // unlocked with PASSPHRASE
  // The skipped file is named by its path in the validation snapshot's decrypted view, since that
  // is where the migrator reads from, not by its path in the drive.
  EXPECT_TRUE(log_.Contains("skip " + srv_ + "/.migration_snapshot_tmp/validation/Team/.unencrypted/.data/f07.txt"));
  EXPECT_TRUE(log_.Contains("drive migrations of storage pool p1 are finished"));

  // 51 files: a step of one, so progress after each, then 100.
  auto progress = notifier_->Of("progress");
  // The unreadable file counts as a step too; without it there would be 51 events, not 52. The
  // first is 1/51, about 1.96 percent, the one at index 50 is 51/51, and index 51 is the closing
  // 100.
  ASSERT_EQ(progress.size(), 52u);
  EXPECT_DOUBLE_EQ(progress[0].percent, 100.0 / 51);
  EXPECT_DOUBLE_EQ(progress[50].percent, 100);
  EXPECT_DOUBLE_EQ(progress[51].percent, 100);
  auto finished = notifier_->Of("finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].code, "");
  EXPECT_FALSE(finished[0].personal);
  EXPECT_EQ(finished[0].id, team);
  // The temporary snapshots are gone.
  EXPECT_TRUE(fs::is_empty(srv_ + "/.migration_snapshot_tmp/validation"));
  EXPECT_TRUE(fs::is_empty(srv_ + "/.migration_snapshot_tmp/recovery"));

  // Nothing left to do.
  migrator_->MigrateAllDrives("p1", kPassword);
  EXPECT_TRUE(log_.Contains("all drives are migrated already, skip migration"));
}

TEST_F(MigratorTest, ProgressOfABigDriveGoesInStepsAndLeftOversGoFirst) {
  Uuid big = SharedDrive("Big");
  HybridDrive("Big", 249);  // and one file in the trash: 250
  Uuid gone = Uuid::NewRandom();  // on the list, but its record is gone
  // This has to come before OnStoragePoolReady, which loads what is written here. It is the only
  // way to get an id without a database row onto the list.
  modes_->Init("p1", {}, {big, gone}, {}, {}, {});  // the list file the ready pool reads
  migrator_->OnStoragePoolReady("p1");
  // A validation snapshot left by an interrupted run.
  fs::create_directories(srv_ + "/.migration_snapshot_tmp/validation/Big/.data");
  migrator_->MigrateAllDrives("p1", kPassword);

  EXPECT_TRUE(log_.Contains("legacy snapshot " + srv_ + "/.migration_snapshot_tmp/validation/Big is removed"));
  EXPECT_FALSE(Hybrid(big));
  // An item that cannot be resolved stays on the list and marks the run as failed, yet it does not
  // keep Big from being migrated in the same run.
  EXPECT_TRUE(Hybrid(gone));
  EXPECT_TRUE(log_.Contains("path helper not found for shared drive " + gone.String()));
  EXPECT_TRUE(log_.Contains("some of drive migrations of storage pool p1 are failed"));
  auto progress = notifier_->Of("progress");
  ASSERT_EQ(progress.size(), 126u);  // after files 2, 4, ... 250, then 100
  // Two of 250 files are 0.8 percent and four are 1.6. Index 124 is the 125th step, file 250 of
  // 250, and the last event is the closing 100 that every finished drive gets here.
  EXPECT_DOUBLE_EQ(progress[0].percent, 0.8);
  EXPECT_DOUBLE_EQ(progress[1].percent, 1.6);
  EXPECT_DOUBLE_EQ(progress[124].percent, 100);
  EXPECT_DOUBLE_EQ(progress[125].percent, 100);
  // The missing drive gets neither a notification nor a record.
  EXPECT_EQ(notifier_->Of("started").size(), 1u);
  EXPECT_EQ(raw_->MustQueryRow("SELECT count(*) FROM encrypted_shared_drive_failed_migrations").Get<std::int64_t>(0), 0);
}

TEST_F(MigratorTest, ACopyThatDoesNotMatchLeavesTheDriveAndTheListAlone) {
  Uuid team = SharedDrive("Team");
  std::string d = HybridDrive("Team", 12);
  std::map<std::string, Stamp> before = Stamps(d);
  migrator_->OnStoragePoolReady("p1");
  int copies = 0;
  // The extra byte lands between the copy and its proof, so the fifth file's CRC-32 no longer
  // matches its source. The target is in the recovery snapshot, which is why the drive itself can
  // stay untouched.
  after_copy_ = [&](const std::string& target) {
    if (++copies == 5) std::ofstream(target, std::ios::app) << "!";
  };
  migrator_->MigrateAllDrives("p1", kPassword);

  EXPECT_TRUE(Hybrid(team));
  // Compares content and attributes of the data and the trash, so a drive that was partly replaced
  // would show here.
  EXPECT_EQ(Stamps(d), before);
  EXPECT_EQ(MountTypeOf(d + "/.unencrypted"), 3);  // unlocked again as it was
  EXPECT_TRUE(log_.Contains("checksum not match"));
  EXPECT_TRUE(log_.Contains("some of drive migrations of storage pool p1 are failed"));
  auto finished = notifier_->Of("finished");
  ASSERT_EQ(finished.size(), 1u);
  // A checksum mismatch has no code of its own and is reported as unknown; the log line checked
  // above is what tells the cause.
  EXPECT_EQ(finished[0].code, kCodeUnknown);
  EXPECT_TRUE(fs::is_empty(srv_ + "/.migration_snapshot_tmp/validation"));
  EXPECT_TRUE(fs::is_empty(srv_ + "/.migration_snapshot_tmp/recovery"));

  // The failure is recorded and shows in the summary.
  model::DriveMigrationSummary s = migrator_->GetDriveMigrationSummary();
  EXPECT_TRUE(s.need_migration);
  EXPECT_FALSE(s.migrating);
  EXPECT_EQ(s.storage_pool_ids, std::vector<std::string>{"p1"});
  ASSERT_TRUE(s.last_migration);
  ASSERT_EQ(s.last_migration->failed_shared_drive_migration.size(), 1u);
  EXPECT_EQ(s.last_migration->failed_shared_drive_migration[0].shared_drive_id, team);
  EXPECT_EQ(s.last_migration->failed_shared_drive_migration[0].error_code, kCodeUnknown);

  // Without the fault the next run migrates it.
  after_copy_ = nullptr;
  // The stored failure does not keep the drive from being tried again, and the drive is still on
  // the list from the failed run.
  migrator_->MigrateAllDrives("p1", kPassword);
  EXPECT_FALSE(Hybrid(team));
  EXPECT_EQ(Stamps(d), before);
}

TEST_F(MigratorTest, ADriveWithoutItsTrashFailsWithTheWalkError) {
  Uuid team = SharedDrive("Team");
  std::string d = HybridDrive("Team", 3);
  // Its decrypted view loses ".trashcan".
  zd_->Client()->DriveEncryptionLock(d);
  zd_->Client()->DriveEcryptfsMount(kPassword, d + "/.encrypted", d + "/.unencrypted");
  fs::remove_all(d + "/.unencrypted/.trashcan");
  zd_->Client()->DriveEcryptfsUnmount(d + "/.unencrypted");
  zd_->Client()->DriveEncryptionUnlock(kPassword, d, {client::WithMountType(client::EcryptfsMountType::kHybrid)});
  // Stamps would walk ".trashcan" as well, the very folder removed here, so only the text of the
  // data files is kept for the comparison.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(d + "/.data")) {
    if (e.is_regular_file()) before[e.path().string()] = Slurp(e.path());
  }
  migrator_->OnStoragePoolReady("p1");
  auto helper = access::GetSharedDrivePathHelperMap(paths_, *service_, {team}).helpers.at(team);
  std::string what;
  try {
    // Migrate is called directly because MigrateAllDrives records a single drive's failure instead
    // of throwing it, and this test needs the message.
    migrator_->Migrate(kPassword, helper);
  } catch (const std::exception& e) {
    what = e.what();
  }
  EXPECT_NE(what.find("migrate drive: "), std::string::npos) << what;
  EXPECT_NE(what.find(".trashcan"), std::string::npos) << what;
  EXPECT_TRUE(log_.Contains("migrate shared drive: " + d));
  EXPECT_TRUE(Hybrid(team));
  for (const auto& [p, text] : before) EXPECT_EQ(Slurp(p), text) << p;
}

TEST_F(MigratorTest, AHybridSnapshotIsMigratedInPlaceAndStaysReadOnly) {
  Uuid team = SharedDrive("Team");
  std::string d = HybridDrive("Team", 4);
  Uuid snap = Uuid::NewRandom();
  // The row's id is also the name the snapshot is taken under below; this is how the folder and
  // the record are matched.
  raw_->Exec("INSERT INTO shared_drive_snapshots (id, name, shared_drive_id) VALUES ($1, 's', $2)",
             {snap.String(), team.String()});
  // The snapshot is taken while the drive is locked, and the drive is then unlocked in hybrid mode
  // again. All this comes before OnStoragePoolReady, which must find the snapshot to list it.
  zd_->Client()->DriveEncryptionLock(d);
  zd_->Client()->DriveSnapshotTake(d, snap.String());
  zd_->Client()->DriveEncryptionUnlock(kPassword, d, {client::WithMountType(client::EcryptfsMountType::kHybrid)});
  migrator_->OnStoragePoolReady("p1");
  ASSERT_EQ(modes_->GetHybridModeSnapshots().shared[team].count(snap), 1u);
  auto drive = access::GetSharedDrivePathHelperMap(paths_, *service_, {team}).helpers.at(team);
  auto helper = drive.ToSnapshotPath(snap.String());
  std::string sp = helper.DriveFullPath();
  ASSERT_TRUE(fs::is_directory(sp + "/.encrypted")) << sp;
  EXPECT_TRUE(migrator_->GetSharedDriveSnapshotMigration(team, snap).need_migration);

  migrator_->MigrateSnapshot(kPassword, helper);
  // Indexing the returned map yields an empty set for a drive that is not in it, so this holds
  // whether the drive's entry is empty or gone altogether.
  EXPECT_EQ(modes_->GetHybridModeSnapshots().shared[team].count(snap), 0u);
  EXPECT_FALSE(migrator_->GetSharedDriveSnapshotMigration(team, snap).need_migration);
  EXPECT_TRUE(Hybrid(team));  // the drive itself is another item
  EXPECT_TRUE(log_.Contains("migration for drive snapshot " + sp + " completed"));
  auto progress = notifier_->Of("progress");
  ASSERT_EQ(progress.size(), 1u);  // a snapshot sends only the end
  EXPECT_DOUBLE_EQ(progress[0].percent, 100);
  // Its content reads as before through a view of its own.
  zd_->Client()->DriveEcryptfsMount(kPassword, sp + "/.encrypted", srv_ + "/view");
  EXPECT_EQ(Slurp(srv_ + "/view/.data/f01.txt"), "content 1");
  zd_->Client()->DriveEcryptfsUnmount(srv_ + "/view");

  // Once migrated, it is left alone.
  migrator_->MigrateSnapshot(kPassword, helper);
  EXPECT_TRUE(log_.Contains("snapshot " + sp + " is migrated already, skip migration"));
}

TEST_F(MigratorTest, ARestoredMigratedSnapshotLeavesTheDriveLockedAndOffTheList) {
  Uuid team = SharedDrive("Team");
  std::string d = HybridDrive("Team", 2);
  migrator_->OnStoragePoolReady("p1");
  auto helper = access::GetSharedDrivePathHelperMap(paths_, *service_, {team}).helpers.at(team);
  // Registering an operation by hand plays the part of a running job. The update has to give way
  // without throwing, and the drive stays on the list.
  modes_->RegisterOp(d, mode::kOpEncryption);  // another job holds the drive: nothing happens
  migrator_->UpdateDriveModeAfterMigrationRestoration(helper);
  EXPECT_TRUE(Hybrid(team));
  modes_->UnregisterOp(d);

  migrator_->UpdateDriveModeAfterMigrationRestoration(helper);
  EXPECT_FALSE(Hybrid(team));
  // Mode 0 on the data folder and no mount on the decrypted view together mean locked. The drive
  // started out unlocked, so the update locked it and did not unlock it again.
  EXPECT_EQ(Mode(d + "/.data"), 0u);
  EXPECT_EQ(MountTypeOf(d + "/.unencrypted"), -1);
  EXPECT_TRUE(log_.Contains("drive " + d + " is unset hybrid mode after migration-restoration"));
  EXPECT_NO_THROW(modes_->RegisterOp(d, mode::kOpUnlock));  // released again
}

TEST_F(MigratorTest, DeletedDrivesLeaveTheListAndOtherChangesDoNot) {
  Uuid team = SharedDrive("Team");
  // A folder laid out by the test volume is enough here, since only the list is examined and
  // nothing is mounted or copied.
  system::testing::TestVolume::Drive(srv_ + "/Team");
  migrator_->OnStoragePoolReady("p1");
  ASSERT_TRUE(Hybrid(team));
  migrator_->OnSharedDriveChanged("update", "p1", team);
  EXPECT_TRUE(Hybrid(team));
  migrator_->OnSharedDriveChanged("delete", "p1", team);
  EXPECT_FALSE(Hybrid(team));
  migrator_->OnSharedDriveChanged("delete", "p1", team);  // gone already: no error escapes

  // Both hooks get a policy whose random id is on no list. Nothing is asserted afterwards; the
  // test passes if they return without throwing.
  model::Policy kept;
  kept.basic.id = Uuid::NewRandom();
  kept.quota = 5;
  kept.storage_pool_id = "p1";
  migrator_->PostPersonalDriveUpdateFn()("ann", "", kept);
  migrator_->PostSystemTrashDeleteFn()(kept);
}

TEST_F(MigratorTest, SummaryListsEveryWaitingDriveOnceAFailureIsStored) {
  Uuid a = SharedDrive("A"), b = SharedDrive("B"), done = SharedDrive("Done");
  for (const char* n : {"A", "B", "Done"}) system::testing::TestVolume::Drive(srv_ + "/" + n);
  migrator_->OnStoragePoolReady("p1");
  // Before any failure: no last migration.
  model::DriveMigrationSummary s = migrator_->GetDriveMigrationSummary();
  EXPECT_TRUE(s.need_migration);
  EXPECT_FALSE(s.last_migration);
  // Taken off the list before the records are inserted, so Done has a stored failure but no longer
  // waits for a migration.
  modes_->UnsetHybridModeForSharedDrive("p1", done);

  // Drive A gets two records, one an hour old and one new; Done gets one; B gets none. The
  // parameter $2 is used twice, which gives both of A's rows the same drive.
  raw_->Exec("INSERT INTO encrypted_shared_drive_failed_migrations (id, created_at, shared_drive_id, error_code) VALUES "
             "($1, now() - interval '1 hour', $2, 'E_OLD'), ($3, now(), $2, 'E_INSUFFICIENT_CONSOLE_CAPACITY'), "
             "($4, now(), $5, 'E_UNKNOWN')",
             {Uuid::NewRandom().String(), a.String(), Uuid::NewRandom().String(), Uuid::NewRandom().String(), done.String()});
  s = migrator_->GetDriveMigrationSummary();
  ASSERT_TRUE(s.last_migration);
  EXPECT_FALSE(s.last_migration->success);
  std::map<Uuid, std::string> codes;
  for (const auto& f : s.last_migration->failed_shared_drive_migration) codes[f.shared_drive_id] = f.error_code;
  // A shows its newest code, not E_OLD. B has no record but still waits, so it is listed as
  // E_UNKNOWN. Done is missing despite its record, because only drives still on the list are
  // reported.
  EXPECT_EQ(codes, (std::map<Uuid, std::string>{{a, "E_INSUFFICIENT_CONSOLE_CAPACITY"}, {b, "E_UNKNOWN"}}));
}

// OnStoragePoolReady is not called here, so no list is loaded. The query has to answer with two
// plain false values rather than throw.
TEST_F(MigratorTest, SnapshotStateBeforeTheListIsLoadedIsNeitherNeededNorRunning) {
  auto st = migrator_->GetSharedDriveSnapshotMigration(SharedDrive("Team"), Uuid::NewRandom());
  EXPECT_FALSE(st.need_migration);
  EXPECT_FALSE(st.migrating);
}

TEST_F(MigratorTest, TheNightlyJobFollowsTheScheduleSwitch) {
  // With the switch still off, the function is only remembered. ScheduleDriveMigration then stores
  // the switch and registers the job with that function.
  migrator_->SetupCronjobFn([] {});
  EXPECT_FALSE(migrator_->CronjobRegistered());
  migrator_->ScheduleDriveMigration();
  EXPECT_TRUE(migrator_->CronjobRegistered());
  migrator_->ScheduleDriveMigration();  // only the switch again
  EXPECT_TRUE(migrator_->CronjobRegistered());
  // The aggregate is true only if every schedule row is enabled.
  EXPECT_TRUE(raw_->MustQueryRow("SELECT bool_and(enable) FROM encrypted_drive_migration_schedules").Get<bool>(0));

  // After a restart the switch registers the job again.
  MigratorDeps deps{service_, zd_->Client().get(), status_, encryptor_, modes_, nullptr, nullptr, log_.Logger()};
  deps.service_paths = &paths_;
  EncryptedDriveMigrator again(std::move(deps));
  again.SetupCronjobFn([] {});
  EXPECT_TRUE(again.CronjobRegistered());
}

// Each case is thrown again as its original type and must lead to the expected code, even when the
// cause sits inside a wrapping error.
TEST(ToErrorCodeTest, Codes) {
  namespace errs = vask::errors;
  struct Case {
    std::exception_ptr err;
    std::string_view code;
  };
  // Adds the outer layer a real migration error has, so the code must be found from the inner
  // error and not from the outermost message.
  auto wrapped = [](const std::exception& e) { return std::make_exception_ptr(errs::Error("migrate drive", e)); };
  // The two busy errors share kind and base message and differ only in the text after the colon:
  // "taking snapshot" has its own code, "encryption" falls back to unknown. Changing that wording
  // would change the reported code.
  std::vector<Case> cases = {
      {wrapped(std::system_error(ENOSPC, std::generic_category(), "write")), kCodeInsufficientCapacity},
      {wrapped(errs::Error(errs::Kind::kConflict, std::string(kErrMigratingAlready), std::string(kErrMigratingAlready))),
       kCodeMigratingAlready},
      {wrapped(errs::Error(errs::Kind::kConflict, std::string(mode::kErrDriveBusy) + ": taking snapshot",
                           std::string(mode::kErrDriveBusy))),
       kCodeDriveSnapshotInProgress},
      {wrapped(errs::Error(errs::Kind::kConflict, std::string(mode::kErrDriveBusy) + ": encryption",
                           std::string(mode::kErrDriveBusy))),
       kCodeUnknown},
      {std::make_exception_ptr(std::runtime_error("checksum not match")), kCodeUnknown},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.err);
    } catch (const std::exception& e) {
      EXPECT_EQ(ToErrorCode(e), c.code) << e.what();
    }
  }
}

TEST(EstimateTest, TenSecondsPerGiB) {
  // 1'610'612'736 bytes are 1.5 GiB, hence 15 seconds. The 100 MiB below come to about 0.98
  // seconds, which is cut to 0 and not rounded up.
  EXPECT_EQ(EstimateMigrationTime(1'610'612'736), std::chrono::seconds(15));
  EXPECT_EQ(EstimateMigrationTime(100LL << 20), std::chrono::seconds(0));
}

}  // namespace
}  // namespace sundrel::encryption::migration
