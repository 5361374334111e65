// The B2 stand-in as a client of the B2 API sees it: authorisation, buckets,
// uploads with their SHA-1 check, listings, hiding, deleting and faults.

#include "platform/b2/standin.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "orvane/internal/service/http/client/client.h"
#include "vask/encoding/base64.h"

namespace sundrel::platform::b2 {
namespace {

using nlohmann::json;
namespace http = orvane::service::http::client;

// Returns the 20-byte digest as 40 lower-case hex digits, the form the upload calls below send in
// X-Bz-Content-Sha1.
std::string Sha1(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  // The width of two keeps leading zeros: a byte of 10 becomes "0a", not "a", so the text never
  // comes out shorter than 40 digits.
  for (auto c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

class B2Test : public ::testing::Test {
 protected:
  void SetUp() override { b2_.Start(); }
  http::Response Call(const std::string& op, const json& body, const std::string& version = "v2") {
    return client_.Do({}, {"POST", b2_.URL() + "/b2api/" + version + "/" + op, {{"Authorization", token_}}, body.dump()});
  }
  // Returns the error code on a refusal and an empty string on success. Only a success replaces
  // token_, so a refused attempt leaves the earlier token in use for Call.
  std::string Authorize(const std::string& key, const std::string& version = "v2") {
    auto resp = client_.Do({}, {"GET", b2_.URL() + "/b2api/" + version + "/b2_authorize_account",
                                {{"Authorization", "Basic " + vask::encoding::Base64Encode(key)}}, ""});
    if (resp.status_code != 200) return json::parse(resp.body)["code"];
    token_ = json::parse(resp.body)["authorizationToken"];
    return "";
  }
  StandIn b2_;
  http::HttpClient client_ = http::New({}, "b2-test", "1");
  std::string token_;
};

TEST_F(B2Test, UploadListHideDelete) {
  EXPECT_EQ(Authorize("b2-key-id:wrong"), "bad_auth_token");
  // The refused login left token_ empty, so this call goes out with an empty Authorization header.
  EXPECT_EQ(Call("b2_list_buckets", {{"accountId", "x"}}).status_code, 401);
  // The token is obtained through v1 and then used for both v1 and v2 calls.
  ASSERT_EQ(Authorize("b2-key-id:b2-app-key", "v1"), "");
  auto created = Call("b2_create_bucket", {{"accountId", "b2-account-1"}, {"bucketName", "backups-1"}, {"bucketType", "allPrivate"}}, "v1");
  ASSERT_EQ(created.status_code, 200) << created.body;
  const std::string bucket = json::parse(created.body)["bucketId"];
  auto dup = Call("b2_create_bucket", {{"accountId", "b2-account-1"}, {"bucketName", "backups-1"}});
  EXPECT_EQ(dup.status_code, 400);
  EXPECT_EQ(json::parse(dup.body)["code"], "duplicate_bucket_name");

  // This one URL and token serve every upload in the test, including those that follow a refused
  // one.
  const json up = json::parse(Call("b2_get_upload_url", {{"bucketId", bucket}}).body);
  auto upload = [&](const std::string& name, const std::string& data, const std::string& sha) {
    return client_.Do({}, {"POST", up["uploadUrl"].get<std::string>(),
                           {{"Authorization", up["authorizationToken"].get<std::string>()},
                            {"X-Bz-File-Name", name}, {"Content-Type", "text/plain"}, {"X-Bz-Content-Sha1", sha},
                            {"X-Bz-Info-src_last_modified_millis", "1000"}},
                           data});
  };
  // The hash is of other content, so the upload is refused and must leave no version behind; the
  // count of four below relies on that.
  EXPECT_EQ(upload("a/one.txt", "hello", Sha1("other")).status_code, 400);
  ASSERT_EQ(upload("a/one.txt", "hello", Sha1("hello")).status_code, 200);
  ASSERT_EQ(upload("a/one.txt", "hello 2", Sha1("hello 2")).status_code, 200);
  // The name travels percent-encoded in the header: "%20" comes back as a space in the listing.
  ASSERT_EQ(upload("a/b%20c/two.txt", "x", Sha1("x")).status_code, 200);

  json names = json::parse(Call("b2_list_file_names", {{"bucketId", bucket}, {"prefix", "a/"}, {"delimiter", "/"}}).body);
  ASSERT_EQ(names["files"].size(), 2u);
  // The delimiter folds "a/b c/two.txt" into one folder entry, which sorts before "a/one.txt"
  // because 'b' precedes 'o'.
  EXPECT_EQ(names["files"][0]["fileName"], "a/b c/");
  EXPECT_EQ(names["files"][0]["action"], "folder");
  EXPECT_EQ(names["files"][1]["fileName"], "a/one.txt");
  // Seven is the length of "hello 2"; the first upload, "hello", would give five, so the listing
  // shows the newest version.
  EXPECT_EQ(names["files"][1]["contentLength"], 7);
  EXPECT_EQ(names["files"][1]["fileInfo"]["src_last_modified_millis"], "1000");

  auto dl = client_.Do({}, {"GET", b2_.URL() + "/file/backups-1/a/one.txt", {{"Authorization", token_}}, ""});
  EXPECT_EQ(dl.body, "hello 2");

  ASSERT_EQ(Call("b2_hide_file", {{"bucketId", bucket}, {"fileName", "a/one.txt"}}).status_code, 200);
  names = json::parse(Call("b2_list_file_names", {{"bucketId", bucket}}).body);
  ASSERT_EQ(names["files"].size(), 1u);
  json versions = json::parse(Call("b2_list_file_versions", {{"bucketId", bucket}}).body);
  // Hiding adds a version instead of removing any: two uploads of one.txt, one of two.txt and the
  // hide marker make four.
  ASSERT_EQ(versions["files"].size(), 4u);
  for (const auto& f : versions["files"]) {
    ASSERT_EQ(Call("b2_delete_file_version", {{"fileName", f["fileName"]}, {"fileId", f["fileId"]}}).status_code, 200);
  }
  EXPECT_TRUE(json::parse(Call("b2_list_file_versions", {{"bucketId", bucket}}).body)["files"].empty());
  EXPECT_EQ(json::parse(Call("b2_delete_file_version", {{"fileName", "x"}, {"fileId", "nope"}}).body)["code"],
            "file_not_present");

  // The fault is used up by one upload, so the same upload repeated afterwards succeeds.
  b2_.Control("PUT", "/faults", R"([{"op":"b2_upload_file","code":"storage_cap_exceeded","times":1}])");
  auto capped = upload("c.txt", "c", Sha1("c"));
  EXPECT_EQ(capped.status_code, 403);
  EXPECT_EQ(json::parse(capped.body)["code"], "storage_cap_exceeded");
  EXPECT_EQ(json::parse(capped.body)["status"], 403);
  EXPECT_EQ(upload("c.txt", "c", Sha1("c")).status_code, 200);
  // Everything older was deleted and the capped upload stored nothing, which leaves the second
  // c.txt alone.
  EXPECT_EQ(b2_.Control("GET", "/files/backups-1", "").second.size(), 1u);
}

}  // namespace
}  // namespace sundrel::platform::b2
