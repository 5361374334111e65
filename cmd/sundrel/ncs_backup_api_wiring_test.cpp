// The v2 cloud storage backup routes as the start-up builds them, over real
// sockets, against the cloud storage backup service on the S3 front and the
// account API stand-in: a task's versions, drives, folders, items and file
// downloads (whole, ranged, and a damaged object), archives, restorations,
// the wipe with its delete flow, the manager guard, and the offsite notice;
// after console restores the notice, the inheritance decision and the
// restore mismatches.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/api/ncsapi/backups.h"
#include "internal/remotebackup/ncsbackup/layout.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/system/manager.h"
#include "internal/remotebackup/task_manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "internal/ncs/storage.h"
#include "internal/ncs/ncs.h"
#include "platform/s3front/front.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace nb = sundrel::remotebackup::ncsbackup;
namespace rb = sundrel::remotebackup;

// An item id as one path segment.
std::string Esc(std::string id) {
  // The search resumes where the last slash stood; the inserted text holds no slash, so the loop
  // ends. "a/b/c" becomes "a%2Fb%2Fc". Other characters pass unchanged, so an id with a "?" or "%"
  // in it would not survive as a segment.
  for (auto at = id.find('/'); at != std::string::npos; at = id.find('/', at)) id.replace(at, 1, "%2F");
  return id;
}

// The stream is a temporary that closes at the end of its statement, so the body is on disk when
// the function returns. An existing file is overwritten.
void WriteFileAt(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

class NCSBackupAPIWiringTest : public testing::WiringDrivesTest {
 protected:
  // Adds to the base fixture's configuration instead of replacing it. with_cloud_ is read here, so
  // a derived fixture has to set it before the configuration is asked for.
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    if (with_cloud_) {
      c["ncs"] = {{"apiBaseUrl", "http://127.0.0.1:11080"},
                  {"allowPlainHttp", true},
                  {"cacheDir", (dir_ / "ncs-cache").string()},
                  {"restoreLogDir", (dir_ / "ncs-restore").string()}};
    }
    return c;
  }
  // The family's backup service; null without the family or before its step.
  std::shared_ptr<nb::Service> Backup() const { return s_->ncs ? s_->ncs->SharedBackup() : nullptr; }
  // Runs a task to its end and gives the status of its last run, or an empty string when no run
  // was recorded. The error the run hands over is dropped, so a caller learns of a failure from
  // the status alone.
  std::string Run(const sundrel::model::Uuid& id) {
    // Shared with the running task, and with room for the one result this run delivers, which Pop
    // below waits for.
    auto done = std::make_shared<rb::BoundedQueue<rb::ErrorPtr>>(1);
    s_->remote_backup->Tasks().RunTaskAsync({}, id, "manual", done);
    done->Pop();
    const auto run = s_->remote_backup->Tasks().GetTask({}, id).last_task_run;
    return run ? run->run.status : "";
  }
  // The S3 front as the cloud storage, the console with its team, and an
  // "ncs" task over the shared drive `source` run once.
  sundrel::model::RemoteBackupTask StartWithCloudTask(const fs::path& store, const std::string& source) {
    front_ = std::make_unique<platform::s3front::Front>(
        platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, store.string(), 0});
    // The bucket name comes back in the storage announcement below and in the on-disk path of the
    // damaged object; all three must agree.
    front_->CreateBucket("ncs-consoles");
    json storage = {{"endpoint", front_->URL()}, {"bucket", "ncs-consoles"}};
    // The front's URL exists only once the front is built, so the storage is announced at this
    // point, ahead of the console's start.
    control().Call("PUT", "/ncscloud/storage", &storage);
    StartWithTeam();
    sundrel::model::RemoteBackupTask task;
    // A fatal failure inside StartWithTeam only leaves that function, so it is checked here. The
    // full qualification is needed because a plain "testing" finds this program's own namespace
    // first.
    if (::testing::Test::HasFatalFailure()) return task;
    EXPECT_TRUE(Backup()) << Logs();
    // ASSERT macros cannot be used in a function that returns a value. The expectation above
    // records the failure and this return hands back an unfilled task, so callers must check
    // HasFailure() before using it.
    if (!Backup()) return task;
    // The drive "team" already comes with StartWithTeam; another name gets a new drive, with the
    // same manager and editor accounts passed in.
    source_drive_ = source == "team" ? team_ : CreateSharedDrive(source, manager_, editor_);
    EXPECT_FALSE(source_drive_.empty());
    // The files must be in place before the run below, which backs them up. The text of d.txt
    // matters too: a test hashes it again to find the stored object.
    WriteFileAt(Shared(source, "/hello.txt"), "hello world");
    WriteFileAt(Shared(source, "/docs/c.txt"), "c");
    WriteFileAt(Shared(source, "/docs/d.txt"), "damaged soon");
    task.basic.id = sundrel::model::Uuid::NewRandom();
    task.name = "ToCloud";
    task.user_id = owner_.basic.id;
    task.remote.type = "ncs";
    task.source_dirs = {"/shared/" + source};
    s_->remote_backup->Tasks().CreateTask({}, task);
    EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
    return task;
  }
  // A null body sends no content and no Content-Type, while json::object() is not null and is sent
  // as "{}". The path is given without "/api/v2"; routes of the v1 table go through Send instead.
  vask::http::server::testing::ClientResponse Call(const std::string& method, const std::string& path,
                                                   const sundrel::model::User& as, const json& body = nullptr,
                                                   vask::http::server::Headers h = {}) {
    if (!body.is_null()) h.Set("Content-Type", "application/json");
    return Send(method, "/api/v2" + path, as, h, body.is_null() ? "" : body.dump());
  }
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
  // answer is null and the caller's comparison fails instead of the test throwing. An object
  // without "data" gives null too.
  static json Data(const vask::http::server::testing::ClientResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("data", json()) : json();
  }
  // The same for the error part: a successful reply, which has no "err", compares as null.
  static json Err(const vask::http::server::testing::ClientResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("err", json()) : json();
  }

  bool with_cloud_ = true;
  std::unique_ptr<platform::s3front::Front> front_;
  std::string source_drive_;  // the id of the task's shared drive
};

TEST_F(NCSBackupAPIWiringTest, BrowsesArchivesRestoresAndWipesACloudBackup) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  const fs::path store = dir_ / "s3";
  const auto task = StartWithCloudTask(store, "Projects");
  // HasFailure rather than HasFatalFailure, since the helper reports its own problems with
  // non-fatal expectations.
  if (HasFailure()) return;
  const std::string projects = source_drive_;
  const std::string tasks = "/remote-backup/tasks/" + task.basic.id.String() + "/ncs";

  // Versions, for managers only; the drive filter.
  EXPECT_EQ(Call("GET", tasks + "/versions", editor_).status, 403);
  auto r = Call("GET", tasks + "/versions", manager_);
  ASSERT_EQ(r.status, 200) << r.body << Logs();
  // One run has been made, so there is exactly one version; the steps below browse, archive and
  // restore it.
  ASSERT_EQ(Data(r).size(), 1u) << r.body;
  const json v = Data(r)[0];
  EXPECT_EQ(v["taskId"], task.basic.id.String());
  EXPECT_EQ(v["taskName"], "ToCloud");
  EXPECT_TRUE(v["createdAt"].get<std::string>().ends_with("Z")) << v;
  const std::string version = v["version"];
  EXPECT_EQ(Data(Call("GET", tasks + "/versions?driveId=" + projects, manager_)).size(), 1u);
  // A well-formed id that matches no drive filters down to an empty array, while the malformed "x"
  // below is an error.
  EXPECT_EQ(Data(Call("GET", tasks + "/versions?driveId=" + sundrel::model::Uuid::NewRandom().String(), manager_)),
            json::array());
  EXPECT_EQ(Err(Call("GET", tasks + "/versions?driveId=x", manager_))["msg"], "invalid driveId");

  // Drives, folders and items.
  const std::string ver = tasks + "/versions/" + version;
  r = Call("GET", ver + "/drives", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Data(r).size(), 1u) << r.body;
  EXPECT_EQ(Data(r)[0]["driveId"], projects);
  // The root folder's id is derived from the drive's id, so it can be computed here without asking
  // the service.
  EXPECT_EQ(Data(r)[0]["rootFolderId"], nb::RootID(sundrel::model::Uuid::MustParse(projects)));
  const std::string files = ver + "/drives/" + projects + "/files";
  // A limit of 0 does not mean an empty page: both entries come back, and no token follows.
  // Sorting by name fixes "docs" at index 0 and "hello.txt" at index 1, which the ids taken below
  // rely on.
  r = Call("GET", files + "?orderBy=name&limit=0", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  json page = Data(r);
  ASSERT_EQ(page["files"].size(), 2u) << r.body;
  EXPECT_EQ(page["files"][0]["name"], "docs");
  EXPECT_EQ(page["files"][1]["name"], "hello.txt");
  EXPECT_FALSE(page.contains("nextToken"));
  const std::string hello = page["files"][1]["itemId"];
  const std::string docs = page["files"][0]["itemId"];
  EXPECT_EQ(Data(Call("GET", files + "?limit=99999999999", manager_))["files"].size(), 2u) << "capped, not refused";
  r = Call("GET", files + "?orderBy=name&limit=1", manager_);
  ASSERT_EQ(Data(r)["files"].size(), 1u);
  const std::string token = Data(r)["nextToken"];
  // The token was issued for a listing by name, so presenting it with another order is refused
  // rather than continued from a meaningless position.
  EXPECT_EQ(Call("GET", files + "?orderBy=size&nextToken=" + token, manager_).status, 400);
  EXPECT_EQ(Call("GET", files + "?orderBy=colour", manager_).status, 400);
  // The parent named here is a file; it is answered as not found, just as the code in the expected
  // error says.
  EXPECT_EQ(Err(Call("GET", files + "?parentId=" + Esc(hello), manager_)), json({{"msg", "list files"}, {"code", "ErrNotFound"}}));
  // The word "root" stands in for the root folder's id in the item route.
  r = Call("GET", files + "/root", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["isDir"], true);
  r = Call("GET", files + "/" + Esc(docs), manager_);
  EXPECT_EQ(Data(r)["fullpath"], "/docs") << r.body;

  // Downloads: whole, ranged, a folder, and a damaged object.
  r = Call("GET", files + "/" + Esc(hello) + "/content", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''hello.txt");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
  vask::http::server::Headers range;
  // Both ends count: in "hello world" the "w" is byte 6 and the "d" is byte 10, so five bytes come
  // back.
  range.Set("Range", "bytes=6-10");
  r = Call("GET", files + "/" + Esc(hello) + "/content", manager_, nullptr, range);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "world");
  EXPECT_EQ(Err(Call("GET", files + "/root/content", manager_)),
            json({{"msg", "serve file content"}, {"code", "ErrBadRequest"}}));
  // The object's file in the front's store is found by its key, built from the task's id and the
  // SHA-256 of the text written to d.txt, with the suffix the front puts on object files.
  const fs::path blob = store / "ncs-consoles" /
                        ("consoles/device-1/" + nb::BlobKey(task.basic.id, ncs::Sha256Hex("damaged soon")) +
                         "._S3rver_object");
  ASSERT_TRUE(fs::exists(blob)) << blob;
  // The replacement has the same 12 characters as the original text, so the text's length does not
  // give the damage away. The temporary stream closes before the request is sent.
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << "DAMAGED SOON";
  r = Call("GET", files + "/" + Esc(nb::ItemID(sundrel::model::Uuid::MustParse(projects), "/docs/d.txt")) + "/content",
           manager_);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Err(r), json({{"msg", "Service Unavailable"}, {"code", "ErrServiceUnavailable"}}));
  // None of the damaged text may reach the client, not even in the body of the error.
  EXPECT_EQ(r.body.find("DAMAGED"), std::string::npos);

  // Archives: built in the background, downloaded once ready, deleted twice.
  r = Call("POST", ver + "/archives", manager_, json{{"itemIds", {hello}}, {"archiveName", "just hello"}});
  ASSERT_EQ(r.status, 202) << r.body << Logs();
  const std::string archive = Data(r)["archiveId"];
  vask::http::server::testing::ClientResponse dl;
  // Status 409 means the archive is still being built. Another status ends the wait, so a failed
  // build shows at once in the check after it instead of using up the 20 seconds.
  ASSERT_TRUE(sundrel::platform::testing::Eventually(
      [&] {
        dl = Call("GET", "/remote-backup/archives/" + archive + "/download", manager_);
        return dl.status != 409;
      },
      20s))
      << dl.body;
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_EQ(dl.headers.Get("Content-Type"), "application/zip");
  EXPECT_TRUE(dl.body.starts_with("PK")) << dl.body.substr(0, 16);
  EXPECT_EQ(Call("DELETE", "/remote-backup/archives/" + archive, manager_).status, 204);
  EXPECT_EQ(Call("DELETE", "/remote-backup/archives/" + archive, manager_).status, 204);
  EXPECT_EQ(Err(Call("GET", "/remote-backup/archives/" + archive + "/download", manager_)),
            json({{"msg", "download archive"}, {"code", "ErrNotFound"}}));

  // A restoration of one drive into a folder of its own; cancelling it, or
  // the finished one, answers 204 twice.
  r = Call("POST", tasks + "/restorations", manager_,
           json{{"version", version}, {"conflictResolution", "skip"}, {"driveIds", {projects}},
                {"restorePath", "From the cloud"}});
  ASSERT_EQ(r.status, 202) << r.body << Logs();
  const std::string restoration = Data(r)["restorationId"];
  // Waits for the restoration to finish, so the cancellations below meet a finished one and cannot
  // keep the files from arriving.
  Backup()->Restores()->Wait();
  EXPECT_EQ(Call("DELETE", "/remote-backup/restorations/" + restoration, manager_).status, 204);
  EXPECT_EQ(Call("DELETE", "/remote-backup/restorations/" + restoration, manager_).status, 204);
  // An id that was never issued gets the same 204, so the status does not tell whether a
  // restoration existed.
  EXPECT_EQ(Call("DELETE", "/remote-backup/restorations/" + sundrel::model::Uuid::NewRandom().String(), manager_).status,
            204);
  // The drive's content came back beneath the named folder.
  std::string restored;
  // Walks the whole drive, because the exact folders between the named one and the file are not
  // fixed by this test. If no copy turns up, `restored` stays empty and the comparison after the
  // loop fails.
  for (const auto& e : fs::recursive_directory_iterator(Shared("Projects", "/"))) {
    // The source drive still holds its original hello.txt, which must not be taken for the
    // restored copy.
    if (e.path().filename() == "hello.txt" && e.path() != Shared("Projects", "/hello.txt")) {
      EXPECT_NE(e.path().string().find("From the cloud"), std::string::npos) << e.path();
      std::ifstream in(e.path());
      std::getline(in, restored);
    }
  }
  EXPECT_EQ(restored, "hello world") << Logs();

  // The wipe, held up by a slow listing: while it runs the task is out of
  // reach and a second wipe is refused.
  front_->SetFaults(json::array({{{"prefix", "ncs-consoles/"}, {"fault", "slow"}, {"method", "GET"},
                                {"bytesPerSecond", 300}}}));
  // The fault slows GET answers from the bucket to 300 bytes a second, which keeps the wipe's
  // listing going. The checks up to the lifting of the fault depend on the wipe still running.
  r = Call("DELETE", tasks + "/data", manager_);
  ASSERT_EQ(r.status, 202) << r.body << Logs();
  EXPECT_TRUE(r.body.empty());
  r = Call("DELETE", tasks + "/data", manager_);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Err(r)["code"], "ErrConflict");
  // During the wipe the listing routes answer as though the backup were empty: an array for
  // versions and drives, and a null "files" for a folder page. A single item is not found.
  EXPECT_EQ(Data(Call("GET", tasks + "/versions", manager_)), json::array());
  EXPECT_EQ(Data(Call("GET", ver + "/drives", manager_)), json::array());
  EXPECT_EQ(Data(Call("GET", files, manager_)), json({{"files", nullptr}}));
  EXPECT_EQ(Err(Call("GET", files + "/root", manager_)), json({{"msg", "item not found"}, {"code", "ErrNotFound"}}));
  // Unlike the listings, requests that would start new work are refused outright, with a code that
  // names the delete flow.
  r = Call("POST", tasks + "/restorations", manager_, json{{"version", version}, {"conflictResolution", "skip"}});
  EXPECT_EQ(Err(r), json({{"msg", "task is being wiped"}, {"code", "ErrTaskInDeleteFlow"}})) << r.body;
  r = Call("POST", ver + "/archives", manager_, json::object());
  EXPECT_EQ(Err(r), json({{"msg", "task is being wiped"}, {"code", "ErrTaskInDeleteFlow"}})) << r.body;
  // The fault is lifted before the wait, so the rest of the wipe is not held to the slow rate.
  front_->SetFaults(json::array());
  Backup()->Deletes()->Wait();
  EXPECT_FALSE(Backup()->Deletes()->IsTaskInDeleteFlow({}, task.basic.id)) << Logs();
  EXPECT_EQ(Data(Call("GET", tasks + "/versions", manager_)), json::array());
  // With the flow ended the version is really gone, so its drives are now not found, where the
  // same request gave an empty array during the wipe. The task's own list of versions is still an
  // empty array.
  EXPECT_EQ(Err(Call("GET", ver + "/drives", manager_))["code"], "ErrNotFound");

  // The offsite notice, outside the service group.
  r = Call("GET", "/norvi-cloud-storage/offsite-notice", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"hasOrphanedData", false}, {"toastDismissed", false}, {"bannerDismissed", false}}));
  EXPECT_EQ(Call("GET", "/norvi-cloud-storage/offsite-notice", editor_).status, 403);
  // Only the banner is named in the request, so the toast's flag keeps its value. The reply holds
  // the two dismissal flags without hasOrphanedData.
  r = Call("POST", "/norvi-cloud-storage/offsite-notice/dismiss", manager_, json{{"bannerDismissed", true}});
  EXPECT_EQ(json::parse(r.body), json({{"toastDismissed", false}, {"bannerDismissed", true}})) << r.body;
  // The wipe removed the only version, so no cloud data is left for a restore to report.
  EXPECT_FALSE(OrphanedCloudDataAfterRestore(Backup(), app_->Logger("test"), 1ms, 1s));
}

// Console restores: the post-restore sets the offsite notice from whether
// the cloud holds this console's backup versions and clears its dismissals;
// a restore into an empty cloud space leaves the task waiting for the
// inheritance decision, which a manager reads and completes over the two
// v1 routes.
TEST_F(NCSBackupAPIWiringTest, ConsoleRestoresSetTheNoticeAndWaitForTheDecision) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  const auto task = StartWithCloudTask(dir_ / "s3", "team");
  if (HasFailure()) return;
  // Fetches the notice anew on each call, since every restore below may change it.
  const auto notice = [&] { return json::parse(Call("GET", "/norvi-cloud-storage/offsite-notice", manager_).body); };
  EXPECT_EQ(Call("POST", "/norvi-cloud-storage/offsite-notice/dismiss", manager_, json{{"toastDismissed", true}}).status,
            200);

  orvane::internal::backup::BackupRequest backup;
  backup.dir = (dir_ / "console-backup").string();
  // Taken after the task was created and run, so the restored console knows the task. Both
  // restores below read this same backup; only the state of the cloud differs between them.
  app_->BackupManager().Backup(backup);
  orvane::internal::backup::RestoreRequest restore;
  restore.dir = backup.dir;
  app_->BackupManager().Restore(restore);
  // The toast was dismissed before the restore, so false here shows that the restore cleared it.
  // The version is still in the cloud, hence hasOrphanedData is true and the task below waits for
  // no decision.
  EXPECT_EQ(notice(), json({{"hasOrphanedData", true}, {"toastDismissed", false}, {"bannerDismissed", false}})) << Logs();
  EXPECT_FALSE(s_->remote_backup->Tasks().GetTask({}, task.basic.id).ncs_inheritance_pending);

  // Removes the tasks' objects straight from the storage, without the wipe's delete flow, so the
  // next restore meets an empty cloud space while the backup still holds the task.
  Backup()->GetWriter()->Storage()->DeletePrefix({}, std::string(nb::kTasksPrefix));
  app_->BackupManager().Restore(restore);
  EXPECT_EQ(notice()["hasOrphanedData"], false);
  // Fatal, because completing the decision below would prove nothing if no task were waiting.
  ASSERT_TRUE(s_->remote_backup->Tasks().GetTask({}, task.basic.id).ncs_inheritance_pending) << Logs();

  auto r = Send("GET", "/api/v2/remote-backup/ncs/inheritance-info", editor_);
  EXPECT_EQ(r.status, 403) << r.body;
  r = Send("GET", "/api/v2/remote-backup/ncs/inheritance-info", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body).contains("sourceConsoleId")) << r.body;
  // Together with the check above this fixes the reply's shape to the single key
  // "sourceConsoleId"; its value is left open.
  EXPECT_EQ(json::parse(r.body).size(), 1u) << r.body;
  r = Send("POST", "/api/v2/remote-backup/ncs/decide-inheritance-complete", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["success"], true) << r.body;
  EXPECT_FALSE(s_->remote_backup->Tasks().GetTask({}, task.basic.id).ncs_inheritance_pending);
  // With no waiting task the decision still succeeds.
  EXPECT_EQ(Send("POST", "/api/v2/remote-backup/ncs/decide-inheritance-complete", manager_).status, 200);

  // The restore mismatches, for managers only.
  EXPECT_EQ(Call("GET", "/restore/mismatches", editor_).status, 403);
  r = Call("GET", "/restore/mismatches", manager_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body).is_array()) << r.body;
  // Whether the restores leave mismatches is not fixed here. Only with an empty list is the
  // outcome of resolving one known: there is nothing to dismiss, so 404.
  if (json::parse(r.body).empty()) {
    r = Call("POST", "/restore/mismatches/resolve", manager_, json{{"service", "snapshot"}, {"action", "dismiss"}});
    EXPECT_EQ(r.status, 404) << r.body;
  }
}

class NCSBackupAPIAbsentTest : public NCSBackupAPIWiringTest {
 protected:
  // Set in the constructor, so the flag is already false when the fixture's configuration is put
  // together and the "ncs" section is left out.
  NCSBackupAPIAbsentTest() { with_cloud_ = false; }
};

TEST_F(NCSBackupAPIAbsentTest, WithoutTheCloudStorageTheGroupAnswers503) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  StartWithTeam();
  if (HasFatalFailure()) return;
  // A precondition for the whole test: with a backup service present the 503 answers below would
  // not be expected.
  ASSERT_FALSE(Backup());
  const std::string id = sundrel::model::Uuid::NewRandom().String();
  // The random id names no task, archive or restoration, yet the answer is 503 and not "not
  // found": the absent service is reported ahead of the unknown id. The manager makes the calls,
  // so the role guard is not what refuses them.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/remote-backup/tasks/" + id + "/ncs/versions"},
           {"DELETE", "/remote-backup/tasks/" + id + "/ncs/data"},
           {"POST", "/remote-backup/tasks/" + id + "/ncs/restorations"},
           {"GET", "/remote-backup/archives/" + id + "/download"},
           {"DELETE", "/remote-backup/restorations/" + id}}) {
    const auto r = Call(method, path, manager_);
    EXPECT_EQ(r.status, 503) << path << " " << r.body;
    EXPECT_EQ(Err(r), json({{"msg", "ncs service not configured"}, {"code", "ErrCloudUnreachable"}})) << path;
  }
  // The notice still answers, and the console restoration step finds no
  // cloud data without the service.
  EXPECT_EQ(Call("GET", "/norvi-cloud-storage/offsite-notice", manager_).status, 200);
  EXPECT_FALSE(OrphanedCloudDataAfterRestore(nullptr, app_->Logger("test"), 1ms, 1s));

  // The OAuth2 sign-in routes are bound in the v1 table: managers only, and
  // what they cannot sign in is refused.
  vask::http::server::Headers h;
  // These v1 requests go through Send, which is handed the headers as they are, so the content
  // type that Call would add is set by hand.
  h.Set("Content-Type", "application/json");
  auto r = Send("GET", "/api/v1/systems/remote-backup/code-auth-url?remoteType=oneDrive", manager_);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "unsupported remote backup server type") << r.body;
  r = Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, h, R"({"type":"smb"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("remote type smb"), std::string::npos) << r.body;
  r = Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", manager_, h, R"({"type":"dropbox"})");
  EXPECT_EQ(r.status, 400) << r.body;
  // The type here is not one of the two refused above, and the status is 403 instead of 400: the
  // editor's role decides the answer.
  EXPECT_EQ(Send("POST", "/api/v1/systems/remote-backup/device-auth-connect", editor_, h, R"({"type":"oneDrive"})").status,
            403);
  // With remote access off, as the console reports it, a sign-in is refused
  // before any provider is asked.
  json off = {{"status", 200},
              {"body", {{"ssoId", "sso-1"}, {"deviceId", "device-1"}, {"enabled", false}, {"connected", true}}}};
  control().Call("PUT", "/ncore/http/cloudStatus", &off);
  // The console's new status takes effect only when the system manager reads it, so a poll is made
  // by hand after the reply is set. The reply keeps "connected" true and turns only "enabled" off.
  s_->system_manager->Poll();
  ASSERT_FALSE(s_->system_manager->IsRemoteAccessEnabled());
  // A manager sends this, so the 403 is not about the role; the text checked below tells the two
  // refusals apart.
  r = Send("POST", "/api/v1/systems/remote-backup/dropbox-code-auth-completion", manager_, h, R"({"accessCode":"x"})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("remote access disabled"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace sundrel::cmd
