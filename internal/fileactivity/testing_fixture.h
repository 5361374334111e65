/*
 * Wires a journal Service to parts a test can steer or inspect. SetUp prepares the database, the
 * folder tree and the path helper, and a test then calls Journal() to start the service on the
 * hand-moved clock, the event recorder and the insert counter. The test acts on files with Touch
 * and Ino, and reads the outcome from the table with Count, WaitForRows and AllRows, or from the
 * recorder and counter. The recorder, counter and clock guard their state with a mutex or an
 * atomic, so service threads and the test may use them together. TearDown stops the service before
 * its folders and database go away.
 */
#pragma once

// The fixture of the journal's database tests: a migrated database, a drive
// tree in a temporary folder (shared drives "team" and "docs", the personal
// drive of "ann"), a directory that knows the users, a clock moved by hand
// and a recorder of the system events handed on.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <google/protobuf/message.h>

#include "internal/access/directory_testing.h"
#include "internal/fileactivity/service.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/model/testing/users.h"
#include "internal/sysevent/report.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::fileactivity::testing {

namespace fs = std::filesystem;

class ManualClock final : public Clock {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  // The caller holds `lock`, so ready() is evaluated under it, and wait_for releases it while
  // sleeping. Advance notifies no condition variable, hence the 5 ms polling. With the clock at 1
  // s and a deadline of 3 s, real time alone never ends the wait; after Advance(2s) the test 3 < 3
  // fails and it returns at the next look.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    // The clock moves from the test's thread: look again now and then.
    while (!ready() && Now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Starts one second after the epoch of TimePoint, not at zero. Atomic because Advance and Now
  // may run on different threads.
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

// The message is held by shared ownership, so copies returned by Events() stay usable whatever
// happens to the recorder.
struct Reported {
  std::string name;
  std::string text;  // the message in text form
  std::chrono::system_clock::time_point at;
  std::shared_ptr<google::protobuf::Message> message;
};

class Recorder final : public sysevent::Reporter {
 public:
  // The event is stored before the hook runs, so a hook already finds it in Events(). The hook is
  // copied under the lock but called after its release: mu_ is not recursive, and a hook calling
  // Events() or Names() would otherwise deadlock.
  void ReportWithTime(std::unique_ptr<google::protobuf::Message> event,
                      std::chrono::system_clock::time_point at) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<google::protobuf::Message> m(std::move(event));
      events_.push_back({m->GetDescriptor()->name(), m->ShortDebugString(), at, m});
      hook = on_report;
    }
    if (hook) hook();
  }
  std::vector<Reported> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    // Works on the copy from Events(), so the lock is taken only there.
    for (const auto& e : Events()) out.push_back(e.name);
    return out;
  }
  // Assign it before another thread can report, since an assignment from the test does not take
  // mu_.
  std::function<void()> on_report;

 private:
  std::mutex mu_;
  std::vector<Reported> events_;
};

// Counts the inserts into file_activities and their row counts.
class InsertCounter final : public vask::database::StatementLogger,
                            public std::enable_shared_from_this<InsertCounter> {
 public:
  // Returns this same object for whatever level is asked, so all counts end in one list.
  // shared_from_this needs the counter to be owned by a shared_ptr, as SetUp makes it.
  std::shared_ptr<StatementLogger> LogMode(vask::database::LogLevel) const override {
    return std::const_pointer_cast<InsertCounter>(shared_from_this());
  }
  void Info(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Warn(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Error(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
             const std::source_location&) override {}
  void Trace(const vask::ctx::Context&, Clock::time_point, const std::function<vask::database::StatementText()>& statement,
             const std::exception*, const std::source_location&) override {
    const auto s = statement();
    // rfind with position 0 is a prefix test: the statement must begin with exactly this text, in
    // this case. The exception argument is ignored, so a failed insert is listed as well.
    if (s.sql.rfind("INSERT INTO file_activities", 0) != 0) return;
    std::lock_guard lock(mu_);
    rows_.push_back(s.rows);
  }
  // One entry for each INSERT statement: batches of three and two rows read as {3, 2}, which lets
  // a test check batching and not just the total.
  std::vector<std::int64_t> Inserts() {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> rows_;
};

class JournalTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Leaves base_ empty and service_ null when the database setup skipped or failed; TearDown
    // copes with both.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // Process id and test name keep concurrent test processes apart; the remove_all below clears
    // what an earlier run may have left under the same name.
    base_ = fs::temp_directory_path() / ("fileactivity-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "srv");
    // Must come before the folders are made below, because Data, Trash and AnnData resolve through
    // paths_. The volume is base_/srv, and "pool" matches the pool given to the drives.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths((base_ / "srv").string()),
        [] { return std::string("pool"); }));

    team_ = NewSharedDrive("team");
    docs_ = NewSharedDrive("docs");
    ann_ = model::testing::CreateUserWithPersonalDrive(db(), "ann", "pool");
    ann_drive_ = db().QueryRow("SELECT applied_policy_id::text FROM users WHERE id = $1", {ann_.String()})->Get<std::string>(0);
    // Bob gets a random id and a directory entry only; no user row or personal drive is created
    // for him here.
    bob_ = model::Uuid::NewRandom();
    directory_->Add(ann_, "Ann", "Lee");
    directory_->Add(bob_, "Bob", "Stone");

    for (const char* d : {"team", "docs"}) {
      fs::create_directories(Data(d));
      fs::create_directories(Trash(d));
    }
    fs::create_directories(AnnData());
    // Lies beside srv, not in it, so files here belong to no drive.
    fs::create_directories(base_ / "outside");

    recorder_ = std::make_shared<Recorder>();
    counter_ = std::make_shared<InsertCounter>();
  }

  void TearDown() override {
    // Stopping comes first, so that the service no longer works on the folder tree and the
    // database when they are removed. service_ is null if the test never called Journal().
    if (service_) service_->Stop();
    service_.reset();
    if (!base_.empty()) fs::remove_all(base_);
    DatabaseTest::TearDown();
  }

  std::string NewSharedDrive(const std::string& name) {
    model::SharedDrive d;
    d.name = name;
    d.settings = {10, "pool"};
    model::CreateSharedDrive(db(), d);
    return d.basic.id.String();
  }

  // The journal over a handle that counts its inserts.
  Service& Journal(std::int64_t limit = kDefaultActivityCountLimit) {
    Options o;
    o.clock = clock_;
    o.time_zone = "UTC";
    o.events = recorder_;
    // The service gets a plain pointer, so paths_ must outlive it.
    o.service_paths = &paths_;
    // Read only here: a test that wants its own wall clock sets now_ before calling Journal().
    if (now_) o.now = now_;
    // The service gets its own handle, so statements the fixture runs through db() are not
    // counted. A second call replaces service_, after which the reference from the first must not
    // be used.
    service_ = Service::New(temp().Open(counter_), log_.Logger(), limit, directory_, o);
    return *service_;
  }

  std::string Data(const std::string& drive) const {
    return zdpath::NewSharedDrivePath(paths_, "pool", drive)->GetDataPath("/").String();
  }
  std::string Trash(const std::string& drive) const {
    return zdpath::NewSharedDrivePath(paths_, "pool", drive)->GetTrashPath("/").String();
  }
  std::string AnnData() const { return zdpath::NewPersonalDrivePath(paths_, "pool", "ann")->GetDataPath("/").String(); }

  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    // Truncates an existing file to one byte but keeps its inode, so Ino gives the same number
    // after a second Touch.
    std::ofstream(path) << "x";
  }
  // Follows symbolic links. On failure the test is marked failed but goes on, with 0 returned from
  // the zeroed struct.
  static std::uint64_t Ino(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  std::int64_t Count() { return db().QueryRow("SELECT count(*) FROM file_activities")->Get<std::int64_t>(0); }

  // Waits, with a generous deadline, until the table holds `n` rows.
  bool WaitForRows(std::int64_t n) {
    // Uses real time and not clock_, so the wait ends even if the test never advances its clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Too many rows fail at once: waiting for 3 and seeing 4 returns false. A true result says
      // nothing about rows written later.
      if (Count() >= n) return Count() == n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Every stored row, oldest first.
  std::vector<FileActivity> AllRows() {
    std::vector<FileActivity> out;
    // The Get indexes below follow this column order, so a column added in the middle shifts those
    // after it.
    for (const auto& r : db().Query(
             "SELECT id, created_at, user_id::text, action, sub_action, is_shared_drive, drive_id::text, root_type, "
             "path, is_dir, ino, dir_ino, data, previous_root_type, previous_path, previous_dir_ino "
             "FROM file_activities ORDER BY id")) {
      FileActivity a;
      a.ID = r.Get<std::int64_t>(0);
      a.CreatedAt = r.Get<vask::database::TimePoint>(1);
      a.UserID = r.Get<std::string>(2);
      a.Action = static_cast<Action>(r.Get<int>(3));
      a.SubAction = r.Get<int>(4);
      a.IsSharedDrive = r.Get<bool>(5);
      a.DriveID = r.Get<std::string>(6);
      a.RootType = static_cast<RootType>(r.Get<int>(7));
      a.Path = r.Get<std::string>(8);
      a.IsDir = r.Get<bool>(9);
      // Inodes are stored as signed 64-bit numbers; the cast restores values above the signed
      // range, so -1 reads as 18446744073709551615.
      a.Ino = static_cast<std::uint64_t>(r.Get<std::int64_t>(10));
      a.DirIno = static_cast<std::uint64_t>(r.Get<std::int64_t>(11));
      if (auto d = r.Get<std::optional<vask::database::Bytes>>(12)) a.Data = std::string(d->begin(), d->end());
      a.PreviousRootType = r.Get<std::optional<int>>(13);
      a.PreviousPath = r.Get<std::optional<std::string>>(14);
      if (auto p = r.Get<std::optional<std::int64_t>>(15)) a.PreviousDirIno = static_cast<std::uint64_t>(*p);
      out.push_back(std::move(a));
    }
    return out;
  }

  fs::path base_;
  zdpath::ServicePaths paths_;
  std::string team_, docs_, ann_drive_;
  model::Uuid ann_, bob_;
  std::shared_ptr<access::testing::FakeDirectory> directory_ =
      std::make_shared<access::testing::FakeDirectory>(access::testing::FakeDirectory::kNotFound);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::function<Time()> now_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<InsertCounter> counter_;
  vask::logger::testing::LogCapture log_;
  // As the last member it is destroyed first, before the paths_ it points to.
  std::shared_ptr<Service> service_;
};

}  // namespace sundrel::fileactivity::testing
