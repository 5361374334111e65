// Resumable uploads whose client lost an answer, and uploads that could never
// finish, through the start-up wiring against platformd and a real
// PostgreSQL: a finished upload still answers its final offset, a repeated
// last chunk is answered done without a second file, an upload into a link
// loop is refused at its creation, and no answer names a server path.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "vask/encoding/base64.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::cmd::testing::ApiPathOf;
using sundrel::cmd::testing::CRC;
using sundrel::cmd::testing::FindEvent;
using sundrel::cmd::testing::ReadFile;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;

class UploadResumeWiringTest : public testing::WiringDrivesTest {
 protected:
  static Headers Tus() {
    Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    return h;
  }
  // A v1 creation into team of `length` bytes; without "checksum" in
  // `meta` none is sent.
  ClientResponse Create(const std::map<std::string, std::string>& meta, std::size_t length) {
    Headers h = Tus();
    h.Set("Upload-Length", std::to_string(length));
    std::string header;
    for (const auto& [k, v] : meta) header += (header.empty() ? "" : ",") + k + " " + vask::encoding::Base64Encode(v);
    header += ",shared-drive " + vask::encoding::Base64Encode("team");
    h.Set("Upload-Metadata", header);
    return Keep(Send("POST", "/api/v1/files", editor_, h));
  }
  ClientResponse Patch(const std::string& location, std::size_t offset, const std::string& bytes) {
    Headers h = Tus();
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", std::to_string(offset));
    return Keep(Send("PATCH", location, editor_, h, bytes));
  }
  ClientResponse Head(const std::string& location) { return Keep(Send("HEAD", location, editor_, Tus())); }
  // The v2 creation of the item `path` of team.
  ClientResponse CreateV2(const std::string& path, std::size_t length) {
    Headers h = Tus();
    h.Set("Upload-Length", std::to_string(length));
    std::string segment;
    for (char c : path) segment += c == '/' ? std::string("%252F") : std::string(1, c);
    return Keep(Send("POST", "/api/v2/drives/" + team_ + "/files/" + segment, editor_, h));
  }
  // Every answer is kept, to be searched for server paths at the end.
  ClientResponse Keep(ClientResponse r) {
    std::string text = r.body;
    for (const auto& name : {"Location", "Upload-Metadata"}) text += "\n" + r.headers.Get(name);
    answers_.push_back(std::move(text));
    return r;
  }
  void ExpectNoServerPathAnswered() {
    const std::string root = fs::path(Shared("team", "/")).parent_path().parent_path().string();
    for (const auto& a : answers_) {
      EXPECT_EQ(a.find(dir_.string()), std::string::npos) << a;
      EXPECT_EQ(a.find(root), std::string::npos) << a;
    }
  }
  // The names in team's root that begin with `stem`.
  std::set<std::string> NamesLike(const std::string& stem) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Shared("team", "/"))) {
      if (e.path().filename().string().starts_with(stem)) out.insert(e.path().filename().string());
    }
    return out;
  }
  std::int64_t Rows() {
    return app_->RawDB()->QueryRow("SELECT count(*) AS n FROM file_upload_infos", {})->Get<std::int64_t>("n");
  }

  std::vector<std::string> answers_;
};

TEST_F(UploadResumeWiringTest, AFinishedUploadAnswersItsFinalOffsetAndARepeatedLastChunkLeavesOneFile) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  auto created = Create({{"filename", "big.bin"}, {"dir", "/"}, {"checksum", CRC("abcdef")}}, 6);
  ASSERT_EQ(created.status, 201) << created.body << Logs();
  const std::string location = created.headers.Get("Location");
  ASSERT_EQ(Patch(location, 0, "abc").status, 204);
  auto last = Patch(location, 3, "def");
  ASSERT_EQ(last.status, 204) << last.body << Logs();
  ExpectCompleted(editor_, location);

  // The client never saw that answer: it asks for the offset, or sends the
  // last chunk again.
  auto head = Head(location);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "6");
  EXPECT_EQ(head.headers.Get("Upload-Length"), "6");
  auto again = Patch(location, 3, "def");
  EXPECT_EQ(again.status, 204) << again.body;
  EXPECT_EQ(again.headers.Get("Upload-Offset"), "6");
  EXPECT_EQ(NamesLike("big"), std::set<std::string>{"big.bin"});
  EXPECT_EQ(ReadFile(Shared("team", "/big.bin")), "abcdef");

  // The status of its completion goes after ten minutes; the offset stays
  // for the upload's expiry. Another user still cannot tell it exists.
  ExpectStatusGoneAfterTenMinutes(editor_, location);
  EXPECT_EQ(Head(location).headers.Get("Upload-Offset"), "6");
  EXPECT_EQ(Send("HEAD", location, manager_, Tus()).status, 404);
  EXPECT_EQ(NamesLike("big"), std::set<std::string>{"big.bin"});
  ExpectNoServerPathAnswered();
}

TEST_F(UploadResumeWiringTest, AnUploadThatCouldNeverFinishIsRefusedAtItsCreation) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  fs::create_directory_symlink("ring2", Shared("team", "/ring1"));
  fs::create_directory_symlink("ring1", Shared("team", "/ring2"));
  std::ofstream(Shared("team", "/file.txt")) << "a file";
  struct Case {
    std::string dir;
    int status;
  };
  const std::vector<Case> cases = {{"/ring1", 403}, {"/ring2/deeper", 403}, {"/file.txt", 400}, {"/file.txt/deeper", 400}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dir);
    EXPECT_EQ(Create({{"filename", "x.bin"}, {"dir", tc.dir}, {"checksum", CRC("abcd")}}, 4).status, tc.status);
    EXPECT_EQ(CreateV2(tc.dir.substr(1) + "/x.bin", 4).status, tc.status);
  }
  EXPECT_EQ(Rows(), 0);

  // The folder became a file after the creation: the finish fails with the
  // path as the drive shows it.
  fs::create_directories(Shared("team", "/later"));
  auto created = Create({{"filename", "x.bin"}, {"dir", "/later/sub"}, {"checksum", CRC("abcd")}}, 4);
  ASSERT_EQ(created.status, 201) << created.body;
  fs::remove(Shared("team", "/later"));
  std::ofstream(Shared("team", "/later")) << "now a file";
  auto res = Patch(created.headers.Get("Location"), 0, "abcd");
  EXPECT_EQ(res.status / 100, 4) << res.body;
  EXPECT_NE(res.body.find("/later/sub/x.bin"), std::string::npos) << res.body;
  ExpectNoServerPathAnswered();
}

TEST_F(UploadResumeWiringTest, AnUploadWithoutAChecksumFailsAsMissingIt) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  auto created = Create({{"filename", "plain.bin"}, {"dir", "/"}}, 4);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string location = created.headers.Get("Location");
  auto res = Patch(location, 0, "abcd");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("checksum missing"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("E_FAILED_CHECKSUM"), std::string::npos) << res.body;
  EXPECT_EQ(Status(editor_, location), "failed");
  EXPECT_FALSE(fs::exists(Shared("team", "/plain.bin")));
  ExpectNoServerPathAnswered();
}

// tus-js-client killed right after its last chunk was answered, as a client
// whose connection broke before it saw the answer: started again on its
// upload URL it finds the upload done.
TEST_F(UploadResumeWiringTest, ATusClientCutOffAfterItsLastChunkFindsTheUploadDone) {
  if (!Ready() || !testing::HaveTusClient(SUNDREL_JS_DIR)) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  constexpr std::size_t kSize = 3u << 20;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  const fs::path source = dir_ / "cut.bin";
  std::ofstream(source, std::ios::binary) << content;
  const json meta = {{"filename", "cut.bin"}, {"dir", "/"}, {"shared-drive", "team"}, {"checksum", CRC(content)}};
  auto first = testing::UploadAs(SUNDREL_JS_DIR, editor_, port_, "/api/v1/files", source, 1u << 20,
                                 {{"metadata", meta}, {"killAfter", kSize}});
  ASSERT_TRUE(FindEvent(first, "success").is_null()) << json(first).dump();
  const json url = FindEvent(first, "url");
  ASSERT_TRUE(url.is_object()) << json(first).dump() << Logs();
  ExpectCompleted(editor_, ApiPathOf(url["url"].get<std::string>()));

  auto second = testing::UploadAs(SUNDREL_JS_DIR, editor_, port_, "/api/v1/files", source, 1u << 20,
                                  {{"metadata", meta}, {"uploadUrl", url["url"]}});
  ASSERT_TRUE(FindEvent(second, "success").is_object()) << json(second).dump() << Logs();
  EXPECT_TRUE(FindEvent(second, "progress").is_null()) << "bytes were sent again: " << json(second).dump();
  EXPECT_EQ(NamesLike("cut"), std::set<std::string>{"cut.bin"});
  EXPECT_TRUE(ReadFile(Shared("team", "/cut.bin")) == content);
}

}  // namespace
}  // namespace sundrel::cmd
