// The cloud copy against the S3 front over s3rver: backups made by the
// service's loop from the Graph stand-in, copied as a full version and then
// one incremental version of all later changes, thinned to 7 versions by
// merging, a failed copy recorded and its version resumed, a copy cut short
// by a stop resumed by the next start, a trigger during a copy served by
// one more copy, and the task and unit descriptions with their conditional
// upload.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/m365cloud/m365cloud.h"
#include "internal/ncs/ncs.h"
#include "internal/ncs/storage.h"
#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/cloud/keys.h"
#include "internal/protect/m365backup/cloud/objects.h"
#include "internal/protect/m365backup/onedrive/cloud_sync.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "platform/s3front/front.h"

namespace sundrel::protect::m365backup::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using service::testing::Eventually;
using store::testing::kTenant;
using namespace std::chrono_literals;

constexpr const char* kBucket = "ncs-consoles";
// The storage client puts this prefix before the keys it is given, so tests use keys such as
// m365backup/tasks/... while fault rules, which match what the front sees, need the bucket and
// this prefix as well (see Full).
constexpr const char* kPrefix = "consoles/dev-1/";

// One front and one bucket are shared by all tests of the suite, while the storage client, the
// service and the task are made anew for each test. A test therefore has to leave the bucket empty
// and must not count on requests logged before its own Reset.
class CloudCopyTest : public service::testing::BackupLoopTest {
 public:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's data
    // directory.
    data_ = fs::temp_directory_path() / ("m365cloud-s3front-" + std::to_string(getpid()));
    front_ = new platform::s3front::Front({SUNDREL_JS_DIR, S3FRONT_DIR, data_.string(), 0});
    front_->CreateBucket(kBucket);
  }
  static void TearDownTestSuite() {
    delete front_;
    front_ = nullptr;
    fs::remove_all(data_);
  }

 protected:
  void SetUp() override {
    front_->Reset();
    ncs::S3Options o;
    o.allow_plain_http = true;
    // s3rver can leave a read of an object replaced meanwhile unanswered: such
    // a read is given up after a few seconds and asked again (every object
    // here is small and local, answered in milliseconds otherwise).
    o.timeout = 5s;
    // The client is built before the base fixture's SetUp, so TearDown has a storage to clean even
    // when that SetUp skips the test. The credentials lambda captures nothing: front_ is static,
    // and its URL is read when the credentials are asked for.
    storage = std::make_shared<ncs::S3Storage>(
        capture.Logger(),
        [](const vask::ctx::Context&) {
          ncs::CredentialsResponse c;
          c.endpoint = front_->URL();
          c.bucket = kBucket;
          c.prefix = kPrefix;
          c.access_key_id = platform::s3front::kKeyId;
          c.secret_access_key = platform::s3front::kSecret;
          c.region = "us-east-1";
          c.encryption.algorithm = "AES256";
          return c;
        },
        o);
    objects = m365cloud::StorageOf(storage);
    BackupLoopTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function. Without
    // this check the code below would go on with a fixture that is not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The current tune is copied into the lambda and run first, so the base fixture's settings
    // stay and only the two cloud intervals are replaced. Calling the member tune from inside the
    // lambda instead would make it call itself without end.
    auto inner = tune;
    tune = [inner](service::Service::Deps& d) {
      inner(d);
      d.cloud_tick = 100ms;
      d.cloud_progress_interval = 50ms;
    };
    Make();
    SealCredential(service::testing::kSecret);
    // Storage is registered by hand after each Make(), because a newly made service knows nothing
    // of what was registered with the one before it.
    svc->RegisterCloudStorage(m365cloud::StorageOf(storage), m365cloud::Formats());
  }
  void TearDown() override {
    // The service goes before the objects are deleted, so that a copy still running cannot write
    // new ones behind the cleanup. A failing cleanup is swallowed because the base TearDown has to
    // run in any case.
    svc.reset();
    try {
      storage->DeletePrefix({}, "m365backup/");
    } catch (...) {
    }
    BackupLoopTest::TearDown();
  }

  // A started service, user u1 with `files` files, a cloud-enabled task.
  model::M365BackupTask CloudTask(int files = 3) {
    AddUser("u1", files);
    svc->Start();
    SyncUsers();
    model::M365BackupTask t;
    t.name = "cloud";
    t.tenant_id = kTenant;
    t.storage_pool_id = "pool-1";
    t.services = {1};
    t.cloud_backup_enabled = true;
    svc->CreateTask(t);
    svc->OpenTask(t.id)->EnableUsers({});
    return t;
  }
  KeyBuilder Keys(const model::M365BackupTask& t) {
    return KeyBuilder(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
  }
  // Returns nothing when the version has no object. The check and the download are two requests,
  // so an object replaced or removed between them can make this throw; WaitCopied catches that,
  // while the other callers read versions that are no longer being written.
  std::optional<model::CloudSnapshotMeta> Meta(const model::M365BackupTask& t, std::uint64_t v) {
    const std::string key = Keys(t).SnapshotVersionMetaKey(v);
    if (!storage->StatObject({}, key)) return std::nullopt;
    return DecodeSnapshotMeta(DownloadLimited({}, *objects, key, kMaxMetaObjectBytes));
  }
  std::optional<model::CloudBackupState> Row(const model::M365BackupTask& t) {
    auto rows = svc->GetCloudBackupStatesForUsers(t.id, model::EntityType::kUser, {"u1"});
    // The lookup comes first because operator[] on a missing user would insert an empty state and
    // make an absent row look like a real one.
    if (!rows.count("u1")) return std::nullopt;
    return rows["u1"];
  }
  // The condition runs on the calling thread, at least once and then about every 50 ms, so it may
  // hold expectations and side effects. The limit is only looked at between two calls: a condition
  // that blocks can overrun it.
  bool Poll(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // One local backup; its version.
  std::uint64_t Backup(const model::M365BackupTask& t) {
    // Finished alone could still be true from the previous run, so the wait also asks for a
    // version above the one noted before the trigger. A backup that makes no new version would
    // therefore fail here after 30 seconds.
    const std::uint64_t before = State(t, "u1").latest_version;
    svc->OpenTask(t.id)->TriggerBackup();
    EXPECT_TRUE(Eventually([&] { return Finished(t, "u1") && State(t, "u1").latest_version > before; }, 30s));
    return State(t, "u1").latest_version;
  }
  // Waits until version v is in the cloud and the unit's copy has ended.
  // s3rver now and then answers a listing made while other objects are
  // written with 500 InternalError; a copy failed that way is triggered
  // again, as the next local backup would (any other failure counts).
  void WaitCopied(const model::M365BackupTask& t, std::uint64_t v) {
    int retriggered = 0;
    EXPECT_TRUE(Poll([&] {
      // A new trigger needs one more logged 500 than there were triggers so far: the first 500
      // allows one, and the second trigger needs a second 500. A row that still shows the old
      // failure is thus not triggered again for the same error. After two triggers, or on another
      // failure, the condition just stays false until Poll gives up.
      if (auto r = Row(t); r && r->status == model::Status::kFailed && retriggered < 2 &&
                           log.Count("status 500: InternalError") > retriggered) {
        ++retriggered;
        svc->CloudService()->TriggerBackup(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
        return false;
      }
      std::optional<model::CloudSnapshotMeta> m;
      try {
        m = Meta(t, v);
      } catch (const std::exception&) {
        return false;  // replaced while it was read
      }
      auto r = Row(t);
      // The version object and the row are written separately, so both have to show the end. A
      // trigger_priority other than 0 also keeps the wait going, even when the status already says
      // succeeded.
      return m && m->status == "completed" && r && r->status == model::Status::kSucceeded && r->trigger_priority == 0;
    })) << "version " << v << CloudLog();
  }
  std::string CloudLog() {
    std::string out;
    for (const auto& l : log.Lines()) {
      if (l.find("cloud") != std::string::npos) out += "\n" + l;
    }
    return out;
  }
  // A new file in the drive's root; its item id.
  std::string AddFile(const std::string& name, const std::string& content) {
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/drive-u1/tree", kTenant),
                                     json{{"items", json::array({{{"name", name}, {"content", content}}})}}.dump());
    EXPECT_EQ(st, 200) << out.dump();
    for (const auto& it : out["items"]) {
      // The id is looked up by name and not by position in the answer. When the name is missing
      // the test is marked failed and goes on with an empty id.
      if (it.value("name", "") == name) return it["id"].get<std::string>();
    }
    ADD_FAILURE() << "no item " << name << " in " << out.dump();
    return "";
  }
  std::set<std::string> Listed(const std::string& prefix) {
    std::set<std::string> out;
    // Keys come back relative to the prefix, for example items/<id>.json or contents/<id>, which
    // is the form the tests compare with.
    storage->ListPrefix({}, prefix, [&](const ncs::ObjectInfo& o) { out.insert(o.Key.substr(prefix.size())); });
    return out;
  }
  // Every object of the user's bucket, removed; their ids.
  std::set<std::string> DropLocalObjects(const model::M365BackupTask& t) {
    // Only the repository's objects are deleted; the rows in the store are left alone. Object ids
    // have the form /items/<item id>:<version>, so the returned set also tells which version each
    // item belongs to.
    repository::v2::Bucket b = svc->OpenTask(t.id)->Repo()->GetBucket({}, "/users/u1/drive");
    std::set<std::string> ids;
    for (const auto& id : b.ListObjectIDs({})) {
      ids.insert(id);
      b.Delete({}, id);
    }
    return ids;
  }
  std::set<std::string> LocalObjects(const model::M365BackupTask& t) {
    repository::v2::Bucket b = svc->OpenTask(t.id)->Repo()->GetBucket({}, "/users/u1/drive");
    auto ids = b.ListObjectIDs({});
    return {ids.begin(), ids.end()};
  }
  struct Report {
    std::string status;
    CloudRestoreResult result;
    std::vector<std::string> reasons;
  };
  // Reports gathered before an exception are still returned, so a caller can check the failed
  // status and the error text of the same run. Without an error pointer any exception fails the
  // test; with one, an empty string means the restore did not throw.
  std::vector<Report> Restore(const model::M365BackupTask& t, std::uint64_t target, std::string* error = nullptr) {
    std::vector<Report> reports;
    std::mutex mu;
    try {
      svc->CloudService()->ExecuteCloudRestore(
          {}, t.id, "u1", target,
          [&](const std::string& task, const std::string& user, const std::string& status, const CloudRestoreResult& r,
              const std::vector<std::string>& reasons) {
            EXPECT_EQ(task, t.id);
            EXPECT_EQ(user, "u1");
            // The lock keeps the list whole should the reports come from more than one thread. The
            // callback refers to locals of this function, so it must not be called after
            // ExecuteCloudRestore has returned.
            std::lock_guard lock(mu);
            reports.push_back({status, r, reasons});
          });
      if (error) *error = "";
    } catch (const std::exception& e) {
      if (error) {
        *error = e.what();
      } else {
        ADD_FAILURE() << e.what();
      }
    }
    return reports;
  }
  static std::vector<std::string> Statuses(const std::vector<Report>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.status);
    return out;
  }
  // For the key m365backup/x this gives ncs-consoles/consoles/dev-1/m365backup/x, the form in
  // which fault rules name an object.
  std::string Full(const std::string& key) { return std::string(kBucket) + "/" + kPrefix + key; }
  void SetFaults(const json& rules) { front_->SetFaults(rules); }

  // Static because SetUpTestSuite and TearDownTestSuite are static and run once for the suite,
  // outside any fixture object.
  static inline platform::s3front::Front* front_ = nullptr;
  static inline fs::path data_;
  vask::logger::testing::LogCapture capture;
  std::shared_ptr<ncs::S3Storage> storage;
  // The same storage behind the copy's interface.
  std::shared_ptr<ObjectStorage> objects;
};

TEST_F(CloudCopyTest, FirstCopyIsFullAndLaterBackupsBecomeOneIncrementalVersion) {
  model::M365BackupTask t = CloudTask();
  const std::uint64_t v1 = Backup(t);
  WaitCopied(t, v1);
  model::CloudSnapshotMeta m1 = *Meta(t, v1);
  EXPECT_EQ(m1.schema_version, 1);
  EXPECT_EQ(m1.type, "full");
  EXPECT_EQ(m1.merged_version_id, 0u);
  EXPECT_EQ(m1.created_at.back(), 'Z');
  // The data of a version lies under its own prefix, so this set holds what this copy uploaded and
  // nothing of later versions.
  const std::set<std::string> data1 = Listed(Keys(t).DataVersionPrefix(v1));
  EXPECT_EQ(std::count_if(data1.begin(), data1.end(), [](const std::string& k) { return k.rfind("items/", 0) == 0; }),
            5)
      << "the root, a folder and its three files";
  // The unit's description went up before its data.
  json state = json::parse(DownloadLimited(
      {}, *objects, MetadataTaskBackupStateKey(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive),
      kMaxMetaObjectBytes));
  EXPECT_EQ(state["entity_type"], "user");
  EXPECT_EQ(state["service"], "drive");
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["latest_version"], v1);
  EXPECT_EQ(state["user"]["user_principal_name"], "u1@a.example");
  auto counts = svc->GetCloudBackupStatusCount({t.id});
  EXPECT_EQ(counts[t.id].success, 1);
  EXPECT_EQ(counts[t.id].in_progress, 0);
  // The run also queued the task's description.
  EXPECT_TRUE(Poll([&] {
    model::M365BackupTask now = store->GetTask(t.id);
    return now.cloud_backup_status == model::Status::kSucceeded && now.cloud_sync_at.has_value();
  }));
  EXPECT_TRUE(storage->StatObject({}, MetadataTaskKey(t.id)));

  // Two backups while the copy is off, then one copy of both.
  t.cloud_backup_enabled = false;
  svc->Store().UpdateTaskSettings(t);
  const std::string a = AddFile("a.txt", "first change");
  const std::uint64_t v2 = Backup(t);
  const std::string b = AddFile("b.txt", "second change");
  const std::uint64_t v3 = Backup(t);
  ASSERT_LT(v2, v3);
  // The copies the two backups queued were dropped with their rows.
  EXPECT_TRUE(Poll([&] { return !Row(t); }));
  // Switching on again has to wait until the row is gone. A copy still queued from v2 or v3 could
  // otherwise run now and put a version of its own in between.
  t.cloud_backup_enabled = true;
  svc->Store().UpdateTaskSettings(t);
  // No further local backup follows, so the copy has to be asked for directly.
  svc->CloudService()->TriggerBackup(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
  WaitCopied(t, v3);
  EXPECT_EQ(Meta(t, v3)->type, "incremental");
  EXPECT_FALSE(Meta(t, v2)) << "versions between two cloud versions get no object";
  const std::set<std::string> data3 = Listed(Keys(t).DataVersionPrefix(v3));
  // The file a was added in v2, yet its record lies under v3: the incremental version collects all
  // changes since v1 and carries the number of the newest local version.
  EXPECT_TRUE(data3.count("items/" + a + ".json")) << fmt::format("{}", fmt::join(data3, " "));
  EXPECT_TRUE(data3.count("items/" + b + ".json"));
  EXPECT_TRUE(data3.count("contents/" + b));
  EXPECT_EQ(std::count_if(data3.begin(), data3.end(), [](const std::string& k) { return k.rfind("items/", 0) == 0; }),
            2)
      << "only what changed after the full version";

  // Every upload carried the credentials' server-side encryption.
  int puts = 0;
  for (const auto& e : front_->Log()) {
    // An S3 multipart upload starts with a POST whose query is uploads, so such requests count as
    // uploads next to the plain PUTs. Other requests are passed over.
    if (e["method"] != "PUT" && !(e["method"] == "POST" && e["query"] == "uploads")) continue;
    ++puts;
    EXPECT_EQ(e["encryption"].value("x-amz-server-side-encryption", ""), "AES256") << e.dump();
  }
  // Without a lower bound the loop above would also pass on a log that holds no uploads at all.
  EXPECT_GT(puts, 10);
}

TEST_F(CloudCopyTest, RetentionMergesTheOldestVersionsIntoTheBase) {
  model::M365BackupTask t = CloudTask(1);
  std::vector<std::uint64_t> versions;
  std::vector<std::string> files;
  // Each backup is waited for in the cloud before the next one starts, or several local versions
  // would end up in one incremental version. The first round adds no file, so files[i - 1] belongs
  // to versions[i]: files[0] came with versions[1] and files[1] with versions[2].
  for (int i = 0; i < 9; ++i) {
    if (i > 0) files.push_back(AddFile(fmt::format("f{}.txt", i), fmt::format("content {}", i)));
    versions.push_back(Backup(t));
    WaitCopied(t, versions.back());
  }
  // Retention ran before the copy was recorded, once for the eighth
  // version and once for the ninth.
  EXPECT_EQ(log.Count("cloud retention: done, 7 versions remain"), 2) << CloudLog();
  std::vector<model::CloudSnapshotMeta> left =
      ListSortedCloudSnapshots({}, *objects, Keys(t).SnapshotVersionsPrefix());
  ASSERT_EQ(left.size(), 7u);
  EXPECT_EQ(left[0].version_id, versions[0]);
  // The eighth copy merges versions[1] into the base and the ninth merges versions[2], which
  // leaves 9 - 2 = 7 versions. The base keeps its object under versions[0] and notes the last
  // version it took in as merged_version_id.
  EXPECT_EQ(left[0].merged_version_id, versions[2]);
  EXPECT_EQ(left[0].status, "completed");
  EXPECT_EQ(left[0].type, "full");
  EXPECT_EQ(EffectiveVersion(left[0]), versions[2]);
  for (std::size_t i = 1; i < left.size(); ++i) {
    // Two versions have gone into the base, so the rest is shifted by two: left[1] is versions[3]
    // and left[6] is versions[8].
    EXPECT_EQ(left[i].version_id, versions[i + 2]);
    EXPECT_EQ(left[i].merged_version_id, 0u);
  }
  EXPECT_FALSE(Meta(t, versions[1]));
  EXPECT_FALSE(Meta(t, versions[2]));
  // The base holds what the merged versions added; their data is gone.
  const std::set<std::string> base = Listed(Keys(t).DataVersionPrefix(versions[0]));
  EXPECT_TRUE(base.count("items/" + files[0] + ".json"));
  EXPECT_TRUE(base.count("items/" + files[1] + ".json"));
  EXPECT_TRUE(base.count("contents/" + files[1]));
  // files[2] came with versions[3], which is still a version of its own, so the base must not hold
  // it.
  EXPECT_FALSE(base.count("items/" + files[2] + ".json"));
  EXPECT_TRUE(Listed(Keys(t).DataVersionPrefix(versions[1])).empty());
  EXPECT_TRUE(Listed(Keys(t).DataVersionPrefix(versions[2])).empty());

  // The merged version is offered under its own number and restores its
  // content; the base's own number is gone.
  std::vector<model::CloudSnapshotMeta> offered = svc->CloudService()->ListCloudVersions({}, t.id);
  ASSERT_EQ(offered.size(), 7u);
  EXPECT_EQ(EffectiveVersion(offered[0]), versions[2]);
  DropLocalObjects(t);
  EXPECT_EQ(Statuses(Restore(t, versions[2])), (std::vector<std::string>{"idle", "in_progress", "successful"}));
  const std::set<std::string> back = LocalObjects(t);
  // A restored object carries the version in which the item changed, not the version asked for:
  // files[0] comes back with versions[1] although versions[2] was restored.
  EXPECT_TRUE(back.count(fmt::format("/items/{}:{}", files[0], versions[1]))) << fmt::format("{}", fmt::join(back, " "));
  EXPECT_TRUE(back.count(fmt::format("/items/{}:{}", files[1], versions[2])));
  for (const auto& id : back) EXPECT_EQ(id.find(files[2]), std::string::npos) << "a later file came back: " << id;
  std::string error;
  // The base now stands for the state of versions[2], so the state of versions[0] can no longer be
  // put together. The request has to fail instead of handing back the later content.
  Restore(t, versions[0], &error);
  EXPECT_EQ(error, fmt::format("find restore chain: no full snapshot found for version {}", versions[0]));
}

TEST_F(CloudCopyTest, ARestoreBringsBackTheUsersVersionAndARepeatProcessesNothingNew) {
  model::M365BackupTask t = CloudTask(3);
  const std::uint64_t v1 = Backup(t);
  WaitCopied(t, v1);
  const std::string a = AddFile("a.txt", "added later");
  const std::uint64_t v2 = Backup(t);
  WaitCopied(t, v2);
  // The ids are kept to show below that the restore brings back the very same object ids and does
  // not make up new ones.
  const std::set<std::string> before = DropLocalObjects(t);
  ASSERT_FALSE(before.empty());

  std::vector<Report> reports = Restore(t, v2);
  EXPECT_EQ(Statuses(reports), (std::vector<std::string>{"idle", "in_progress", "successful"}));
  const CloudRestoreResult& done = reports.back().result;
  // Five items come from the full version v1 and one from v2. The run reads both versions, yet the
  // result below names only the target v2.
  EXPECT_EQ(done.total_items, 6) << "the root, a folder, three files and the new one";
  EXPECT_EQ(done.processed_items, 6);
  EXPECT_EQ(done.versions, std::vector<std::uint64_t>{v2});
  const std::set<std::string> after = LocalObjects(t);
  EXPECT_EQ(after.size(), 6u);
  for (const auto& id : after) EXPECT_TRUE(before.count(id)) << id << " was not a local object";
  EXPECT_TRUE(after.count(fmt::format("/items/{}:{}", a, v2)));
  repository::v2::Bucket b = svc->OpenTask(t.id)->Repo()->GetBucket({}, "/users/u1/drive");
  EXPECT_EQ(b.GetObjectSize({}, fmt::format("/items/{}:{}", a, v2)), std::string("added later").size());
  EXPECT_TRUE(store->HasUserSnapshot(t.id, "u1", model::M365Service::kDrive, v2));
  // The record of a restore under way has to be gone once the run has ended. The same is checked
  // after the refused run at the end of this test.
  EXPECT_TRUE(store->GetPendingCloudRestores().empty());

  std::vector<Report> again = Restore(t, v2);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().status, "successful");
  // All 6 objects are already in the repository, so none is left to process. The total counts only
  // what remains, hence 0 and not 6.
  EXPECT_EQ(again.back().result.total_items, 0);
  EXPECT_TRUE(log.Contains("resume: 6 already in repo, 0 to process"));

  // An item record without its version header fails the whole run.
  UploadBytes({}, *objects, Keys(t).DataVersionPrefix(v2) + "items/stray.json", "{}", std::nullopt);
  std::string stray;
  // The error names the id taken from the key: items/stray.json gives stray.
  EXPECT_EQ(Restore(t, v2, &stray).back().status, "failed");
  EXPECT_EQ(stray, fmt::format("list v{} items: item stray missing version header", v2));
  // The stray record has to go before the next part, or that restore would fail on it and not on
  // the refused download.
  storage->DeleteObject({}, Keys(t).DataVersionPrefix(v2) + "items/stray.json");

  // A refusing store fails the run with the reason clients are shown.
  DropLocalObjects(t);
  // The local objects were dropped again because a restore that finds them all present has nothing
  // to download and might not meet the fault. Only the data of v1 is refused, which is enough
  // because restoring v2 builds on it.
  SetFaults(json::array({{{"prefix", Full(Keys(t).DataVersionPrefix(v1))}, {"fault", "403"}, {"method", "GET"}}}));
  std::string error;
  std::vector<Report> refused = Restore(t, v2, &error);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().status, "failed");
  EXPECT_EQ(refused.back().reasons, std::vector<std::string>{"CloudAuthFailed"});
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(store->GetPendingCloudRestores().empty());
}

TEST_F(CloudCopyTest, TheRestoreConcurrencyFollowsTheService) {
  EXPECT_EQ(svc->CloudService()->TaskRestoreConcurrency(), 5);
  // The third number is the one that reaches the cloud service, so 1 is expected here. The -1
  // further down is not taken as a count and brings back the default of 5.
  svc->SetConcurrency(2, 3, 1);
  EXPECT_EQ(svc->CloudService()->TaskRestoreConcurrency(), 1);
  svc->SetConcurrency(0, 9, -1);
  EXPECT_EQ(svc->CloudService()->TaskRestoreConcurrency(), 5);
  // Registered after SetConcurrency: the value of the moment.
  Make();
  // The cloud service comes into being only with the registration, so a value set earlier has to
  // be kept and handed on at that point.
  svc->SetConcurrency(4, 5, 2);
  svc->RegisterCloudStorage(m365cloud::StorageOf(storage), m365cloud::Formats());
  EXPECT_EQ(svc->CloudService()->TaskRestoreConcurrency(), 2);
}

TEST(CloudRestoreNames, ItemIDsAndContentKeys) {
  // The id is the last part of the key without its .json ending, and an empty result means that
  // the key names no item. An id with two dots in a row is refused, as in a..b. For ..json the
  // ending takes five of the six characters and leaves one dot, which is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p/data/versions/3/items/ABC!1.json", "ABC!1"},
      {"p/data/versions/3/items/.json", ""},
      {"p/data/versions/3/items/x.json", "x"},
      {"p/data/versions/3/items/a..b.json", ""},
      {"p/data/versions/3/items/..json", "."},
      {"p/data/versions/3/items/abc.txt", ""},
      {"abc.json", "abc"},
  };
  for (const auto& [key, id] : cases) EXPECT_EQ(ExtractItemID(key), id) << key;
  EXPECT_EQ(ContentKey("p/data/versions/3/items/ABC.json"), "p/data/versions/3/contents/ABC");
  EXPECT_EQ(ClassifyRestoreError(ncs::CloudStorageError(403, "denied"), m365cloud::Formats()), "CloudAuthFailed");
  // The storage error is wrapped in another error here, so the classification has to look through
  // the chain and not only at the outermost one. Both 401 and 403 map to CloudAuthFailed; a 500
  // has no reason of its own and gives an empty string.
  EXPECT_EQ(ClassifyRestoreError(vask::errors::Error("download", ncs::CloudStorageError(401, "x")), m365cloud::Formats()), "CloudAuthFailed");
  EXPECT_EQ(ClassifyRestoreError(ncs::CloudStorageError(500, "x"), m365cloud::Formats()), "");
}

TEST_F(CloudCopyTest, AFailedCopyIsRecordedAndItsVersionResumedByTheNextOne) {
  model::M365BackupTask t = CloudTask();
  // Only uploads below data/ fail. The version object lies outside that prefix and can still be
  // written, which is why an in_progress version is there for the next copy to find.
  SetFaults(json::array({{{"prefix", Full(Keys(t).EntityServicePrefix() + "data/")}, {"fault", "503"}, {"method", "PUT"}}}));
  const std::uint64_t v1 = Backup(t);
  EXPECT_TRUE(Poll([&] {
    auto r = Row(t);
    return r && r->status == model::Status::kFailed;
  }));
  // The row keeps only the short code, which is also the key of the failure counts below. The full
  // text goes to the log.
  EXPECT_EQ(Row(t)->last_error, "internal");
  EXPECT_EQ(Meta(t, v1)->status, "in_progress");
  EXPECT_TRUE(log.Contains("cloud backup: sync failed for entity=u1 service=drive: internal: sync version"));
  auto counts = svc->GetCloudBackupStatusCount({t.id});
  EXPECT_EQ(counts[t.id].failed["internal"], 1);

  SetFaults(json::array());
  svc->CloudService()->TriggerBackup(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
  WaitCopied(t, v1);
  EXPECT_TRUE(log.Contains(fmt::format("cloud backup: found in_progress version {}, resuming", v1)));
  // The resumed version keeps its type: no completed version came before it, so it still has to
  // hold everything.
  EXPECT_EQ(Meta(t, v1)->type, "full");
  EXPECT_TRUE(Row(t)->last_error.empty() || Row(t)->last_error == "internal")
      << "nothing new after the resume leaves the last error as it was";
}

TEST_F(CloudCopyTest, ACopyCutShortByStopIsResumedAtTheNextStartWithRisingProgress) {
  // Twelve files in a folder: fourteen items, of which most are still to go
  // when the progress has risen twice.
  model::M365BackupTask t = CloudTask(12);
  // The item uploads wait in the front until they are let go one by one,
  // so the stop always meets uploads in flight.
  SetFaults(json::array({{{"prefix", Full(Keys(t).EntityServicePrefix() + "data/")},
                          {"fault", "hold"},
                          {"method", "PUT"}}}));
  const std::uint64_t v1 = Backup(t);
  std::set<std::int64_t> seen;
  std::int64_t last = 0;
  int released = 0;  // since the count last rose
  EXPECT_TRUE(Poll([&] {
    auto r = Row(t);
    // Until the copy has started there is no count to compare, and nothing is released either.
    if (!r || r->status != model::Status::kInProgress) return false;
    EXPECT_LE(r->item_count, r->total_item_count);
    if (svc->GetCloudBackupStatusCount({t.id})[t.id].in_progress != 1) return false;
    if (r->item_count > last) {
      last = r->item_count;
      seen.insert(last);
      released = 0;
    }
    if (seen.size() >= 2) return true;
    // An item takes at most two uploads and the copy has at most
    // kCloudSyncWorkers items under way, so one release more than that
    // always finishes an item: the count rises by a few items at a time.
    if (released <= onedrive::kCloudSyncWorkers && front_->Release(1) == 1) ++released;
    return false;
  })) << "seen " << seen.size() << CloudLog();
  // At least one upload has to be waiting at the moment of the stop. Otherwise a quick stop would
  // say nothing about cutting transfers short.
  ASSERT_TRUE(Poll([&] { return !front_->Held().empty(); }));
  std::atomic<bool> stopped{false};
  // Stop runs on its own thread so that the test can limit the wait for it. The flag is atomic
  // because this thread reads it while the other one sets it.
  std::thread stopper([&] {
    svc->Stop();
    stopped = true;
  });
  const bool prompt = Poll([&] { return stopped.load(); }, 30s);
  if (!prompt) {
    // A stop that waits for the uploads ends once they go on.
    SetFaults(json::array());
    front_->Release();
  }
  // The join has to come before the assertion: a failed ASSERT returns from the test, and
  // destroying a std::thread that was not joined ends the whole process.
  stopper.join();
  ASSERT_TRUE(prompt) << "the stop waited for the uploads under way";

  // The stop cut the uploads under way: their transfers were closed, none
  // reached the store, and the copy kept its row and version in progress.
  EXPECT_TRUE(Poll([&] { return front_->Held().empty(); }));
  int closed = 0;
  // Entries without the field count as 0 and closed transfers as 1.
  for (const auto& e : front_->Log()) closed += e.value("closed", false);
  EXPECT_GE(closed, 1);
  auto r = Row(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, model::Status::kInProgress);
  // The wait above saw two different counts above zero, so at least 2 items were done before the
  // stop.
  EXPECT_GE(r->item_count, 2);
  EXPECT_LT(r->item_count, r->total_item_count);
  EXPECT_EQ(Meta(t, v1)->status, "in_progress");
  EXPECT_TRUE(log.Contains("cloud backup: sync interrupted by shutdown for entity=u1 service=drive"));
  EXPECT_FALSE(log.Contains("cloud backup: sync failed")) << CloudLog();

  // The hold rule is lifted first, or the uploads of the new service would wait in the front just
  // like the earlier ones.
  SetFaults(json::array());
  Make();
  svc->RegisterCloudStorage(m365cloud::StorageOf(storage), m365cloud::Formats());
  svc->Start();
  WaitCopied(t, v1);
  EXPECT_TRUE(log.Contains(fmt::format("cloud backup: found in_progress version {}, resuming", v1)));
  r = Row(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->item_count, r->total_item_count);
  // Twelve files, the folder and the root make 14, so the items sent before the stop and those
  // sent after it are together under one version.
  EXPECT_EQ(Listed(Keys(t).DataVersionPrefix(v1) + "items/").size(), 14u);
}

TEST_F(CloudCopyTest, ATriggerDuringACopyIsServedByOneMoreCopy) {
  model::M365BackupTask t = CloudTask(4);
  // The slow uploads stretch the copy long enough for the trigger to arrive while it is still in
  // progress. The rule is taken away right after the trigger.
  SetFaults(json::array({{{"prefix", Full(Keys(t).EntityServicePrefix() + "data/")},
                          {"fault", "slow"},
                          {"bytesPerSecond", 8000},
                          {"method", "PUT"}}}));
  const std::uint64_t v1 = Backup(t);
  EXPECT_TRUE(Poll([&] {
    auto r = Row(t);
    return r && r->status == model::Status::kInProgress;
  }));
  svc->CloudService()->TriggerBackup(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
  SetFaults(json::array());
  WaitCopied(t, v1);
  // The log line is the trace of the second copy. It finds the cloud already at v1 and ends
  // without a new version, which shows that the trigger was kept and not lost in the running copy.
  EXPECT_TRUE(Poll([&] { return log.Contains("cloud backup: no local versions to sync after cloud version"); }));
}

TEST_F(CloudCopyTest, MetadataIsUploadedOnlyWhenItChanged) {
  model::M365BackupTask t = CloudTask(0);
  // Disabling the user makes the expected state differ from the first test: enabled has to be
  // false in the uploaded description.
  svc->OpenTask(t.id)->DisableUsers({"u1"});
  CloudBackupService& cloud = *svc->CloudService();
  front_->Reset();
  cloud.SyncTaskMetadata({}, t.id);
  // The body is compared as a whole string, so this also shows that a task without schedule and
  // retention policy gets no such keys.
  EXPECT_EQ(DownloadLimited({}, *objects, MetadataTaskKey(t.id), kMaxMetaObjectBytes),
            fmt::format(
                R"({{"id":"{}","name":"cloud","tenant_id":"{}","tenant_name":"{}","storage_pool_id":"pool-1",)"
                R"("services":[1],"immutability_enabled":false,"auto_enable_new_users":false,)"
                R"("cloud_backup_enabled":true,"created_by_user_id":""}})",
                t.id, kTenant, store->GetTenantApplication(kTenant).tenant_name));
  const std::string state_key =
      MetadataTaskBackupStateKey(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
  EXPECT_EQ(json::parse(DownloadLimited({}, *objects, state_key, kMaxMetaObjectBytes))["enabled"], false);
  auto info = storage->StatObject({}, MetadataTaskKey(t.id));
  ASSERT_TRUE(info);
  // A SHA-256 digest written as hex has 64 characters. It is kept as metadata of the object, so a
  // HEAD request is enough to compare it.
  EXPECT_EQ(info->FileInfo["content-sha256"].size(), 64u);

  front_->Reset();
  cloud.SyncTaskMetadata({}, t.id);
  for (const auto& e : front_->Log()) EXPECT_EQ(e["method"], "HEAD") << e.dump();
  // One HEAD for the task's description and one for the state of u1. With matching digests nothing
  // is uploaded.
  EXPECT_EQ(front_->Log().size(), 2u);

  // Another digest, or none, is written again.
  UploadBytes({}, *objects, MetadataTaskKey(t.id), "{}", std::nullopt);
  front_->Reset();
  cloud.SyncTaskMetadata({}, t.id);
  int puts = 0;
  for (const auto& e : front_->Log()) puts += e["method"] == "PUT";
  // Only the task's object was overwritten, so only that one is written again; the state of u1
  // still matches.
  EXPECT_EQ(puts, 1);
}

TEST_F(CloudCopyTest, AVersionListingRefusesOversizedAndUndecodableObjects) {
  const std::string prefix = "m365backup/tasks/x/users/u/services/drive/snapshot_versions/";
  UploadBytes({}, *objects, prefix + "1.json", EncodeSnapshotMeta({1, 1, 0, "", "completed", "full"}), std::nullopt);
  UploadBytes({}, *objects, prefix + "notes.txt", "not a version", std::nullopt);
  // The key notes.txt does not name a version and is passed over without an error.
  EXPECT_EQ(ListSortedCloudSnapshots({}, *objects, prefix).size(), 1u);
  // 2 << 20 is 2,097,152 characters. Unlike notes.txt this key does name a version, so the object
  // fails the whole listing and is not left out silently.
  UploadBytes({}, *objects, prefix + "2.json", std::string(2 << 20, ' '), std::nullopt);
  EXPECT_THROW(ListSortedCloudSnapshots({}, *objects, prefix), vask::errors::Error);
  UploadBytes({}, *objects, prefix + "2.json", "{not json", std::nullopt);
  try {
    ListSortedCloudSnapshots({}, *objects, prefix);
    // Without this line the test would also pass if no exception were thrown.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // A match found by rfind at position 0 means that the text starts with it. The rest of the
    // message comes from the JSON parser and is not compared.
    EXPECT_EQ(std::string(e.what()).rfind("list snapshot versions: download " + prefix + "2.json", 0), 0u) << e.what();
  }
}

TEST(CloudMetadataParse, RefusesIncompleteObjects) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // The checks run in a fixed order, id, then tenant_id, then services: the second case lacks all
  // three and reports only the id. An empty string counts as missing. An unknown service number
  // and an unknown key are both accepted.
  const std::vector<Case> tasks = {
      {R"({"tenant_id":"t","services":[1]})", "invalid cloud metadata: task metadata missing id"},
      {R"({"id":"","tenant_id":"","services":[]})", "invalid cloud metadata: task metadata missing id"},
      {R"({"id":"i","services":[1]})", "invalid cloud metadata: task metadata missing tenant_id"},
      {R"({"id":"i","tenant_id":"t","services":[]})", "invalid cloud metadata: task metadata has empty services"},
      {R"({"id":"i","tenant_id":"t","services":[9],"extra":1,"schedule":{"type":"daily","time":60}})", ""},
  };
  for (const Case& c : tasks) {
    try {
      CloudTaskMetadata m = ParseCloudTaskMetadata(c.json);
      // This line is reached only when nothing was thrown, so it fails for a case that expects an
      // error. The checks after it hold the values of the one accepted case.
      EXPECT_EQ(c.error, "") << c.json;
      EXPECT_EQ(m.services, std::vector<int>{9});
      ASSERT_TRUE(m.schedule);
      EXPECT_EQ(m.schedule->time, 60);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.json;
    }
  }
  const std::string missing = "invalid cloud metadata: backup-state metadata missing entity_type/entity_id/service";
  // One message covers all three fields, whichever of them is missing or empty. The service name
  // is only checked for being present, so fax is accepted.
  const std::vector<Case> states = {
      {R"({"entity_type":"user","entity_id":"u","service":""})", missing},
      {R"({"entity_type":"user","service":"drive"})", missing},
      {R"({"entity_type":"user","entity_id":"u","service":"fax","latest_version":4})", ""},
  };
  for (const Case& c : states) {
    try {
      CloudBackupStateMetadata m = ParseCloudBackupStateMetadata(c.json);
      EXPECT_EQ(c.error, "") << c.json;
      EXPECT_EQ(m.latest_version, 4u);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.json;
    }
  }
  EXPECT_ANY_THROW(ParseCloudTaskMetadata("{not json"));
}

TEST(CloudMetadataBodies, KeepTheirKeyOrderAndLeaveOutAbsentParts) {
  model::M365BackupTask t;
  t.id = "6f1c2d3e-0000-4000-8000-000000000001";
  t.name = "n";
  t.tenant_id = "ten";
  t.storage_pool_id = "p";
  t.schedule = schedule::Schedule{"weekly", {1, 3}, 120, std::nullopt};
  t.retention_policy = retention::RetentionPolicy{5, 0, std::nullopt};
  t.created_by_user_id = "6f1c2d3e-0000-4000-8000-000000000002";
  model::M365Application app;
  app.tenant_name = "Ten";
  // The bodies are compared as exact text because uploads are decided by a digest of the content:
  // another key order would change the digest and have unchanged descriptions uploaded again. An
  // empty services list, false flags and keep_days 0 are written out, while the std::nullopt
  // members leave no key.
  EXPECT_EQ(BuildTaskBody(t, app),
            R"({"id":"6f1c2d3e-0000-4000-8000-000000000001","name":"n","tenant_id":"ten","tenant_name":"Ten",)"
            R"("storage_pool_id":"p","services":[],"schedule":{"type":"weekly","days":[1,3],"time":120},)"
            R"("retention_policy":{"keep_count":5,"keep_days":0},"immutability_enabled":false,)"
            R"("auto_enable_new_users":false,"cloud_backup_enabled":false,)"
            R"("created_by_user_id":"6f1c2d3e-0000-4000-8000-000000000002"})");
  model::BackupState s;
  s.task_id = t.id;
  s.entity_id = "u";
  s.enabled = true;
  s.latest_version = 7;
  // Without a user the whole user part is left out. The state sets neither entity_type nor
  // service, so user and drive are the defaults of BackupState.
  EXPECT_EQ(BuildStateBody(nullptr, s),
            R"({"task_id":"6f1c2d3e-0000-4000-8000-000000000001","entity_type":"user","entity_id":"u",)"
            R"("service":"drive","enabled":true,"latest_version":7})");
  model::User u;
  u.user_principal_name = "u@x";
  u.display_name = "U";
  EXPECT_NE(BuildStateBody(&u, s).find(R"("user":{"user_principal_name":"u@x","display_name":"U","deleted":false})"),
            std::string::npos);
  // Objects already stored are found by these exact keys. The number is not padded, so in a plain
  // key listing 12.json comes before 3.json and the order of versions cannot be taken from it.
  EXPECT_EQ(KeyBuilder("t", model::EntityType::kUser, "u", model::M365Service::kDrive).SnapshotVersionMetaKey(12),
            "m365backup/tasks/t/users/u/services/drive/snapshot_versions/12.json");
  EXPECT_EQ(KeyBuilder("t", model::EntityType::kUser, "u", model::M365Service::kDrive).DataVersionPrefix(3),
            "m365backup/tasks/t/users/u/services/drive/data/versions/3/");
  // The state's description lies under the task's metadata/ and not under the unit's own prefix,
  // with the three parts joined by a bar in one name.
  EXPECT_EQ(MetadataTaskBackupStateKey("t", model::EntityType::kUser, "u", model::M365Service::kDrive),
            "m365backup/tasks/t/metadata/backup-states/user|u|drive.json");
}

}  // namespace
}  // namespace sundrel::protect::m365backup::cloud
