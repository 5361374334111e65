// The account API client against the family cloud stand-in (device identity
// from the console core stand-in's cloud status), and the S3 object storage
// client against the S3 front over s3rver, read back with the npm S3 client.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvane/internal/cloudapi/manager.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "internal/ncs/api_client.h"
#include "internal/ncs/item_meta.h"
#include "internal/ncs/ncs.h"
#include "internal/ncs/storage.h"
#include "platform/ncore/standin.h"
#include "platform/ncscloud/standin.h"
#include "platform/s3front/front.h"
#include "vask/errors/codes.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::ncs {
namespace {

namespace errs = vask::errors;
using nlohmann::json;
namespace core = sundrel::platform::ncore;

std::string StatusJSON(const std::string& auth) {
  return json{{"ssoId", "sso-1"}, {"deviceId", "device-1"}, {"deviceAuth", auth}, {"enabled", true},
              {"connected", true}}.dump();
}

// The console core stand-in, the framework's cloud API manager over it, and
// the family cloud stand-in that checks the device against it.
class Cloud {
 public:
  Cloud() {
    core::Options so;
    so.grpc = false;
    ncore_ = std::make_unique<core::StandIn>(so);
    ncore_->Start();
    test_core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", ncore_->Host()}}}, {"manifest", {{"name", "sundrel"}}}});
    ncore_client_ = orvane::ncore::New(*test_core_, nullptr);
    manager_ = std::make_unique<orvane::internal::cloudapi::Manager>(test_core_->capture.Logger(), *ncore_client_);
    platform::ncscloud::Options co;
    co.device = platform::ncscloud::DeviceFromConsoleCore(ncore_->Host());
    cloud_ = std::make_unique<platform::ncscloud::StandIn>(co);
    cloud_->Start();
  }

  std::unique_ptr<CloudAPIClient> Client(const vask::logger::Logger& log, bool plain = true) {
    APIClientOptions o;
    o.base_url = cloud_->URL();
    o.allow_plain_http = plain;
    return std::make_unique<CloudAPIClient>(log, o, [this](const vask::ctx::Context& ctx) {
      status_reads_++;
      return manager_->GetCloudStatus(ctx);
    });
  }

  std::unique_ptr<core::StandIn> ncore_;
  std::unique_ptr<orvane::ncore::testing::TestCore> test_core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_client_;
  std::unique_ptr<orvane::internal::cloudapi::Manager> manager_;
  std::unique_ptr<platform::ncscloud::StandIn> cloud_;
  std::atomic<int> status_reads_{0};
};

class APIClientTest : public ::testing::Test {
 protected:
  Cloud env_;
  vask::logger::testing::LogCapture capture_;
};

std::string ErrorOf(const std::function<void()>& fn, std::string* code_hit = nullptr, std::string_view code = {}) {
  try {
    fn();
  } catch (const errs::Error& e) {
    if (code_hit != nullptr) *code_hit = errs::HasCode(e, code) ? "yes" : "no";
    return e.what();
  }
  return "";
}

TEST_F(APIClientTest, StatusTable) {
  struct Case {
    std::string route;
    int status;
    std::string want;  // the error text
    std::string code;  // a code it must carry, or ""
  };
  const std::vector<Case> cases = {
      {"subscription", 404, "ncs: no subscription", std::string(kNoSubscription)},
      {"subscription", 422, "ncs: unprocessable entity", std::string(kUnprocessableEntity)},
      {"subscription", 500, "get subscription: ncs: server error (HTTP 500)", std::string(kServerError)},
      {"subscription", 503, "get subscription: ncs: server error (HTTP 503)", std::string(kServerError)},
      {"subscription", 501, "get subscription: HTTP 501: ", ""},
      {"subscription", 418, "get subscription: HTTP 418: ", ""},
      {"credentials", 403, "ncs: no subscription", std::string(kNoSubscription)},
      {"credentials", 404, "ncs: host not found", std::string(kHostNotFound)},
      {"credentials", 409, "ncs: host conflict", std::string(kHostConflict)},
      {"credentials", 422, "ncs: unprocessable entity", std::string(kUnprocessableEntity)},
      {"credentials", 504, "get credentials: ncs: server error (HTTP 504)", std::string(kServerError)},
      {"settings", 403, "ncs: no subscription", std::string(kNoSubscription)},
      {"settings", 404, "ncs: host not found", std::string(kHostNotFound)},
      {"settings", 502, "get settings: ncs: server error (HTTP 502)", std::string(kServerError)},
      {"usage", 403, "ncs: no subscription", std::string(kNoSubscription)},
      {"usage", 422, "ncs: unprocessable entity", std::string(kUnprocessableEntity)},
      {"usage", 409, "get usage: HTTP 409: ", ""},
  };
  for (const auto& c : cases) {
    auto client = env_.Client(capture_.Logger());
    env_.cloud_->SetStatus(c.route, c.status);
    std::string hit;
    const std::string got = ErrorOf(
        [&] {
          if (c.route == "subscription") client->GetSubscription({});
          if (c.route == "credentials") client->GetCredentials({});
          if (c.route == "settings") client->GetSettings({});
          if (c.route == "usage") client->GetUsage({});
        },
        &hit, c.code);
    EXPECT_TRUE(got.starts_with(c.want)) << c.route << " " << c.status << ": " << got;
    if (!c.code.empty()) EXPECT_EQ(hit, "yes") << c.route << " " << c.status;
    env_.cloud_->SetStatus(c.route, 0);
  }
  // The body of an unmapped status is kept, bounded.
  auto client = env_.Client(capture_.Logger());
  env_.cloud_->SetStatus("usage", 409);
  EXPECT_NE(ErrorOf([&] { client->GetUsage({}); }).find("status_409"), std::string::npos);
}

TEST_F(APIClientTest, AnswersAreRead) {
  auto client = env_.Client(capture_.Logger());
  env_.cloud_->Control("PUT", "/subscription",
                       R"({"type":"trial","status":"expired","isActive":false,"expiredAt":"2026-01-01T00:00:00Z"})");
  const auto sub = client->GetSubscription({});
  EXPECT_EQ(sub.subscription_id, "sub-1");
  EXPECT_EQ(sub.type, "trial");
  EXPECT_FALSE(sub.is_active);
  EXPECT_EQ(sub.expired_at.value_or(""), "2026-01-01T00:00:00Z");
  EXPECT_FALSE(sub.data_deleted_at.has_value());

  env_.cloud_->Control("PUT", "/settings", R"({"keepVersions":7})");
  EXPECT_EQ(client->GetSettings({}).retention_keep_versions, 7);

  env_.cloud_->SetStorage({{"endpoint", "http://127.0.0.1:9"}, {"serverSideEncryption", {{"algorithm", "aws:kms"}, {"kmsKeyId", "k-1"}}}});
  const auto creds = client->GetCredentials({});
  EXPECT_EQ(creds.prefix, "consoles/device-1/");
  EXPECT_EQ(creds.bucket, "ncs-consoles");
  EXPECT_EQ(creds.encryption.algorithm, "aws:kms");
  EXPECT_EQ(creds.encryption.kms_key_id, "k-1");
  EXPECT_EQ(creds.required_metadata.at("console-class"), "standard");
  ASSERT_TRUE(creds.expires_at.has_value());
  EXPECT_GT(*creds.expires_at, std::chrono::system_clock::now());

  env_.cloud_->Control("PUT", "/usage", R"({"missing":true})");
  EXPECT_TRUE(ErrorOf([&] { client->GetUsage({}); }).starts_with("ncs: host not found"));

  env_.cloud_->Control("PUT", "/access", R"({"status":"suspended"})");
  std::string hit;
  ErrorOf([&] { client->GetCredentials({}); }, &hit, kDeviceSuspended);
  EXPECT_EQ(hit, "yes");
  // No secret reaches the log.
  EXPECT_FALSE(capture_.Contains("test-secret-key"));
  
}

TEST_F(APIClientTest, ConsoleCoreAnswersClientCredentialsPerService) {
  env_.ncore_->SetClientCredential("dropbox", {200, R"({"clientId":"db-id","clientSecret":"db-secret"})"});
  const auto answer = env_.manager_->SendAppEvent({}, core::kClientCredentialEvent, json{{"service", "dropbox"}}, true);
  ASSERT_TRUE(answer.HasBody());
  EXPECT_EQ(json::parse(answer.body)["clientId"], "db-id");
  // Another service gets the event's plain answer.
  EXPECT_FALSE(env_.manager_->SendAppEvent({}, core::kClientCredentialEvent, json{{"service", "drive"}}, true).HasBody());
}

TEST_F(APIClientTest, PlainHttpOnlyWhenAllowed) {
  EXPECT_THROW(env_.Client(capture_.Logger(), false), errs::Error);
  // Allowed for the account API, a plain storage endpoint is still refused
  // by a client that does not allow it.
  APIClientOptions o;
  o.base_url = "https://127.0.0.1:1";
  EXPECT_NO_THROW(CloudAPIClient(capture_.Logger(), o, [](const vask::ctx::Context&) { return orvane::cloudapi::CloudStatus{}; }));
  EXPECT_TRUE(AllowedURL("https://x", false));
  EXPECT_FALSE(AllowedURL("http://x", false));
  EXPECT_TRUE(AllowedURL("http://x", true));
  EXPECT_FALSE(AllowedURL("ftp://x", true));
}

TEST_F(APIClientTest, OneRenewalAfter401) {
  auto client = env_.Client(capture_.Logger());
  client->GetSettings({});  // device identity read once
  EXPECT_EQ(env_.status_reads_.load(), 1);

  // The console core now holds a new device auth: the old one is refused,
  // the client reads the status again and repeats the call once.
  env_.ncore_->SetHttpReply(core::kCloudStatus, {200, StatusJSON("auth-2")});
  client->GetSubscription({});
  EXPECT_EQ(env_.status_reads_.load(), 2);
  auto calls = env_.cloud_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].status, 401);
  EXPECT_EQ(calls[2].status, 200);

  // One 401 that a renewal clears.
  env_.cloud_->UnauthorizedOnce("credentials");
  EXPECT_NO_THROW(client->GetCredentials({}));
  EXPECT_EQ(env_.status_reads_.load(), 3);

}

TEST_F(APIClientTest, Persistent401GivesUnauthorizedAfterOneRenewal) {
  // A cloud that expects another identity than the console core reports.
  platform::ncscloud::Options co;
  co.device = [] { return std::optional<platform::ncscloud::Device>(platform::ncscloud::Device{"device-1", "other"}); };
  platform::ncscloud::StandIn strict(co);
  strict.Start();
  APIClientOptions o;
  o.base_url = strict.URL();
  o.allow_plain_http = true;
  int strict_reads = 0;
  CloudAPIClient c(capture_.Logger(), o, [&](const vask::ctx::Context& ctx) {
    ++strict_reads;
    return env_.manager_->GetCloudStatus(ctx);
  });
  std::string hit;
  ErrorOf([&] { c.GetSubscription({}); }, &hit, kUnauthorized);
  EXPECT_EQ(hit, "yes");
  EXPECT_EQ(strict_reads, 2);
  EXPECT_EQ(strict.CallCount("subscription"), 2);
}

TEST_F(APIClientTest, TenConcurrentCallersOneRequest) {
  auto client = env_.Client(capture_.Logger());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (client->GetSettings({}).retention_keep_versions == 30) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(env_.cloud_->CallCount("settings"), 1);
  client->GetSettings({});
  EXPECT_EQ(env_.cloud_->CallCount("settings"), 1);
  // Credentials are never cached.
  client->GetCredentials({});
  client->GetCredentials({});
  EXPECT_EQ(env_.cloud_->CallCount("credentials"), 2);
  // Errors are not cached.
  env_.cloud_->SetStatus("usage", 503);
  EXPECT_NE(ErrorOf([&] { client->GetUsage({}); }), "");
  env_.cloud_->SetStatus("usage", 0);
  EXPECT_EQ(client->GetUsage({}).total_used_bytes, 2048);
  EXPECT_EQ(env_.cloud_->CallCount("usage"), 2);
}

TEST_F(APIClientTest, CacheExpires) {
  APIClientOptions o;
  o.base_url = env_.cloud_->URL();
  o.allow_plain_http = true;
  o.cache_ttl = std::chrono::seconds(1);
  CloudAPIClient client(capture_.Logger(), o, [&](const vask::ctx::Context& ctx) { return env_.manager_->GetCloudStatus(ctx); });
  client.GetSubscription({});
  client.GetSubscription({});
  EXPECT_EQ(env_.cloud_->CallCount("subscription"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  client.GetSubscription({});
  EXPECT_EQ(env_.cloud_->CallCount("subscription"), 2);
}

// --- object storage

constexpr const char* kBucket = "ncs-consoles";

class StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = std::filesystem::temp_directory_path() / ("ncs-s3front-" + std::to_string(getpid()));
    platform::s3front::Options fo{SUNDREL_JS_DIR, S3FRONT_DIR, data_.string(), 0};
    front_ = new platform::s3front::Front(fo);
    front_->CreateBucket(kBucket);
  }
  static void TearDownTestSuite() {
    delete front_;
    front_ = nullptr;
    std::filesystem::remove_all(data_);
  }
  void SetUp() override {
    front_->Reset();
    env_.cloud_->SetStorage({{"endpoint", front_->URL()}});
    api_ = env_.Client(capture_.Logger());
    storage_ = Make();
  }
  std::unique_ptr<S3Storage> Make(S3Options o = {}) {
    o.allow_plain_http = true;
    if (o.multipart_threshold == (std::int64_t{64} << 20)) {
      o.multipart_threshold = std::int64_t{6} << 20;
      o.part_size = std::int64_t{5} << 20;
    }
    return std::make_unique<S3Storage>(capture_.Logger(),
                                       [this](const vask::ctx::Context& ctx) { return api_->GetCredentials(ctx); }, o);
  }
  static std::string Key(const std::string& rel) { return std::string("consoles/device-1/") + rel; }
  void Put(const std::string& key, const std::string& content, const std::optional<Metadata>& meta = std::nullopt) {
    std::istringstream in(content);
    storage_->Upload({}, key, in, meta);
  }
  std::string Get(const std::string& key) {
    std::string out;
    storage_->DownloadTo({}, key, [&](std::istream& in) { out.assign(std::istreambuf_iterator<char>(in), {}); });
    return out;
  }

  static inline std::filesystem::path data_;
  static inline platform::s3front::Front* front_ = nullptr;
  Cloud env_;
  vask::logger::testing::LogCapture capture_;
  std::unique_ptr<CloudAPIClient> api_;
  std::unique_ptr<S3Storage> storage_;
};

TEST_F(StorageTest, UploadsReadBackWithTheSdk) {
  Put("a/one.json", R"({"v":1})", Metadata{{"item-version", "3"}, {"Item-Type", "file"}});
  std::string big(std::size_t{11} << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  Put("a/big.bin", big, Metadata{{"item-type", "file"}});
  // Replacing an object.
  Put("a/one.json", R"({"v":2})", Metadata{{"item-version", "4"}});

  const json got = front_->ReadBack(kBucket, {Key("a/one.json"), Key("a/big.bin"), Key("a/none")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["content"], R"({"v":2})");
  EXPECT_EQ(got[0]["metadata"]["item-version"], "4");
  EXPECT_EQ(got[0]["metadata"]["console-class"], "standard");  // required by the credentials
  EXPECT_EQ(got[1]["size"], big.size());
  EXPECT_EQ(got[1]["sha256"], Sha256Hex(big));
  EXPECT_EQ(got[1]["metadata"]["item-type"], "file");
  EXPECT_EQ(got[2]["found"], false);

  // Every upload request carried the encryption header; the big one went up
  // in parts.
  int uploads = 0;
  int parts = 0;
  for (const auto& e : front_->Log()) {
    const std::string q = e["query"];
    const bool start = e["method"] == "POST" && q.find("uploads") != std::string::npos;
    if ((e["method"] == "PUT" && q.find("partNumber") == std::string::npos) || start) {
      ++uploads;
      EXPECT_EQ(e["encryption"].value("x-amz-server-side-encryption", ""), "AES256") << e.dump();
    }
    if (q.find("partNumber") != std::string::npos) ++parts;
    EXPECT_EQ(e["status"], 200) << e.dump();
  }
  EXPECT_EQ(uploads, 3);
  EXPECT_EQ(parts, 3);  // 5 + 5 + 1 MiB
  EXPECT_EQ(Get("a/big.bin"), big);
  // No key reaches the log.
  EXPECT_FALSE(capture_.Contains("test-secret-key"));
}

TEST_F(StorageTest, SdkObjectsAndRangesReadBack) {
  S3Options o;
  o.download_chunk = 3;
  auto small_chunks = Make(o);
  Put("r/x", "abcdefghij");
  std::string out;
  small_chunks->DownloadTo({}, "r/x", [&](std::istream& in) { out.assign(std::istreambuf_iterator<char>(in), {}); });
  EXPECT_EQ(out, "abcdefghij");
  // A missing key fails the download; the consumer's error is passed on.
  EXPECT_THROW(Get("r/missing"), errs::Error);
  EXPECT_THROW(storage_->DownloadTo({}, "r/x", [](std::istream&) { throw std::runtime_error("consumer"); }),
               std::runtime_error);
}

TEST_F(StorageTest, StatDeleteCopy) {
  EXPECT_FALSE(storage_->StatObject({}, "s/missing").has_value());
  Put("s/obj", "12345", Metadata{{"item-deleted", "true"}});
  const auto info = storage_->StatObject({}, "s/obj");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Key, "s/obj");
  EXPECT_EQ(info->Size, 5);
  EXPECT_EQ(info->FileInfo.at("item-deleted"), "true");
  EXPECT_GT(info->UploadTimestampMs, 0);

  storage_->CopyObject({}, "s/none", "s/copy-of-none");
  EXPECT_FALSE(storage_->StatObject({}, "s/copy-of-none").has_value());
  storage_->CopyObject({}, "s/obj", "s/copy");
  const auto copy = storage_->StatObject({}, "s/copy");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->FileInfo.at("item-deleted"), "true");
  EXPECT_EQ(Get("s/copy"), "12345");

  front_->Reset();
  storage_->DeleteObject({}, "s/obj");
  storage_->DeleteObject({}, "s/obj");  // missing: success
  EXPECT_FALSE(storage_->StatObject({}, "s/obj").has_value());
  // The object's stored versions are what is deleted.
  int version_deletes = 0;
  int plain_deletes = 0;
  for (const auto& e : front_->Log()) {
    if (e["method"] != "DELETE") continue;
    (e["query"] == "versionId=null" ? version_deletes : plain_deletes)++;
  }
  EXPECT_EQ(version_deletes, 1);  // the object's one version
  EXPECT_EQ(plain_deletes, 1);    // the missing object: nothing listed
}

TEST_F(StorageTest, ListingsAndPrefixDeletion) {
  for (const auto* k : {"l/b/2", "l/a/1", "l/a/0", "l/c", "l/b/1", "other/x"}) Put(k, k, Metadata{{"item-version", k}});
  std::vector<std::string> keys;
  storage_->ListPrefixWithMetadata({}, "l/", [&](const ObjectInfo& o) {
    keys.push_back(o.Key);
    EXPECT_EQ(o.FileInfo.at("item-version"), o.Key);
    EXPECT_EQ(o.Size, static_cast<std::int64_t>(o.Key.size()));
    EXPECT_GT(o.UploadTimestampMs, 0);
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"l/a/0", "l/a/1", "l/b/1", "l/b/2", "l/c"}));

  // The callback's first error stops the walk and is returned.
  int seen = 0;
  EXPECT_THROW(storage_->ListPrefixWithMetadata({}, "l/", [&](const ObjectInfo&) {
    if (++seen == 2) throw errs::Internal("stop here");
  }), errs::Error);
  EXPECT_EQ(seen, 2);

  EXPECT_EQ(storage_->ListCommonPrefixes({}, "l/", "/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(storage_->ListCommonPrefixes({}, "nothing/", "/").empty());

  storage_->DeletePrefix({}, "l/");
  keys.clear();
  storage_->ListPrefixWithMetadata({}, "l/", [&](const ObjectInfo& o) { keys.push_back(o.Key); });
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(storage_->StatObject({}, "other/x").has_value());
}

TEST_F(StorageTest, IncompleteUploadsRemoved) {
  // A failed part upload removes its incomplete upload at once.
  front_->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/" + Key("u/fail")}, {"method", "PUT"},
                                  {"fault", "AccessDenied"}, {"skip", 1}}}));
  std::string big(std::size_t{7} << 20, 'x');
  EXPECT_THROW(Put("u/fail", big), errs::Error);
  front_->SetFaults(json::array());
  EXPECT_EQ(storage_->RemoveIncompleteUploads({}, "u/"), 0);

  // Uploads left behind by another writer are found and aborted.
  for (const auto* k : {"u/left-1", "u/left-2", "v/other"}) {
    S3Storage::Call call{"POST", Key(k), {{"uploads", ""}}, {}, ""};
    ASSERT_EQ(storage_->Send({}, call, "start").status_code, 200);
  }
  EXPECT_EQ(storage_->RemoveIncompleteUploads({}, "u/"), 2);
  EXPECT_EQ(storage_->RemoveIncompleteUploads({}, "u/"), 0);
  EXPECT_EQ(storage_->RemoveIncompleteUploads({}, ""), 1);
}

TEST_F(StorageTest, KeysRenewedBeforeExpiry) {
  env_.cloud_->SetStorage({{"expiresInSeconds", 60}});
  Put("k/a", "1");
  Put("k/b", "2");
  // Keys that end within the renewal margin are fetched anew for each call.
  EXPECT_GE(env_.cloud_->CallCount("credentials"), 2);
  env_.cloud_->SetStorage({{"expiresInSeconds", 3600}});
  auto lasting = Make();
  const int before = env_.cloud_->CallCount("credentials");
  std::istringstream a("1"), b("2");
  lasting->Upload({}, "k/c", a, std::nullopt);
  lasting->Upload({}, "k/d", b, std::nullopt);
  EXPECT_EQ(env_.cloud_->CallCount("credentials"), before + 1);
}

TEST_F(StorageTest, SignatureErrors) {
  env_.cloud_->SetStorage({{"secretAccessKey", "wrong-secret"}});
  auto wrong = Make();
  std::istringstream in("x");
  try {
    wrong->Upload({}, "e/x", in, std::nullopt);
    FAIL() << "upload with a wrong secret succeeded";
  } catch (const errs::Error& e) {
    EXPECT_EQ(CloudStorageStatus(e).value_or(0), 403);
    EXPECT_NE(std::string(e.what()).find("SignatureDoesNotMatch"), std::string::npos);
    EXPECT_FALSE(IsCloudUnreachable(e));
  }
  env_.cloud_->SetStorage({{"secretAccessKey", "test-secret-key"}, {"accessKeyId", "nobody"}});
  auto unknown = Make();
  std::istringstream in2("x");
  EXPECT_THROW(unknown->Upload({}, "e/x", in2, std::nullopt), errs::Error);
  // Refused keys are renewed once before the error stands.
  EXPECT_GE(env_.cloud_->CallCount("credentials"), 3);
  env_.cloud_->SetStorage({{"accessKeyId", "test-key-id"}});
  // Quota faults carry the quota error.
  front_->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/" + Key("q/")}, {"fault", "StorageQuotaExceeded"}}}));
  std::string hit;
  ErrorOf([&] { Put("q/x", "1"); }, &hit, kQuotaExceeded);
  EXPECT_EQ(hit, "yes");
}

TEST_F(StorageTest, Unreachable) {
  struct Case {
    std::string name;
    std::function<void()> fn;
  };
  auto closed = [&] {
    env_.cloud_->SetStorage({{"endpoint", "http://127.0.0.1:1"}});
    auto s = Make();
    s->StatObject({}, "x");
  };
  auto unknown_name = [&] {
    env_.cloud_->SetStorage({{"endpoint", "http://no-such-host.invalid:9000"}});
    auto s = Make();
    s->StatObject({}, "x");
  };
  auto busy = [&] {
    env_.cloud_->SetStorage({{"endpoint", front_->URL()}});
    front_->SetFaults(json::array({{{"prefix", ""}, {"fault", "503"}}}));
    auto s = Make();
    std::istringstream in("x");
    s->Upload({}, "busy", in, std::nullopt);
  };
  auto deadline = [&] {
    env_.cloud_->SetStorage({{"endpoint", front_->URL()}});
    front_->SetFaults(json::array({{{"prefix", ""}, {"fault", "slow"}, {"bytesPerSecond", 10}}}));
    auto s = Make();
    std::istringstream in(std::string(1000, 'x'));
    s->Upload(vask::ctx::Background().WithTimeout(std::chrono::milliseconds(500)), "slow", in, std::nullopt);
  };
  for (const auto& c : std::vector<Case>{{"closed port", closed}, {"unknown name", unknown_name}, {"503", busy},
                                         {"deadline", deadline}}) {
    try {
      c.fn();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(IsCloudUnreachable(e)) << c.name << ": " << e.what();
    }
    front_->SetFaults(json::array());
  }
  // A plain http endpoint is refused unless allowed.
  env_.cloud_->SetStorage({{"endpoint", front_->URL()}});
  S3Storage strict(capture_.Logger(), [this](const vask::ctx::Context& ctx) { return api_->GetCredentials(ctx); });
  EXPECT_THROW(strict.StatObject({}, "x"), errs::Error);
}

// A request whose answer never comes (a peer gone silent) is abandoned
// after the stall time and tried again, instead of holding its caller for
// good; one that never gets an answer fails as unreachable.
TEST_F(StorageTest, AStalledRequestIsTriedAgainAndOneThatStaysStalledFails) {
  S3Options o;
  o.stall_timeout = std::chrono::seconds(1);
  auto s = Make(o);
  front_->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/" + Key("stall/")}, {"fault", "hold"},
                                  {"method", "PUT"}, {"times", 1}}}));
  std::istringstream in("after a stall");
  s->Upload({}, "stall/once", in, std::nullopt);
  EXPECT_EQ(Get("stall/once"), "after a stall");
  int closed = 0;
  for (const auto& e : front_->Log()) {
    if (e.value("closed", false)) ++closed;
  }
  EXPECT_EQ(closed, 1);

  front_->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/" + Key("stall/")}, {"fault", "hold"},
                                  {"method", "PUT"}}}));
  const auto begin = std::chrono::steady_clock::now();
  try {
    std::istringstream again("never answered");
    s->Upload({}, "stall/always", again, std::nullopt);
    ADD_FAILURE() << "an upload nobody answered succeeded";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsCloudUnreachable(e)) << e.what();
  }
  // Three attempts, each ended a few seconds after its stall began (the
  // transfer's speed is averaged over its last seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(120));
  front_->SetFaults(json::array());
  front_->Release();
}

TEST(CloudItemMeta, RoundTrip) {
  CloudItemMeta m{7, "file", true, "2026-01-02T03:04:05Z", R"({"id":"x","size":3})"};
  const json j = json::parse(EncodeCloudItemMeta(m));
  EXPECT_EQ(j["version"], 7);
  EXPECT_EQ(j["drive_item"]["size"], 3);
  const auto back = DecodeCloudItemMeta(j.dump());
  EXPECT_EQ(back.deleted_at, m.deleted_at);
  EXPECT_EQ(json::parse(back.drive_item), json::parse(m.drive_item));
  const json bare = json::parse(EncodeCloudItemMeta({1, "folder", false, "", ""}));
  EXPECT_FALSE(bare.contains("deleted_at"));
  EXPECT_FALSE(bare.contains("drive_item"));
  EXPECT_THROW(DecodeCloudItemMeta("[1]"), errs::Error);
}

TEST(SigV4, KnownVector) {
  // The published example of a signed GET of an object with a range.
  Pairs headers{{"host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}};
  const auto at = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
  SignV4({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"}, "GET", "/test.txt", {},
         headers, Sha256Hex(""), at);
  std::string auth;
  for (const auto& [k, v] : headers) {
    if (k == "Authorization") auth = v;
  }
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(UriEncode("a b/c+d", true), "a%20b/c%2Bd");
  EXPECT_EQ(XmlTexts("<L><Key>a&amp;b</Key><Key>c</Key></L>", "Key"), (std::vector<std::string>{"a&b", "c"}));
}

}  // namespace
}  // namespace sundrel::ncs
