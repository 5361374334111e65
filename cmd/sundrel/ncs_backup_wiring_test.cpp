// The drive backup to the family cloud storage as the start-up builds it: an
// "ncs" task made through the task manager (no rclone remote) runs through
// the hook the wiring handed over, against the account API stand-in and the
// S3 front, and commits its versions; a second run after one change uploads
// one blob; with two versions kept a third run drops the first.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/remotebackup/ncsbackup/layout.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/remotebackup/task_manager.h"
#include "pkg/ncs/storage.h"
#include "platform/s3front/front.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace nb = sundrel::remotebackup::ncsbackup;
namespace rb = sundrel::remotebackup;

void WriteFileAt(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

class NCSBackupWiringTest : public testing::WiringDrivesTest {
 protected:
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    c["ncs"] = {{"apiBaseUrl", "http://127.0.0.1:11080"},
                {"allowPlainHttp", true},
                {"cacheDir", (dir_ / "ncs-cache").string()},
                {"restoreLogDir", (dir_ / "ncs-restore").string()}};
    return c;
  }
  std::string Run(const sundrel::model::Uuid& id) {
    auto done = std::make_shared<rb::BoundedQueue<rb::ErrorPtr>>(1);
    s_->remote_backup_tasks->RunTaskAsync({}, id, "manual", done);
    done->Pop();
    const auto run = s_->remote_backup_tasks->GetTask({}, id).last_task_run;
    return run ? run->run.status : "";
  }
};

TEST_F(NCSBackupWiringTest, AnNCSTaskCommitsVersionsThroughTheHook) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  const fs::path store = dir_ / "s3";
  platform::s3front::Front front({SUNDREL_JS_DIR, S3FRONT_DIR, store.string(), 0});
  front.CreateBucket("ncs-consoles");
  json storage = {{"endpoint", front.URL()}, {"bucket", "ncs-consoles"}};
  control().Call("PUT", "/ncscloud/storage", &storage);
  json settings = {{"keepVersions", 2}};
  control().Call("PUT", "/ncscloud/settings", &settings);

  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->ncs_backup) << Logs();
  ASSERT_TRUE(s_->remote_backup_tasks);
  EXPECT_TRUE(NCSServicePresent(*s_)());
  const std::string projects = CreateSharedDrive("Projects", manager_, editor_);
  ASSERT_FALSE(projects.empty());
  WriteFileAt(Shared("Projects", "/a.txt"), "same");
  WriteFileAt(Shared("Projects", "/b.txt"), "same");
  WriteFileAt(Shared("Projects", "/docs/c.txt"), "c");

  sundrel::model::RemoteBackupTask task;
  task.basic.id = sundrel::model::Uuid::NewRandom();
  task.name = "ToCloud";
  task.user_id = owner_.basic.id;
  task.remote.type = "ncs";
  task.source_dirs = {"/shared/Projects"};
  s_->remote_backup_tasks->CreateTask({}, task);

  const auto& writer = s_->ncs_backup->GetWriter();
  const auto blobs = [&] {
    std::set<std::string> out;
    writer->Storage()->ListPrefixWithMetadata({}, nb::BlobsPrefix(task.basic.id),
                                              [&](const ncs::ObjectInfo& o) { out.insert(o.Key); });
    return out;
  };
  EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
  auto versions = writer->ListVersions({}, task.basic.id);
  ASSERT_EQ(versions.size(), 1u) << Logs();
  EXPECT_EQ(versions[0].drives.size(), 1u);
  EXPECT_EQ(versions[0].drives[0].drive_id.String(), projects);
  EXPECT_EQ(blobs().size(), 2u);  // a.txt and b.txt share one
  // The record, a manifest and the blobs, as the npm S3 client reads them.
  const json back = front.ReadBack("ncs-consoles", {"consoles/device-1/" + nb::VersionKey(task.basic.id, 1)});
  EXPECT_EQ(back[0]["found"], true) << back.dump();

  WriteFileAt(Shared("Projects", "/docs/c.txt"), "c changed");
  EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
  EXPECT_EQ(blobs().size(), 3u);
  WriteFileAt(Shared("Projects", "/docs/c.txt"), "c changed again");
  EXPECT_EQ(Run(task.basic.id), "succeeded") << Logs();
  versions = writer->ListVersions({}, task.basic.id);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 2u);
  EXPECT_EQ(blobs().size(), 3u);  // the first "c" went with version 1
  EXPECT_TRUE(s_->ncs_backup->HasCloudSpaceData({}));
}

}  // namespace
}  // namespace sundrel::cmd
