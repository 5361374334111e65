/*
 * Drives the storage change detectors end to end: a record published on a storage bus must come
 * out as a stored system event, a legacy event, a mail, or nothing. DetectorTest builds the
 * receiving side, with a database, a running event service, an event center and a recording
 * handler; two derived fixtures add an LVM service or a bare bus with the ZFS topics and subscribe
 * the matching detector. Results arrive after the publish call has returned, so tests publish,
 * wait for exact counts through Await, and only then compare contents. Stored events are compared
 * in table order, legacy events after sorting.
 */
#include "internal/storageevents/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "internal/storageevents/message.h"
#include "internal/storageevents/recording_handler_test_util.h"
#include "internal/syseventservice/service.h"
#include "internal/storage/lvm_service.h"
#include "platform/testing/eventually.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storageevents {
namespace {

namespace pb = google::protobuf;
using platform::testing::Eventually;
using namespace storage;

// Every mail, as "<alarm id> <mail data>".
class RecordingMailSender : public syseventservice::MailSender {
 public:
  void SendEventMail(const vask::ctx::Context&, const std::string& alarm_id, const std::string&,
                     const pb::Message* data) override {
    // A mail without data is recorded with "-", so it still counts as a mail and cannot be
    // confused with one whose message is empty.
    mails_.Add(alarm_id + " " + (data ? data->ShortDebugString() : std::string("-")));
  }
  std::vector<std::string> Mails() const { return mails_.Get(); }

 private:
  LineLog mails_;
};

// A name the catalog does not know gives a null message.
bool InCatalog(const std::string& name) {
  return CatalogMessage(name).Take() != nullptr;
}

// One stored system event: its name, data and panel data in one-line text form.
struct Stored {
  std::string name;
  std::string data;
  std::string panel;
  // Comparing all three texts at once lets a test state a whole event as one expected value.
  bool operator==(const Stored&) const = default;
};
// GoogleTest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison as text.
std::ostream& operator<<(std::ostream& os, const Stored& s) {
  return os << s.name << " {" << s.data << "} panel {" << s.panel << "}";
}

// Turns the stored bytes of one column back into text. The event's message type is looked up by
// name among the generated types, and the type of its field called `part` ("data" or "panel_data")
// tells how to parse the bytes. The error results are distinct: "?" for an unknown event, "!" for
// bytes that do not parse. An empty result means either that the event has no such field or that
// the parsed message has nothing set.
std::string Decode(const std::string& name, std::string_view part, const vask::database::Bytes& bytes) {
  const pb::Descriptor* d =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName("sundrel.sysevent." + name);
  if (d == nullptr) return "?";
  const pb::FieldDescriptor* f = d->FindFieldByName(std::string(part));
  if (f == nullptr) return "";
  // The prototype is shared and owned by the factory; New() makes a separate instance, which the
  // unique_ptr must free.
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(f->message_type())->New());
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return "!";
  return m->ShortDebugString();
}

// Builds a disk in the main enclosure, which the event texts call the console: Hdd("2") appears as
// "HDD 2", or as "HDD 2 on console" where the text gives the place.
DiskName Hdd(std::string slot) { return DiskName{"HDD", std::move(slot), "main", 0}; }

// A detector subscribed to a backend's bus, reporting through an event
// center into a running system event service on a throwaway database.
class DetectorTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used. The derived fixtures repeat the check for the same
    // reason.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    syseventservice::Options options;
    // A short interval keeps the tests quick, and it must stay well below the quiet period in
    // Await, or a late event could be stored after the count was checked.
    options.flush_interval = std::chrono::milliseconds(50);
    events_ = std::make_shared<syseventservice::Service>(options);
    mail_ = std::make_shared<RecordingMailSender>();
    events_->Init(log_.Logger(), handle(), "127.0.0.1:1", mail_);
    // Start runs on its own thread until the jthread's stop token, passed on through the context,
    // asks it to end.
    writer_ = std::jthread([this](std::stop_token st) { events_->Start(vask::ctx::Background().WithStopToken(st)); });
    center_ = std::make_shared<eventcenter::EventCenter>(events_);
    handler_ = std::make_shared<RecordingHandler>();
    // The handle is kept in a member so that the attachment lasts for the whole test and not just
    // for SetUp.
    handler_handle_ = center_->Attach(handler_);
  }

  void TearDown() override {
    // TearDown runs even when SetUp returned early, and then no thread was started and there is
    // nothing to join.
    if (writer_.joinable()) {
      writer_.request_stop();
      // The writer works on the database handle given to Init, so it has to be finished before the
      // base fixture takes the database down.
      writer_.join();
    }
    DatabaseTest::TearDown();
  }

  // Called at the start of a test so that a misspelt or missing message name is reported by name,
  // and not only as a count that was never reached. For messages a test expects not to see, it
  // also rules out that they are absent just because the catalog lacks them.
  void ExpectInCatalog(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      EXPECT_TRUE(InCatalog(n)) << n << " is not in the event catalog";
    }
  }

  // Reads the whole table each time, so the result covers everything since the start of the test.
  // Callers that want only the latest events must remember the earlier size or look from the end.
  std::vector<Stored> StoredEvents() {
    std::vector<Stored> out;
    // COALESCE turns a missing column into empty bytes, which decode to an empty text. Ordering by
    // id is what lets tests check the order in which events were stored.
    for (const auto& row : db().Query("SELECT event_name, COALESCE(data, ''::bytea), COALESCE(panel_data, ''::bytea) FROM system_events ORDER BY id")) {
      const auto name = row.Get<std::string>(0);
      out.push_back({name, Decode(name, "data", row.Get<vask::database::Bytes>(1)),
                     Decode(name, "panel_data", row.Get<vask::database::Bytes>(2))});
    }
    return out;
  }

  // Waits for `stored` events and `legacy` legacy events, then checks that
  // nothing more arrives for a moment.
  void Await(std::size_t stored, std::size_t legacy) {
    // Waiting for "at least" ends the poll even if too many events arrive; the exact comparison is
    // left to the checks below.
    ASSERT_TRUE(Eventually([&] { return StoredEvents().size() >= stored && handler_->Lines().size() >= legacy; },
                           std::chrono::seconds(10)));
    // When nothing is expected, the wait above succeeds at once, so this pause is the only thing
    // that can expose an unwanted event. At 200 ms it spans several 50 ms flush intervals.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(StoredEvents().size(), stored);
    ASSERT_EQ(handler_->Lines().size(), legacy);
  }

  // Publishes through `publish` and checks the names of the messages stored
  // since, in order, and the types of the legacy events handed over since.
  void ExpectReports(const std::string& what, const std::function<void()>& publish,
                     const std::vector<std::string>& names, std::vector<std::string> types) {
    // The trace adds the step's name to failures inside this helper, since many steps of a test
    // fail on the same lines.
    SCOPED_TRACE(what);
    // Both counts are taken before publishing, so the step is judged only by what it adds. This
    // works because the previous step's Await has already let its events settle.
    const std::size_t stored_before = StoredEvents().size();
    const std::size_t legacy_before = handler_->Lines().size();
    publish();
    Await(stored_before + names.size(), legacy_before + types.size());
    const auto stored = StoredEvents();
    std::vector<std::string> got_names;
    for (std::size_t i = stored_before; i < stored.size(); ++i) got_names.push_back(stored[i].name);
    EXPECT_EQ(got_names, names);
    const auto lines = handler_->Lines();
    std::vector<std::string> got_types;
    // A recorded line is the type followed by its parameters; only the part before the first space
    // is compared. A line without a space is taken whole, because find then returns npos.
    for (std::size_t i = legacy_before; i < lines.size(); ++i) got_types.push_back(lines[i].substr(0, lines[i].find(' ')));
    // Legacy events of one record may arrive in either order, so both lists are sorted. The stored
    // names above are not sorted, because their order is part of the expectation.
    std::sort(got_types.begin(), got_types.end());
    std::sort(types.begin(), types.end());
    EXPECT_EQ(got_types, types);
  }

  std::vector<std::string> Legacy() {
    auto lines = handler_->Lines();
    std::sort(lines.begin(), lines.end());  // each is handed over in a task of its own
    return lines;
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<RecordingMailSender> mail_;
  std::shared_ptr<syseventservice::Service> events_;
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<RecordingHandler> handler_;
  // Declared last, so it is destroyed before the handler and the center it belongs to.
  vask::observer::hooks::Handle handler_handle_;
};

// The LVM/Btrfs backend's own bus, with the subjects of the operation topics
// its operations register.
class LvmDetectorTest : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service is built with a default logger and shares the test's database handle.
    service_ = NewLvmService(vask::logger::Logger(), handle(), nullptr);
    auto& bus = *service_->Bus();
    // The seven subjects added here complete the eleven topics the detector follows; the service's
    // bus brings the other four, for pool status, pool actions, disk state and cache status. They
    // are added before the detector subscribes.
    bus.AddSubject(kEventPoolAdded, PoolAddedEvent{});
    bus.AddSubject(kEventPoolUpdated, PoolUpdatedEvent{});
    bus.AddSubject(kEventPoolRemoved, PoolRemovedEvent{});
    bus.AddSubject(kEventCacheAdded, CacheAddedEvent{});
    bus.AddSubject(kEventCacheRemoved, CacheRemovedEvent{});
    bus.AddSubject(kEventCacheUpdated, CacheUpdatedEvent{});
    bus.AddSubject(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{});
    subscriptions_ = OnStorageV2Changed(center_, *service_);
  }
  void TearDown() override {
    // The subscriptions go first and the service second, both while the database and the event
    // service still exist, since the service holds the database handle.
    subscriptions_.clear();
    service_.reset();
    DetectorTest::TearDown();
  }
  template <typename T>
  void Publish(std::string_view topic, T record) {
    service_->Bus()->Publish(topic, std::move(record));
  }

  std::shared_ptr<LvmService> service_;
  Subscriptions subscriptions_;
};

// Once its owner lets the registrations go, the detector reports nothing of
// later records.
TEST_F(LvmDetectorTest, NothingIsReportedOnceTheSubscriptionsGo) {
  Publish(kEventPoolAdded, PoolAddedEvent{.pool_number = 1, .pool_id = "p1", .status = "successful",
                                          .disks = {Hdd("1"), Hdd("2")}});
  Await(1, 1);
  subscriptions_.clear();
  // A different pool is used on purpose: a record equal to the last one would be dropped by the
  // bus, and the test would pass without showing that the subscription had ended.
  Publish(kEventPoolAdded, PoolAddedEvent{.pool_number = 2, .pool_id = "p2", .status = "successful",
                                          .disks = {Hdd("3"), Hdd("4")}});
  // The totals are counted from the start of the test, so 1 and 1 again means that the second pool
  // added nothing.
  Await(1, 1);
}

TEST_F(LvmDetectorTest, PoolCreatedOnlyWhenSuccessful) {
  ExpectInCatalog({"StoragePoolCreatedV1"});
  // The two records differ only in status, so a count of one shows that the status alone decides.
  Publish(kEventPoolAdded, PoolAddedEvent{.pool_number = 1, .pool_id = "p1", .status = "failed",
                                          .disks = {Hdd("1"), Hdd("2")}});
  Publish(kEventPoolAdded, PoolAddedEvent{.pool_number = 1, .pool_id = "p1", .status = "successful",
                                          .disks = {Hdd("1"), Hdd("2")}});
  Await(1, 1);
  // Two drives are joined with "and" and share a single "on console" in the data, while the panel
  // data lists each drive with its own id.
  EXPECT_EQ(StoredEvents().front(),
            (Stored{"StoragePoolCreatedV1", R"(storagePool: "Storage Pool 1" drives: "HDD 1 and HDD 2 on console")",
                    R"(storagePool { id: "p1" } drives { drives { name: "HDD 1" id: "1" } drives { name: "HDD 2" id: "2" } })"}));
  // rfind with position 0 can match only at the start, so this is a prefix test; printing the line
  // shows what came instead.
  EXPECT_EQ(Legacy().front().rfind("storagePoolCreated ", 0), 0u) << Legacy().front();
}

TEST_F(LvmDetectorTest, PoolRemovalReportedUnlessItFailed) {
  ExpectInCatalog({"StoragePoolRemovedV1", "StoragePoolAndSsdCacheRemovedV1"});
  // A failed removal keeps the pool and its data.
  Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_number = 2, .pool_id = "p2", .status = "failed"});
  Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_number = 2, .pool_id = "p2", .status = "successful"});
  // An empty status counts as removed, so only "failed" holds the report back. The cache flag
  // selects the combined message for pool and cache instead of adding a second event.
  Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_number = 3, .pool_id = "p3", .status = "", .has_cache = true});
  Await(2, 2);
  const auto stored = StoredEvents();
  EXPECT_EQ(stored[0], (Stored{"StoragePoolRemovedV1", R"(storagePool: "Storage Pool 2")", R"(storagePool { id: "p2" })"}));
  EXPECT_EQ(stored[1].name, "StoragePoolAndSsdCacheRemovedV1");
  // Sorting puts "storagePoolCacheRemoved" before "storagePoolRemoved", so pool 3 is listed first
  // although pool 2 was published first.
  EXPECT_EQ(Legacy(), (std::vector<std::string>{"storagePoolCacheRemoved pool=Storage Pool 3#p3",
                                                "storagePoolRemoved pool=Storage Pool 2#p2"}));
}

TEST_F(LvmDetectorTest, PoolAtRiskNamesItsFailedDrives) {
  ExpectInCatalog({"StoragePoolArrayAtRiskSingleV1", "StoragePoolArrayAtRiskMultipleV1"});
  // Three counts of failed drives are tried. With none, the single-drive message is used with the
  // words "An affected drive" and the panel data has no drive; with one, that drive is named; with
  // three, the message for multiple drives is chosen and the list gets commas and a final "and".
  Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 1, .pool_id = "p1", .status = "atRisk"});
  Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 2, .pool_id = "p2", .status = "atRisk",
                                                          .failed_disks = {Hdd("4")}});
  Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 3, .pool_id = "p3", .status = "atRisk",
                                                          .failed_disks = {Hdd("1"), Hdd("2"), Hdd("3")}});
  // Statuses the detector does not report.
  Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 3, .pool_id = "p3", .status = "fullyOperational"});
  Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 3, .pool_id = "p3", .status = "bogus"});
  Await(3, 3);
  const auto stored = StoredEvents();
  EXPECT_EQ(stored[0], (Stored{"StoragePoolArrayAtRiskSingleV1",
                               R"(storagePool: "Storage Pool 1" drive: "An affected drive")", R"(storagePool { id: "p1" })"}));
  EXPECT_EQ(stored[1], (Stored{"StoragePoolArrayAtRiskSingleV1", R"(storagePool: "Storage Pool 2" drive: "HDD 4")",
                               R"(storagePool { id: "p2" } drive { id: "4" })"}));
  EXPECT_EQ(stored[2].name, "StoragePoolArrayAtRiskMultipleV1");
  EXPECT_EQ(stored[2].data, R"(storagePool: "Storage Pool 3" drives: "HDD 1, HDD 2, and HDD 3")");
  // The lines are in sorted order, where "An affected drive" comes before "HDD 1", and "HDD 1"
  // before "HDD 4". The isPlural parameter appears just for the pool with several failed drives.
  EXPECT_EQ(Legacy(),
            (std::vector<std::string>{
                "storagePoolAtRisk action=Control Plane / Storage disks=An affected drive pool=Storage Pool 1#p1",
                "storagePoolAtRisk action=Control Plane / Storage disks=HDD 1, HDD 2, and HDD 3 isPlural=true "
                "pool=Storage Pool 3#p3",
                "storagePoolAtRisk action=Control Plane / Storage disks=HDD 4 pool=Storage Pool 2#p2"}));
}

TEST_F(LvmDetectorTest, ScannedDiskThatFailedIsReportedFailedThenInsertedWithErrors) {
  ExpectInCatalog({"DriveFailedV1", "DriveInsertedContainsErrorsV1"});
  // A single record passes two separate checks: the new state "failed" reports the failure, and
  // leaving "scanning" with a bad state reports an insertion with errors. The stored order of the
  // two is fixed, as the indexes below show.
  Publish(kEventDiskStateChanged, DiskStateChangedEvent{.slot_id = "2", .enclosure_type = "main",
                                                        .old_state = "scanning", .new_state = "failed", .type = "HDD"});
  Await(2, 2);
  const auto stored = StoredEvents();
  EXPECT_EQ(stored[0], (Stored{"DriveFailedV1", R"(drive: "HDD 2 on console")", R"(drive { id: "2" })"}));
  EXPECT_EQ(stored[1].name, "DriveInsertedContainsErrorsV1");
  EXPECT_EQ(Legacy(), (std::vector<std::string>{
                          "storageDriveFailed action=Control Plane / Storage disk=HDD 2 on console#2",
                          "storageDriveInsertedHasErrors action=Control Plane / Storage disk=HDD 2 on console#2"}));
}

TEST_F(LvmDetectorTest, RepairingReportsASwapOnlyForAGlobalHotSpare) {
  ExpectInCatalog({"GlobalHotSpareSwipedInV1"});
  // Every member of a pool under rebuild turns "repairing".
  for (const char* slot : {"1", "2", "3"}) {
    // These three records differ in their slot, so the bus delivers each of them and the silence
    // comes from the detector's own rule.
    Publish(kEventDiskStateChanged, DiskStateChangedEvent{.slot_id = slot, .new_state = "repairing", .type = "HDD",
                                                          .pool_number = 1, .pool_id = "p1"});
  }
  // Same state and pool as the members above; the global hot spare flag is the one thing that
  // makes this a swap. No enclosure is given, and the text still says "on console".
  Publish(kEventDiskStateChanged, DiskStateChangedEvent{.slot_id = "5", .new_state = "repairing",
                                                        .is_global_hot_spare = true, .type = "HDD", .pool_number = 1,
                                                        .pool_id = "p1"});
  Await(1, 1);
  EXPECT_EQ(StoredEvents().front(),
            (Stored{"GlobalHotSpareSwipedInV1", R"(drive: "HDD 5 on console" storagePool: "Storage Pool 1")",
                    R"(drive { id: "5" } storagePool { id: "p1" })"}));
  EXPECT_EQ(Legacy(), (std::vector<std::string>{"storageGlobalSpareSwipedIn disk=HDD 5 on console#5 pool=Storage Pool 1#p1"}));
}

TEST_F(LvmDetectorTest, CancelledSmartTestWithoutAborterNamesTheHostAdmin) {
  ExpectInCatalog({"SmartTestAbortedV1", "SmartTestFailedV1"});
  // No aborter is set, which is the case where the text falls back to "Host Admin".
  SmartTestDB test{.type = "quick", .status = "cancelled"};
  Publish(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{.slot_id = "1", .type = "SSD", .is_cache_slots = true,
                                                                .serial = "S1", .smart_test = test});
  // A test still running reports nothing.
  test.status = "inProgress";
  Publish(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{.slot_id = "1", .smart_test = test});
  // An unknown test type does not suppress the report; its text is just left out of the data, as
  // the second expected event shows.
  test = SmartTestDB{.type = "weird", .status = "failed", .result = "failed"};
  Publish(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{.slot_id = "3", .type = "HDD", .smart_test = test});
  // Smart test records produce stored events without a legacy counterpart, hence the zero.
  Await(2, 0);
  const auto stored = StoredEvents();
  // An SSD in a cache slot is named "M.2 SSD 1", and the type "quick" is shown as "Quick". The
  // slot, cache flag and serial are passed along in fields of their own.
  EXPECT_EQ(stored[0], (Stored{"SmartTestAbortedV1",
                               R"(drive: "M.2 SSD 1" admin: "Host Admin" smartTestType: "Quick" _slotId: "1" _isCacheSlots: true _serial: "S1")",
                               R"(drive { id: "1" })"}));
  EXPECT_EQ(stored[1], (Stored{"SmartTestFailedV1", R"(drive: "HDD 3" _slotId: "3")", R"(drive { id: "3" })"}));
}

TEST_F(LvmDetectorTest, CacheEventsFollowModesAndStatuses) {
  ExpectInCatalog({"SSDCacheAssignedTwoSlotsV1", "SSDCacheUpdatedV1", "SSDCacheNotFoundV1", "SSDCacheRemovedV1"});
  Publish(kEventCacheAdded, CacheAddedEvent{.pool_number = 1, .pool_id = "p1", .mode = "readWrite",
                                            .status = "successful", .slot_ids = {"1", "2"}});
  // An update that leaves the mode unchanged is ignored, while the next one, from "readWrite" to
  // "writeBack", is reported.
  Publish(kEventCacheUpdated, CacheUpdatedEvent{.pool_number = 1, .pool_id = "p1", .old_mode = "readWrite",
                                                .mode = "readWrite"});
  Publish(kEventCacheUpdated, CacheUpdatedEvent{.pool_number = 1, .pool_id = "p1", .old_mode = "readWrite",
                                                .mode = "writeBack"});
  // The old and new status are both "storageNotFound", so nothing has changed and nothing is
  // reported. Only the following record, which enters that status from "fullyOperational", counts.
  Publish(kEventCacheStatusChanged, CacheStatusChangedEvent{.pool_number = 1, .pool_id = "p1",
                                                            .old_status = "storageNotFound", .status = "storageNotFound"});
  Publish(kEventCacheStatusChanged, CacheStatusChangedEvent{.pool_number = 1, .pool_id = "p1",
                                                            .old_status = "fullyOperational", .status = "storageNotFound"});
  Publish(kEventCacheRemoved, CacheRemovedEvent{.pool_number = 1, .pool_id = "p1", .status = "failed"});
  // Six records give three reports: the assignment, the mode change and the lost cache. The failed
  // removal adds none, so the cache is not announced as gone.
  Await(3, 3);
  const auto stored = StoredEvents();
  // Two slots were assigned, and the mode "readWrite" appears twice in the data, once for use
  // inside a sentence and once capitalized.
  EXPECT_EQ(stored[0].data, R"(storagePool: "Storage Pool 1" mode: "read-write" capitalizedMode: "Read-write")");
  EXPECT_EQ(stored[1], (Stored{"SSDCacheUpdatedV1", R"(storagePool: "Storage Pool 1")", R"(storagePool { id: "p1" })"}));
  // This message names neither pool nor cache, so both texts are empty.
  EXPECT_EQ(stored[2], (Stored{"SSDCacheNotFoundV1", "", ""}));
}

TEST_F(LvmDetectorTest, ExpansionByOneDiskMailsWithoutPlural) {
  ExpectInCatalog({"StoragePoolExpandedV1"});
  // Action 5 is ignored, and action 4 is the completed expansion. The records are otherwise equal,
  // so the action number alone decides.
  Publish(kEventPoolActionCompleted, PoolActionCompletedEvent{.pool_number = 1, .pool_id = "p1", .pool_action = 5,
                                                              .disks = {Hdd("3")}});
  Publish(kEventPoolActionCompleted, PoolActionCompletedEvent{.pool_number = 1, .pool_id = "p1", .pool_action = 4,
                                                              .disks = {Hdd("3")}});
  Await(1, 1);
  EXPECT_EQ(StoredEvents().front().data, R"(storagePool: "Storage Pool 1" drives: "HDD 3 on console")");
  // The mail is sent apart from the stored event, so Await does not cover it and it has to be
  // polled for separately.
  ASSERT_TRUE(Eventually([&] { return !mail_->Mails().empty(); }, std::chrono::seconds(10)));
  // The mail gives the disk name and its location in separate fields, unlike the stored text "HDD
  // 3 on console". With one disk, is_plural stays unset and is not printed.
  EXPECT_EQ(mail_->Mails().front(),
            R"(storage.pool.expanded pool_name: "Storage Pool 1" disk_names: "HDD 3" location: "Console")");
}

// Goes through the checks made on one disk state record, which are independent of each other:
// none, one or two of them may report. Neighbouring cases must hold different records, because the
// bus does not deliver a repeat, and a case expecting events would then time out.
TEST_F(LvmDetectorTest, DiskStateChecksRunInOrderAndEachReportsOnItsOwn) {
  ExpectInCatalog({"DriveAtRiskV1", "DriveInsertedV1", "GlobalHotSpareAssignedV1", "GlobalHotSpareRemovedV1",
                  "LimitedHotSpareCompatibilitySectorFormatV1", "GlobalHotSpareAtRiskV1"});
  struct Case {
    const char* what;
    DiskStateChangedEvent record;
    std::vector<std::string> names;
    std::vector<std::string> types;
  };
  // Fields left out keep their defaults. The scanned cases show the state being reported first and
  // the insertion after it, with errors for "atRisk" and as a plain insertion for "empty" and
  // "optimal". In the spare cases an absent or unknown limit type is silent, "none" means an
  // unrestricted spare, and a spare at risk is reported as a spare and not also as an ordinary
  // drive.
  const std::vector<Case> cases = {
      {"scanned disk at risk", {.slot_id = "1", .old_state = "scanning", .new_state = "atRisk", .type = "HDD"},
       {"DriveAtRiskV1", "DriveInsertedContainsErrorsV1"}, {"storageDriveAtRisk", "storageDriveInsertedHasErrors"}},
      {"scanned bay empty", {.slot_id = "1", .old_state = "scanning", .new_state = "empty", .type = "HDD"},
       {"DriveRemovedV1", "DriveInsertedV1"}, {"storageDriveRemoved", "storageDriveInsertedOptimal"}},
      {"scanned disk optimal", {.slot_id = "1", .old_state = "scanning", .new_state = "optimal", .type = "HDD"},
       {"DriveInsertedV1"}, {"storageDriveInsertedOptimal"}},
      {"unknown state", {.slot_id = "1", .old_state = "optimal", .new_state = "bogus", .type = "HDD"}, {}, {}},
      {"new spare without limit type", {.slot_id = "2", .type = "HDD", .is_new_global_hot_spare = true}, {}, {}},
      {"new spare of an unknown limit type",
       {.slot_id = "2", .type = "HDD", .is_new_global_hot_spare = true, .limited_global_hot_spare_type = "rpm"}, {}, {}},
      {"spare assigned and removed",
       {.slot_id = "2", .type = "HDD", .is_new_global_hot_spare = true, .is_removed_global_hot_spare = true,
        .limited_global_hot_spare_type = "none"},
       {"GlobalHotSpareAssignedV1", "GlobalHotSpareRemovedV1"}, {"storageGlobalSpareAssigned", "storageGlobalSpareRemoved"}},
      {"spare at risk", {.slot_id = "2", .new_state = "atRisk", .is_global_hot_spare = true, .type = "HDD"},
       {"GlobalHotSpareAtRiskV1"}, {"storageGlobalSpareAtRisk"}},
      {"spare of another sector format",
       {.slot_id = "3", .type = "SSD", .is_new_global_hot_spare = true,
        .limited_global_hot_spare_type = "sectorNotSupported", .sector_format = "4Kn",
        .same_sector_format_disk_names = {Hdd("4"), Hdd("5"), Hdd("6")}},
       {"LimitedHotSpareCompatibilitySectorFormatV1"}, {"storageGlobalSpareSectorNotSupported"}},
  };
  for (const auto& c : cases) {
    ExpectReports(c.what, [&] { Publish(kEventDiskStateChanged, c.record); }, c.names, c.types);
  }
  const auto stored = StoredEvents();
  // The last two cases add one event each, so the spare at risk is second from the end and the
  // sector format case is last. A new case appended to the table would shift both positions.
  EXPECT_EQ(stored[stored.size() - 2].data,
            R"(drive: "HDD 2 on console" requiredDiskType: "HDD")");
  // The compatible drives come from the record's own list, and the sector format is passed through
  // unchanged.
  EXPECT_EQ(stored.back().data,
            R"(drive: "SSD 3 on console" sectorFormat: "4Kn" compatibleDrives: "HDD 4, HDD 5, and HDD 6")");
}

// The size may appear only if the record has a positive one; a missing size must not turn into a
// text such as "0 GB". The check is made on both the stored data and the legacy line.
TEST_F(LvmDetectorTest, SpareTextsNameTheRecommendedSizeOnlyWhenTheRecordHasOne) {
  ExpectInCatalog({"GlobalHotSpareAtRiskV1", "GlobalHotSpareFailedV1", "LimitedHotSpareCompatibilitySmallSizeV1"});
  struct Case {
    const char* what;
    DiskStateChangedEvent record;
    const char* name;
    const char* type;
    const char* data;
    const char* size_param;  // the legacy event's size text; null: no size param
  };
  // Sizes are in bytes and shown in decimal units: 2,000,000,000,000 becomes "2 TB" and
  // 512,000,000,000 becomes "512 GB". The size stands before the disk type in the failure message
  // but after it in the small-size message, because the text form follows each message's field
  // numbers.
  const std::vector<Case> cases = {
      {"at risk, no size", {.slot_id = "2", .new_state = "atRisk", .is_global_hot_spare = true, .type = "HDD"},
       "GlobalHotSpareAtRiskV1", "storageGlobalSpareAtRisk", R"(drive: "HDD 2 on console" requiredDiskType: "HDD")",
       nullptr},
      {"failed, 2 TB",
       {.slot_id = "2", .new_state = "failed", .is_global_hot_spare = true, .type = "HDD",
        .recommended_disk_size = 2'000'000'000'000},
       "GlobalHotSpareFailedV1", "storageGlobalSpareFailed",
       R"(drive: "HDD 2 on console" requiredDiskSize: "2 TB" requiredDiskType: "HDD")", "requiredDiskSize=2 TB"},
      {"smaller, no size",
       {.slot_id = "3", .type = "SSD", .is_new_global_hot_spare = true, .limited_global_hot_spare_type = "smaller"},
       "LimitedHotSpareCompatibilitySmallSizeV1", "storageGlobalSpareSmaller",
       R"(drive: "SSD 3 on console" requiredDiskType: "SSD")", nullptr},
      {"smaller, 512 GB",
       {.slot_id = "3", .type = "SSD", .recommended_disk_size = 512'000'000'000, .is_new_global_hot_spare = true,
        .limited_global_hot_spare_type = "smaller"},
       "LimitedHotSpareCompatibilitySmallSizeV1", "storageGlobalSpareSmaller",
       R"(drive: "SSD 3 on console" requiredDiskType: "SSD" requiredDiskSize: "512 GB")", "requiredDiskSize=512 GB"},
  };
  for (const auto& c : cases) {
    ExpectReports(c.what, [&] { Publish(kEventDiskStateChanged, c.record); }, {c.name}, {c.type});
    // The trace set inside ExpectReports ended when it returned, so the checks below need their
    // own.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StoredEvents().back().data, c.data);
    const std::string legacy = handler_->Lines().back();
    // This is a plain substring search, so a test size such as 500 GB would also match it. Sizes
    // added to the table must not end in "0 GB".
    EXPECT_EQ(legacy.find("0 GB"), std::string::npos) << legacy;
    if (c.size_param) {
      EXPECT_NE(legacy.find(c.size_param), std::string::npos) << legacy;
    } else {
      EXPECT_EQ(legacy.find("requiredDiskSize"), std::string::npos) << legacy;
    }
  }
}

TEST_F(LvmDetectorTest, PoolUpdatesStatusesAndActionsByRule) {
  ExpectInCatalog({"StoragePoolUpdatedRaidTypeV1", "KelvoStoragePoolFoundV1", "StoragePoolNotFoundV1",
                  "StoragePoolArrayFailedMultipleV1", "StoragePoolLacksDataProtectionV1",
                  "StoragePoolSyncedV1", "StoragePoolRepairedV1", "SSDCacheAssignedOneSlotV1"});
  // The three arguments are the only fields that vary, so each step below shows the effect of one
  // rule: the level must be given, and the status must mean that the level change itself worked.
  auto updated = [](std::string status, std::string partial, std::string level) {
    return PoolUpdatedEvent{.pool_number = 1, .pool_id = "p1", .status = std::move(status),
                            .partially_successful_type = std::move(partial), .prefer_level = std::move(level)};
  };
  ExpectReports("no level", [&] { Publish(kEventPoolUpdated, updated("successful", "", "")); }, {}, {});
  ExpectReports("partial of another kind",
                [&] { Publish(kEventPoolUpdated, updated("partiallySuccessful", "other", "raid5")); }, {}, {});
  ExpectReports("failed", [&] { Publish(kEventPoolUpdated, updated("failed", "", "raid5")); }, {}, {});
  ExpectReports("level done, expansion partial",
                [&] {
                  // The overall status is only partial, but the partial type says that the level
                  // change succeeded and just the expansion fell short, so the new RAID type is
                  // reported. With the type "other" above, the same status was ignored.
                  Publish(kEventPoolUpdated,
                          updated("partiallySuccessful", "levelSuccessfulExpandPartiallySuccessful", "raid10"));
                },
                {"StoragePoolUpdatedRaidTypeV1"}, {"storagePoolRAIDTypeUpdated"});
  ExpectReports("unknown level", [&] { Publish(kEventPoolUpdated, updated("successful", "", "raidz9")); },
                {"StoragePoolUpdatedRaidTypeV1"}, {"storagePoolRAIDTypeUpdated"});
  auto stored = StoredEvents();
  // The three steps before the partial expansion reported nothing, so indexes 0 and 1 are the
  // "raid10" and "raidz9" events. The known level becomes "RAID 10", and the unknown one leaves
  // the field empty without blocking the report.
  EXPECT_EQ(stored[0].data, R"(storagePool: "Storage Pool 1" raidType: "RAID 10")");
  EXPECT_EQ(stored[1].data, R"(storagePool: "Storage Pool 1")");  // the empty raidType

  auto status = [](std::string s) { return PoolStatusChangedEvent{.pool_number = 1, .pool_id = "p1", .status = std::move(s)}; };
  // This status gives a stored event and no legacy event, so the two lists of a step need not have
  // the same length.
  ExpectReports("kelvo", [&] { Publish(kEventPoolStatusChanged, status("kelvoStorageFound")); },
                {"KelvoStoragePoolFoundV1"}, {});
  // The LVM detector ignores "suspended", whereas the ZFS detector reports it; its own test below
  // relies on that difference.
  ExpectReports("suspended", [&] { Publish(kEventPoolStatusChanged, status("suspended")); }, {}, {});
  ExpectReports("not found", [&] { Publish(kEventPoolStatusChanged, status("storageNotFound")); },
                {"StoragePoolNotFoundV1"}, {"storagePoolNotFound"});
  ExpectReports("failed with two drives",
                [&] {
                  auto e = status("failed");
                  // Two failed drives are enough to choose the message for multiple drives.
                  e.failed_disks = {Hdd("1"), Hdd("2")};
                  Publish(kEventPoolStatusChanged, e);
                },
                {"StoragePoolArrayFailedMultipleV1"}, {"storagePoolFailed"});
  EXPECT_EQ(StoredEvents().back().data, R"(storagePool: "Storage Pool 1" drives: "HDD 1 and HDD 2")");
  // Reported here but ignored by the ZFS detector, the reverse of "suspended".
  ExpectReports("no protection", [&] { Publish(kEventPoolStatusChanged, status("noDataProtectionYet")); },
                {"StoragePoolLacksDataProtectionV1"}, {"storagePoolNoDataProtection"});

  // Only the action number changes between the steps: 2 is reported as synced and 3 as repaired,
  // while 5 and 6 are ignored.
  auto action = [](int a) {
    return PoolActionCompletedEvent{.pool_number = 1, .pool_id = "p1", .pool_action = a, .disks = {Hdd("1")}};
  };
  ExpectReports("synced", [&] { Publish(kEventPoolActionCompleted, action(2)); }, {"StoragePoolSyncedV1"},
                {"storagePoolSynced"});
  ExpectReports("repaired", [&] { Publish(kEventPoolActionCompleted, action(3)); }, {"StoragePoolRepairedV1"},
                {"storagePoolRepaired"});
  ExpectReports("checking", [&] { Publish(kEventPoolActionCompleted, action(5)); }, {}, {});
  ExpectReports("scrub paused", [&] { Publish(kEventPoolActionCompleted, action(6)); }, {}, {});

  ExpectReports("one cache slot",
                [&] {
                  // One slot selects another message than two slots do. Its data names a required
                  // size of "1 TB" although the record sets no size.
                  Publish(kEventCacheAdded, CacheAddedEvent{.pool_number = 1, .pool_id = "p1", .mode = "readOnly",
                                                            .status = "successful", .slot_ids = {"1"}});
                },
                {"SSDCacheAssignedOneSlotV1"}, {"storageCacheAssignedWith1"});
  EXPECT_EQ(StoredEvents().back().data, R"(storagePool: "Storage Pool 1" requiredDiskSize: "1 TB")");
}

TEST_F(LvmDetectorTest, RecordEqualToTheLastIsNotReportedAgain) {
  ExpectInCatalog({"DriveFailedV1"});
  const DiskStateChangedEvent failed{.slot_id = "7", .old_state = "optimal", .new_state = "failed", .type = "HDD"};
  // Reporting the first record is needed as a baseline: it shows that the record matches a rule,
  // so the silence of the second comes from its being a repeat.
  ExpectReports("first", [&] { Publish(kEventDiskStateChanged, failed); }, {"DriveFailedV1"}, {"storageDriveFailed"});
  ExpectReports("again", [&] { Publish(kEventDiskStateChanged, failed); }, {}, {});
}

// The ZFS detector on a bus holding the ZFS service's topics.
class ZfsDetectorTest : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A bare bus stands in for a whole ZFS service, so every one of the sixteen topics has to be
    // added by hand, and before the detector subscribes. A topic the detector starts to follow
    // needs its subject added here as well.
    bus_ = NewEventBus();
    bus_->AddSubject(kEventPoolAdded, PoolAddedEvent{});
    bus_->AddSubject(kEventPoolActionCompleted, PoolActionCompletedEvent{});
    bus_->AddSubject(kEventPoolRemoved, PoolRemovedEvent{});
    bus_->AddSubject(kEventPoolStatusChanged, PoolStatusChangedEvent{});
    bus_->AddSubject(kEventDiskStateChanged, DiskStateChangedEvent{});
    bus_->AddSubject(kEventDiskOnlined, DiskOnlinedEvent{});
    bus_->AddSubject(kEventDiskOfflined, DiskOfflinedEvent{});
    bus_->AddSubject(kEventDiskReplaced, DiskReplacedEvent{});
    bus_->AddSubject(kEventDiskRemovedFromPool, DiskRemovedFromPoolEvent{});
    bus_->AddSubject(kEventCacheAdded, CacheAddedEvent{});
    bus_->AddSubject(kEventCacheRemoved, CacheRemovedEvent{});
    bus_->AddSubject(kEventCacheUpdated, CacheUpdatedEvent{});
    bus_->AddSubject(kEventCacheStatusChanged, CacheStatusChangedEvent{});
    bus_->AddSubject(kEventExpansionConnected, ExpansionConnectedEvent{});
    bus_->AddSubject(kEventExpansionDisconnected, ExpansionDisconnectedEvent{});
    bus_->AddSubject(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{});
    // Uses the overload that takes a bus, while the LVM fixture goes through the one that takes a
    // service.
    subscriptions_ = OnZFSStorageV2Changed(center_, *bus_);
  }
  template <typename T>
  void Publish(std::string_view topic, T record) {
    bus_->Publish(topic, std::move(record));
  }
  std::shared_ptr<EventBus> bus_;
  // Declared after the bus, so the registrations are destroyed before this fixture's reference to
  // the bus.
  Subscriptions subscriptions_;
};

TEST_F(ZfsDetectorTest, CacheNotFoundOnlyOnTheWayIn) {
  ExpectInCatalog({"SSDCacheNotFoundV1"});
  // ZFS cache records carry lists of pools, unlike the single pool of the LVM records. One record
  // still gives one event, however many pools it lists.
  Publish(kEventCacheStatusChanged, CacheStatusChangedEvent{.pool_numbers = {1, 2}, .pool_ids = {"p1", "p2"},
                                                            .old_status = "fullyOperational", .status = "storageNotFound"});
  // Coming back from "storageNotFound" is silent; only entering that status is reported.
  Publish(kEventCacheStatusChanged, CacheStatusChangedEvent{.pool_numbers = {1, 2}, .pool_ids = {"p1", "p2"},
                                                            .old_status = "storageNotFound", .status = "fullyOperational"});
  Await(1, 1);
  EXPECT_EQ(StoredEvents().front(), (Stored{"SSDCacheNotFoundV1", "", ""}));
  EXPECT_EQ(Legacy().front().rfind("storageCacheNotFound ", 0), 0u) << Legacy().front();
}

TEST_F(ZfsDetectorTest, ReplacementsReportedOnePerSuccessfulEntry) {
  ExpectInCatalog({"DriveReplacedV1"});
  // A record without entries has nothing to report.
  Publish(kEventDiskReplaced, DiskReplacedEvent{});
  Publish(kEventDiskReplaced,
          DiskReplacedEvent{.replaces = {DiskReplacedInfo{.old_disk_name = Hdd("1"), .new_disk_name = Hdd("5"),
                                                          .status = "failed"},
                                         DiskReplacedInfo{.old_disk_name = Hdd("2"),
                                                          .new_disk_name = DiskName{"HDD", "exp-1-3", "expansion", 1},
                                                          .status = "successful"}},
                            .status = "partiallySuccessful"});
  Await(1, 0);
  // The slot "exp-1-3" in expansion 1 reads as "HDD 3 on enclosure 1", while the old drive is
  // named without a place. The panel data points to the new drive, using the full slot id.
  EXPECT_EQ(StoredEvents().front(), (Stored{"DriveReplacedV1", R"(drive: "HDD 2" newDrive: "HDD 3 on enclosure 1")",
                                            R"(drive { id: "exp-1-3" })"}));
}

TEST_F(ZfsDetectorTest, RemovalsAndOperationsByOutcome) {
  ExpectInCatalog({"StoragePoolRemovedV1", "SSDCacheRemovedZFSV1", "DriveOnlinedV1", "SSDCacheAssignedTwoSlotsZFSV1"});
  // The four failed records come first and cover four different topics. Any report from them would
  // raise the totals checked below.
  Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_number = 1, .pool_id = "p1", .status = "failed"});
  Publish(kEventCacheRemoved, CacheRemovedEvent{.pool_numbers = {1}, .pool_ids = {"p1"}, .status = "failed"});
  // The outer braces make the event and the inner ones fill its first base or member, which is
  // where the named fields live.
  Publish(kEventDiskOnlined, DiskOnlinedEvent{{.pool_id = "p1", .disk_name = Hdd("1"), .status = "failed"}});
  Publish(kEventCacheAdded, CacheAddedEvent{.pool_numbers = {1}, .pool_ids = {"p1"}, .status = "failed",
                                            .slot_ids = {"1", "2"}});
  // Two pool numbers come with a single id on purpose, to cover lists of unequal length.
  Publish(kEventCacheRemoved, CacheRemovedEvent{.pool_numbers = {1, 2}, .pool_ids = {"p1"}, .status = "successful"});
  Publish(kEventCacheAdded, CacheAddedEvent{.pool_numbers = {1}, .pool_ids = {"p1"}, .status = "successful",
                                            .slot_ids = {"1", "2"}});
  // Both successes are stored, but only one of them also has a legacy event.
  Await(2, 1);
  const auto stored = StoredEvents();
  // The second pool is still named from its number, and its id is simply absent from the panel
  // data; the names of both pools are joined with "and".
  EXPECT_EQ(stored[0], (Stored{"SSDCacheRemovedZFSV1", R"(storagePools: "Storage Pool 1 and Storage Pool 2")",
                               R"(storagePools { storagePools { name: "Storage Pool 1" id: "p1" } storagePools { name: "Storage Pool 2" } })"}));
  EXPECT_EQ(stored[1].name, "SSDCacheAssignedTwoSlotsZFSV1");
}

TEST_F(ZfsDetectorTest, EnclosureDisconnectedAndPoolSuspended) {
  ExpectInCatalog({"DiskEnclosureDisconnectedV1", "StoragePoolSuspendedV1"});
  Publish(kEventExpansionDisconnected, ExpansionDisconnectedEvent{{.expansion_index = 2}});
  Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 1, .pool_id = "p1", .status = "suspended"});
  Await(2, 1);
  const auto stored = StoredEvents();
  // The index 2 gives the name "Enclosure 2" and is repeated in the panel data as text.
  EXPECT_EQ(stored[0], (Stored{"DiskEnclosureDisconnectedV1", R"(diskEnclosure: "Enclosure 2")",
                               R"(diskEnclosure { index: "2" })"}));
  EXPECT_EQ(stored[1], (Stored{"StoragePoolSuspendedV1", R"(storagePool: "Storage Pool 1")", R"(storagePool { id: "p1" })"}));
  // The suspended pool has a stored event only, so the enclosure is the single legacy line.
  EXPECT_EQ(Legacy(), (std::vector<std::string>{"storageDiskEnclosureDisconnected diskEnclosure=Enclosure 2"}));
}

// Walks through the ZFS topics in one test, including records that the LVM detector would treat
// differently. Steps share one database and one bus, so the order matters for
// StoredEvents().back(), which has to follow the step it checks.
TEST_F(ZfsDetectorTest, TopicsReportByTheirRules) {
  ExpectInCatalog({"DriveAtRiskV1", "DriveOnlinedV1", "DriveOfflinedV1", "DriveRemovedFromPoolV1",
                  "DiskEnclosureConnectedV1", "DorvoStoragePoolFoundV1", "SSDCachePoolAssignmentChangedV1",
                  "StoragePoolRemovedV1", "SmartTestCompletedV1", "StoragePoolExpandedV1"});
  ExpectReports("scanned disk at risk",
                [&] {
                  Publish(kEventDiskStateChanged,
                          DiskStateChangedEvent{.slot_id = "1", .old_state = "scanning", .new_state = "atRisk", .type = "HDD"});
                },
                {"DriveAtRiskV1", "DriveInsertedContainsErrorsV1"}, {"storageDriveAtRisk", "storageDriveInsertedHasErrors"});
  ExpectReports("members repairing",
                [&] {
                  // These are ordinary pool members without the hot spare flag, so a rebuild stays
                  // silent.
                  Publish(kEventDiskStateChanged, DiskStateChangedEvent{.slot_id = "1", .new_state = "repairing",
                                                                        .type = "HDD", .pool_number = 1, .pool_id = "p1"});
                },
                {}, {});
  ExpectReports("onlined", [&] { Publish(kEventDiskOnlined, DiskOnlinedEvent{{.disk_name = Hdd("2"), .status = "successful"}}); },
                {"DriveOnlinedV1"}, {});
  // The failed and the successful offline records differ in status alone, and just the second is
  // reported.
  ExpectReports("offline failed",
                [&] { Publish(kEventDiskOfflined, DiskOfflinedEvent{{.disk_name = Hdd("2"), .status = "failed"}}); }, {}, {});
  ExpectReports("offlined",
                [&] { Publish(kEventDiskOfflined, DiskOfflinedEvent{{.disk_name = Hdd("2"), .status = "successful"}}); },
                {"DriveOfflinedV1"}, {});
  ExpectReports("removed from pool",
                [&] {
                  // No pool id is given; the pool's name in the text comes from its number, 2.
                  Publish(kEventDiskRemovedFromPool,
                          DiskRemovedFromPoolEvent{.pool_number = 2, .disk_name = Hdd("3"), .status = "successful"});
                },
                {"DriveRemovedFromPoolV1"}, {});
  EXPECT_EQ(StoredEvents().back().data, R"(drive: "HDD 3 on console" pool: "Storage Pool 2")");
  ExpectReports("enclosure connected",
                [&] { Publish(kEventExpansionConnected, ExpansionConnectedEvent{{.expansion_index = 1}}); },
                {"DiskEnclosureConnectedV1"}, {});
  ExpectReports("dorvo", [&] {
    Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 1, .pool_id = "p1", .status = "dorvoStorageFound"});
  }, {"DorvoStoragePoolFoundV1"}, {});
  ExpectReports("no data protection is not a ZFS status", [&] {
    // The status is known to the LVM detector, so this guards against sharing its list of statuses
    // by mistake.
    Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_number = 1, .pool_id = "p1", .status = "noDataProtectionYet"});
  }, {}, {});
  ExpectReports("cache assignment", [&] {
    // No mode is set in this record. A successful status is enough here, and the report is about
    // the pools the cache is assigned to, not about a mode change as with LVM.
    Publish(kEventCacheUpdated, CacheUpdatedEvent{.pool_numbers = {1}, .pool_ids = {"p1"}, .status = "successful"});
  }, {"SSDCachePoolAssignmentChangedV1"}, {});
  ExpectReports("pool removed", [&] {
    Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_number = 1, .pool_id = "p1", .status = "successful"});
  }, {"StoragePoolRemovedV1"}, {"storagePoolRemoved"});
  ExpectReports("only expansions", [&] {
    // Action 2 is a finished sync that the LVM detector reports; for ZFS only action 4, the
    // expansion in the next step, gives an event.
    Publish(kEventPoolActionCompleted, PoolActionCompletedEvent{.pool_number = 1, .pool_id = "p1", .pool_action = 2});
  }, {}, {});
  ExpectReports("expanded by two", [&] {
    Publish(kEventPoolActionCompleted, PoolActionCompletedEvent{.pool_number = 1, .pool_id = "p1", .pool_action = 4,
                                                                .disks = {Hdd("1"), Hdd("2")}});
  }, {"StoragePoolExpandedV1"}, {"storagePoolExpanded"});
  ASSERT_TRUE(Eventually([&] { return !mail_->Mails().empty(); }, std::chrono::seconds(10)));
  // This expansion is the only step that sends a mail, so the first mail is the right one. Two
  // disks set is_plural, which the one-disk mail of the LVM test leaves out.
  EXPECT_EQ(mail_->Mails().front(), R"(storage.pool.expanded pool_name: "Storage Pool 1" disk_names: "HDD 1 and HDD 2" location: "Console" is_plural: true)");

  // The LVM detector reports a test with this status and result as failed, but the ZFS detector
  // stays silent.
  SmartTestDB test{.type = "weird", .status = "failed", .result = "failed"};
  ExpectReports("failed test with result failed",
                [&] { Publish(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{.slot_id = "4", .smart_test = test}); },
                {}, {});
  // Only the status changes, from "failed" to "successful"; the result still says "failed", so the
  // report follows the status.
  test.status = "successful";
  ExpectReports("completed test of an unknown type",
                [&] { Publish(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{.slot_id = "4", .smart_test = test}); },
                {"SmartTestCompletedV1"}, {});
  // Without a disk type the drive is called "Bay 4" after its slot, and the unknown test type is
  // left out.
  EXPECT_EQ(StoredEvents().back().data, R"(drive: "Bay 4" _slotId: "4")");
}

}  // namespace
}  // namespace sundrel::storageevents
