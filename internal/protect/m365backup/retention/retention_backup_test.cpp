// The retention worker over the stores a Microsoft 365 backup really uses:
// real PostgreSQL, the task's repository and the user's SQLite database in
// files, the service's own task runtimes, and the Graph stand-in over real
// sockets; a backup of the same user runs while the worker deletes.

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/jobs/retention_worker.h"
#include "internal/protect/m365backup/retention/policy.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "internal/protect/m365backup/store/task_db.h"

namespace sundrel::protect::m365backup::retention {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::testing::BackupLoopTest;
using service::testing::Eventually;
using store::testing::kTenant;

constexpr const char* kUser = "u1";
constexpr const char* kDrive = "drive-u1";

std::string Hex(const unsigned char* p, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

class RetentionBesideBackupTest : public BackupLoopTest {
 protected:
  std::string AddFile(const std::string& name, const std::string& content) {
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", kTenant, kDrive),
                                     json{{"name", name}, {"parent", "root"}, {"content", content}}.dump());
    EXPECT_EQ(st, 200) << out.dump();
    return out.value("id", "");
  }
  void Change(const std::string& item, int seed) {
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items/{}/change", kTenant, kDrive, item),
                                     json{{"seed", seed}}.dump());
    ASSERT_EQ(st, 200) << out.dump();
  }
  // The SHA-256 of the item's content at the stand-in now.
  std::string SourceSha(const std::string& item) {
    auto [st, out] = standin.Control("GET", fmt::format("/tenants/{}/drives/{}/items/{}/content", kTenant, kDrive, item), "");
    EXPECT_EQ(st, 200) << out.dump();
    return out.value("sha256", "");
  }
  // The SHA-256 of the item's bytes as the backup keeps them at `version`.
  std::string BackedUpSha(const model::M365BackupTask& t, const std::string& item, std::uint64_t version) {
    auto r = svc->GetOneDrivePreview(vask::ctx::Background(), t.id, kUser, item, version);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    char buf[8192];
    for (std::size_t n; (n = r->Read(buf, sizeof buf)) > 0;) EVP_DigestUpdate(md, buf, n);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, sum, &len);
    EVP_MD_CTX_free(md);
    r->Close();
    return Hex(sum, len);
  }
  std::set<std::uint64_t> SnapshotVersions(const model::M365BackupTask& t) {
    std::set<std::uint64_t> out;
    for (const model::Snapshot& s :
         store::TaskDB(handle(), t.id).ListSnapshots({model::EntityType::kUser, kUser, model::M365Service::kDrive})) {
      out.insert(s.version);
    }
    return out;
  }
  // The versions the user's database holds rows of for the item.
  std::set<std::uint64_t> ItemVersions(const model::M365BackupTask& t, const std::string& item) {
    service::Service::UserDriveReader r = svc->OpenUserDriveReader(t.id, kUser);
    std::set<std::uint64_t> out;
    for (const auto& v : r.reader->ListVersions(item)) out.insert(v.version);
    r.reader->Close();
    return out;
  }
  void BackUp(const model::M365BackupTask& t, std::uint64_t version) {
    svc->OpenTask(t.id)->TriggerBackup();
    ASSERT_TRUE(Eventually([&] { return State(t, kUser).latest_version == version && Finished(t, kUser); }, 30s))
        << State(t, kUser).last_error;
    ASSERT_EQ(State(t, kUser).status, model::Status::kSucceeded) << State(t, kUser).last_error;
  }
};

// Four versions of a drive with one file changed in each and one left alone;
// the policy keeps the two newest. The worker runs while a fifth backup of
// the same user waits on its download: it drops versions 1 and 2 with the
// changed file's rows of them, keeps what versions 3 and 4 read, and the
// running backup commits version 5 beside it.
TEST_F(RetentionBesideBackupTest, DropsOnlyThePolicysVersionsBesideARunningBackup) {
  AddUser(kUser, 0);
  const std::string steady = AddFile("steady.txt", "left alone in every version");
  const std::string report = AddFile("report.txt", "the first report");
  ASSERT_FALSE(steady.empty() || report.empty());
  model::M365BackupTask t = Ready();
  std::map<std::uint64_t, std::string> report_sha;
  const std::string steady_sha = SourceSha(steady);
  for (std::uint64_t v = 1; v <= 4; ++v) {
    if (v > 1) Change(report, static_cast<int>(10 * v));
    report_sha[v] = SourceSha(report);
    BackUp(t, v);
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(SnapshotVersions(t), (std::set<std::uint64_t>{1, 2, 3, 4}));
  ASSERT_EQ(ItemVersions(t, report), (std::set<std::uint64_t>{1, 2, 3, 4}));
  for (std::uint64_t v = 1; v <= 4; ++v) ASSERT_EQ(BackedUpSha(t, report, v), report_sha[v]) << v;

  model::M365BackupTask with_policy = store->GetTask(t.id);
  with_policy.retention_policy = RetentionPolicy{.keep_count = 2};
  svc->UpdateTask(with_policy);

  // Version 5 changes the report again; its download waits at the stand-in.
  Change(report, 50);
  report_sha[5] = SourceSha(report);
  Fault("/download/" + report, "delay", 1, 200, 3000);
  standin.ClearRequests();
  svc->OpenTask(t.id)->TriggerBackup();
  ASSERT_TRUE(Eventually([&] { return standin.MaxInFlight("files") >= 1; }, 20s)) << "the download of version 5";
  ASSERT_EQ(State(t, kUser).status, model::Status::kInProgress);

  service::Service::Opener opener(svc->Manager());
  jobs::RetentionWorker worker(*store, opener, log.Logger());
  const jobs::RetentionSummary sum = worker.EnforceAll(vask::ctx::Background());
  EXPECT_EQ(sum.errors, 0) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(sum.deletions, 1);
  // The backup was still running all along.
  EXPECT_EQ(State(t, kUser).status, model::Status::kInProgress) << "the delay was too short for the test";

  // Version 5 has its snapshot row from the claim on; it is not counted
  // among the two versions kept, since its backup may still fail.
  EXPECT_EQ(SnapshotVersions(t), (std::set<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(ItemVersions(t, report), (std::set<std::uint64_t>{3, 4}));
  EXPECT_EQ(ItemVersions(t, steady), (std::set<std::uint64_t>{1})) << "still the file's state at version 3";
  for (std::uint64_t v : {3, 4}) {
    EXPECT_EQ(BackedUpSha(t, report, v), report_sha[v]) << v;
    EXPECT_EQ(BackedUpSha(t, steady, v), steady_sha) << v;
  }
  EXPECT_ANY_THROW(BackedUpSha(t, report, 1));
  EXPECT_ANY_THROW(BackedUpSha(t, report, 2));

  // The running backup commits its version, readable with the kept ones.
  ASSERT_TRUE(Eventually([&] { return State(t, kUser).latest_version == 5 && Finished(t, kUser); }, 30s));
  const model::BackupState done = State(t, kUser);
  EXPECT_EQ(done.status, model::Status::kSucceeded) << done.last_error;
  EXPECT_EQ(SnapshotVersions(t), (std::set<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(ItemVersions(t, report), (std::set<std::uint64_t>{3, 4, 5}));
  for (std::uint64_t v : {3, 4, 5}) {
    EXPECT_EQ(BackedUpSha(t, report, v), report_sha[v]) << v;
    EXPECT_EQ(BackedUpSha(t, steady, v), steady_sha) << v;
  }
  // The size counts what is kept: the steady file once, the report's three
  // kept versions; not the dropped versions the backup's start still saw.
  EXPECT_EQ(done.total_size, static_cast<std::int64_t>(std::string("left alone in every version").size() +
                                                       3 * std::string("the first report").size()));
}

}  // namespace
}  // namespace sundrel::protect::m365backup::retention
