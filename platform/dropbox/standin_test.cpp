#include "platform/dropbox/standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sundrel::platform::dropbox {
namespace {

namespace fs = std::filesystem;
using msgraph::HttpAnswer;
using msgraph::HttpRequest;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DropboxStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dropbox-standin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "store";
    outside_ = base_ / "outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret.txt") << "secret";
    Options o;
    o.root = root_.string();
    o.account_of = [](const std::string& token) -> std::string {
      if (token == "tok-ann") return "ann@example.com";
      if (token == "tok-bob") return "bob@example.com";
      return "";
    };
    standin_ = std::make_unique<StandIn>(std::move(o));
  }
  void TearDown() override { fs::remove_all(base_); }

  HttpAnswer Call(const std::string& host, const std::string& function, const json& arg, const std::string& body = "",
                  const std::string& token = "tok-ann", const std::string& range = "") {
    HttpRequest r;
    r.method = "POST";
    r.path = "/2/" + function;
    r.target = r.path;
    if (!token.empty()) r.headers["authorization"] = "Bearer " + token;
    if (!range.empty()) r.headers["range"] = range;
    if (host == kContentHost) {
      r.headers["dropbox-api-arg"] = arg.dump();
      r.body = body;
    } else {
      r.body = arg.is_null() ? "" : arg.dump();
    }
    return standin_->Handle(host, r);
  }
  HttpAnswer Api(const std::string& function, const json& arg) { return Call(kApiHost, function, arg); }
  HttpAnswer Upload(const std::string& path, const std::string& data, const std::string& modified = "") {
    json arg = {{"path", path}, {"mode", "overwrite"}};
    if (!modified.empty()) arg["client_modified"] = modified;
    return Call(kContentHost, "files/upload", arg, data);
  }
  static std::string Summary(const HttpAnswer& a) { return json::parse(a.body).value("error_summary", ""); }
  static std::string Header(const HttpAnswer& a, const std::string& name) {
    for (const auto& [k, v] : a.headers) {
      if (k == name) return v;
    }
    return "";
  }

  fs::path base_, root_, outside_;
  std::unique_ptr<StandIn> standin_;
};

TEST_F(DropboxStandInTest, MissingOrUnknownBearerIsAnsweredAsAnInvalidAccessToken) {
  struct Case {
    const char* name;
    std::string authorization;
  } cases[] = {{"none", ""},
               {"unknown token", "Bearer tok-nobody"},
               {"other scheme", "Basic dG9rLWFubg=="},
               {"empty bearer", "Bearer "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.method = "POST";
    r.path = "/2/files/list_folder";
    r.body = R"({"path":""})";
    if (!c.authorization.empty()) r.headers["authorization"] = c.authorization;
    const HttpAnswer a = standin_->Handle(kApiHost, r);
    EXPECT_EQ(a.status, 401);
    const json body = json::parse(a.body);
    EXPECT_THAT(body["error_summary"].get<std::string>(), StartsWith("invalid_access_token/"));
    EXPECT_EQ(body["error"][".tag"], "invalid_access_token");
  }
}

TEST_F(DropboxStandInTest, UploadKeepsClientModifiedSizeAndContentHashAndDownloadsTheBytes) {
  const std::string data = "hello dropbox\n";
  HttpAnswer up = Upload("/Docs/Note.txt", data, "2023-04-05T06:07:08Z");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "Docs" / "Note.txt"), data);

  HttpAnswer meta = Api("files/get_metadata", {{"path", "/Docs/Note.txt"}});
  ASSERT_EQ(meta.status, 200) << meta.body;
  const json m = json::parse(meta.body);
  EXPECT_EQ(m[".tag"], "file");
  EXPECT_EQ(m["name"], "Note.txt");
  EXPECT_EQ(m["path_display"], "/Docs/Note.txt");
  EXPECT_EQ(m["path_lower"], "/docs/note.txt");
  EXPECT_EQ(m["client_modified"], "2023-04-05T06:07:08Z");
  EXPECT_EQ(m["size"], data.size());
  EXPECT_EQ(m["content_hash"], ContentHash(data));

  HttpAnswer down = Call(kContentHost, "files/download", {{"path", "/Docs/Note.txt"}});
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, data);
  EXPECT_EQ(json::parse(Header(down, "Dropbox-API-Result"))["content_hash"], ContentHash(data));
  HttpAnswer part = Call(kContentHost, "files/download", {{"path", "/Docs/Note.txt"}}, "", "tok-ann", "bytes=6-12");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "dropbox");
  EXPECT_EQ(Header(part, "Content-Range"), "bytes 6-12/14");

  // rclone reads by the id of a listing; the id stays with the file when it moves.
  const std::string id = m["id"];
  ASSERT_EQ(Api("files/move_v2", {{"from_path", "/Docs/Note.txt"}, {"to_path", "/Docs/Moved.txt"}}).status, 200);
  HttpAnswer by_id = Call(kContentHost, "files/download", {{"path", id}});
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(by_id.body, data);
  EXPECT_EQ(json::parse(Header(by_id, "Dropbox-API-Result"))["path_display"], "/Docs/Moved.txt");
  ASSERT_EQ(Api("files/move_v2", {{"from_path", "/Docs/Moved.txt"}, {"to_path", "/Docs/Note.txt"}}).status, 200);
  // Bob cannot reach it by its id either.
  HttpAnswer bob_id = Call(kContentHost, "files/download", {{"path", id}}, "", "tok-bob");
  EXPECT_EQ(bob_id.status, 409);
  EXPECT_THAT(Summary(bob_id), StartsWith("path/not_found/"));

  // "add" keeps what is there.
  HttpAnswer again = Call(kContentHost, "files/upload", {{"path", "/Docs/Note.txt"}, {"mode", "add"}}, "other");
  EXPECT_EQ(again.status, 409);
  EXPECT_THAT(Summary(again), StartsWith("path/conflict/file/"));
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "Docs" / "Note.txt"), data);
  // A time that is not one loses nothing either.
  EXPECT_EQ(Upload("/Docs/Note.txt", "x", "yesterday").status, 400);
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "Docs" / "Note.txt"), data);

  // Another account sees none of it.
  HttpAnswer bob = Call(kApiHost, "files/get_metadata", {{"path", "/Docs/Note.txt"}}, "", "tok-bob");
  EXPECT_EQ(bob.status, 409);
  EXPECT_THAT(Summary(bob), StartsWith("path/not_found/"));
}

TEST_F(DropboxStandInTest, ContentHashIsTheHashOfTheFourMebibyteBlockHashes) {
  const std::string data(std::size_t{4} << 20 | 3, 'z');
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH], out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), std::size_t{4} << 20, a);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()) + (std::size_t{4} << 20), 3, b);
  std::string both(reinterpret_cast<char*>(a), sizeof a);
  both.append(reinterpret_cast<char*>(b), sizeof b);
  SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(), out);
  std::string hex;
  for (unsigned char c : out) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(ContentHash(data), hex);
  // No blocks at all: the hash of nothing.
  EXPECT_EQ(ContentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DropboxStandInTest, LookupErrorsAreWordedAsTheProviderWordsThem) {
  ASSERT_EQ(Api("files/create_folder_v2", {{"path", "/Have"}}).status, 200);
  ASSERT_EQ(Upload("/Have/f.txt", "f").status, 200);
  struct Case {
    const char* function;
    json arg;
    std::string summary;
  } cases[] = {
      {"files/get_metadata", {{"path", "/nope"}}, "path/not_found/"},
      {"files/get_metadata", {{"path", "/nope/deeper"}}, "path/not_found/"},
      {"files/list_folder", {{"path", "/nope"}}, "path/not_found/"},
      {"files/list_folder", {{"path", "/Have/f.txt"}}, "path/not_folder/"},
      {"files/delete_v2", {{"path", "/nope"}}, "path_lookup/not_found/"},
      {"files/move_v2", {{"from_path", "/nope"}, {"to_path", "/x"}}, "from_lookup/not_found/"},
      {"files/move_v2", {{"from_path", "/Have/f.txt"}, {"to_path", "/Have"}}, "to/conflict/folder/"},
      {"files/copy_v2", {{"from_path", "/nope"}, {"to_path", "/x"}}, "from_lookup/not_found/"},
      {"files/create_folder_v2", {{"path", "/Have"}}, "path/conflict/folder/"},
      {"files/create_folder_v2", {{"path", "/Have/f.txt/sub"}}, "path/conflict/file/"},
      {"files/list_folder/continue", {{"cursor", "unknown"}}, "reset/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.arg.dump());
    const HttpAnswer a = Api(c.function, c.arg);
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_THAT(Summary(a), StartsWith(c.summary));
  }
  const HttpAnswer dl = Call(kContentHost, "files/download", {{"path", "/nope"}});
  EXPECT_EQ(dl.status, 409);
  EXPECT_THAT(Summary(dl), StartsWith("path/not_found/"));
  // What it cannot read is a plain-text 400, as is a call it does not know.
  HttpRequest bad;
  bad.method = "POST";
  bad.path = "/2/files/list_folder";
  bad.body = "{not json";
  bad.headers["authorization"] = "Bearer tok-ann";
  EXPECT_EQ(standin_->Handle(kApiHost, bad).status, 400);
  EXPECT_EQ(Api("files/no_such_call", json::object()).status, 400);
  EXPECT_EQ(Api("files/get_metadata", {{"nopath", 1}}).status, 400);
}

TEST_F(DropboxStandInTest, NoRouteLeavesTheAccountFolderThroughDotsOrLinks) {
  ASSERT_EQ(Api("files/create_folder_v2", {{"path", "/in"}}).status, 200);
  const fs::path acct = root_ / "ann@example.com";
  fs::create_symlink(outside_, acct / "link");                     // a folder link out
  fs::create_symlink(outside_ / "secret.txt", acct / "in" / "s");  // a file link out
  fs::create_directories(root_ / "bob@example.com");
  std::ofstream(root_ / "bob@example.com" / "b.txt") << "bob's";

  struct stat outside_st {};
  ASSERT_EQ(::stat((outside_ / "secret.txt").c_str(), &outside_st), 0);
  const std::string outside_id = fmt::format("id:{:x}.{:x}", static_cast<std::uint64_t>(outside_st.st_dev),
                                             static_cast<std::uint64_t>(outside_st.st_ino));
  struct Case {
    const char* host;
    const char* function;
    json arg;
  } cases[] = {
      {kContentHost, "files/download", {{"path", outside_id}}},
      {kApiHost, "files/get_metadata", {{"path", outside_id}}},
      {kContentHost, "files/download", {{"path", "id:nothing/../../bob@example.com/b.txt"}}},
      {kApiHost, "files/get_metadata", {{"path", "/../bob@example.com/b.txt"}}},
      {kApiHost, "files/get_metadata", {{"path", "/in/../../bob@example.com/b.txt"}}},
      {kApiHost, "files/get_metadata", {{"path", "/link/secret.txt"}}},
      {kApiHost, "files/get_metadata", {{"path", "/in/s"}}},
      {kApiHost, "files/get_metadata", {{"path", "in/x"}}},
      {kApiHost, "files/get_metadata", {{"path", "/in//x"}}},
      {kApiHost, "files/get_metadata", {{"path", "/./in"}}},
      {kApiHost, "files/list_folder", {{"path", "/link"}}},
      {kApiHost, "files/list_folder", {{"path", "/.."}}},
      {kContentHost, "files/download", {{"path", "/link/secret.txt"}}},
      {kContentHost, "files/download", {{"path", "/in/s"}}},
      {kContentHost, "files/download", {{"path", "/../bob@example.com/b.txt"}}},
      {kContentHost, "files/upload", {{"path", "/link/new.txt"}, {"mode", "overwrite"}}},
      {kContentHost, "files/upload", {{"path", "/in/s"}, {"mode", "overwrite"}}},
      {kContentHost, "files/upload", {{"path", "/../bob@example.com/b.txt"}, {"mode", "overwrite"}}},
      {kApiHost, "files/create_folder_v2", {{"path", "/link/made"}}},
      {kApiHost, "files/delete_v2", {{"path", "/link/secret.txt"}}},
      {kApiHost, "files/delete_v2", {{"path", "/in/s"}}},
      {kApiHost, "files/delete_v2", {{"path", "/../bob@example.com"}}},
      {kApiHost, "files/move_v2", {{"from_path", "/link/secret.txt"}, {"to_path", "/got.txt"}}},
      {kApiHost, "files/move_v2", {{"from_path", "/in"}, {"to_path", "/link/in"}}},
      {kApiHost, "files/copy_v2", {{"from_path", "/in/s"}, {"to_path", "/got.txt"}}},
      {kApiHost, "files/copy_v2", {{"from_path", "/../bob@example.com/b.txt"}, {"to_path", "/got.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.arg.dump());
    const HttpAnswer a = Call(c.host, c.function, c.arg, "overwritten");
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_THAT(a.body, Not(HasSubstr("secret"))) << "the link's target was read";
    EXPECT_THAT(a.body, Not(HasSubstr("bob's")));
  }
  // A finish that commits through a link is refused in its batch entry.
  const json sid = json::parse(Call(kContentHost, "files/upload_session/start", {{"close", true}}, "x").body);
  const HttpAnswer batch =
      Api("files/upload_session/finish_batch_v2",
          {{"entries", json::array({{{"cursor", {{"session_id", sid["session_id"]}, {"offset", 1}}},
                                     {"commit", {{"path", "/link/b.txt"}}}}})}});
  ASSERT_EQ(batch.status, 200);
  EXPECT_EQ(json::parse(batch.body)["entries"][0][".tag"], "failure");

  // Nothing outside changed, and the links are left out of listings.
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  EXPECT_EQ(ReadFile(root_ / "bob@example.com" / "b.txt"), "bob's");
  EXPECT_FALSE(fs::exists(acct / "got.txt"));
  const json listing = json::parse(Api("files/list_folder", {{"path", ""}, {"recursive", true}}).body);
  ASSERT_EQ(listing["entries"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["path_display"], "/in");
}

TEST_F(DropboxStandInTest, SessionsCheckOffsetsAndABatchCommitsEveryEntry) {
  const json s1 = json::parse(Call(kContentHost, "files/upload_session/start", {{"close", false}}, "abc").body);
  const std::string id = s1["session_id"];
  HttpAnswer wrong = Call(kContentHost, "files/upload_session/append_v2",
                          {{"cursor", {{"session_id", id}, {"offset", 1}}}, {"close", false}}, "def");
  EXPECT_EQ(wrong.status, 409);
  EXPECT_THAT(Summary(wrong), StartsWith("incorrect_offset/"));
  EXPECT_EQ(json::parse(wrong.body)["error"]["correct_offset"], 3);
  ASSERT_EQ(Call(kContentHost, "files/upload_session/append_v2",
                 {{"cursor", {{"session_id", id}, {"offset", 3}}}, {"close", true}}, "def")
                .status,
            200);
  const json s2 = json::parse(Call(kContentHost, "files/upload_session/start", {{"close", true}}, "second").body);
  const HttpAnswer batch =
      Api("files/upload_session/finish_batch_v2",
          {{"entries",
            json::array(
                {{{"cursor", {{"session_id", id}, {"offset", 6}}},
                  {"commit",
                   {{"path", "/b/one.txt"},
                    {"mode", {{".tag", "overwrite"}}},
                    {"client_modified", "2022-02-02T02:02:02Z"}}}},
                 {{"cursor", {{"session_id", s2["session_id"]}, {"offset", 6}}}, {"commit", {{"path", "/b/two.txt"}}}},
                 {{"cursor", {{"session_id", "gone"}, {"offset", 0}}}, {"commit", {{"path", "/b/three.txt"}}}}})}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  const json entries = json::parse(batch.body)["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0][".tag"], "success");
  EXPECT_EQ(entries[0]["client_modified"], "2022-02-02T02:02:02Z");
  EXPECT_EQ(entries[0]["content_hash"], ContentHash("abcdef"));
  EXPECT_EQ(entries[1][".tag"], "success");
  EXPECT_EQ(entries[2][".tag"], "failure");
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "b" / "one.txt"), "abcdef");
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "b" / "two.txt"), "second");

  // Pages of two, the rest through the cursor; the folder comes before its files.
  const json first = json::parse(Api("files/list_folder", {{"path", ""}, {"recursive", true}, {"limit", 2}}).body);
  EXPECT_TRUE(first["has_more"]);
  ASSERT_EQ(first["entries"].size(), 2u);
  EXPECT_EQ(first["entries"][0]["path_display"], "/b");
  const json rest = json::parse(Api("files/list_folder/continue", {{"cursor", first["cursor"]}}).body);
  EXPECT_FALSE(rest["has_more"]);
  ASSERT_EQ(rest["entries"].size(), 1u);
  EXPECT_EQ(rest["entries"][0]["path_display"], "/b/two.txt");

  // Moves and deletes act on the files themselves.
  ASSERT_EQ(Api("files/move_v2", {{"from_path", "/b/one.txt"}, {"to_path", "/c/uno.txt"}}).status, 200);
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "c" / "uno.txt"), "abcdef");
  ASSERT_EQ(Api("files/copy_v2", {{"from_path", "/c"}, {"to_path", "/d"}}).status, 200);
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "d" / "uno.txt"), "abcdef");
  ASSERT_EQ(Api("files/delete_v2", {{"path", "/b"}}).status, 200);
  EXPECT_FALSE(fs::exists(root_ / "ann@example.com" / "b"));
  const json usage = json::parse(Call(kApiHost, "users/get_space_usage", nullptr).body);
  EXPECT_EQ(usage["used"], 12);
  EXPECT_GT(usage["allocation"]["allocated"].get<std::int64_t>(), 0);
}

TEST_F(DropboxStandInTest, FaultsAnswerInsteadAfterNormalCallsAndResetKeepsTheFiles) {
  auto [st, ok] = standin_->Control(
      "POST", "/faults", R"([{"path": "/2/files/upload", "status": 429, "times": 1, "retryAfter": "1", "after": 1}])");
  ASSERT_EQ(st, 200) << ok.dump();
  EXPECT_EQ(Upload("/a.txt", "1").status, 200);
  const HttpAnswer limited = Upload("/a.txt", "2");
  EXPECT_EQ(limited.status, 429);
  EXPECT_THAT(Summary(limited), StartsWith("too_many_requests/"));
  EXPECT_EQ(json::parse(limited.body)["error"][".tag"], "too_many_requests");
  EXPECT_EQ(Header(limited, "Retry-After"), "1");
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "a.txt"), "1");
  EXPECT_EQ(Upload("/a.txt", "3").status, 200);

  const json log = standin_->Control("GET", "/requests", "").second;
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["status"], 429);
  EXPECT_EQ(log[1]["host"], kContentHost);
  EXPECT_EQ(log[1]["path"], "/2/files/upload");
  EXPECT_EQ(log[1]["argPath"], "/a.txt");
  EXPECT_THAT(log.dump(), Not(HasSubstr("tok-ann")));

  struct Bad {
    const char* body;
  } bad[] = {{"[{}]"},
             {R"([{"path": "x"}])"},
             {R"([{"path": "/2/files/upload", "status": 99}])"},
             {R"([{"path": "/2/files/upload", "times": 0}])"},
             {R"([{"path": "/2/files/upload", "after": -1}])"},
             {"not json"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(standin_->Control("POST", "/faults", b.body).first, 400);
  }
  ASSERT_EQ(standin_->Control("POST", "/faults", R"({"path": "/2/files/upload", "status": 503, "times": 5})").first,
            200);
  ASSERT_EQ(standin_->Control("POST", "/reset", "").first, 200);
  EXPECT_EQ(standin_->Control("GET", "/requests", "").second.size(), 0u);
  EXPECT_EQ(Upload("/b.txt", "b").status, 200);
  EXPECT_EQ(ReadFile(root_ / "ann@example.com" / "a.txt"), "3");
  EXPECT_EQ(standin_->Control("GET", "/nothing", "").first, 404);
}

}  // namespace
}  // namespace sundrel::platform::dropbox
