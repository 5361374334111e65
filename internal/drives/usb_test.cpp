#include "internal/drives/usb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/drives/drive.h"
#include "internal/model/store.h"
#include "platform/testing/sandbox_env.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::drives {
namespace {

namespace db = vask::database;
namespace fs = std::filesystem;
using model::Uuid;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The drive ID follows from the volume UUID alone, so a test can work out the expected ID before
// any row exists.
std::string IDOf(const std::string& volume_uuid) { return USBVolumeUUIDToDriveID(volume_uuid).String(); }

// Builds a partition as the listing would show it. The numbers are fixed, so tests differ only in
// path, UUID, type, mount state and label.
usb::ExtStorageChild Part(std::string path, std::string uuid, std::string fs_type, bool mounted,
                          std::string label = "") {
  usb::ExtStorageChild c;
  c.path = std::move(path);
  c.size = 8000000000;
  // Has to come before the next line, which moves uuid away.
  c.part_uuid = "pu-" + uuid;
  c.uuid = std::move(uuid);
  c.fs_type = std::move(fs_type);
  // Reads c.uuid because the parameter has been moved from by now. With "A-1" and mounted set this
  // gives "/usbvolume/A-1"; a partition without a UUID gets no mount point even when mounted is
  // set.
  c.mount_point = mounted && !c.uuid.empty() ? "/usbvolume/" + c.uuid : "";
  c.fs_size = "7900000000";
  c.fs_used = "100";
  c.label = std::move(label);
  c.rw_status = "rw";
  return c;
}

// The default vendor and model carry stray spaces on purpose: the tests expect the drive name
// "Acme Stick", so both parts have to be trimmed before they are joined.
usb::ExtStorage Disk(std::string path, std::vector<usb::ExtStorageChild> children, std::string vendor = " Acme ",
                     std::string model = "Stick  ") {
  usb::ExtStorage s;
  // The initialiser takes the model before the vendor, the reverse of this function's parameter
  // order. Swapping them would still compile, as both are strings.
  s.disk_info = {std::move(path), std::move(model), std::move(vendor), 16000000000, "SER-1"};
  s.children = std::move(children);
  return s;
}

// The document the stand-in tool lists.
json ToJSON(const std::vector<usb::ExtStorage>& list) {
  json doc = json::array();
  for (const auto& s : list) {
    json children = json::array();
    for (const auto& c : s.children) {
      // The struct holds fssize and fsused as text, while the document carries them as numbers.
      // std::stoll throws on text that doesn't start with a number, so a partition given here
      // needs both fields filled.
      children.push_back({{"path", c.path},
                          {"size", c.size},
                          {"partuuid", c.part_uuid},
                          {"uuid", c.uuid},
                          {"fstype", c.fs_type},
                          {"mountpoint", c.mount_point},
                          {"fssize", std::stoll(c.fs_size)},
                          {"fsused", std::stoll(c.fs_used)},
                          {"label", c.label},
                          {"rw_status", c.rw_status}});
    }
    doc.push_back({{"disk_info",
                    {{"path", s.disk_info.path},
                     {"model", s.disk_info.model},
                     {"vendor", s.disk_info.vendor},
                     {"size", s.disk_info.size},
                     {"serial", s.disk_info.serial}}},
                   {"children", children}});
  }
  return doc;
}

// The columns of one USB drive row that the tests compare, read straight from the table and not
// through the code under test.
struct StoredRow {
  std::string name;
  std::string status;
  std::int64_t quota = 0;
  // Reads "<null>" when the column is NULL, so that NULL and an empty string can be told apart.
  std::string storage_pool_id;
  model::DriveUSBInfo usb;
};

// A fresh migrated database per test.
class MigratedDB {
 public:
  // Returns false when there is no server, and handle_ then stays null. The schema is migrated
  // before the handle is opened, so every query through handle_ sees the finished tables.
  bool Open() {
    auto server = db::testing::RequireServer();
    if (!server) return false;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    return true;
  }
  ~MigratedDB() {
    // handle_ is null when Open() returned false or was never called.
    if (handle_) handle_->Close();
  }

  const std::shared_ptr<db::DB>& handle() const { return handle_; }

  // Finds a row only if it has type 'usb'; another kind of drive with the same ID counts as absent
  // and gives nullopt.
  std::optional<StoredRow> Row(const std::string& id) const {
    auto row = handle_->QueryRow(
        "SELECT name, status, quota, coalesce(storage_pool_id, '<null>'), usb::text FROM shared_drives "
        "WHERE id = $1::uuid AND type = 'usb'",
        {id});
    if (!row) return std::nullopt;
    return StoredRow{row->Get<std::string>(0), row->Get<std::string>(1), row->Get<std::int64_t>(2),
                     row->Get<std::string>(3), model::DriveUSBInfo::FromJSON(row->Get<std::string>(4))};
  }
  std::string Status(const std::string& id) const {
    auto r = Row(id);
    return r ? r->status : "<none>";
  }
  // Each entry is "user:role", not the user ID alone, so a test also sees whether the role was
  // carried over. The query has no ORDER BY, so several members must be compared without regard to
  // order.
  std::vector<std::string> MemberUserIDs(const std::string& drive_id) const {
    std::vector<std::string> out;
    for (const db::Row& r : handle_->Query(
             "SELECT user_id::text || ':' || role_id::text FROM shared_drives_users_roles WHERE shared_drive_id = $1::uuid",
             {drive_id})) {
      out.push_back(r.Get<std::string>(0));
    }
    return out;
  }
  std::string NewUser(const std::string& name) const {
    model::User u;
    u.username = name;
    model::CreateUser(*handle_, u);
    // The row is written first and the ID read from u afterwards, so the returned ID is the one u
    // has once CreateUser is done.
    return u.basic.id.String();
  }
  // MustParse is given IDs that the tests got from IDOf or NewUser. The drive row has to exist in
  // the tests that call this, so they add members after a sync has written it.
  void AddMember(const std::string& drive_id, const std::string& user_id, const Uuid& role) const {
    model::SharedDrivesUsersRoles r{Uuid::MustParse(drive_id), Uuid::MustParse(user_id), role};
    model::CreateSharedDrivesUsersRoles(*handle_, r);
  }
  // Makes every statement of kind `op` ("INSERT", "UPDATE", "DELETE") that
  // touches a row of the table fail from now on.
  void FailOn(const std::string& table, const std::string& op) const {
    // CREATE OR REPLACE lets one test call FailOn several times, for different tables or statement
    // kinds, with all triggers sharing this function.
    handle_->Exec(
        "CREATE OR REPLACE FUNCTION usb_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$");
    // The trigger fires before each row is written, so the exception aborts the statement and
    // nothing of it is stored. The statement kind is part of the trigger's name, which allows one
    // trigger per kind on a table; a second call with the same table and kind would clash with the
    // first.
    handle_->Exec("CREATE TRIGGER usb_test_refuse_" + op + " BEFORE " + op + " ON " + table +
                  " FOR EACH ROW EXECUTE FUNCTION usb_test_refuse()");
  }

 private:
  // Declared before handle_, so it is destroyed after it: the connections are closed and released
  // before the temporary database goes.
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> handle_;
};

// Turns "no error" into an empty string. Comparing with "" then prints the actual message when a
// sync fails unexpectedly, which a plain truth check would not.
std::string ErrorText(const SyncUSBDriveStatusResult& r) { return r.error ? r.error->what() : ""; }

// ---- with an injected listing and tool ----

// The attached storage as a test sets it, and the tool runs it answers.
class FakeFirmware {
 public:
  // Replaces the whole listing; a disk left out of the new list counts as pulled.
  void Attach(std::vector<usb::ExtStorage> list) {
    std::lock_guard lock(mu_);
    attached_ = std::move(list);
  }
  // Returns a copy made under the lock, so a sync can go on reading its list while a tool run on
  // another thread attaches a different one.
  std::vector<usb::ExtStorage> List() {
    std::lock_guard lock(mu_);
    if (list_error_) throw vask::errors::Unavailable(*list_error_);
    return attached_;
  }
  // The error stays for all later listings. An empty message still fills the optional, so List()
  // keeps throwing after it.
  void FailListing(std::string message) {
    std::lock_guard lock(mu_);
    list_error_ = std::move(message);
  }
  using Answer = std::function<ToolOutput(const std::vector<std::string>& argv)>;
  // Set this before any run starts: Run() reads answer_ without taking mu_.
  void OnRun(Answer answer) { answer_ = std::move(answer); }
  // Records the run first and answers it second, so a run shows up in Runs() even while its answer
  // is still blocked. Without an answer set, a run succeeds with empty output.
  ToolOutput Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    {
      // The lock covers only the recording. Answers may call Attach(), which takes the same
      // non-recursive mutex, and two answers may have to wait for each other, so holding it during
      // the answer would deadlock.
      std::lock_guard lock(mu_);
      runs_.push_back(argv);
      timeouts_.push_back(timeout);
    }
    return answer_ ? answer_(argv) : ToolOutput{};
  }
  // The time each run was given, in order.
  std::vector<std::chrono::milliseconds> Timeouts() {
    std::lock_guard lock(mu_);
    return timeouts_;
  }
  std::vector<std::vector<std::string>> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::vector<usb::ExtStorage> attached_;
  std::optional<std::string> list_error_;
  Answer answer_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

// Fixture for the tests with an injected listing. The listing doesn't go through the tool runner,
// so a sync adds nothing to the recorded runs and the runs counted are those of eject, format and
// rename.
class USBDrivesSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.Open()) return;
  }
  // Adds the fake listing and the fake runner after the options a test passes. The lambdas hold
  // this, so a USBDrives made here must not outlive the fixture.
  USBDrives Drives(std::vector<USBDrivesOption> more = {}) {
    more.push_back(WithExtStorageLister([this] { return firmware_.List(); }));
    more.push_back(WithToolRunner([this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
      return firmware_.Run(argv, timeout);
    }));
    return USBDrives(db_.handle(), more);
  }
  // Gives direct access to the row operations, for preparing a stored state or testing the writes
  // without a sync.
  USBDrivesDB Rows() { return USBDrivesDB(db_.handle()); }

  MigratedDB db_;
  FakeFirmware firmware_;
};

TEST_F(USBDrivesSyncTest, NamesComeFromLabelsOrVendorAndModelWithPositions) {
  // The first disk mixes everything that affects naming. The partition labelled "EFI" and the one
  // without a UUID are left out and don't count as positions, so "A-1" is position 0 and gets the
  // bare name, while "A-2" is position 1 and becomes "Acme Stick (1)". "A-3" has its own label and
  // needs no number.
  firmware_.Attach({
      Disk("/dev/sdb",
           {Part("/dev/sdb1", "EFI-1", "vfat", true, "EFI"), Part("/dev/sdb2", "A-1", "ext4", true),
            Part("/dev/sdb3", "", "", false), Part("/dev/sdb4", "A-2", "exfat", true),
            Part("/dev/sdb5", "A-3", "ntfs", true, "Photos"), Part("/dev/sdb6", "EFI-2", "vfat", true, "efi")}),
      Disk("/dev/sdc", {Part("/dev/sdc1", "B-1", "vfat", true)}, "Other", "Disk"),
  });
  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  ASSERT_EQ(ErrorText(r), "");
  // ElementsAre also fixes the order: drives are reported in the order of the listing, disk by
  // disk.
  EXPECT_THAT(r.injected, ElementsAre(IDOf("A-1"), IDOf("A-2"), IDOf("A-3"), IDOf("EFI-2"), IDOf("B-1")));

  struct Want {
    std::string uuid;
    std::string name;
  };
  for (const Want& w : std::vector<Want>{{"A-1", "Acme Stick"},
                                         {"A-2", "Acme Stick (1)"},
                                         {"A-3", "Photos"},
                                         {"EFI-2", "efi"},  // only "EFI" itself marks an EFI partition
                                         {"B-1", "Other Disk"}}) {
    auto row = db_.Row(IDOf(w.uuid));
    ASSERT_TRUE(row) << w.uuid;
    EXPECT_EQ(row->name, w.name) << w.uuid;
    EXPECT_EQ(row->status, "active");
  }
  EXPECT_FALSE(db_.Row(IDOf("EFI-1")));
  EXPECT_FALSE(db_.Row(IDOf("")));
  auto row = db_.Row(IDOf("A-2"));
  EXPECT_EQ(row->quota, -1);
  // An empty string, not NULL, which Row() would have shown as "<null>".
  EXPECT_EQ(row->storage_pool_id, "");
  // The serial number comes from the disk, the rest from the partition: the size is the
  // partition's 8000000000, not the disk's 16000000000.
  EXPECT_EQ(row->usb, (model::DriveUSBInfo{"SER-1", "A-2", "exfat", 8000000000, "rw"}));

  // The registry sees the row as a USB drive of that volume.
  Drive d = drives::Drives(db_.handle()).GetUSBDriveByVolumeUUID("A-2");
  EXPECT_EQ(d.type, "usb");
  EXPECT_EQ(d.volume_uuid, "A-2");
}

// One partition through one synchronisation, from the stored status it had.
struct TransitionCase {
  // Used as the test's name by the suite below, so it must be unique and hold only characters
  // GoogleTest allows there.
  std::string name;
  std::optional<std::string> stored;  // none: no row yet
  // When false, the firmware lists nothing, and fs_type and mounted serve only to build the stored
  // row.
  bool attached;
  std::string fs_type;
  bool mounted;
  std::string want;  // "injected", "not_recognized", "ejected", "ejected_unsafely" or "" (nothing)
  std::string status_after;
  // Test names and failure lines show the case by its name.
  friend void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the database and firmware from the fixture and the case from WithParamInterface, so the
// cases run with the same setup as the plain tests.
class USBDrivesTransitionTest : public USBDrivesSyncTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(USBDrivesTransitionTest, MovesTheRowAndReportsIt) {
  const TransitionCase& c = GetParam();
  usb::ExtStorage stick = Disk("/dev/sdb", {Part("/dev/sdb1", "VOL-1", c.fs_type, c.mounted)});
  const std::string id = IDOf("VOL-1");
  if (c.stored) {
    // Builds the rows with the same function for every case and then overwrites the status, so the
    // stored row differs from the attached stick in its status only. A name or label difference
    // would be reported as a change of its own.
    auto rows = USBDriveRows(stick);
    rows[0].status = *c.stored;
    Rows().UpsertUSBDrives(rows);
  }
  if (c.attached) firmware_.Attach({stick});

  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  ASSERT_EQ(ErrorText(r), "");
  std::map<std::string, std::vector<std::string>> got = {{"injected", r.injected},
                                                          {"not_recognized", r.not_recognized},
                                                          {"ejected", r.ejected},
                                                          {"ejected_unsafely", r.ejected_unsafely}};
  // The drive must be in the wanted list and in no other. An empty want matches none of the four
  // names, so all lists must then be empty.
  for (const auto& [list, ids] : got) {
    if (list == c.want) {
      EXPECT_THAT(ids, ElementsAre(id)) << list;
    } else {
      EXPECT_THAT(ids, IsEmpty()) << list;
    }
  }
  EXPECT_EQ(db_.Status(id), c.status_after);
}

// The stored status decides how the same observation is read. A missing stick gives "ejected" if
// its row was "ejecting" but "ejected_unsafely" if it was "active" or "not_recognized"; all three
// rows end as "ejected". An unmounted partition is unrecognised when new but passed over while
// "ejecting", since being unmounted is a normal stage of an eject. If it is still mounted, the
// drive becomes active again.
INSTANTIATE_TEST_SUITE_P(
    Statuses, USBDrivesTransitionTest,
    ::testing::Values(
        TransitionCase{"NewMountedSupported", std::nullopt, true, "ext4", true, "injected", "active"},
        TransitionCase{"NewUnsupported", std::nullopt, true, "hfsplus", true, "not_recognized", "not_recognized"},
        TransitionCase{"NewNotMounted", std::nullopt, true, "exfat", false, "not_recognized", "not_recognized"},
        TransitionCase{"NewWithoutFsType", std::nullopt, true, "", true, "not_recognized", "not_recognized"},
        TransitionCase{"ActiveUnchanged", "active", true, "ext4", true, "", "active"},
        TransitionCase{"UnrecognisedReportedAgain", "not_recognized", true, "hfsplus", true, "not_recognized",
                       "not_recognized"},
        TransitionCase{"EjectingUnmountedPassedOver", "ejecting", true, "ext4", false, "", "ejecting"},
        TransitionCase{"EjectingStillMountedActiveAgain", "ejecting", true, "ext4", true, "injected", "active"},
        TransitionCase{"EjectingGone", "ejecting", false, "ext4", true, "ejected", "ejected"},
        TransitionCase{"ActiveGoneUnsafely", "active", false, "ext4", true, "ejected_unsafely", "ejected"},
        TransitionCase{"UnrecognisedGoneUnsafely", "not_recognized", false, "hfsplus", true, "ejected_unsafely",
                       "ejected"},
        TransitionCase{"EjectedAttachedAgain", "ejected", true, "ntfs", true, "injected", "active"},
        TransitionCase{"EjectedStaysAway", "ejected", false, "ntfs", true, "", "ejected"}),
    [](const auto& info) { return info.param.name; });

TEST_F(USBDrivesSyncTest, ChangedLabelRenamesAndReattachKeepsTheID) {
  usb::ExtStorage stick = Disk("/dev/sdb", {Part("/dev/sdb1", "VOL-1", "exfat", true)});
  firmware_.Attach({stick});
  ASSERT_THAT(Drives().SyncUSBDriveStatus().injected, ElementsAre(IDOf("VOL-1")));
  stick.children[0].label = "Trip";
  firmware_.Attach({stick});
  // Nothing but the label changed, and the drive is reported as injected a second time. An
  // unchanged active drive would be reported in no list.
  EXPECT_THAT(Drives().SyncUSBDriveStatus().injected, ElementsAre(IDOf("VOL-1")));
  EXPECT_EQ(db_.Row(IDOf("VOL-1"))->name, "Trip");

  firmware_.Attach({});
  EXPECT_THAT(Drives().SyncUSBDriveStatus().ejected_unsafely, ElementsAre(IDOf("VOL-1")));
  stick.disk_info.path = "/dev/sdd";  // another port, the same file system
  stick.children[0].path = "/dev/sdd1";
  firmware_.Attach({stick});
  // The device paths differ from before, yet the ID is the same, because it is derived from the
  // volume UUID and not from where the stick is plugged in.
  EXPECT_THAT(Drives().SyncUSBDriveStatus().injected, ElementsAre(IDOf("VOL-1")));
  EXPECT_EQ(db_.Status(IDOf("VOL-1")), "active");
}

TEST_F(USBDrivesSyncTest, ClonedSticksWithOneVolumeUUIDGiveOneDrive) {
  firmware_.Attach({Disk("/dev/sdb", {Part("/dev/sdb1", "SAME", "vfat", true, "One")}),
                    Disk("/dev/sdc", {Part("/dev/sdc1", "SAME", "vfat", true, "Two"),
                                      Part("/dev/sdc2", "OTHER", "vfat", true)})});
  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  ASSERT_EQ(ErrorText(r), "");
  // Two partitions share a volume UUID and so one drive ID. The ID is reported once, and the first
  // partition in the listing supplies the name, which is why the row reads "One" and not "Two".
  EXPECT_THAT(r.injected, ElementsAre(IDOf("SAME"), IDOf("OTHER")));
  EXPECT_EQ(db_.Row(IDOf("SAME"))->name, "One");
}

TEST_F(USBDrivesSyncTest, UpsertUpdatesOnlyNameStatusAndUSBInformation) {
  usb::ExtStorage stick = Disk("/dev/sdb", {Part("/dev/sdb1", "VOL-1", "exfat", true)});
  auto rows = USBDriveRows(stick);
  Rows().UpsertUSBDrives(rows);
  const std::string id = IDOf("VOL-1");
  // Gives the columns an upsert must leave alone values that no upsert here would write. The old
  // date acts as a marker: any write to updated_at would make the comparison further down false.
  db_.handle()->Exec(
      "UPDATE shared_drives SET quota = 5, storage_pool_id = 'kept', updated_at = '2001-01-01T00:00:00Z', "
      "nfs_isolated = true WHERE id = $1::uuid",
      {id});
  rows[0].name = "New";
  rows[0].status = "not_recognized";
  rows[0].usb->fs_type = "ntfs";
  // A changed quota in the row passed in must not reach the table: the stored value stays 5, not
  // 99.
  rows[0].settings.quota = 99;
  Rows().UpsertUSBDrives(rows);
  // An empty list has to be accepted and change nothing.
  Rows().UpsertUSBDrives({});

  auto row = db_.Row(id);
  EXPECT_EQ(row->name, "New");
  EXPECT_EQ(row->status, "not_recognized");
  EXPECT_EQ(row->usb.fs_type, "ntfs");
  EXPECT_EQ(row->quota, 5);
  EXPECT_EQ(row->storage_pool_id, "kept");
  auto rest = db_.handle()->QueryRow(
      "SELECT nfs_isolated, updated_at = '2001-01-01T00:00:00Z' FROM shared_drives WHERE id = $1::uuid", {id});
  EXPECT_TRUE(rest->Get<bool>(0));
  EXPECT_TRUE(rest->Get<bool>(1));

  // The status write leaves the update time, and rows of other types, alone.
  model::SharedDrive shared;
  shared.name = "team";
  model::CreateSharedDrive(*db_.handle(), shared);
  // Mixes a USB drive, a drive of another type and text that is no UUID. The call must not fail on
  // the last, and only the USB drive may change.
  Rows().SetUSBDrivesStatus({id, shared.basic.id.String(), "not-a-uuid"}, "ejected");
  Rows().SetUSBDrivesStatus({}, "ejected");
  EXPECT_EQ(db_.Status(id), "ejected");
  EXPECT_TRUE(db_.handle()
                  ->QueryRow("SELECT updated_at = '2001-01-01T00:00:00Z' FROM shared_drives WHERE id = $1::uuid", {id})
                  ->Get<bool>(0));
  EXPECT_EQ(db_.handle()
                ->QueryRow("SELECT status FROM shared_drives WHERE id = $1::uuid", {shared.basic.id.String()})
                ->Get<std::string>(0),
            "active");
  // Deleting goes by type as well.
  Rows().DeleteUSBDrive(shared.basic.id.String());
  // QueryRow gives an empty result when nothing matches, so this checks that the drive of another
  // type outlived the delete.
  EXPECT_TRUE(db_.handle()->QueryRow("SELECT 1 FROM shared_drives WHERE id = $1::uuid", {shared.basic.id.String()}));
}

TEST_F(USBDrivesSyncTest, FailedReadsEndTheRunWithTheirMessage) {
  firmware_.FailListing("firmware busy");
  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  EXPECT_EQ(ErrorText(r), "list usb storage failed: firmware busy");
  // The prefix is added to the message, but the kind of the original error is kept, so callers can
  // still tell an unavailable firmware from other failures.
  EXPECT_EQ(r.error->kind(), vask::errors::Kind::kUnavailable);

  firmware_.FailListing({});
  // A second firmware whose listing works, so that the run gets past the listing and the database
  // read is what fails.
  FakeFirmware working;
  auto drives = USBDrives(db_.handle(), {WithExtStorageLister([&] { return working.List(); })});
  // Without the usb column the query for the stored drives fails, while the table itself and the
  // connection stay usable.
  db_.handle()->Exec("ALTER TABLE shared_drives RENAME COLUMN usb TO usb_moved");
  r = drives.SyncUSBDriveStatus();
  EXPECT_THAT(ErrorText(r), HasSubstr("list non-ejected usb drives in database failed: "));
  EXPECT_THAT(r.injected, IsEmpty());
}

// The run goes on past a failed write; the lists of that write stay empty.
struct WriteFailureCase {
  std::string name;
  std::vector<std::string> refuse;  // statement kinds on shared_drives that fail
  std::vector<std::string> messages;
  // Says whether the injected list and the new row are expected to survive; ejected_kept says the
  // same for the drive that went away.
  bool injected_kept;
  bool ejected_kept;
  // Test names and failure lines show the case by its name.
  friend void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }
};

class USBDrivesWriteFailureTest : public USBDrivesSyncTest, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(USBDrivesWriteFailureTest, BothWritesAreTried) {
  const WriteFailureCase& c = GetParam();
  // One stored stick is gone and another is new, so a single sync needs both writes: an insert for
  // NEW and an update that marks OLD as ejected.
  usb::ExtStorage gone = Disk("/dev/sdb", {Part("/dev/sdb1", "OLD", "ext4", true)});
  Rows().UpsertUSBDrives(USBDriveRows(gone));
  firmware_.Attach({Disk("/dev/sdc", {Part("/dev/sdc1", "NEW", "ext4", true)})});
  // The triggers come after the setup, whose own insert of OLD they would otherwise refuse.
  for (const auto& op : c.refuse) db_.FailOn("shared_drives", op);

  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  ASSERT_TRUE(r.error);
  std::string text = r.error->what();
  for (const auto& m : c.messages) EXPECT_THAT(text, HasSubstr(m));
  // With both writes refused, the two messages are joined by "; " in the order the writes are
  // tried, the upsert first.
  if (c.messages.size() == 2) {
    EXPECT_THAT(text, ::testing::StartsWith("upsert usb drives failed: "));
    EXPECT_THAT(text, HasSubstr("; eject usb drives failed: "));
  }
  // A list is filled only if its write succeeded, so callers aren't told of a change that the
  // database doesn't hold.
  EXPECT_EQ(r.injected.size(), c.injected_kept ? 1u : 0u);
  EXPECT_EQ(r.ejected_unsafely.size(), c.ejected_kept ? 1u : 0u);
  EXPECT_EQ(db_.Status(IDOf("NEW")), c.injected_kept ? "active" : "<none>");
  EXPECT_EQ(db_.Status(IDOf("OLD")), c.ejected_kept ? "ejected" : "active");
}

// The third case refuses both kinds: the error of the first write must not keep the second from
// being tried, or the eject message would be missing.
INSTANTIATE_TEST_SUITE_P(
    Writes, USBDrivesWriteFailureTest,
    ::testing::Values(WriteFailureCase{"Upsert", {"INSERT"}, {"upsert usb drives failed: "}, false, true},
                      WriteFailureCase{"Eject", {"UPDATE"}, {"eject usb drives failed: "}, true, false},
                      WriteFailureCase{"Both",
                                       {"INSERT", "UPDATE"},
                                       {"upsert usb drives failed: ", "eject usb drives failed: "},
                                       false,
                                       false}),
    [](const auto& info) { return info.param.name; });

// A one-time gate that a tool run waits at.
class Gate {
 public:
  // The gate stays open once opened, so a Wait() that starts later returns at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the limit runs out, which turns a lost signal into a failed test and not
  // one that hangs.
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(USBDrivesSyncTest, EjectUnmountsThePartitionsAtTheSameTime) {
  firmware_.Attach({Disk("/dev/sdb", {Part("/dev/sdb1", "P-1", "ext4", true), Part("/dev/sdb2", "P-2", "ext4", true),
                                      Part("/dev/sdb3", "P-3", "ext4", false)})});
  ASSERT_EQ(ErrorText(Drives().SyncUSBDriveStatus()), "");
  // Each unmount waits until the other has started: run one after the
  // other, the first would wait in vain.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  firmware_.OnRun([&](const std::vector<std::string>& argv) {
    // The runner gets the whole command line: argv[0] is "sudo", argv[1] the tool and argv[2] the
    // verb. The eject command passes through here without waiting.
    if (argv[2] != "unmount") return ToolOutput{};
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // The first unmount sleeps with started at 1 and releases the lock while it does. The second
    // raises it to 2 and wakes the first, and both then see the condition met. Run in sequence,
    // the first would give up after 20 seconds and answer with an error.
    bool both = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started >= 2; });
    return both ? ToolOutput{} : ToolOutput{"", "waited alone"};
  });
  // Ejecting one drive takes the whole disk with it, so P-1 is unmounted too. P-3 was not mounted
  // and needs no unmount, which leaves three runs in all.
  Drives().EjectUSBDrive(IDOf("P-2"));

  auto runs = firmware_.Runs();
  ASSERT_EQ(runs.size(), 3u);
  // The two unmounts may be recorded in either order, so they are compared as a set. The eject
  // must be third, after both are done.
  std::vector<std::vector<std::string>> unmounts(runs.begin(), runs.begin() + 2);
  EXPECT_THAT(unmounts, UnorderedElementsAre(ElementsAre("sudo", "zextstorage", "unmount", "/usbvolume/P-1"),
                                             ElementsAre("sudo", "zextstorage", "unmount", "/usbvolume/P-2")));
  EXPECT_THAT(runs[2], ElementsAre("sudo", "zextstorage", "eject", "/dev/sdb"));
  for (const char* v : {"P-1", "P-2"}) EXPECT_EQ(db_.Status(IDOf(v)), "ejecting") << v;
}

TEST_F(USBDrivesSyncTest, FormatAndRenameOfOneDriveExcludeEachOtherAndSyncLeavesItAlone) {
  usb::ExtStorage stick = Disk("/dev/sdb", {Part("/dev/sdb1", "VOL-1", "exfat", true)});
  firmware_.Attach({stick});
  ASSERT_EQ(ErrorText(Drives().SyncUSBDriveStatus()), "");
  const std::string id = IDOf("VOL-1");

  // in_label tells the test that the rename has reached the label command; release holds it there.
  // Both are declared before the future, whose destructor waits for the thread, so they outlive
  // the thread's use of them even if an assertion ends the test early.
  Gate in_label, release;
  firmware_.OnRun([&](const std::vector<std::string>& argv) {
    if (argv[2] == "unmount") {
      usb::ExtStorage unmounted = stick;
      unmounted.children[0].mount_point = "";
      firmware_.Attach({unmounted});
    } else if (argv[2] == "label") {
      // The new label shows before the partition is mounted again.
      usb::ExtStorage relabelled = stick;
      relabelled.children[0].mount_point = "";
      // argv[4] is the label in "sudo zextstorage label <path> <label>".
      relabelled.children[0].label = argv[4];
      firmware_.Attach({relabelled});
      in_label.Open();
      release.Wait();
    }
    return ToolOutput{};
  });
  // Runs on its own thread because the label command blocks until the test opens release.
  auto rename = std::async(std::launch::async, [&] { Drives().RenameUSBDrive(id, "Trip"); });
  ASSERT_TRUE(in_label.Wait());

  // Each attempt makes its own USBDrives, so the refusal can't rest on a member of one object: the
  // record of drives being configured has to be shared between them.
  for (auto second : std::vector<std::function<void()>>{[&] { Drives().RenameUSBDrive(id, "Other"); },
                                                        [&] { Drives().FormatDrive(id, "ext4"); }}) {
    try {
      second();
      ADD_FAILURE() << "a second configuration of the drive ran";
    } catch (const vask::errors::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("drive " + id + " is already being configured"));
      EXPECT_EQ(e.kind(), vask::errors::Kind::kConflict);
    }
  }
  // Unmounted and relabelled by the rename, the partition is not reported
  // unrecognised meanwhile.
  SyncUSBDriveStatusResult during = Drives().SyncUSBDriveStatus();
  EXPECT_EQ(ErrorText(during), "");
  EXPECT_THAT(during.not_recognized, IsEmpty());
  // The listing already shows the partition unmounted and labelled "Trip", but the row keeps its
  // status and its old name until the rename has finished.
  EXPECT_EQ(db_.Status(id), "active");
  EXPECT_EQ(db_.Row(id)->name, "Acme Stick");

  release.Open();
  // Waits for the thread and rethrows anything the rename threw.
  rename.get();
  SyncUSBDriveStatusResult after = Drives().SyncUSBDriveStatus();
  // The fake firmware never mounts the partition again, so the first sync after the rename finds
  // it unmounted and reports it. This shows that the drive was skipped only while it was being
  // configured.
  EXPECT_THAT(after.not_recognized, ElementsAre(id));
  EXPECT_EQ(db_.Row(id)->name, "Trip");
  // The set is left on every way out: a new rename may start.
  Drives().RenameUSBDrive(id, "Again");
}

TEST_F(USBDrivesSyncTest, AFormatGetsTheFormatTimeAndEveryOtherRunTheToolTime) {
  firmware_.Attach({Disk("/dev/sdb", {Part("/dev/sdb1", "VOL-1", "exfat", true)})});
  ASSERT_EQ(ErrorText(Drives().SyncUSBDriveStatus()), "");
  using std::chrono::milliseconds;
  // The first value is for ordinary tool runs, the second for formatting: 7 seconds are 7000 ms
  // and 9 minutes are 540000 ms.
  auto drives = Drives({WithToolTimeouts(std::chrono::seconds(7), std::chrono::minutes(9))});
  drives.FormatDrive(IDOf("VOL-1"), "ext4");
  drives.EjectUSBDrive(IDOf("VOL-1"));
  // The format makes two runs, unmount and mkfs, and the eject makes two more. The fake listing
  // never changes, so the partition still counts as mounted and the eject unmounts it again.
  EXPECT_THAT(firmware_.Timeouts(), ElementsAre(milliseconds(7000), milliseconds(540000), milliseconds(7000),
                                                milliseconds(7000)));
}

TEST(USBDrivesConfigTest, TheShippedConfigurationSetsTheToolTimes) {
  // The configuration is found relative to the migrations directory, in a configs directory next
  // to it.
  std::ifstream in(fs::path(SUNDREL_MIGRATIONS_DIR) / ".." / "configs" / "config.json");
  ASSERT_TRUE(in);
  const json shipped = json::parse(in);
  USBDrivesOptions o;
  // Each option is a function that changes a USBDrivesOptions; applying them in turn shows the
  // result without building a USBDrives.
  for (const auto& opt : USBDrivesOptionsFromConfig(shipped.at("usb"))) opt(o);
  EXPECT_EQ(o.tool_timeout, std::chrono::minutes(1));
  EXPECT_EQ(o.format_timeout, std::chrono::minutes(30));

  USBDrivesOptions kept;
  // An empty section must leave the default in place, not overwrite it with zero.
  for (const auto& opt : USBDrivesOptionsFromConfig(json::object())) opt(kept);
  EXPECT_EQ(kept.tool_timeout, USBDrivesOptions().tool_timeout);
  // A bare number and a word that is no duration are each refused with kInvalid.
  for (const json& bad : {json{{"toolTimeout", 5}}, json{{"formatTimeout", "soon"}}}) {
    try {
      USBDrivesOptionsFromConfig(bad);
      ADD_FAILURE() << bad.dump() << ": accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
    }
  }
}

// ---- with the stand-in tool in a sandbox ----

class USBDrivesToolTest : public platform::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or a fatal failure in the base SetUp() ends only that function, so it has to be
    // checked here before the sandbox is used.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!db_.Open()) return;
    // The starting state for all tool tests: three partitions on one disk, the third not mounted,
    // and one on a second disk that an eject of the first must not touch.
    Attach({Disk("/dev/sdb", {Part("/dev/sdb1", "1111-AAAA", "exfat", true), Part("/dev/sdb2", "2222-BBBB", "ext4", true),
                              Part("/dev/sdb3", "3333-CCCC", "vfat", false)}),
            Disk("/dev/sdc", {Part("/dev/sdc1", "4444-DDDD", "ntfs", true, "Backup")}, "Zeta", "Drive")});
    // Writes the rows the tests start from. The partition that isn't mounted gets one as well.
    ASSERT_EQ(ErrorText(Drives().SyncUSBDriveStatus()), "");
    // Forgets the commands of the setup, so a test sees only the runs it caused.
    store().ClearCommands();
  }

  // Passes no lister and no runner, so the calls go to the tool installed in the sandbox.
  USBDrives Drives(std::vector<USBDrivesOption> options = {}) { return USBDrives(db_.handle(), options); }

  // This file is the shared state: tests write the attached disks to it, and the tool's unmounts,
  // formats and labels are read back from it.
  fs::path StateFile() const { return fs::path(layout().state_dir) / "extstorage.json"; }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next tool run reads it.
  void Attach(const std::vector<usb::ExtStorage>& list) const { std::ofstream(StateFile()) << ToJSON(list).dump(); }
  std::vector<usb::ExtStorage> Attached() const {
    std::ifstream in(StateFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return usb::ParseExtStorageList(ss.str());
  }
  // Returns nullopt if no partition has the path, as after an eject, which takes the disk out of
  // the file.
  std::optional<usb::ExtStorageChild> Partition(const std::string& path) const {
    for (const auto& s : Attached()) {
      for (const auto& c : s.children) {
        if (c.path == path) return c;
      }
    }
    return std::nullopt;
  }
  // The tool runs through sudo, as argument vectors.
  std::vector<std::vector<std::string>> SudoRuns() const {
    // Here argv begins with the tool's name, without the "sudo" that the injected runner sees. The
    // listing is not run through sudo and so never appears.
    std::vector<std::vector<std::string>> out;
    for (const auto& c : store().Commands()) {
      if (c.via_sudo) out.push_back(c.argv);
    }
    return out;
  }
  // Sets how a verb behaves from now on, until it is set again or cleared; verbs not named here
  // keep working.
  void Answer(const std::string& verb, int exit_code, const std::string& err) const {
    platform::control::ToolBehaviour b;
    b.exit_code = exit_code;
    b.stderr_text = err;
    store().SetToolBehaviour("zextstorage " + verb, b);
  }
  template <typename Fn>
  std::string ErrorOf(Fn fn) {
    // An empty result means that nothing was thrown. Exceptions not derived from std::exception
    // pass through and fail the test.
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  MigratedDB db_;
};

TEST_F(USBDrivesToolTest, EjectMarksEveryPartitionAndTheNextSyncReportsThemEjected) {
  const std::string a = IDOf("1111-AAAA"), b = IDOf("2222-BBBB"), c = IDOf("3333-CCCC");
  Drives().EjectUSBDrive(b);

  EXPECT_THAT(SudoRuns(), UnorderedElementsAre(ElementsAre("zextstorage", "unmount", "/usbvolume/1111-AAAA"),
                                               ElementsAre("zextstorage", "unmount", "/usbvolume/2222-BBBB"),
                                               ElementsAre("zextstorage", "eject", "/dev/sdb")));
  // The set above ignores order, so this checks on its own that the eject comes after the
  // unmounts.
  EXPECT_THAT(SudoRuns().back(), ElementsAre("zextstorage", "eject", "/dev/sdb"));
  // The third partition was not mounted and had no unmount, yet it is marked too, because it
  // leaves with the disk. Without the mark the next sync would report it as pulled unsafely.
  for (const auto& id : {a, b, c}) EXPECT_EQ(db_.Status(id), "ejecting");
  EXPECT_EQ(db_.Status(IDOf("4444-DDDD")), "active");
  EXPECT_FALSE(Partition("/dev/sdb1"));

  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_THAT(r.ejected, UnorderedElementsAre(a, b, c));
  EXPECT_THAT(r.ejected_unsafely, IsEmpty());
  for (const auto& id : {a, b, c}) EXPECT_EQ(db_.Status(id), "ejected");
}

TEST_F(USBDrivesToolTest, PullingAStickWithoutEjectIsReportedUnsafe) {
  // Attaches the first disk unchanged and leaves out the second, as if that stick had been pulled.
  Attach({Disk("/dev/sdb", {Part("/dev/sdb1", "1111-AAAA", "exfat", true), Part("/dev/sdb2", "2222-BBBB", "ext4", true),
                            Part("/dev/sdb3", "3333-CCCC", "vfat", false)})});
  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  EXPECT_THAT(r.ejected_unsafely, ElementsAre(IDOf("4444-DDDD")));
  EXPECT_THAT(r.ejected, IsEmpty());
  EXPECT_EQ(db_.Status(IDOf("4444-DDDD")), "ejected");
  EXPECT_THAT(SudoRuns(), IsEmpty());  // the listing runs without sudo
}

// An eject always tries the eject command and reports every failure.
struct EjectFailureCase {
  std::string name;
  // The two flags choose which commands the tool refuses; the message is the complete text
  // expected, not a part of it.
  bool unmount_fails;
  bool eject_fails;
  std::string message;
  // Test names and failure lines show the case by its name.
  friend void PrintTo(const EjectFailureCase& c, std::ostream* os) { *os << c.name; }
};

class USBDrivesEjectFailureTest : public USBDrivesToolTest, public ::testing::WithParamInterface<EjectFailureCase> {};

TEST_P(USBDrivesEjectFailureTest, ReportsWhatFailed) {
  const EjectFailureCase& c = GetParam();
  if (c.unmount_fails) Answer("unmount", 32, "target is busy\n");
  if (c.eject_fails) Answer("eject", 1, "no medium\n");
  std::string err = ErrorOf([&] { Drives().EjectUSBDrive(IDOf("4444-DDDD")); });
  EXPECT_EQ(err, c.message);
  EXPECT_THAT(SudoRuns(), ElementsAre(ElementsAre("zextstorage", "unmount", "/usbvolume/4444-DDDD"),
                                      ElementsAre("zextstorage", "eject", "/dev/sdc")));
  // The status is written before the commands run, so it reads "ejecting" even when they fail. A
  // later sync that still finds the partition mounted makes the drive active again.
  EXPECT_EQ(db_.Status(IDOf("4444-DDDD")), "ejecting");
}

// The tool's error output is kept as it is, with its trailing newline, so in the third case the
// line break stands before the "; " that joins the two failures.
INSTANTIATE_TEST_SUITE_P(
    Failures, USBDrivesEjectFailureTest,
    ::testing::Values(
        EjectFailureCase{"Unmount", true, false,
                         "unmount usb storage failed: unmount usb volume /usbvolume/4444-DDDD failed: unmount usb "
                         "volume failed: exit status 32: target is busy\n"},
        EjectFailureCase{"Eject", false, true,
                         "eject usb storage failed: eject ext storage failed: exit status 1: no medium\n"},
        EjectFailureCase{"Both", true, true,
                         "unmount usb storage failed: unmount usb volume /usbvolume/4444-DDDD failed: unmount usb "
                         "volume failed: exit status 32: target is busy\n; eject usb storage failed: eject ext "
                         "storage failed: exit status 1: no medium\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(USBDrivesToolTest, EjectOfAnUnknownDriveOrWithoutTheDatabaseRunsNothing) {
  EXPECT_EQ(ErrorOf([&] { Drives().EjectUSBDrive(IDOf("9999-ZZZZ")); }), "storage not found");
  // If the drives can't be marked as ejecting, no command may run: the stick would go away while
  // its rows still said "active", and the next sync would call that unsafe.
  db_.FailOn("shared_drives", "UPDATE");
  EXPECT_THAT(ErrorOf([&] { Drives().EjectUSBDrive(IDOf("4444-DDDD")); }),
              HasSubstr("set usb drives ejecting status failed: "));
  EXPECT_THAT(SudoRuns(), IsEmpty());
  EXPECT_TRUE(Partition("/dev/sdc1"));
}

TEST_F(USBDrivesToolTest, FormatCopiesTheMembersToTheNewDriveOnceASyncWritesIt) {
  const std::string old_id = IDOf("1111-AAAA");
  const std::string ann = db_.NewUser("ann"), bob = db_.NewUser("bob");
  db_.AddMember(old_id, ann, model::RoleEditorID);
  db_.AddMember(old_id, bob, model::RoleViewerID);

  // The format waits for the row of the new drive, and only a sync writes that row. It therefore
  // needs its own thread while this one keeps syncing, about every 100 ms.
  auto format = std::async(std::launch::async, [&] { Drives().FormatDrive(old_id, "ext4"); });
  // The firmware's mount report: synchronisations until the format is done.
  while (format.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    // Syncs that meet the partition halfway through the format must not fail either.
    EXPECT_EQ(ErrorText(Drives().SyncUSBDriveStatus()), "");
  }
  format.get();

  auto formatted = Partition("/dev/sdb1");
  ASSERT_TRUE(formatted);
  EXPECT_EQ(formatted->fs_type, "ext4");
  // Formatting gives the file system a new UUID and with it a new drive ID, which is why the
  // members have to be moved from one row to another.
  const std::string new_id = IDOf(formatted->uuid);
  ASSERT_NE(new_id, old_id);
  EXPECT_FALSE(db_.Row(old_id));
  EXPECT_EQ(db_.Status(new_id), "active");
  EXPECT_THAT(db_.MemberUserIDs(new_id),
              UnorderedElementsAre(ann + ":" + model::RoleEditorID.String(), bob + ":" + model::RoleViewerID.String()));
  std::vector<std::vector<std::string>> runs = SudoRuns();
  // Guards the two index accesses below. Only the start of the sequence is fixed, so further runs
  // don't fail the test.
  ASSERT_GE(runs.size(), 2u);
  EXPECT_THAT(runs[0], ElementsAre("zextstorage", "unmount", "/usbvolume/1111-AAAA"));
  EXPECT_THAT(runs[1], ElementsAre("zextstorage", "mkfs", "/dev/sdb1", "ext4"));
}

TEST_F(USBDrivesToolTest, FormatOfAnUnmountedDriveWithoutMembersNeedsNoWait) {
  const std::string old_id = IDOf("3333-CCCC");
  // One millisecond is too short for any wait for a new drive, and no sync runs here, so the call
  // can succeed only if it doesn't wait at all.
  Drives(std::vector<USBDrivesOption>{WithNewDriveTimeout(std::chrono::milliseconds(1))}).FormatDrive(old_id, "exfat");
  // The partition wasn't mounted, so there is no unmount before the mkfs.
  EXPECT_THAT(SudoRuns(), ElementsAre(ElementsAre("zextstorage", "mkfs", "/dev/sdb3", "exfat")));
  EXPECT_FALSE(db_.Row(old_id));
  EXPECT_EQ(Partition("/dev/sdb3")->fs_type, "exfat");
}

TEST_F(USBDrivesToolTest, FormatTimeOutKeepsTheMembersForALaterSync) {
  const std::string old_id = IDOf("2222-BBBB");
  const std::string ann = db_.NewUser("ann");
  db_.AddMember(old_id, ann, model::RoleViewerID);
  try {
    // No sync runs alongside, so the row of the new drive never appears and the wait must end
    // after 600 ms. The file system has been replaced by then, so the error doesn't mean that the
    // old drive is still there.
    Drives({WithNewDriveTimeout(std::chrono::milliseconds(600))}).FormatDrive(old_id, "vfat");
    FAIL() << "no timeout";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "timeout waiting for new drive after format");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
  EXPECT_FALSE(db_.Row(old_id));

  // After a restart, the first synchronisation that writes the new drive
  // gives it the members.
  const std::string new_id = IDOf(Partition("/dev/sdb2")->uuid);
  // A new USBDrives on the same database plays the part of the restarted program: it has to find
  // the waiting members without help from the object that did the format.
  EXPECT_THAT(Drives().SyncUSBDriveStatus().injected, ElementsAre(new_id));
  EXPECT_THAT(db_.MemberUserIDs(new_id), ElementsAre(ann + ":" + model::RoleViewerID.String()));
}

TEST_F(USBDrivesToolTest, MembersHeldBackByAFailedCopyReachTheNewDriveWithALaterSync) {
  const std::string old_id = IDOf("1111-AAAA");
  const std::string ann = db_.NewUser("ann"), bob = db_.NewUser("bob");
  db_.AddMember(old_id, ann, model::RoleEditorID);
  db_.AddMember(old_id, bob, model::RoleViewerID);
  // Set after the members were added, as it refuses every later insert into the table, including
  // the copy to the new drive.
  db_.FailOn("shared_drives_users_roles", "INSERT");
  auto format = std::async(std::launch::async, [&] { Drives().FormatDrive(old_id, "ext4"); });
  while (format.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) Drives().SyncUSBDriveStatus();
  EXPECT_THAT(ErrorOf([&] { format.get(); }), HasSubstr("create drive user roles failed: "));
  const std::string new_id = IDOf(Partition("/dev/sdb1")->uuid);
  // The drive itself was written and is in use; only its members are missing.
  ASSERT_EQ(db_.Status(new_id), "active");
  EXPECT_THAT(db_.MemberUserIDs(new_id), IsEmpty());

  // The database works again; a synchronisation after a restart finds the
  // drive unchanged and still hands over its members.
  db_.handle()->Exec("DROP TRIGGER usb_test_refuse_INSERT ON shared_drives_users_roles");
  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  EXPECT_EQ(ErrorText(r), "");
  // The row already matches the stick, so the drive isn't reported as injected. The members must
  // reach it all the same, so handing them over can't depend on a change to the row.
  EXPECT_THAT(r.injected, IsEmpty());
  EXPECT_THAT(db_.MemberUserIDs(new_id),
              UnorderedElementsAre(ann + ":" + model::RoleEditorID.String(), bob + ":" + model::RoleViewerID.String()));
}

TEST_F(USBDrivesToolTest, FormatDatabaseFailuresCarryTheirStep) {
  const std::string old_id = IDOf("1111-AAAA");
  db_.AddMember(old_id, db_.NewUser("ann"), model::RoleViewerID);
  db_.FailOn("shared_drives_users_roles", "INSERT");
  auto format = std::async(std::launch::async, [&] { Drives().FormatDrive(old_id, "ext4"); });
  while (format.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) Drives().SyncUSBDriveStatus();
  EXPECT_THAT(ErrorOf([&] { format.get(); }), HasSubstr("create drive user roles failed: "));

  // The failures add up in this test, so each step uses another drive that the earlier steps left
  // alone.
  db_.FailOn("shared_drives", "DELETE");
  EXPECT_THAT(ErrorOf([&] { Drives().FormatDrive(IDOf("2222-BBBB"), "ext4"); }),
              HasSubstr("format drive failed: delete usb drive failed: "));
  // Now the members can't even be read. Deleting is still refused, yet the message expected is
  // that of the read, which comes before the delete.
  db_.handle()->Exec("ALTER TABLE shared_drives_users_roles RENAME COLUMN role_id TO role_moved");
  EXPECT_THAT(ErrorOf([&] { Drives().FormatDrive(IDOf("4444-DDDD"), "ext4"); }),
              HasSubstr("list drive user roles failed: "));
}

// A failed format or label change mounts the partition again.
struct PutBackCase {
  std::string name;
  std::string verb;  // "mkfs" or "label"
  // Decides whether putting the partition back fails too, which changes both the message and the
  // mount point expected at the end.
  bool mount_fails;
  std::string message;
  // Test names and failure lines show the case by its name.
  friend void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }
};

class USBDrivesPutBackTest : public USBDrivesToolTest, public ::testing::WithParamInterface<PutBackCase> {};

TEST_P(USBDrivesPutBackTest, MountsAgainAndReportsBothErrors) {
  const PutBackCase& c = GetParam();
  const std::string id = IDOf("2222-BBBB");
  // The action itself fails in all four cases; the unmount before it still works, so there is
  // something to put back.
  Answer(c.verb, 1, "device busy\n");
  if (c.mount_fails) Answer("mount", 32, "wrong fs type\n");
  std::string err = ErrorOf([&] {
    if (c.verb == "mkfs") {
      Drives().FormatDrive(id, "ntfs");
    } else {
      Drives().RenameUSBDrive(id, "Trip");
    }
  });
  EXPECT_EQ(err, c.message);
  std::vector<std::string> action = c.verb == "mkfs" ? std::vector<std::string>{"zextstorage", "mkfs", "/dev/sdb2", "ntfs"}
                                                     : std::vector<std::string>{"zextstorage", "label", "/dev/sdb2", "Trip"};
  // The mount follows the failed action in every case, and it names the device, while the unmount
  // names the mount point.
  EXPECT_THAT(SudoRuns(), ElementsAre(ElementsAre("zextstorage", "unmount", "/usbvolume/2222-BBBB"), action,
                                      ElementsAre("zextstorage", "mount", "/dev/sdb2")));
  // If mounting fails as well, the partition stays as the unmount left it, without a mount point.
  EXPECT_EQ(Partition("/dev/sdb2")->mount_point, c.mount_fails ? "" : "/usbvolume/2222-BBBB");
  EXPECT_EQ(db_.Status(id), "active");  // the row stays
}

// When the mount fails too, the two actions word it differently. A format reports the mount error
// with the full format error after it, while a rename gives only the exit status of the label
// command in brackets and leaves out "device busy".
INSTANTIATE_TEST_SUITE_P(
    Actions, USBDrivesPutBackTest,
    ::testing::Values(
        PutBackCase{"Format", "mkfs", false,
                    "format drive failed: format volume failed: format usb volume failed: exit status 1: device busy\n"},
        PutBackCase{"FormatAndMount", "mkfs", true,
                    "format drive failed: mount volume back failed after format failed: mount usb volume failed: exit "
                    "status 32: wrong fs type\n: format failed: format usb volume failed: exit status 1: device busy\n"},
        PutBackCase{"Label", "label", false, "set usb drive label failed: exit status 1: device busy\n"},
        PutBackCase{"LabelAndMount", "label", true,
                    "mount volume back for rename error(exit status 1) failed: mount usb volume failed: exit status "
                    "32: wrong fs type\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(USBDrivesToolTest, RenameSetsTheLabelAndTheNextSyncTakesItAsName) {
  const std::string id = IDOf("1111-AAAA");
  Drives().RenameUSBDrive(id, "Holiday 24");
  // After a successful label change no mount is run. The sync below still reports the drive as
  // injected and not as unrecognised, so the listing shows the partition mounted.
  EXPECT_THAT(SudoRuns(), ElementsAre(ElementsAre("zextstorage", "unmount", "/usbvolume/1111-AAAA"),
                                      ElementsAre("zextstorage", "label", "/dev/sdb1", "Holiday 24")));
  SyncUSBDriveStatusResult r = Drives().SyncUSBDriveStatus();
  EXPECT_THAT(r.injected, ElementsAre(id));
  EXPECT_EQ(db_.Row(id)->name, "Holiday 24");
  // The partition after it is still numbered by its position.
  EXPECT_EQ(db_.Row(IDOf("2222-BBBB"))->name, "Acme Stick (1)");
}

TEST_F(USBDrivesToolTest, ArgumentsThatLookLikeOptionsAreRefusedBeforeAnythingRuns) {
  const std::string id = IDOf("1111-AAAA");
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  // A value that begins with a dash could be taken for an option by the tool. The third value
  // needs its length of 4 spelled out, since a string built from the pointer alone would end at
  // the NUL and be just "a".
  for (const Case& c : std::vector<Case>{
           {"label", [&] { Drives().RenameUSBDrive(id, "--help"); }},
           {"fs type", [&] { Drives().FormatDrive(id, "-t"); }},
           {"nul", [&] { Drives().RenameUSBDrive(id, std::string("a\0-b", 4)); }},
       }) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << c.name << ": " << e.what();
      EXPECT_THAT(e.what(), HasSubstr("refused")) << c.name;
    }
  }
  EXPECT_THAT(SudoRuns(), IsEmpty());
  // Still mounted, so the check comes before the unmount and a refused call leaves the drive in
  // use.
  EXPECT_EQ(Partition("/dev/sdb1")->mount_point, "/usbvolume/1111-AAAA");
  // A label with a dash inside is an ordinary label.
  Drives().RenameUSBDrive(id, "my-stick");
  EXPECT_EQ(Partition("/dev/sdb1")->label, "my-stick");
}

TEST_F(USBDrivesToolTest, AHungListingEndsTheSyncWithATimeOutAndFreesTheLock) {
  platform::control::ToolBehaviour hang;
  // The tool never answers, so only the time limit can end the run.
  hang.hang = true;
  store().SetToolBehaviour("zextstorage list", hang);
  // 300 ms is the limit for ordinary runs, which include the listing; the second value is for
  // formatting, which this test doesn't do.
  auto drives = Drives({WithToolTimeouts(std::chrono::milliseconds(300), {})});
  SyncUSBDriveStatusResult r = drives.SyncUSBDriveStatus();
  ASSERT_TRUE(r.error);
  // The message ends with ": " because the tool's error output would follow, and a hung tool wrote
  // none.
  EXPECT_EQ(ErrorText(r), "list usb storage failed: list usb failed: zextstorage timed out after 300ms: ");
  EXPECT_EQ(r.error->kind(), vask::errors::Kind::kTimeout);

  store().ClearToolBehaviour("zextstorage list");
  // Uses the same object again: if the failed sync had kept its lock, this call could not finish.
  EXPECT_EQ(ErrorText(drives.SyncUSBDriveStatus()), "");
}

TEST_F(USBDrivesToolTest, AHungFormatFailsWithATimeOutAndMountsThePartitionAgain) {
  platform::control::ToolBehaviour hang;
  hang.hang = true;
  store().SetToolBehaviour("zextstorage mkfs", hang);
  const std::string id = IDOf("2222-BBBB");
  try {
    // Only the format gets the 300 ms limit. The unmount before it and the mount after it are
    // ordinary runs and must still succeed.
    Drives({WithToolTimeouts({}, std::chrono::milliseconds(300))}).FormatDrive(id, "vfat");
    FAIL() << "no time-out";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(),
                 "format drive failed: format volume failed: format usb volume failed: zextstorage timed out after "
                 "300ms: ");
    // The kind survives the prefixes added on the way up, so a caller can recognise a time-out
    // without reading the text.
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
  EXPECT_THAT(SudoRuns(), ElementsAre(ElementsAre("zextstorage", "unmount", "/usbvolume/2222-BBBB"),
                                      ElementsAre("zextstorage", "mkfs", "/dev/sdb2", "vfat"),
                                      ElementsAre("zextstorage", "mount", "/dev/sdb2")));
  EXPECT_EQ(Partition("/dev/sdb2")->mount_point, "/usbvolume/2222-BBBB");
  EXPECT_EQ(db_.Status(id), "active");
}

TEST_F(USBDrivesToolTest, FormatRefusesAnUnsupportedFileSystemTypeBeforeAnythingRuns) {
  const std::string id = IDOf("1111-AAAA");
  const std::string ann = db_.NewUser("ann");
  db_.AddMember(id, ann, model::RoleViewerID);
  // Includes near misses of a supported type: upper case, a trailing space and a trailing newline.
  // The comparison must be exact, with no trimming or change of case.
  for (const std::string fs_type : {"xfs", "", "EXT4", "ext4 ", "ext4\n", "btrfs"}) {
    try {
      Drives().FormatDrive(id, fs_type);
      ADD_FAILURE() << fs_type << ": accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << fs_type << ": " << e.what();
    }
  }
  EXPECT_THAT(SudoRuns(), IsEmpty());
  EXPECT_EQ(Partition("/dev/sdb1")->mount_point, "/usbvolume/1111-AAAA");
  EXPECT_EQ(Partition("/dev/sdb1")->fs_type, "exfat");
  EXPECT_EQ(db_.Status(id), "active");
  // The members are checked as well, since a format that got further would have deleted the row
  // they belong to.
  EXPECT_THAT(db_.MemberUserIDs(id), ElementsAre(ann + ":" + model::RoleViewerID.String()));
}

// Labels each file system can hold: no control characters, valid UTF-8,
// and within its length (bytes for vfat and ext4, UTF-16 units for exfat
// and ntfs).
struct LabelCase {
  std::string name;
  // Selects the partition by its volume UUID and through it the file system whose rules apply.
  std::string volume;  // 1111-AAAA exfat, 2222-BBBB ext4, 3333-CCCC vfat, 4444-DDDD ntfs, 5555-EEEE hfsplus
  std::string label;
  bool accepted;
  friend void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class USBDrivesLabelTest : public USBDrivesToolTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(USBDrivesLabelTest, RenameChecksTheLabelBeforeAnythingRuns) {
  const LabelCase& c = GetParam();
  std::vector<usb::ExtStorage> attached = Attached();
  // Adds a stick with an unsupported file system to the listing. No sync follows, so this drive
  // has no row, and the rename has to refuse it from the listing alone.
  attached.push_back(Disk("/dev/sdd", {Part("/dev/sdd1", "5555-EEEE", "hfsplus", true)}));
  Attach(attached);
  const std::string id = IDOf(c.volume);
  // Copies the partition's state before the rename. The result is dereferenced without a check, so
  // each case must name a volume that is attached.
  const usb::ExtStorageChild before = *[&] {
    for (const auto& s : attached) {
      for (const auto& p : s.children) {
        if (p.uuid == c.volume) return std::optional(p);
      }
    }
    return std::optional<usb::ExtStorageChild>();
  }();

  std::string err = ErrorOf([&] { Drives().RenameUSBDrive(id, c.label); });
  auto after = Partition(before.path);
  ASSERT_TRUE(after);
  if (c.accepted) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(after->label, c.label);
    return;
  }
  // The message must mention the label, so that a call that failed for another reason doesn't pass
  // as a refusal.
  EXPECT_THAT(err, HasSubstr("label")) << "refused for its label";
  EXPECT_THAT(SudoRuns(), IsEmpty()) << err;
  EXPECT_EQ(after->label, before.label);
  EXPECT_EQ(after->mount_point, before.mount_point);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, USBDrivesLabelTest,
    ::testing::Values(
        LabelCase{"LongWithNewlineAndEscape", "1111-AAAA", Repeat("a", 150) + "\n\x1b[2J" + Repeat("b", 153), false},
        LabelCase{"Empty", "1111-AAAA", "", false},
        LabelCase{"Newline", "1111-AAAA", "two\nlines", false},
        LabelCase{"Escape", "1111-AAAA", "\x1b[31mred", false},
        LabelCase{"Tab", "1111-AAAA", "a\tb", false},
        LabelCase{"Delete", "1111-AAAA", "a\x7f", false},
        LabelCase{"C1Control", "1111-AAAA", "a\u0085b", false},
        LabelCase{"InvalidUTF8", "1111-AAAA", "a\xff\xfe", false},
        LabelCase{"ExfatElevenCharacters", "1111-AAAA", Repeat("\u00e9", 11), true},
        LabelCase{"ExfatTwelveCharacters", "1111-AAAA", Repeat("\u00e9", 12), false},
        LabelCase{"VfatElevenBytes", "3333-CCCC", "ABCDEFGHIJK", true},
        LabelCase{"VfatTwelveBytes", "3333-CCCC", "ABCDEFGHIJKL", false},
        LabelCase{"VfatSixTwoByteCharacters", "3333-CCCC", Repeat("\u00e9", 6), false},
        LabelCase{"Ext4SixteenBytes", "2222-BBBB", "Holiday 2024 A-Z", true},
        LabelCase{"Ext4SeventeenBytes", "2222-BBBB", "Holiday 2024 A-Z!", false},
        LabelCase{"NtfsSurrogatePairsFit", "4444-DDDD", Repeat("\U0001F600", 64), true},
        LabelCase{"NtfsSurrogatePairsTooLong", "4444-DDDD", Repeat("\U0001F600", 64) + "x", false},
        LabelCase{"UnsupportedFileSystem", "5555-EEEE", "Photos", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(USBDrivesToolTest, InfoMapHoldsEveryPartitionByDriveID) {
  Attach({Disk("/dev/sdb", {Part("/dev/sdb1", "EFI-1", "vfat", true, "EFI"), Part("/dev/sdb2", "2222-BBBB", "ext4", true)})});
  auto m = Drives().GetUSBDriveInfoMap();
  ASSERT_EQ(m.size(), 2u);
  // The EFI partition is in this map, although a sync gives it no drive row. Code that uses the
  // map can't assume that each entry has a row.
  EXPECT_EQ(m.at(IDOf("EFI-1")).label, "EFI");
  EXPECT_EQ(m.at(IDOf("2222-BBBB")).mount_point, "/usbvolume/2222-BBBB");
  // The file holds this value as a number, and the parser gives it back as text.
  EXPECT_EQ(m.at(IDOf("2222-BBBB")).fs_used, "100");

  Answer("list", 1, "firmware down\n");
  // A failed listing is thrown, not turned into an empty map, which would look like no storage
  // being attached.
  EXPECT_EQ(ErrorOf([&] { Drives().GetUSBDriveInfoMap(); }),
            "list usb storage failed: list usb failed: exit status 1: firmware down\n");
}

}  // namespace
}  // namespace sundrel::drives
