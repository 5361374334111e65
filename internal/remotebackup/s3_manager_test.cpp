/*
 * Runs the region helpers and S3Manager against a live rclone daemon and, for the bucket tests, a
 * local S3 front. The adapter takes secrets from a fake account store instead of the stored
 * remotes, so a remote is written with an empty secret and the tests compare what comes back with
 * the front's own key. S3ManagerTest needs only the daemon, while S3FrontFoldersTest starts the
 * front first, because the daemon must find it as its proxy in the environment it starts with.
 */
#include "internal/remotebackup/s3_manager.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "pkg/rclone/daemon_testing.h"
#include "platform/s3front/front.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Accounts ignores the id it is asked about, so this text only has to parse as a UUID.
const std::string kAccount = "6f1c9d52-8a53-4d1e-9b7e-2f0d7a9c1e11";

// Stands in for the account store: whatever account is asked for, the answer is the secret the
// front accepts, and credential updates are dropped. A test that sees this secret therefore knows
// it came from the account and not from the remote's config.
struct Accounts final : AdapterAccounts {
  std::string secret = platform::s3front::kSecret;
  std::string Credential(const Ctx&, const model::Uuid&, bool) override { return secret; }
  bool CredentialDecryptable(const Ctx&, const model::Uuid&) override { return true; }
  void UpdateAccountCred(const Ctx&, const model::Uuid&, const std::string&) override {}
};

TEST(S3RegionsTest, TablesAndTheRegionRule) {
  const auto aws = AWSRegions();
  ASSERT_EQ(aws.size(), 35u);
  EXPECT_EQ(aws[0].id, "us-east-1");
  EXPECT_EQ(aws[0].name, "N. Virginia");
  const auto wasabi = WasabiRegions();
  ASSERT_EQ(wasabi.size(), 15u);
  EXPECT_EQ(wasabi[0].id, "ap-northeast-1");
  EXPECT_EQ(wasabi[0].name, "Tokyo");
  // Each text breaks the rule in its own way: characters that would end or redirect a host name, a
  // dot that would add a label, capitals, no text at all, and 33 letters where 32 is the limit.
  for (const std::string& bad : std::vector<std::string>{"x@127.0.0.1:1/", "eu-west-1.evil", "EU-WEST-1", "", std::string(33, 'a')}) {
    EXPECT_FALSE(RegionAllowed(bad, aws)) << bad;
  }
  EXPECT_TRUE(RegionAllowed("eu-west-1", aws));
  // In no table, yet it matches the pattern, so a region newer than the table stays usable.
  EXPECT_TRUE(RegionAllowed("xx-new-9", aws));
}

TEST(S3RegionsTest, BucketNameRejections) {
  // Only the provider's reason survives as the text: everything up to and including
  // "InvalidBucketName: " is cut off.
  const auto e1 = ParseInvalidBucketNameError(vask::errors::Internal("rclone 500: InvalidBucketName: The bucket name must be between 3 and 63 characters."));
  EXPECT_EQ(e1.Code(), "E_INVALID_BUCKET_NAME");
  EXPECT_STREQ(e1.what(), "The bucket name must be between 3 and 63 characters.");
  EXPECT_TRUE(Is(e1, kInvalidBucketName));
  // Without the InvalidBucketName marker, a "400 bad_request" from bucket creation still counts as
  // a refused name.
  const auto e2 = ParseInvalidBucketNameError(vask::errors::Internal("rclone 500: failed to create bucket: 400 bad_request"));
  EXPECT_EQ(e2.Code(), "E_INVALID_BUCKET_NAME");
  // Unrecognised text is passed on whole under the internal code, so the cause is not lost.
  const auto e3 = ParseInvalidBucketNameError(vask::errors::Internal("something else"));
  EXPECT_EQ(e3.Code(), "E_INTERNAL");
  EXPECT_STREQ(e3.what(), "something else");
}

class S3ManagerTest : public rclone::testing::RcloneDaemon {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");  // rclone's S3 backend refuses a bundle given by the environment
    RcloneDaemon::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before client_ is used.
    if (IsSkipped() || HasFailure()) return;
    // The empty deleter leaves client_ owned by the fixture: releasing the adapter does not
    // destroy the client.
    adapter_ = rcloneadapter::NewS3ClientAdapter(std::shared_ptr<rclone::RcloneClient>(client_.get(), [](auto*) {}),
                                                 nullptr, {"s3.wasabi.test", "wasabi.test"}, accounts_, log_.Logger());
  }
  // The 10 s limits matter because zero would mean unbounded and a dead endpoint could then hang
  // the test. With no endpoints given, the manager sets no override.
  std::unique_ptr<S3Manager> Make(S3Kind kind, std::map<std::string, std::string> endpoints = {}) {
    S3ManagerSettings s{10s, 10s, {"s3.wasabi.test", "wasabi.test"}, std::move(endpoints)};
    return std::make_unique<S3Manager>(kind, log_.Logger(), adapter_, s);
  }
  // Asks the daemon directly, past the manager, so the tests see what was really stored. A missing
  // remote makes at() throw, which fails the test.
  rclone::RawConfig Stored(const std::string& name) { return client_->GetAllConfigs(ctx_).at(name); }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
  std::shared_ptr<RcloneClientAdapter> adapter_;
};

TEST_F(S3ManagerTest, RemotesKeepNoSecretAndRefuseForeignRegions) {
  auto s3 = Make(S3Kind::kS3, {{"s3", "http://127.0.0.1:9"}});
  model::S3CompatibleServerConfig c{.name = "tmp-1-00", .type = "s3", .access_key = "AK", .secret_key = "SK-SECRET",
                                    .region = "eu-west-1", .root_path = "Backups",
                                    .account_id = *model::Uuid::Parse(kAccount)};
  s3->CreateConfig(ctx_, c);
  const auto stored = Stored("tmp-1-00");
  // The config went in with "SK-SECRET"; the key must be present but empty.
  EXPECT_EQ(stored.at("secret_access_key"), "");
  EXPECT_EQ(stored.at("endpoint"), "http://127.0.0.1:9");
  EXPECT_EQ(stored.at("location_constraint"), "eu-west-1");
  // The remote holds no secret, so GetConfig has to fill it in from the account; the value passed
  // at creation is gone.
  const auto got = s3->GetConfig(ctx_, "tmp-1-00");
  EXPECT_EQ(got.secret_key, platform::s3front::kSecret);  // the account's
  EXPECT_EQ(got.root_path, "Backups");
  EXPECT_EQ(got.region, "eu-west-1");

  c.name = "tmp-2-00";
  c.region = "x@127.0.0.1:1/";
  // Joined into a host name, this region would turn what precedes the "@" into user info and send
  // the request to 127.0.0.1. It must be refused before anything is written, which the count of
  // zero below confirms.
  EXPECT_THROW(s3->CreateConfig(ctx_, c), vask::errors::Error);
  EXPECT_THROW(Make(S3Kind::kWasabi)->CreateConfig(ctx_, c), vask::errors::Error);
  // Mkdir takes regions by its own path, separate from the config, so it needs the same check.
  EXPECT_THROW(s3->Mkdir(ctx_, "tmp-1-00", "bucket-x", {"x@evil:1/"}), vask::errors::Error);
  EXPECT_EQ(client_->GetAllConfigs(ctx_).count("tmp-2-00"), 0u);

  // Another kind's remote: the wrong-type error.
  try {
    Make(S3Kind::kB2)->GetConfig(ctx_, "tmp-1-00");
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    EXPECT_TRUE(rclone::IsParseConfig(e)) << e.what();
  }
}

TEST_F(S3ManagerTest, RecreatedRemotesAndPreSyncHooks) {
  model::RemoteBackupTask task;
  task.basic.id = model::Uuid::NewRandom();
  task.remote.type = "s3";
  task.remote.access_key = "AK";
  task.remote.account_id = *model::Uuid::Parse(kAccount);
  auto s3 = Make(S3Kind::kS3);
  // With a null account the key id comes from the task's own remote settings, "AK" here.
  s3->RecreateConfig(ctx_, task, nullptr);
  const auto name = TaskRemoteName(task.basic.id);
  auto stored = Stored(name);
  // An unset region leaves the key out altogether instead of storing an empty one.
  EXPECT_EQ(stored.count("region"), 0u);
  EXPECT_EQ(stored.at("secret_access_key"), "");
  EXPECT_EQ(stored.at("access_key_id"), "AK");

  SyncParameters p;
  p.remote_name = name;
  s3->PreSync(ctx_, p);
  ASSERT_TRUE(p.overwrite_remote);
  EXPECT_EQ(p.overwrite_remote->typ, "s3");
  // The whole map is compared, so the override may carry the secret and nothing else; the other
  // settings stay with the stored remote.
  EXPECT_EQ(p.overwrite_remote->params, (std::map<std::string, std::string>{{"secret_access_key", platform::s3front::kSecret}}));

  auto b2 = Make(S3Kind::kB2);
  model::S3CompatibleServerConfig c{.name = "task-b2", .type = "b2", .access_key = "kid", .secret_key = "appkey",
                                    .account_id = *model::Uuid::Parse(kAccount)};
  b2->CreateConfig(ctx_, c);
  // B2 remotes name their secret "key", so both the blanking and the override must use that name.
  EXPECT_EQ(Stored("task-b2").at("key"), "");
  SyncParameters q;
  q.remote_name = "task-b2";
  b2->PreSync(ctx_, q);
  EXPECT_EQ(q.overwrite_remote->typ, "b2");
  EXPECT_EQ(q.overwrite_remote->params.at("key"), platform::s3front::kSecret);
  EXPECT_EQ(q.extra_args, std::vector<std::string>{"--fast-list"});
}

// A bucket made in eu-west-1 is located before the stat.
TEST_F(S3ManagerTest, BucketsAreLocatedThroughTheS3Front) {
  const fs::path data = dir_ / "s3data";
  std::unique_ptr<platform::s3front::Front> front;
  try {
    front = std::make_unique<platform::s3front::Front>(
        platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, data.string(), 0});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "S3 front: " << e.what();
  }
  front->CreateBucket("bucket-eu", "eu-west-1");
  front->CreateBucket("bucket-us");
  EXPECT_EQ(GetRegionByS3Api(ctx_, front->URL(), platform::s3front::kKeyId, platform::s3front::kSecret, "bucket-eu"),
            "eu-west-1");
  EXPECT_EQ(GetRegionByS3Api(ctx_, front->URL(), platform::s3front::kKeyId, platform::s3front::kSecret, "bucket-us"), "");
  // A wrong secret must surface as an error; an empty result would read as "us-east-1".
  EXPECT_ANY_THROW(GetRegionByS3Api(ctx_, front->URL(), platform::s3front::kKeyId, "wrong", "bucket-eu"));

  auto s3 = Make(S3Kind::kS3, {{"s3", front->URL()}});
  s3->CreateConfig(ctx_, {.name = "task-s3", .type = "s3", .access_key = platform::s3front::kKeyId,
                          .account_id = *model::Uuid::Parse(kAccount)});
  // Bucket listings (no bucket host needed) work through the inline form.
  bool found = false;
  for (const auto& e : s3->ListDir(ctx_, "task-s3", "")) found = found || e.name == "bucket-eu";
  EXPECT_TRUE(found);
}

// The daemon reaches the S3 front with the front as its proxy (buckets are
// addressed by virtual host), so the front starts first.
class S3FrontFoldersTest : public S3ManagerTest {
 protected:
  void SetUp() override {
    if (!rclone::testing::OnPath("node")) GTEST_SKIP() << "node not installed";
    char tmpl[] = "/tmp/s3front-test.XXXXXX";
    data_ = ::mkdtemp(tmpl);
    try {
      front_ = std::make_unique<platform::s3front::Front>(
          platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, (data_ / "s3data").string(), 0});
    } catch (const std::exception& e) {
      GTEST_SKIP() << "S3 front: " << e.what();
    }
    // NO_PROXY could exempt hosts and the other variables could name a different proxy, so they
    // are cleared. This has to happen before the base SetUp, since the daemon inherits its
    // environment when it starts.
    for (const char* v : {"NO_PROXY", "no_proxy", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(v);
    ::setenv("HTTP_PROXY", front_->URL().c_str(), 1);
    S3ManagerTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // Replaces the adapter the base SetUp built, whose Wasabi host is a made-up name, with one
    // that points at the front.
    adapter_ = rcloneadapter::NewS3ClientAdapter(std::shared_ptr<rclone::RcloneClient>(client_.get(), [](auto*) {}),
                                                 nullptr, Hosts(), accounts_, log_.Logger());
  }
  void TearDown() override {
    S3ManagerTest::TearDown();
    // The front goes down only after the base TearDown, as it is the daemon's proxy.
    front_.reset();
    ::unsetenv("HTTP_PROXY");
    // TearDown also runs after a skipped SetUp, and data_ is still empty if node was not found.
    if (!data_.empty()) fs::remove_all(data_);
  }
  rclone::WasabiHosts Hosts() const { return {front_->URL(), "wasabi.test"}; }
  // A manager of the kind with a remote `name` on the front's key.
  std::unique_ptr<S3Manager> Remote(S3Kind kind, const std::string& name) {
    // S3 reaches the front through the endpoint map, Wasabi through Hosts(), which must match what
    // the adapter was given.
    S3ManagerSettings s{10s, 10s, Hosts(), {{"s3", front_->URL()}}};
    s.s3_service_url = front_->URL();
    auto m = std::make_unique<S3Manager>(kind, log_.Logger(), adapter_, s);
    // Any kind but kS3 is written as "wasabi", so call this with those two kinds only.
    m->CreateConfig(ctx_, {.name = name, .type = kind == S3Kind::kS3 ? "s3" : "wasabi",
                           .access_key = platform::s3front::kKeyId, .region = "us-east-1",
                           .account_id = *model::Uuid::Parse(kAccount)});
    return m;
  }
  // Looks the keys up in the front itself, not through rclone, so a wrong listing cannot hide a
  // lost object. The map makes comparisons independent of order.
  std::map<std::string, bool> Found(const std::string& bucket, const std::vector<std::string>& keys) {
    std::map<std::string, bool> out;
    for (const auto& o : front_->ReadBack(bucket, keys)) out[o.at("key")] = o.at("found").get<bool>();
    return out;
  }

  fs::path data_;
  std::unique_ptr<platform::s3front::Front> front_;
};

// A bucket made through a remote of a provider whose buckets rclone makes
// from the fs text ("name:bucket") exists afterwards.
TEST_F(S3FrontFoldersTest, AMadeBucketExists) {
  auto wasabi = Remote(S3Kind::kWasabi, "task-wasabi");
  wasabi->Mkdir(ctx_, "task-wasabi", "made-bucket", {});
  bool listed = false;
  for (const auto& e : wasabi->ListDir(ctx_, "task-wasabi", "")) listed = listed || e.name == "made-bucket";
  EXPECT_TRUE(listed) << "the bucket was not made";
  // The new bucket must also open by its own name, not just appear in the root listing.
  EXPECT_NO_THROW(wasabi->ListDir(ctx_, "task-wasabi", "made-bucket"));
}

// A folder move of a task's destination: every object goes under the new
// folder and none stays under the old one, for each kind on the front.
TEST_F(S3FrontFoldersTest, AMovedFolderHoldsItsObjectsUnderTheNewNameOnly) {
  Write(dir_ / "src" / "a.txt", "alpha");
  // A nested file shows that the move takes the whole tree and keeps the relative paths.
  Write(dir_ / "src" / "deep" / "b.txt", "beta");
  for (const auto& [kind, name] : {std::pair{S3Kind::kS3, "task-s3"}, std::pair{S3Kind::kWasabi, "task-wasabi"}}) {
    SCOPED_TRACE(name);
    // Both kinds share one front, so each gets its own bucket and cannot see the other's objects.
    const std::string bucket = std::string("bucket-") + (kind == S3Kind::kS3 ? "s3" : "wasabi");
    front_->CreateBucket(bucket);
    auto m = Remote(kind, name);
    adapter_->Copy(ctx_, (dir_ / "src").string(), std::string(name) + ":" + bucket + "/Office_Daily", {});
    // The "a.txt" entry catches a copy that landed in the bucket's root. An assertion is used
    // because the move checks mean nothing if the copy went astray.
    ASSERT_EQ(Found(bucket, {"Office_Daily/a.txt", "Office_Daily/deep/b.txt", "a.txt"}),
              (std::map<std::string, bool>{{"Office_Daily/a.txt", true}, {"Office_Daily/deep/b.txt", true},
                                           {"a.txt", false}}))
        << "the copy did not reach its folder";

    m->MoveDir(ctx_, name, bucket + "/Office_Daily", bucket + "/Office_Nightly");
    EXPECT_EQ(Found(bucket, {"Office_Nightly/a.txt", "Office_Nightly/deep/b.txt", "Office_Daily/a.txt",
                             "Office_Daily/deep/b.txt"}),
              (std::map<std::string, bool>{{"Office_Nightly/a.txt", true}, {"Office_Nightly/deep/b.txt", true},
                                           {"Office_Daily/a.txt", false}, {"Office_Daily/deep/b.txt", false}}));
    std::vector<std::string> folders;
    // The old folder must not linger as an entry of its own, even an empty one.
    for (const auto& e : m->ListDir(ctx_, name, bucket)) folders.push_back(e.name);
    EXPECT_EQ(folders, std::vector<std::string>{"Office_Nightly"});
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
