/*
 * Exercises the services against a real, freshly migrated database, with a configuration daemon
 * listening on a socket in a temporary directory. Calls go through svc_ and their effects are read
 * back from three sides: rows in the database, requests recorded by the daemon, and legacy events
 * caught by the attached handler. Events are written by a background thread, so tests poll for
 * them and do not read them straight after the call. That thread has to be stopped and joined
 * before the database fixture is torn down.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/legacy_event_recorder.h"
#include "internal/model/store.h"
#include "internal/syseventservice/service.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/sysevent/activity_usbActivity.pb.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::shared {
namespace {

namespace fs = std::filesystem;
using platform::testing::Eventually;

using RecordingHandler = api::shared::testing::LegacyEventRecorder;

// The services over a migrated throwaway database, the configuration daemon
// stand-in and a running system event service.
class ServicesDBTest : public vask::database::testing::DatabaseTest {
 protected:
  // A skipped or failed base setup returns early and leaves the pointers null and dir_ empty.
  // TearDown still runs in that case and is written to cope with it.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);

    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/api-shared-db-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root" / "srv");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    // canonical resolves symbolic links and throws for a path that does not exist, which is why
    // the directories are created before it.
    opts.root = fs::canonical(dir_ / "root").string();
    opts.state_dir = (dir_ / "state").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    // The daemon is started before the client is built on the same socket path.
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    srv_ = std::make_shared<zdpath::ServicePath>(opts.root + "/srv");

    syseventservice::Options options;
    // Reported events reach the table after a delay, so tests wait for their rows. The short
    // interval keeps that wait far below the ten seconds they allow.
    options.flush_interval = std::chrono::milliseconds(100);
    events_ = std::make_shared<syseventservice::Service>(options);
    events_->Init(log_.Logger(), handle(), "127.0.0.1:1", syseventservice::NewUnavailableMailSender());
    // The thread's own stop token becomes the context's, so request_stop on writer_ is what tells
    // Start to end. Init has to be finished before this thread starts.
    writer_ = std::jthread([this](std::stop_token st) { events_->Start(vask::ctx::Background().WithStopToken(st)); });
    center_ = std::make_shared<eventcenter::EventCenter>(events_);
    handler_ = std::make_shared<RecordingHandler>();
    handler_handle_ = center_->Attach(handler_);

    Deps d;
    d.log = log_.Logger();
    d.db = handle();
    // A bare pointer: zdc_ stays the owner, so no call that needs the daemon may be made through
    // svc_ once TearDown has reset it.
    d.zdc = zdc_.get();
    d.events = center_;
    svc_ = std::make_shared<Services>(d);
  }

  void TearDown() override {
    // The writer goes first because it works on the database handle that DatabaseTest::TearDown is
    // about to give up. After an early return from SetUp the thread was never started and
    // joinable() is false.
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    zdc_.reset();
    daemon_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown. An empty dir_
    // means that no directory was made.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  // Creates the drive's .data folder on disk as well, so a test can write files at data paths at
  // once. A DrivePath built without this helper has no folder behind it.
  zdpath::DrivePathPtr Drive(const std::string& name) {
    auto d = std::make_shared<zdpath::DrivePath>(srv_, zdpath::DriveType::kShared, name);
    fs::create_directories(d->String() + "/.data");
    return d;
  }

  // Counts quota reads among the requests the daemon has recorded since the last ClearRequests.
  // Setting a quota is a different operation and is not counted.
  int QuotaRequests() {
    int n = 0;
    for (const auto& r : daemon_->Requests()) n += r.op() == platform::zdcd::pb::OP_DRIVE_QUOTA_GET ? 1 : 0;
    return n;
  }

  model::NosUser NewNosUser(const char* id, const char* first, const char* last) {
    model::NosUser u;
    u.id = model::Uuid::MustParse(id);
    u.first_name = first;
    u.last_name = last;
    return u;
  }

  static model::SharedDrive DriveOfType(const char* type) {
    model::SharedDrive d;
    d.type.value = type;
    return d;
  }
  static model::UserSharedDrive Role(const char* drive, const char* role, const char* type) {
    model::UserSharedDrive r;
    // The same id for each role. The drive from DriveOfType gets no id, so an event that shows
    // this one must have taken it from the role.
    r.id = model::Uuid::MustParse("7c3a2e4a-5f6d-4b8c-8dbe-2f3a4b5c6d7e");
    r.name = drive;
    r.role = role;
    r.type.value = type;
    return r;
  }

  // Stays empty until mkdtemp has succeeded, which is how TearDown knows whether there is
  // something to remove.
  fs::path dir_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePathPtr srv_;
  std::shared_ptr<syseventservice::Service> events_;
  // Declared after events_ and so destroyed before it: the thread is joined while its service
  // still exists, even without TearDown.
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<RecordingHandler> handler_;
  vask::observer::hooks::Handle handler_handle_;
  std::shared_ptr<Services> svc_;
};

// The id is checked in two stages: text that is no UUID has a code of its own, while an empty id
// and a well-formed id without a user both end in kErrAccess.
TEST_F(ServicesDBTest, GetUserByIDRefusesEmptyMalformedAndUnknownIDs) {
  model::User ada;
  ada.username = "ada";
  model::CreateUser(db(), ada);
  // Relies on CreateUser having written the new id into ada.
  EXPECT_EQ(svc_->GetUserByID(ada.basic.id.String()).username, "ada");

  struct Row {
    std::string id;
    std::string_view code;
  };
  const Row rows[] = {{"", frame::kErrAccess},
                      {"not-a-uuid", frame::kErrInvalidUserID},
                      {"6e3f8c1a-0000-4000-8000-000000000000", frame::kErrAccess}};
  for (const auto& r : rows) {
    // Caught by hand because the code inside the error matters, which EXPECT_THROW cannot look at.
    try {
      svc_->GetUserByID(r.id);
      ADD_FAILURE() << r.id << ": found";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(r.code)) << r.id << ": " << e.what();
    }
  }
}

// Covers shared, personal and USB drives. A missing row is an error and not a plain false, so a
// caller can tell an inactive drive from an unknown one.
TEST_F(ServicesDBTest, DriveStateComesFromTheDriveRows) {
  db().Exec("INSERT INTO shared_drives (id, name, status, nfs_isolated) VALUES ($1, 'Team', 'active', true), "
            "($2, 'Old', 'deactivated', false)",
            {"0c0c0c0c-1111-4222-8333-444455556666", "0c0c0c0c-1111-4222-8333-444455556667"});
  EXPECT_TRUE(svc_->IsSharedDriveActive("Team"));
  EXPECT_FALSE(svc_->IsSharedDriveActive("Old"));
  EXPECT_TRUE(svc_->CheckSharedDriveIsNFSIsolated("Team"));
  EXPECT_FALSE(svc_->CheckSharedDriveIsNFSIsolated("Old"));
  // The unary plus turns each lambda into a function pointer. Without it the three would have
  // different types and could not share one initializer list.
  for (auto f : {+[](Services& s) { s.IsSharedDriveActive("Nope"); },
                 +[](Services& s) { s.CheckSharedDriveIsNFSIsolated("Nope"); },
                 +[](Services& s) { s.IsPersonalDriveActive("nobody"); }}) {
    try {
      f(*svc_);
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound)) << e.what();
    }
  }
  // A name that is SQL text stays a name.
  EXPECT_THROW(svc_->IsSharedDriveActive("x' OR '1'='1"), vask::errors::Error);

  model::Policy p;
  p.name = "ada";
  p.enable = true;
  // The policy has to be stored first, since the user row refers to it by the id that CreatePolicy
  // fills in.
  model::CreatePolicy(db(), p);
  model::User ada;
  ada.username = "ada";
  ada.applied_policy_id = p.basic.id;
  model::CreateUser(db(), ada);
  EXPECT_TRUE(svc_->IsPersonalDriveActive("ada"));
  const zdpath::ServicePaths paths;  // the legacy layout
  // No row was inserted for this USB drive, yet it counts as active.
  EXPECT_TRUE(svc_->IsDriveActive(*zdpath::NewUSBDrivePath(paths, "0b9c3c5e-1111-4222-8333-944455556666")));
}

// The limit is inclusive. With 5000 bytes to copy, a quota of used + 5000 leaves exactly 5000 and
// passes, while used + 4999 leaves 4999 and is refused.
TEST_F(ServicesDBTest, CopyQuotaPassesWithExactlyTheSizeAvailable) {
  auto src_drive = Drive("Src");
  auto dst_drive = Drive("Team");
  const auto src = src_drive->GetDataPath("/big.bin");
  { std::ofstream(src.String()) << std::string(5000, 'x'); }
  const auto dst = dst_drive->GetDataPath("/big.bin");

  // A generous quota first, so that the usage can be read back. The later limits are built on that
  // figure and do not assume that an empty drive uses nothing.
  zdc_->DriveQuotaSet(dst_drive->String(), "1000000000");
  const std::int64_t used = zdc_->DriveQuotaGet(dst_drive->String(), false)->usage;

  zdc_->DriveQuotaSet(dst_drive->String(), std::to_string(used + 5000));
  EXPECT_NO_THROW(svc_->CheckCopyMoveQuota(src, dst, "copy"));

  zdc_->DriveQuotaSet(dst_drive->String(), std::to_string(used + 4999));
  try {
    svc_->CheckCopyMoveQuota(src, dst, "move");
    ADD_FAILURE() << "one byte short passed";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(frame::kErrInsufficientDiskQuota)) << e.what();
  }

  // A rename within one drive asks nothing; across drives it asks.
  daemon_->ClearRequests();
  EXPECT_NO_THROW(svc_->CheckCopyMoveQuota(src, src_drive->GetDataPath("/renamed.bin"), "rename"));
  EXPECT_EQ(QuotaRequests(), 0);
  // The quota is still one byte short from above, so asking for it must end in an error.
  EXPECT_THROW(svc_->CheckCopyMoveQuota(src, dst, "rename"), vask::errors::Error);
  EXPECT_EQ(QuotaRequests(), 1);

  // The daemon's failure is returned and logged.
  auto gone = std::make_shared<zdpath::DrivePath>(srv_, zdpath::DriveType::kShared, "Gone");
  EXPECT_THROW(svc_->CheckCopyMoveQuota(src, gone->GetDataPath("/x"), "copy"), vask::errors::Error);
  EXPECT_TRUE(log_.Contains("failed to get quota err:"));
}

// One report has two results: a stored event with serialized data and panel data, and a legacy
// event for the attached handler.
TEST_F(ServicesDBTest, PermissionUpdateOfASharedDriveStoresTheEventAndHandsOverTheLegacyOne) {
  const auto admin = NewNosUser("5a1e0c2e-3d4b-4f6a-8b9c-0d1e2f3a4b5c", "Ada", "Lovelace");
  // The stray blanks are deliberate: the stored name must come out as "Grace Hopper".
  const auto member = NewNosUser("6b2f1d3f-4e5c-4a7b-9cad-1e2f3a4b5c6d", " Grace", "Hopper ");
  const auto drive = DriveOfType("shared");
  const auto role = Role("Team", "viewer", "shared");
  svc_->ReportDrivePermUpdated(admin, member, drive, role);

  ASSERT_TRUE(Eventually([&] { return handler_->All().size() == 1; }, std::chrono::seconds(10)));
  const auto legacy = handler_->All()[0];
  EXPECT_EQ(legacy.type, "sharedDrivePermissionAdded");
  // The value is dereferenced below, so both its presence and its being set are asserted first.
  ASSERT_TRUE(legacy.data.params.count("role") && legacy.data.params.at("role"));
  EXPECT_EQ(legacy.data.params.at("role")->text, "Viewer");

  // Runs the query anew on each call, which lets Eventually see the row once the writer has
  // flushed it.
  auto stored = [&] { return db().Query("SELECT event_name, data, panel_data FROM system_events ORDER BY id"); };
  ASSERT_TRUE(Eventually([&] { return stored().Size() == 1; }, std::chrono::seconds(10)));
  const auto row = stored()[0];
  EXPECT_EQ(row.Get<std::string>(0), "SharedDrivePermissionUpdatedV1");
  sysevent::SharedDrivePermissionUpdatedV1::Data data;
  sysevent::SharedDrivePermissionUpdatedV1::PanelData panel;
  auto d = row.Get<vask::database::Bytes>(1);
  auto p = row.Get<vask::database::Bytes>(2);
  ASSERT_TRUE(data.ParseFromArray(d.data(), static_cast<int>(d.size())));
  ASSERT_TRUE(panel.ParseFromArray(p.data(), static_cast<int>(p.size())));
  EXPECT_EQ(data.admin(), "Ada Lovelace");
  EXPECT_EQ(data.user(), "Grace Hopper");
  EXPECT_EQ(data.role(), "Viewer");
  EXPECT_EQ(data.shareddrive(), "Team");
  EXPECT_EQ(panel.performedby().id(), admin.id.String());
  EXPECT_EQ(panel.targetuser().id(), member.id.String());
  // The panel's drive id is the role's id, not one from the drive argument.
  EXPECT_EQ(panel.shareddrive().id(), role.id.String());
}

// The updated event carries the role with its article, the revoked event the role alone.
TEST_F(ServicesDBTest, PermissionEventsOfAUSBDriveGoAloneWithTheirArticle) {
  const auto admin = NewNosUser("5a1e0c2e-3d4b-4f6a-8b9c-0d1e2f3a4b5c", "Ada", "Lovelace");
  const auto member = NewNosUser("6b2f1d3f-4e5c-4a7b-9cad-1e2f3a4b5c6d", "Grace", "Hopper");
  const auto drive = DriveOfType("usb");
  auto role = Role("Stick", "owner", "usb");
  svc_->ReportDrivePermUpdated(admin, member, drive, role);
  // A different role for the second report, so the two stored events cannot be mistaken for each
  // other.
  role.role = "editor";
  svc_->ReportDrivePermRevoked(admin, member, drive, role);

  auto stored = [&] { return db().Query("SELECT event_name, data FROM system_events ORDER BY id"); };
  ASSERT_TRUE(Eventually([&] { return stored().Size() == 2; }, std::chrono::seconds(10)));
  const auto rows = stored();
  EXPECT_EQ(rows[0].Get<std::string>(0), "UsbPermissionUpdatedV1");
  sysevent::UsbPermissionUpdatedV1::Data updated;
  auto d0 = rows[0].Get<vask::database::Bytes>(1);
  ASSERT_TRUE(updated.ParseFromArray(d0.data(), static_cast<int>(d0.size())));
  EXPECT_EQ(updated.rolewitharticle(), "an Owner");
  EXPECT_EQ(updated.usb(), "Stick");
  EXPECT_EQ(rows[1].Get<std::string>(0), "UsbPermissionRevokedV1");
  sysevent::UsbPermissionRevokedV1::Data revoked;
  auto d1 = rows[1].Get<vask::database::Bytes>(1);
  ASSERT_TRUE(revoked.ParseFromArray(d1.data(), static_cast<int>(d1.size())));
  EXPECT_EQ(revoked.role(), "Editor");
  // Checked only after both rows have arrived, since an empty list straight after the calls would
  // prove little.
  EXPECT_TRUE(handler_->All().empty()) << "USB drives have no legacy event";
}


// MustGetDrive writes the error response itself and returns something false, so the handler only
// has to stop. A handler that wrote its own answer as well would answer twice.
TEST_F(ServicesDBTest, MustGetDriveAnswersForTheHandlerWhenItFails) {
  db().Exec("INSERT INTO shared_drives (id, name, storage_pool_id) VALUES ($1, 'Team', 'pool-1')",
            {"0c0c0c0c-1111-4222-8333-444455556666"});
  // A second set of services with a drive lookup, which the fixture's set lacks.
  Deps d;
  d.log = log_.Logger();
  d.db = handle();
  d.drives = std::make_shared<drives::Drives>(handle());
  auto svc = std::make_shared<Services>(d);
  vask::http::router::GroupEngine engine;
  std::string found;
  vask::http::router::GroupHandler h = [&](vask::http::router::GroupContext& c) {
    if (auto drive = svc->MustGetDrive(c, {})) {
      found = drive->name;
      c.JSON(200, {{"ok", true}});
    }
  };
  auto& group = engine.Group("");
  group.GET("/drives/:driveId", {h});
  // The same handler without the path parameter, to reach the case of a missing id.
  group.GET("/drives", {h});
  struct Row {
    std::string path;
    int status;
    std::string msg;
  };
  const Row rows[] = {
      {"/drives/0c0c0c0c-1111-4222-8333-444455556666", 200, ""},
      {"/drives/6e3f8c1a-0000-4000-8000-000000000000", 404, "drive not found"},
      {"/drives", 400, "missing drive id"},
  };
  for (const auto& r : rows) {
    vask::http::server::Request req;
    req.method = "GET";
    req.path = req.raw_path = req.target = r.path;
    vask::http::server::testing::ResponseRecorder rec;
    engine.ServeHTTP(rec, req);
    EXPECT_EQ(rec.Code(), r.status) << r.path << " " << rec.Body();
    // An empty message marks the successful row, whose body is not compared.
    if (!r.msg.empty()) {
      EXPECT_NE(rec.Body().find("\"msg\":\"" + r.msg + "\""), std::string::npos) << rec.Body();
    }
  }
  // Rows that fail never enter the handler's branch, so the name from the first request is still
  // there.
  EXPECT_EQ(found, "Team");
}

}  // namespace
}  // namespace sundrel::api::shared
