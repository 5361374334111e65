/*
 * Runs a StandIn in process, calling Handle and Control directly, and checks both the answers and
 * the files they leave on disk. SetUp gives each test its own store directory, and the request
 * helpers all end in Call, which turns a method and target into an HttpRequest. Ids are made by
 * the StandIn, so most tests ask for the root id first and pass it as the parent in later
 * requests. Disk checks go through AccountDir(), which bypasses the API and so catches an answer
 * that does not match what was stored.
 */
#include "platform/gdrive/standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sundrel::platform::gdrive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Doubles as the name of the account's directory below the store, which AccountDir() relies on.
constexpr const char* kAccount = "ada@example.com";
constexpr const char* kToken = "token-ada";

// Percent-encodes everything outside the unreserved set, so a search with spaces, quotes or '='
// stays one query value: a='b' becomes a%3D%27b%27.
std::string Encode(const std::string& s) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for the negative values a signed char
  // gives above 0x7F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Two digits with zero padding keep low bytes valid: a newline becomes %0A, not %A.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Reads without newline translation. A file that cannot be opened gives an empty string, so
// comparing with non-empty text also proves that the file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GdriveStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time, the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("gdrive-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    Options o;
    // This directory is not created here; the StandIn has to make it and the account's folder
    // itself.
    o.root = (dir_ / "store").string();
    // Any other token maps to "", the answer for an unknown token, which the 401 test depends on.
    o.account_of = [](const std::string& t) { return t == kToken ? std::string(kAccount) : std::string(); };
    s_ = std::make_unique<StandIn>(o);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links planted by a
  // test do no harm here.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path AccountDir() const { return dir_ / "store" / kAccount; }

  // Header names are passed in lower case, since they are map keys and must match exactly. A null
  // token sends no authorization header at all, unlike a wrong token, which is sent.
  msgraph::HttpAnswer Call(const std::string& method, const std::string& target, const std::string& body = "",
                           std::map<std::string, std::string> headers = {}, const char* token = kToken) {
    msgraph::HttpRequest r;
    r.method = method;
    r.target = target;
    const auto q = target.find('?');
    // Without a '?', q is npos and substr(0, npos) takes the whole target. The query needs its own
    // branch, because npos + 1 wraps to 0 and would copy the path into it.
    r.path = target.substr(0, q);
    r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    // Replaces an authorization entry given in headers; pass a null token to keep such an entry.
    if (token) headers["authorization"] = std::string("Bearer ") + token;
    r.headers = std::move(headers);
    r.body = body;
    return s_->Handle(kHost, r);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value, so the caller
  // goes on after a wrong status. An empty body gives a null value, as parsing it would throw.
  json CallJSON(const std::string& method, const std::string& target, const std::string& body = "",
                int want = 200) {
    auto a = Call(method, target, body, {{"content-type", "application/json"}});
    EXPECT_EQ(a.status, want) << method << " " << target << ": " << a.body;
    return a.body.empty() ? json() : json::parse(a.body);
  }
  std::string RootId() { return CallJSON("GET", "/drive/v3/files/root?fields=id")["id"]; }
  // The braces around parent make a JSON array of one element, so parents is sent as a list.
  json Mkdir(const std::string& parent, const std::string& name) {
    return CallJSON("POST", "/drive/v3/files",
                    json{{"name", name}, {"parents", {parent}}, {"mimeType", kFolderMime}}.dump());
  }
  // Builds a two-part body, metadata first and content second. The line break before a boundary
  // belongs to the boundary, so "hello" arrives as 5 bytes. The data must not hold a line starting
  // with --XyZ, which would end the part early.
  msgraph::HttpAnswer UploadMultipart(const std::string& target, const json& meta, const std::string& data) {
    const std::string body = "--XyZ\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta.dump() +
                             "\r\n--XyZ\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--XyZ--\r\n";
    // The slash after "files" tells the two cases apart: with an id behind it the upload changes
    // an item, while "files?uploadType=..." creates one.
    return Call(target.starts_with("/upload/drive/v3/files/") ? "PATCH" : "POST", target, body,
                {{"content-type", "multipart/related; boundary=XyZ"}});
  }
  // Reads a single page and follows no page token, so a test must keep its listings within the
  // page size.
  json List(const std::string& q, int want = 200) {
    return CallJSON("GET", "/drive/v3/files?pageSize=1000&q=" + Encode(q), "", want);
  }

  // Static because googletest builds a new fixture object for each test; a plain member would
  // start at 0 every time.
  static inline int counter_ = 0;
  fs::path dir_;
  std::unique_ptr<StandIn> s_;
};

TEST_F(GdriveStandInTest, RefusesMissingAndUnknownTokensAsTheProviderDoes) {
  // The cast gives both list elements one type, which the loop needs to deduce it. The two values
  // cover a missing header and a token that is sent but unknown.
  for (const char* token : {static_cast<const char*>(nullptr), "stale"}) {
    auto a = Call("GET", "/drive/v3/about", "", {}, token);
    EXPECT_EQ(a.status, 401);
    const auto body = json::parse(a.body);
    EXPECT_EQ(body["error"]["code"], 401);
    EXPECT_EQ(body["error"]["message"], "Invalid Credentials");
    EXPECT_EQ(body["error"]["errors"][0]["reason"], "authError");
  }
}

TEST_F(GdriveStandInTest, UploadsListsAndDownloadsWithTimesAndChecksums) {
  const std::string root = RootId();
  const json docs = Mkdir(root, "docs");
  EXPECT_EQ(docs["mimeType"], kFolderMime);
  EXPECT_TRUE(fs::is_directory(AccountDir() / "docs"));

  auto up = UploadMultipart("/upload/drive/v3/files?uploadType=multipart&fields=id,md5Checksum",
                            {{"name", "hello.txt"}, {"parents", {docs["id"]}}, {"modifiedTime", "2021-02-03T04:05:06.789Z"}},
                            "hello");
  ASSERT_EQ(up.status, 200) << up.body;
  const json file = json::parse(up.body);
  EXPECT_EQ(file["md5Checksum"], "5d41402abc4b2a76b9719d911017c592");
  // Sizes are strings in the JSON. The request's fields names neither size nor modifiedTime, so
  // this check and the next rely on the answer carrying more than was asked for.
  EXPECT_EQ(file["size"], "5");
  EXPECT_EQ(file["modifiedTime"], "2021-02-03T04:05:06.789Z");
  EXPECT_EQ(ReadAll(AccountDir() / "docs" / "hello.txt"), "hello");

  // The lookup of one name, the files-only and folders-only listings.
  const std::string in_docs = fmt::format("trashed=false and ('{}' in parents)", docs["id"].get<std::string>());
  // A name that does not exist in an "or" adds nothing and is no error.
  auto named = List(in_docs + " and (name='nope' or name='hello.txt')");
  ASSERT_EQ(named["files"].size(), 1u);
  EXPECT_EQ(named["files"][0]["id"], file["id"]);
  EXPECT_EQ(List(in_docs + " and mimeType='" + kFolderMime + "'")["files"].size(), 0u);
  EXPECT_EQ(List(fmt::format("trashed=false and ('{}' in parents) and mimeType='{}'", root, kFolderMime))["files"][0]["name"], "docs");

  auto got = Call("GET", "/drive/v3/files/" + file["id"].get<std::string>() + "?alt=media");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  // Both ends of a range are included: offsets 1, 2 and 3 of "hello" are "ell".
  got = Call("GET", "/drive/v3/files/" + file["id"].get<std::string>() + "?alt=media", "", {{"range", "bytes=1-3"}});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, "ell");

  // Changing the content keeps the id; the time follows the metadata.
  up = UploadMultipart("/upload/drive/v3/files/" + file["id"].get<std::string>() + "?uploadType=multipart",
                       {{"modifiedTime", "2022-01-01T00:00:00Z"}}, "hello, world");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(json::parse(up.body)["id"], file["id"]);
  EXPECT_EQ(json::parse(up.body)["size"], "12");
  // A time sent without a fraction comes back with three digits of milliseconds.
  EXPECT_EQ(json::parse(up.body)["modifiedTime"], "2022-01-01T00:00:00.000Z");
  EXPECT_EQ(json::parse(up.body)["md5Checksum"], "e4d7f1b4ed2e42d15898f4b27b019da4");

  const json about = CallJSON("GET", "/drive/v3/about?fields=storageQuota,user");
  // The new content replaces the old in the sum (12, not 5 + 12), and the folder counts for
  // nothing.
  EXPECT_EQ(about["storageQuota"]["usage"], "12");
  EXPECT_EQ(about["user"]["emailAddress"], kAccount);
}

TEST_F(GdriveStandInTest, KeepsTheRootIdAndFindsTheFilesAfterARestart) {
  const std::string root = RootId();
  const std::string docs = Mkdir(root, "docs")["id"];
  ASSERT_EQ(UploadMultipart("/upload/drive/v3/files?uploadType=multipart",
                            {{"name", "hello.txt"}, {"parents", {docs}}, {"modifiedTime", "2021-02-03T04:05:06.789Z"}}, "hello")
                .status,
            200);
  Options o;
  o.root = (dir_ / "store").string();
  o.account_of = [](const std::string& t) { return t == kToken ? std::string(kAccount) : std::string(); };
  // The new StandIn starts with empty maps over the same store, so what it knows must come from
  // disk. It is built before the old one is destroyed, so both exist for a moment.
  s_ = std::make_unique<StandIn>(o);
  EXPECT_EQ(RootId(), root);
  // The folder is looked up by name again, as only the root's id is expected to survive.
  const auto folders = List(fmt::format("trashed=false and '{}' in parents and name='docs'", root));
  ASSERT_EQ(folders["files"].size(), 1u);
  EXPECT_EQ(folders["files"][0]["mimeType"], kFolderMime);
  const auto files = List(fmt::format("'{}' in parents", folders["files"][0]["id"].get<std::string>()));
  ASSERT_EQ(files["files"].size(), 1u);
  EXPECT_EQ(files["files"][0]["md5Checksum"], "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(files["files"][0]["modifiedTime"], "2021-02-03T04:05:06.789Z");
}

TEST_F(GdriveStandInTest, ResumableUploadsTakeChunksAndReportTheirProgress) {
  const std::string root = RootId();
  auto start = Call("POST", "/upload/drive/v3/files?uploadType=resumable",
                    json{{"name", "big.bin"}, {"parents", {root}}}.dump(),
                    {{"x-upload-content-type", "application/octet-stream"}, {"x-upload-content-length", "10"}});
  ASSERT_EQ(start.status, 200) << start.body;
  std::string location;
  for (const auto& [k, v] : start.headers) {
    if (k == "Location") location = v;
  }
  ASSERT_TRUE(location.starts_with("https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id="));
  // Call takes a path and query, so scheme and host are cut off; the upload_id stays in the query
  // and ties the chunks together.
  const std::string target = location.substr(std::string("https://www.googleapis.com").size());
  auto part = Call("PUT", target, "01234", {{"content-range", "bytes 0-4/10"}});
  EXPECT_EQ(part.status, 308);
  ASSERT_EQ(part.headers.size(), 1u);
  // Names the last byte received, not a count: five bytes are 0-4, and the next chunk starts at 5.
  EXPECT_EQ(part.headers[0].second, "bytes=0-4");
  // Chunks stay out of the account's folder until the upload is complete.
  EXPECT_FALSE(fs::exists(AccountDir() / "big.bin"));
  // The chunk sent again after a lost answer replaces the same bytes.
  EXPECT_EQ(Call("PUT", target, "01234", {{"content-range", "bytes 0-4/10"}}).status, 308);
  // Byte 9 is the last of 10, so this chunk completes the upload and the answer is the item
  // itself.
  auto last = Call("PUT", target, "56789", {{"content-range", "bytes 5-9/10"}});
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(json::parse(last.body)["md5Checksum"], "781e5e245d69b566979b86e28d23f2c7");
  EXPECT_EQ(ReadAll(AccountDir() / "big.bin"), "0123456789");
  // A finished upload is forgotten, and its upload_id is then unknown.
  EXPECT_EQ(Call("PUT", target, "x", {{"content-range", "bytes 0-0/1"}}).status, 404);
}

TEST_F(GdriveStandInTest, MovesTrashesRestoresAndDeletes) {
  const std::string root = RootId();
  const std::string a = Mkdir(root, "a")["id"];
  const std::string b = Mkdir(root, "b")["id"];
  auto up = UploadMultipart("/upload/drive/v3/files?uploadType=multipart", {{"name", "f.txt"}, {"parents", {a}}}, "data");
  const std::string f = json::parse(up.body)["id"];

  // One request moves and renames: the parents come from the query, the new name from the body.
  json moved = CallJSON("PATCH", fmt::format("/drive/v3/files/{}?addParents={}&removeParents={}", f, b, a),
                        json{{"name", "g.txt"}}.dump());
  EXPECT_EQ(moved["parents"][0], b);
  EXPECT_EQ(moved["name"], "g.txt");
  EXPECT_TRUE(fs::exists(AccountDir() / "b" / "g.txt"));
  EXPECT_FALSE(fs::exists(AccountDir() / "a" / "f.txt"));
  // A folder does not go below itself.
  CallJSON("PATCH", fmt::format("/drive/v3/files/{}?addParents={}&removeParents={}", b, b, root), "{}", 400);

  CallJSON("PATCH", "/drive/v3/files/" + b, json{{"trashed", true}}.dump());
  EXPECT_FALSE(fs::exists(AccountDir() / "b"));
  EXPECT_EQ(List(fmt::format("trashed=false and '{}' in parents", root))["files"].size(), 1u);
  auto trashed = List("trashed=true");
  // g.txt lies below the trashed folder but is not listed, because only the folder itself was
  // trashed.
  ASSERT_EQ(trashed["files"].size(), 1u);
  EXPECT_EQ(trashed["files"][0]["id"], b);
  // Items below a trashed folder are still readable by id.
  EXPECT_EQ(Call("GET", "/drive/v3/files/" + f + "?alt=media").body, "data");

  CallJSON("PATCH", "/drive/v3/files/" + b, json{{"trashed", false}}.dump());
  EXPECT_EQ(ReadAll(AccountDir() / "b" / "g.txt"), "data");

  EXPECT_EQ(Call("DELETE", "/drive/v3/files/" + b).status, 204);
  EXPECT_FALSE(fs::exists(AccountDir() / "b"));
  // Deleting a folder takes the items below it along, so their ids stop working too.
  EXPECT_EQ(Call("GET", "/drive/v3/files/" + f).status, 404);
}

TEST_F(GdriveStandInTest, AnswersErrorsInTheProvidersShape) {
  // Besides giving the id, this makes the account's folder exist, which the directory check at the
  // end needs.
  const std::string root = RootId();
  // An empty message means the text is not compared, only status, code and reason.
  struct Case {
    std::string method, target, body;
    int status;
    std::string reason, message;
  };
  const std::vector<Case> cases = {
      {"GET", "/drive/v3/files/nope", "", 404, "notFound", "File not found: nope."},
      {"PATCH", "/drive/v3/files/nope", "{}", 404, "notFound", "File not found: nope."},
      {"DELETE", "/drive/v3/files/nope", "", 404, "notFound", "File not found: nope."},
      {"GET", "/drive/v3/files?q=" + Encode("size='1'"), "", 400, "invalid", ""},
      {"POST", "/drive/v3/files", json{{"name", ".."}, {"parents", {root}}, {"mimeType", kFolderMime}}.dump(), 400, "invalid", ""},
      {"POST", "/drive/v3/files", json{{"name", "x/y"}, {"parents", {root}}, {"mimeType", kFolderMime}}.dump(), 400, "invalid", ""},
      {"POST", "/drive/v3/files", json{{"name", "x"}, {"parents", {"nope"}}}.dump(), 404, "notFound", "File not found: nope."},
      {"POST", "/drive/v3/files", "{not json", 400, "parseError", ""},
      {"DELETE", "/drive/v3/files/" + root, "", 403, "insufficientPermissions", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto a = Call(c.method, c.target, c.body, {{"content-type", "application/json"}});
    ASSERT_EQ(a.status, c.status) << a.body;
    const auto body = json::parse(a.body);
    EXPECT_EQ(body["error"]["code"], c.status);
    EXPECT_EQ(body["error"]["errors"][0]["reason"], c.reason);
    if (!c.message.empty()) {
      EXPECT_EQ(body["error"]["message"], c.message);
    }
  }
  // A default directory_iterator is the end, so equality means an empty folder: no refused request
  // left anything behind.
  EXPECT_EQ(fs::directory_iterator(AccountDir()) == fs::directory_iterator(), true);
}

TEST_F(GdriveStandInTest, StaysBeneathTheAccountFolder) {
  // Must come before the links are made, since it creates the account's folder that holds them.
  const std::string root = RootId();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(outside / "secret.txt") << "secret";
  fs::create_directory_symlink(outside, AccountDir() / "linkdir");
  fs::create_symlink(outside / "secret.txt", AccountDir() / "link.txt");
  std::ofstream(AccountDir() / "plain.txt") << "plain";

  // Links are not items; a file placed on the disk is.
  auto listed = List(fmt::format("'{}' in parents", root));
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_EQ(listed["files"][0]["name"], "plain.txt");

  // A folder that becomes a link after it was seen is not followed.
  const std::string d = Mkdir(root, "d")["id"];
  // Works because d is still empty; the known id now leads to a link with the same name.
  fs::remove(AccountDir() / "d");
  fs::create_directory_symlink(outside, AccountDir() / "d");
  auto up = UploadMultipart("/upload/drive/v3/files?uploadType=multipart", {{"name", "x.txt"}, {"parents", {d}}}, "x");
  EXPECT_GE(up.status, 400);
  EXPECT_EQ(Call("GET", fmt::format("/drive/v3/files?q={}", Encode("'" + d + "' in parents"))).status, 404);
  EXPECT_FALSE(fs::exists(outside / "x.txt"));

  // Nor a file link put in place of a known file: reads, copies, listings,
  // writes, trashing and deletion touch the link at most, never its target.
  const std::string p = listed["files"][0]["id"];
  fs::remove(AccountDir() / "plain.txt");
  fs::create_symlink(outside / "secret.txt", AccountDir() / "plain.txt");
  EXPECT_EQ(Call("GET", "/drive/v3/files/" + p + "?alt=media").status, 404);
  EXPECT_EQ(Call("GET", "/drive/v3/files/" + p).status, 404);
  EXPECT_EQ(Call("POST", "/drive/v3/files/" + p + "/copy", json{{"name", "copied.txt"}}.dump()).status, 404);
  EXPECT_FALSE(fs::exists(AccountDir() / "copied.txt"));
  EXPECT_EQ(List("trashed=false")["files"].dump().find("secret"), std::string::npos);
  // Following a file link would add the 6 bytes of "secret" to the usage.
  EXPECT_EQ(CallJSON("GET", "/drive/v3/about")["storageQuota"]["usage"], "0");
  up = UploadMultipart("/upload/drive/v3/files/" + p + "?uploadType=multipart", json::object(), "overwritten");
  // The status of the upload is left open; what counts is that the link's target keeps its
  // content.
  EXPECT_EQ(ReadAll(outside / "secret.txt"), "secret");
  EXPECT_EQ(Call("DELETE", "/drive/v3/files/" + d).status, 404);
  EXPECT_EQ(Call("PATCH", "/drive/v3/files/" + p, json{{"trashed", true}}.dump()).status, 404);
  EXPECT_EQ(ReadAll(outside / "secret.txt"), "secret");
  EXPECT_TRUE(fs::is_symlink(AccountDir() / "d"));

  // Renaming to a parent-relative name is refused.
  up = UploadMultipart("/upload/drive/v3/files?uploadType=multipart", {{"name", "real.txt"}, {"parents", {root}}}, "r");
  const std::string real = json::parse(up.body)["id"];
  EXPECT_EQ(Call("PATCH", "/drive/v3/files/" + real, json{{"name", "../escaped"}}.dump()).status, 400);
  EXPECT_EQ(Call("PATCH", "/drive/v3/files/" + real, json{{"name", "a/b"}}.dump()).status, 400);
  // This is where "../escaped" would land if it were resolved from the account's folder.
  EXPECT_FALSE(fs::exists(dir_ / "store" / "escaped"));
}

TEST_F(GdriveStandInTest, FaultsAnswerAfterNormalRequestsAndTheLogHoldsNoToken) {
  // With after 1 and times 2, the first request is normal, the second and third get the 403, and
  // the fourth is normal again.
  auto [status, body] = s_->Control(
      "POST", "/faults", R"([{"path": "/drive/v3/about", "status": 403, "reason": "userRateLimitExceeded", "times": 2, "after": 1}])");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(Call("GET", "/drive/v3/about").status, 200);
  for (int i = 0; i < 2; ++i) {
    auto a = Call("GET", "/drive/v3/about");
    ASSERT_EQ(a.status, 403);
    const auto err = json::parse(a.body)["error"];
    // The fault gave no domain; it is filled in to suit the reason.
    EXPECT_EQ(err["errors"][0]["domain"], "usageLimits");
    EXPECT_EQ(err["errors"][0]["reason"], "userRateLimitExceeded");
    EXPECT_EQ(err["code"], 403);
  }
  // The token comes in the query here, with no header, so the log has to drop it from there as
  // well.
  EXPECT_EQ(Call("GET", "/drive/v3/about?access_token=" + std::string(kToken), "", {}, nullptr).status, 200);
  // Without a reason, a 429 falls back to rateLimitExceeded, and without times the fault applies
  // once.
  std::tie(status, body) = s_->Control("POST", "/faults", R"([{"path": "/upload/drive/v3/files", "method": "POST", "status": 429}])");
  ASSERT_EQ(status, 200);
  auto a = Call("POST", "/upload/drive/v3/files?uploadType=media", "x");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(json::parse(a.body)["error"]["errors"][0]["reason"], "rateLimitExceeded");

  auto [ls, log] = s_->Control("GET", "/requests", "");
  ASSERT_EQ(ls, 200);
  // Four about requests and one upload; calls to Control are not logged.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[1]["fault"], "userRateLimitExceeded");
  EXPECT_EQ(log[3]["query"], "");
  EXPECT_EQ(log.dump().find(kToken), std::string::npos);

  EXPECT_EQ(s_->Control("POST", "/faults", R"([{"status": 403}])").first, 400);
  EXPECT_EQ(s_->Control("POST", "/reset", "").first, 200);
  EXPECT_EQ(s_->Control("GET", "/requests", "").second.size(), 0u);
  EXPECT_EQ(Call("POST", "/upload/drive/v3/files?uploadType=media", "x").status, 200);
}

}  // namespace
}  // namespace sundrel::platform::gdrive
