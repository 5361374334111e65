#include "internal/archive/manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/archive/errors.h"
#include "internal/archive/test_util.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::archive {
namespace {

using namespace std::chrono_literals;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::ReadFile;
using testing::WriteFile;
using vask::errors::Error;

// Records the calls and mounts nothing, so the archive directory stays an ordinary folder whose
// files the tests can read and write directly.
class RecordingEncryptor : public SystemDirEncryptor {
 public:
  void EnsureEncryptedSystemDir(const std::string& password, const std::string& encrypted_dir,
                                const std::string& mount_point) override {
    std::lock_guard lock(mu);
    calls.push_back("ensure " + encrypted_dir + " " + mount_point);
    // Only "ensure" calls add a password, so the size of this list counts how often the directory
    // was set up, whatever lock calls come between.
    passwords.push_back(password);
  }
  void LockEncryptedSystemDir(const std::string& mount_point) override {
    std::lock_guard lock(mu);
    calls.push_back("lock " + mount_point);
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> passwords;
};

// Keeps the events in order of arrival. The final event is stored and the done flag set under one
// lock, so a test that returns from WaitDone with true finds the outcome already in the list.
class RecordingNotifier : public ArchiveNotifier {
 public:
  void ArchiveProgress(const std::string& creator, const std::string& location, const Progress& p) override {
    std::lock_guard lock(mu);
    events.push_back(fmt::format("progress {} {}", creator, location));
    percents.push_back(p.progress);
  }
  void ArchiveCreated(const std::string& creator, const std::string& location, const std::string& code) override {
    std::lock_guard lock(mu);
    events.push_back(fmt::format("created {} {} [{}]", creator, location, code));
    // Nothing resets the flag, so one notifier can wait for one archive only; a second archive
    // needs its own notifier.
    done = true;
    cv.notify_all();
  }
  bool WaitDone(std::chrono::seconds d = 30s) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a completion that came before the call is not
    // missed. On timeout the result is false, which fails the test instead of hanging it.
    return cv.wait_for(lock, d, [&] { return done; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> events;
  std::vector<double> percents;
};

// Only vask errors are turned into their code; other exceptions pass through and fail the test.
// The text returned when nothing is thrown makes a missing failure show up as a readable mismatch.
std::string CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.code();
  }
  return "no error";
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = tmp_.path() + "/drive";
    dir_ = tmp_.path() + "/archives";
    // The size matters to the slow source: 256 KiB read 2048 bytes at a time is 128 reads, and at
    // 10 ms each that makes a build of about 1.3 seconds.
    WriteFile(drive_ + "/docs/a.txt", std::string(256 * 1024, 'a'));
    WriteFile(drive_ + "/docs/b.txt", "bravo");
    Make(nlohmann::json::object());
  }

  void Make(nlohmann::json extra) {
    nlohmann::json section = {{"dir", dir_}, {"encryptedDir", dir_}};
    // Keys in the extra object replace the defaults or add to them; a value that is not an object
    // is ignored.
    if (extra.is_object()) section.update(extra);
    ManagerOptions o;
    o.file_system_type = [] { return std::string("Btrfs"); };
    o.service_paths = &paths_;
    // A fixed pool is needed because the default-constructed service paths use the legacy layout,
    // which finds no pool for the temporary directory.
    o.pool_of_path = [](const std::string&) { return std::string("pool-1"); };
    // Reads the fixture's clock at each call, so a test can move time forward by changing now_
    // after the manager exists.
    o.now = [this] { return now_; };
    // The intervals are far shorter than a slow build, so progress is reported several times
    // before the build completes.
    o.timing = {.first_report = 100ms, .retry = 50ms, .report_every = 100ms, .speed_sample = 100ms};
    // The old manager goes first: its destructor cancels and waits for its tasks, so none of them
    // still works in the directory when the new one sets it up.
    manager_.reset();
    manager_ = Manager::New(log_.Logger(), vask::config::Section("archive", section), encryptor_, nullptr, o);
    manager_->CreateArchiveDir();
  }

  CreateArchiveParam Param(std::string creator, std::shared_ptr<FileSystem> fs = nullptr) {
    CreateArchiveParam p;
    p.write.ar = NewTarWriter();
    p.write.fs = fs ? fs : NewBeneathFileSystem(drive_);
    p.write.name = "docs.tar";
    p.write.common_dir = "/";
    // Paths are given relative to the root of the file system, here drive_, so "/docs" means the
    // folder below it and the entries come out as "docs/a.txt" and "docs/b.txt".
    p.write.selected_files = {"/docs"};
    p.creator = std::move(creator);
    return p;
  }

  std::shared_ptr<FileSystem> Slow() {
    return std::make_shared<testing::SlowFileSystem>(NewBeneathFileSystem(drive_), 10ms, 2048);
  }

  testing::TempDir tmp_;
  std::string drive_, dir_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<RecordingEncryptor> encryptor_ = std::make_shared<RecordingEncryptor>();
  const zdpath::ServicePaths paths_;
  // Declared last so that it is destroyed first: the destructor waits for running tasks, and the
  // manager still refers to the service paths, and through the clock function to now_, until then.
  std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerTest, StoredArchiveCarriesItsIdAndIsServedToItsCreatorWhenComplete) {
  auto p = Param("user-1");
  std::promise<std::pair<model::Uuid, std::string>> completed;
  // A null err means success. The callback runs on behalf of the background task and refers to a
  // local promise, so the test has to wait on the future before it returns.
  p.on_complete = [&](const model::Uuid& id, const ArchivePath& path, const std::exception* err) {
    completed.set_value({id, err ? err->what() : path.RelativePath()});
  };
  ArchivePath path = manager_->CreateArchive(p);
  auto [id, rel] = completed.get_future().get();
  EXPECT_FALSE(id.IsNil());
  EXPECT_EQ(path.id, id.String());
  EXPECT_EQ(rel, id.String() + "/docs.tar");
  EXPECT_EQ(path.ArchiveFullPath(), dir_ + "/" + id.String() + "/docs.tar");
  EXPECT_EQ(ReadFile(path.MetadataFullPath()), "/");

  // No further waiting takes place here, so this also requires that the archive is in place under
  // its own name by the time the completion callback runs.
  EXPECT_TRUE(manager_->CheckArchiveReadiness(path, "user-1").ready);
  auto fd = manager_->OpenArchive(path, "user-1");
  ASSERT_TRUE(fd);
  auto entries = testing::ReadArchive(ReadFile(path.ArchiveFullPath()));
  testing::ExpectSafeNames(entries);
  EXPECT_THAT(testing::FilesOf(entries), UnorderedElementsAre(Pair("docs/a.txt", std::string(256 * 1024, 'a')),
                                                              Pair("docs/b.txt", "bravo")));

  // The bookkeeping files beside the archive are never served as one.
  // A NUL byte ends the name for the system call, so ".metadata\0x" would
  // open ".metadata" if it passed.
  for (const std::string name : {std::string(".metadata"), std::string(".creator"), std::string(".metadata\0x", 11),
                                 std::string(".creator\0", 9), std::string("docs.tar\0.metadata", 18)}) {
    // The explicit lengths in the list keep the NUL bytes, which a plain C string would cut off:
    // ".metadata", the NUL and "x" make 11. VerifyArchivePath lets these names through, so the
    // refusal has to come from OpenArchive.
    ArchivePath beside = manager_->VerifyArchivePath(path.id + "/" + name);
    EXPECT_EQ(CodeOf([&] { manager_->OpenArchive(beside, "user-1"); }), kErrArchiveUnavailable) << name;
    beside = path;
    // Setting the name directly goes round VerifyArchivePath, which shows that OpenArchive checks
    // the name itself and does not rely on an earlier check.
    beside.name = name;
    EXPECT_EQ(CodeOf([&] { manager_->OpenArchive(beside, "user-1"); }), kErrArchiveUnavailable) << name;
  }
  for (const std::string name : {"../" + path.id + "/.metadata", std::string("./.creator"), std::string("")}) {
    ArchivePath beside = path;
    // The first of these names leads back through the parent to the archive's own ".metadata", the
    // second is a roundabout ".creator", and the empty one would name the directory itself.
    beside.name = name;
    EXPECT_EQ(CodeOf([&] { manager_->OpenArchive(beside, "user-1"); }), kErrArchiveUnavailable) << name;
  }
}

TEST_F(ManagerTest, ExistingIdFailsAndTouchesNothing) {
  auto p = Param("user-1");
  p.id = model::Uuid::NewRandom();
  std::string own = dir_ + "/" + p.id.String();
  // Writing this file makes the directory before the request arrives. It must survive the failure,
  // so the clean-up of a refused archive may not remove a directory that the request did not
  // create.
  WriteFile(own + "/keep", "x");
  EXPECT_EQ(CodeOf([&] { manager_->CreateArchive(p); }), kErrArchiveAlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(own + "/docs.tar"));
  EXPECT_EQ(ReadFile(own + "/keep"), "x");
}

TEST_F(ManagerTest, RequestsWithoutFormatNameOrCreatorAreRefusedBeforeAnythingIsMade) {
  auto no_format = Param("user-1");
  no_format.write.ar = nullptr;
  auto bad_name = Param("user-1");
  bad_name.write.name = "../docs.tar";
  auto no_creator = Param("");
  for (auto* p : {&no_format, &bad_name, &no_creator}) {
    try {
      manager_->CreateArchive(*p);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // Compares the kind rather than the code, as the three requests fail for different reasons
      // but all count as invalid input.
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(ManagerTest, SlowArchiveReportsProgressThenCompletionAndIsNotServedMeanwhile) {
  auto notifier = std::make_shared<RecordingNotifier>();
  auto p = Param("user-1", Slow());
  AttachNotifier(p, notifier);
  ArchivePath path = manager_->CreateArchive(p);
  // For its own creator a running archive is a normal answer with ready false, not an error; only
  // opening it fails.
  auto running = manager_->CheckArchiveReadiness(path, "user-1");
  EXPECT_FALSE(running.ready);
  EXPECT_EQ(CodeOf([&] { manager_->OpenArchive(path, "user-1"); }), kErrArchiveNotReady);
  ASSERT_TRUE(notifier->WaitDone());

  std::lock_guard lock(notifier->mu);
  // Two events are the minimum: at least one progress report and the final notice.
  ASSERT_GE(notifier->events.size(), 2u) << "no progress was reported";
  // Stops before the last event, which is the completion notice and is checked separately below.
  for (std::size_t i = 0; i + 1 < notifier->events.size(); ++i) {
    EXPECT_EQ(notifier->events[i], "progress user-1 " + path.RelativePath());
  }
  EXPECT_EQ(notifier->events.back(), "created user-1 " + path.RelativePath() + " []");
  for (double pct : notifier->percents) EXPECT_LT(pct, 100);
  EXPECT_TRUE(manager_->CheckArchiveReadiness(path, "user-1").ready);
}

// Until complete the archive has only a temporary name, so one cut short
// (by a crash as well) is never served under its own.
TEST_F(ManagerTest, AnArchiveHasItsNameOnlyOnceComplete) {
  auto names = [](const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  auto notifier = std::make_shared<RecordingNotifier>();
  auto p = Param("user-1", Slow());
  AttachNotifier(p, notifier);
  ArchivePath path = manager_->CreateArchive(p);
  // Checked right after CreateArchive returns, so the temporary file and both bookkeeping files
  // must exist by then and not be left for the task to make later.
  EXPECT_EQ(names(path.DirFullPath()), (std::set<std::string>{".archive.partial", ".creator", ".metadata"}));
  ASSERT_TRUE(notifier->WaitDone());
  EXPECT_EQ(names(path.DirFullPath()), (std::set<std::string>{"docs.tar", ".creator", ".metadata"}));
  EXPECT_TRUE(manager_->CheckArchiveReadiness(path, "user-1").ready);

  // A folder left by a build that never completed.
  auto cut = Param("user-1");
  cut.id = model::Uuid::NewRandom();
  std::string own = dir_ + "/" + cut.id.String();
  // The creator matches the one asking below, so the refusal can only come from the missing
  // "docs.tar" and not from the ownership check.
  WriteFile(own + "/.creator", "user-1");
  WriteFile(own + "/.metadata", "/");
  WriteFile(own + "/.archive.partial", "half");
  ArchivePath left = manager_->VerifyArchivePath(cut.id.String() + "/docs.tar");
  EXPECT_EQ(CodeOf([&] { manager_->CheckArchiveReadiness(left, "user-1"); }), kErrArchiveUnavailable);
  EXPECT_EQ(CodeOf([&] { manager_->OpenArchive(left, "user-1"); }), kErrArchiveUnavailable);
}

TEST_F(ManagerTest, AnotherCreatorSeesNothingAndCannotDelete) {
  auto notifier = std::make_shared<RecordingNotifier>();
  auto p = Param("user-1");
  AttachNotifier(p, notifier);
  ArchivePath path = manager_->CreateArchive(p);
  ASSERT_TRUE(notifier->WaitDone());
  for (std::string other : {"user-2", "link:abc", ""}) {
    EXPECT_EQ(CodeOf([&] { manager_->CheckArchiveReadiness(path, other); }), kErrArchiveUnavailable) << other;
    EXPECT_EQ(CodeOf([&] { manager_->OpenArchive(path, other); }), kErrArchiveUnavailable) << other;
    // Deletion answers a stranger with the same code as a missing archive, so the reply does not
    // reveal that the archive exists.
    EXPECT_EQ(CodeOf([&] { manager_->DeleteArchive(path, other); }), kErrArchiveUnavailable) << other;
  }
  EXPECT_TRUE(std::filesystem::exists(path.ArchiveFullPath()));

  manager_->DeleteArchive(path, "user-1");
  EXPECT_FALSE(std::filesystem::exists(path.DirFullPath()));
  EXPECT_EQ(CodeOf([&] { manager_->CheckArchiveReadiness(path, "user-1"); }), kErrArchiveUnavailable);
}

TEST_F(ManagerTest, SourceVanishingMidWayFailsAndLeavesNoPartialArchive) {
  auto notifier = std::make_shared<RecordingNotifier>();
  auto p = Param("user-1", Slow());
  // Naming the files one by one makes b.txt a selection of its own, read after a.txt, so its
  // removal hits the build while a.txt is still being read.
  p.write.selected_files = {"/docs/a.txt", "/docs/b.txt"};
  AttachNotifier(p, notifier);
  ArchivePath path = manager_->CreateArchive(p);
  // a.txt takes about a second to read; b.txt is opened after it.
  std::this_thread::sleep_for(100ms);
  std::filesystem::remove(drive_ + "/docs/b.txt");
  ASSERT_TRUE(notifier->WaitDone());
  {
    std::lock_guard lock(notifier->mu);
    // The brackets hold the error code, empty on success. Here they show that the failure was
    // reported as the final event.
    EXPECT_EQ(notifier->events.back(), "created user-1 " + path.RelativePath() + " [E_INTERNAL]");
  }
  EXPECT_FALSE(std::filesystem::exists(path.ArchiveFullPath()));
  EXPECT_EQ(CodeOf([&] { manager_->CheckArchiveReadiness(path, "user-1"); }), kErrArchiveUnavailable);
  EXPECT_EQ(CodeOf([&] { manager_->OpenArchive(path, "user-1"); }), kErrArchiveUnavailable);
  EXPECT_TRUE(log_.Contains("failed to create archive (" + path.RelativePath() + ")"));
}

TEST_F(ManagerTest, RunningArchivesAreCappedPerCreator) {
  Make({{"maxRunningPerCreator", 1}});
  auto first = Param("user-1", Slow());
  std::stop_source stop;
  ArchivePath path = manager_->CreateArchive(first, stop.get_token());
  // The slow first build still holds the single slot of user-1. The request of user-2 below is
  // accepted meanwhile, which shows that the cap counts each creator separately.
  EXPECT_EQ(CodeOf([&] { manager_->CreateArchive(Param("user-1")); }), kErrTooManyArchives);
  std::promise<void> other_done;
  auto other = Param("user-2");
  other.on_complete = [&](auto&&...) { other_done.set_value(); };
  manager_->CreateArchive(other);
  other_done.get_future().get();

  // The caller's cancellation ends the task and removes the archive's directory.
  stop.request_stop();
  // The directory is removed in the background after the stop request, so the test polls for up to
  // 500 times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && std::filesystem::exists(path.DirFullPath()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(path.DirFullPath()));
}

TEST_F(ManagerTest, RetentionRemovesOldArchivesAndStrayFiles) {
  auto age = [&](const std::string& name, std::chrono::hours h) {
    std::filesystem::create_directories(dir_ + "/" + name);
    WriteFile(dir_ + "/" + name + "/x.zip", "12345");
    // The time is set after the file is written, because adding an entry to a directory renews its
    // modification time.
    auto t = std::chrono::system_clock::to_time_t(now_ - h);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0);
  };
  age("young", 71h);
  // Sits at the limit of kRetention, 72 hours, and is already removable, while 71 hours is still
  // kept.
  age("old", 72h);
  age("older", 100h);
  // A plain file directly in the archive directory is removable whatever its age; this one has
  // only just been written.
  WriteFile(dir_ + "/stray", "abc");

  auto keeper = manager_->MakeHouseKeeper({"pool-1"});
  EXPECT_EQ(keeper.name, "archive");
  auto list = keeper.list({"pool-1"});
  ASSERT_EQ(list.size(), 1u);
  auto& states = list["pool-1"];
  auto names = [](const std::vector<RetentionItem>& items) {
    std::set<std::string> out;
    for (auto& i : items) out.insert(i.name);
    return out;
  };
  EXPECT_EQ(names(states[kItemKept]), (std::set<std::string>{"young"}));
  EXPECT_EQ(names(states[kItemRemovable]), (std::set<std::string>{"old", "older", "stray"}));
  for (auto& item : states[kItemKept]) EXPECT_GT(item.size, 5);  // the folder and its file
  for (auto& item : states[kItemRemovable]) keeper.remove(item);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/young/x.zip"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/old"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/stray"));
  // The name would resolve to the source folder beside the archive directory, so removal must
  // reject names that lead outside; the check after it confirms the source is untouched.
  EXPECT_EQ(CodeOf([&] { keeper.remove({"../drive", 0}); }), std::string(vask::errors::codes::kInvalidPathInput));
  EXPECT_TRUE(std::filesystem::exists(drive_ + "/docs/b.txt"));
}

// Retention files its list under the pool whose service folder, in the
// paths handed in, holds the archive folder; the legacy layout knows no
// such folder.
TEST_F(ManagerTest, RetentionFindsThePoolInTheServicePathsHandedIn) {
  zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(tmp_.path()),
      [] { return std::string("pool-1"); }));
  // pool_of_path is left unset here, so the manager falls back to looking the pool up in the
  // service paths.
  ManagerOptions o;
  o.file_system_type = [] { return std::string("Btrfs"); };
  o.service_paths = &paths;
  manager_.reset();
  manager_ = Manager::New(log_.Logger(), vask::config::Section("archive", {{"dir", dir_}, {"encryptedDir", dir_}}),
                          encryptor_, nullptr, o);
  manager_->CreateArchiveDir();
  WriteFile(dir_ + "/stray", "abc");
  // With no pool ids given, the archive directory's own pool still appears in the result.
  const RetentionList list = manager_->CollectRetentionList({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.begin()->first, zdpath::ServicePath(tmp_.path()).StoragePoolID());
  const zdpath::ServicePaths legacy;
  EXPECT_THROW(legacy.ParseServicePath(dir_), std::exception) << "the legacy paths would find no pool";
}

TEST_F(ManagerTest, NoManagerIsMadeWithoutTheServicePaths) {
  ManagerOptions o;
  // The pool lookup is supplied, so the refusal can only be due to the missing service paths.
  o.pool_of_path = [](const std::string&) { return std::string("pool-1"); };
  try {
    Manager::New(log_.Logger(), vask::config::Section("archive", {{"dir", dir_}, {"encryptedDir", dir_}}), encryptor_,
                 nullptr, o);
    ADD_FAILURE() << "made without service paths";
  } catch (const Error& e) {
    EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kInternal) << e.what();
  }
}

// However old its directory looks, an archive whose task runs is kept.
TEST_F(ManagerTest, RetentionKeepsARunningArchive) {
  auto notifier = std::make_shared<RecordingNotifier>();
  auto p = Param("user-1", Slow());
  AttachNotifier(p, notifier);
  std::stop_source stop;
  ArchivePath path = manager_->CreateArchive(p, stop.get_token());
  // Moves the manager's clock well past the 72 hours, so only the running task can be what keeps
  // the new directory off the removable list.
  now_ += 100h;
  auto list = manager_->CollectRetentionList({"pool-1"});
  auto& states = list["pool-1"];
  std::set<std::string> kept, removable;
  for (auto& i : states[kItemKept]) kept.insert(i.name);
  for (auto& i : states[kItemRemovable]) removable.insert(i.name);
  EXPECT_EQ(kept, (std::set<std::string>{path.id}));
  EXPECT_TRUE(removable.empty());
  stop.request_stop();
  ASSERT_TRUE(notifier->WaitDone());

  // Once the task has ended, the same directory is due.
  WriteFile(dir_ + "/" + path.id + "/x", "x");
  // Counted from the moved clock: 100 hours forward less 73 gives a time 27 hours ahead of the
  // real one, yet the manager sees a directory 73 hours old, one hour past the limit.
  auto t = std::chrono::system_clock::to_time_t(now_ - 73h);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + path.id).c_str(), times, 0), 0);
  list = manager_->CollectRetentionList({"pool-1"});
  ASSERT_EQ(list["pool-1"][kItemRemovable].size(), 1u);
  EXPECT_EQ(list["pool-1"][kItemRemovable][0].name, path.id);
}

TEST_F(ManagerTest, DirectorySetUpRunsOnceAndAgainOnlyWhenTheDirectoryIsGone) {
  // The encryptor receives the resolved path, which differs from dir_ when the temporary directory
  // lies behind a symbolic link.
  std::string real = std::filesystem::canonical(dir_).string();
  {
    // The lock is confined to this block because the encryptor takes the same mutex when it is
    // called; holding it while a hook sets the directory up would block that call.
    std::lock_guard lock(encryptor_->mu);
    ASSERT_EQ(encryptor_->passwords.size(), 1u);
    EXPECT_EQ(encryptor_->calls.back(), "ensure " + real + " " + real);
    EXPECT_EQ(encryptor_->passwords[0].size(), 16u);
  }
  EXPECT_EQ(manager_->EncryptedDirRealPath(), real);
  // The directory still stands, so the hook finds nothing to do and the password count stays at
  // one.
  manager_->OnStoragePoolReady()();
  EXPECT_EQ(encryptor_->passwords.size(), 1u);

  WriteFile(dir_ + "/old-archive/x.zip", "x");
  std::filesystem::remove_all(dir_);
  manager_->OnStoragePoolNotReady()();
  std::lock_guard lock(encryptor_->mu);
  ASSERT_EQ(encryptor_->passwords.size(), 2u);
  // Each set-up draws a fresh password, so the one used for the lost directory is not used again.
  EXPECT_NE(encryptor_->passwords[0], encryptor_->passwords[1]);
  EXPECT_TRUE(log_.Contains("is unavailable, re-create"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(ManagerTest, AHandedOverEncryptorSetsTheDirectoryUpFromThenOn) {
  auto engine = std::make_shared<RecordingEncryptor>();
  manager_->SetEncryptor(engine);
  manager_->SetEncryptor(nullptr);  // ignored
  // Handing over an encryptor does not by itself set anything up; with the directory gone, the
  // next hook has to call the new one.
  std::filesystem::remove_all(dir_);
  manager_->OnStoragePoolNotReady()();
  // The single password dates from the fixture's set-up, so the replaced encryptor was not called
  // again.
  EXPECT_EQ(encryptor_->passwords.size(), 1u);
  std::lock_guard lock(engine->mu);
  ASSERT_EQ(engine->passwords.size(), 1u);
  EXPECT_EQ(engine->calls.back().rfind("ensure ", 0), 0u);
}

TEST(PasswordTest, SixteenCharactersOfTheAlphabet) {
  std::string a = GenRandomPassword(16), b = GenRandomPassword(16);
  EXPECT_EQ(a.size(), 16u);
  // Two draws of 16 characters out of 62 coincide with a negligible chance, so equal strings would
  // mean the source is not random.
  EXPECT_NE(a, b);
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can hold.
  for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace sundrel::archive
