// The safe forms of uploads and drive files through the program's start-up
// wiring in this process: the real authentication, route tables, upload
// store and completion against platformd's stand-ins and a real PostgreSQL.
// Requests cross the internal server's socket as the console's users.
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/drives/drive.h"
#include "internal/fileupload/metadata.h"
#include "internal/zdpath/drive_path.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
using namespace std::chrono_literals;
using sundrel::cmd::testing::CRC;
using nlohmann::json;
using sundrel::cmd::testing::ReadFile;


void Write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Every entry below the folder with its content ("<dir>" for folders).
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : ReadFile(e.path());
  }
  return out;
}

class UploadSafetyTest : public testing::WiringDrivesTest {
 protected:
  static std::string Meta(const std::map<std::string, std::string>& m) {
    sundrel::fileupload::Metadata md;
    for (const auto& [k, v] : m) md.Set(k, v);
    return md.String();
  }
  // A tus creation of `length` bytes at the target.
  srv::testing::ClientResponse Create(const sundrel::model::User& as, const std::map<std::string, std::string>& meta,
                                      std::size_t length, const std::string& target = "/api/v1/files") {
    srv::Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("Upload-Length", std::to_string(length));
    h.Set("Upload-Metadata", Meta(meta));
    return Send("POST", target, as, h);
  }
  srv::testing::ClientResponse Patch(const sundrel::model::User& as, const std::string& location, std::size_t offset,
                                     const std::string& bytes) {
    srv::Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", std::to_string(offset));
    return Send("PATCH", location, as, h, bytes);
  }
  srv::testing::ClientResponse Tus(const std::string& method, const std::string& location,
                                   const sundrel::model::User& as) {
    srv::Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    return Send(method, location, as, h);
  }
  struct Sent {
    std::string location;
    srv::testing::ClientResponse patch;
  };
  // Creates the upload and sends the content in one chunk (with its
  // checksum unless the metadata names one).
  Sent Upload(const sundrel::model::User& as, std::map<std::string, std::string> meta, const std::string& content,
              const std::string& target = "/api/v1/files") {
    if (!meta.count("checksum")) meta["checksum"] = CRC(content);
    auto created = Create(as, meta, content.size(), target);
    EXPECT_EQ(created.status, 201) << created.body << "\n" << Logs();
    Sent out{created.headers.Get("Location"), {}};
    if (created.status == 201) out.patch = Patch(as, out.location, 0, content);
    return out;
  }
  // Waits for the end of the completion step; its status.
  std::string Finished(const sundrel::model::User& as, const std::string& location) {
    std::string last;
    sundrel::platform::testing::Eventually([&] {
      last = Status(as, location);
      return last != "processing";
    }, 10s);
    return last;
  }
  std::string Item(const std::string& drive, const std::string& segment, const std::string& below = "") {
    return "/api/v2/drives/" + drive + "/files/" + segment + below;
  }
  static std::string Msg(const srv::testing::ClientResponse& r) {
    return json::parse(r.body, nullptr, false)["err"].value("msg", "");
  }
};

// The v1 upload sessions: who may reach an upload, what a failed check
// leaves behind, and refusals, on one started program.
TEST_F(UploadSafetyTest, V1UploadsKeepTheirOwnersAndWhatWasThere) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;

  // Client metadata naming thumbnail and final paths of another user's file
  // cannot reach it; the file lands where the route puts it.
  const fs::path victim = Personal("olga", "/secret.jpg");
  Write(victim, "olga's photo");
  auto sneaky = Upload(editor_,
                       {{"filename", "mine.jpg"},
                        {"shared-drive", "team"},
                        {"is-thumbnail", "true"},
                        {"thumbnail-final-path", victim.string()},
                        {"upload-original-path", victim.string()},
                        {"upload-final-path", victim.string()},
                        {"owner-id", owner_.basic.id.String()},
                        {"conflict-handling", "overwrite"}},
                       "ed's bytes");
  EXPECT_EQ(sneaky.patch.status, 204) << sneaky.patch.body;
  EXPECT_EQ(Finished(editor_, sneaky.location), "completed") << Logs();
  EXPECT_EQ(ReadFile(victim), "olga's photo");
  EXPECT_EQ(ReadFile(Shared("team", "/mine.jpg")), "ed's bytes");

  // An upload id is no capability: another user's offset query, chunk,
  // termination and status read answer 404 and change nothing.
  const std::string content = "abcdef";
  auto created = Create(owner_, {{"filename", "o.txt"}, {"checksum", CRC(content)}}, content.size());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string location = created.headers.Get("Location");
  ASSERT_EQ(Patch(owner_, location, 0, "abc").status, 204);
  EXPECT_EQ(Patch(editor_, location, 3, "XYZ").status, 404);
  EXPECT_EQ(Tus("HEAD", location, editor_).status, 404);
  EXPECT_EQ(Tus("DELETE", location, editor_).status, 404);
  EXPECT_EQ(Status(editor_, location), "404");
  auto head = Tus("HEAD", location, owner_);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "3");
  ASSERT_EQ(Patch(owner_, location, 3, "def").status, 204);
  EXPECT_EQ(Finished(owner_, location), "completed");
  EXPECT_EQ(ReadFile(Personal("olga", "/o.txt")), content);

  // "overwrite" with a wrong checksum keeps the old content; without a photo
  // backup manager the check still runs for a new name.
  const fs::path kept = Personal("olga", "/keep.txt");
  Write(kept, "old content");
  auto wrong = Upload(owner_, {{"filename", "keep.txt"}, {"conflict-handling", "overwrite"}, {"checksum", "00000000"}},
                      "new content");
  EXPECT_EQ(wrong.patch.status / 100, 4) << wrong.patch.body;
  EXPECT_NE(wrong.patch.body.find("E_FAILED_CHECKSUM"), std::string::npos) << wrong.patch.body;
  EXPECT_EQ(Finished(owner_, wrong.location), "failed");
  EXPECT_EQ(ReadFile(kept), "old content");
  auto fresh = Upload(owner_, {{"filename", "fresh.txt"}, {"checksum", "00000000"}}, "fresh");
  EXPECT_EQ(fresh.patch.status / 100, 4) << fresh.patch.body;
  EXPECT_EQ(Finished(owner_, fresh.location), "failed");
  EXPECT_FALSE(fs::exists(Personal("olga", "/fresh.txt")));
  const auto olga_drive = sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, "olga");
  EXPECT_TRUE(fs::is_empty(Staging(olga_drive))) << "the failed uploads left their bin files";

  // An upload named like a folder with "overwrite" fails and the folder
  // stays as it was.
  const fs::path folder = Personal("olga", "/photos");
  fs::create_directories(folder);
  Write(folder / "inside.jpg", "jpg");
  const auto before = Tree(folder);
  auto onto = Upload(owner_, {{"filename", "photos"}, {"conflict-handling", "overwrite"}}, "not a folder");
  EXPECT_NE(onto.patch.status / 100, 2) << onto.patch.body;
  EXPECT_EQ(Finished(owner_, onto.location), "failed");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(Tree(folder), before);

  // A creation without "filename" is refused.
  auto nameless = Create(owner_, {{"dir", "/"}}, 1);
  EXPECT_EQ(nameless.status, 400) << nameless.body;
  EXPECT_TRUE(fs::is_empty(Staging(olga_drive)));
}

// The status of a finished upload is kept 10 minutes on the program's
// status clock, then answers 404.
TEST_F(UploadSafetyTest, AFinishedUploadsStatusIsGoneAfterTenMinutes) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  auto sent = Upload(owner_, {{"filename", "s.txt"}}, "status");
  ASSERT_EQ(sent.patch.status, 204) << sent.patch.body;
  ExpectCompleted(owner_, sent.location);
  ExpectStatusGoneAfterTenMinutes(owner_, sent.location);
}

// Twenty uploads of one name into one folder at once: every one gets a
// name of its own and keeps its own bytes.
TEST_F(UploadSafetyTest, ParallelUploadsOfOneNameGetVersionSuffixes) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  fs::create_directories(Personal("olga", "/album"));
  constexpr int kUploads = 20;
  std::vector<Sent> sent(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      sent[i] = Upload(owner_, {{"filename", "photo.jpg"}, {"dir", "/album"}}, fmt::format("photo number {}", i));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(sent[i].patch.status, 204) << i << ": " << sent[i].patch.body;
    EXPECT_EQ(Finished(owner_, sent[i].location), "completed") << i;
    contents.insert(fmt::format("photo number {}", i));
  }
  std::set<std::string> want_names = {"photo.jpg"};
  for (int i = 1; i < kUploads; ++i) want_names.insert(fmt::format("photo ({}).jpg", i));
  std::set<std::string> names, found;
  for (const auto& e : fs::directory_iterator(Personal("olga", "/album"))) {
    names.insert(e.path().filename().string());
    found.insert(ReadFile(e.path()));
  }
  EXPECT_EQ(names, want_names);
  EXPECT_EQ(found, contents) << "every upload keeps its own bytes";
}

// The v2 drive files: the frame's snapshot ids, links out of the drive,
// folder creation over a folder and the upload start's metadata.
TEST_F(UploadSafetyTest, V2DriveFilesStayInsideTheirDrive) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const std::string personal = s_->http_api->SharedDrives()->GetUserDriveID(owner_.basic.id.String());
  ASSERT_FALSE(personal.empty());
  fs::create_directories(Personal("olga", "/dir"));

  struct Case {
    std::string snapshot;
    int status;
    std::string msg;
  } cases[] = {
      {"..", 400, "invalid file path"},
      {"..%2F..%2F..%2Fhomes%2Fbob", 400, "invalid file path"},
      {"no-such-snapshot", 404, "snapshot not found"},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", Item(personal, "dir", "?snapshotId=" + c.snapshot), owner_);
    EXPECT_EQ(r.status, c.status) << c.snapshot << ": " << r.body;
    EXPECT_EQ(Msg(r), c.msg) << c.snapshot;
  }

  // A link in the shared drive to another user's file is a link with its
  // own size, in the item answer and in the listing.
  const fs::path theirs = Personal("olga", "/private.bin");
  Write(theirs, std::string(5000, 'p'));
  fs::create_symlink(theirs, Shared("team", "/out.bin"));
  const auto own = static_cast<std::int64_t>(theirs.string().size());
  auto item = Send("GET", Item(team_, "out.bin"), editor_);
  ASSERT_EQ(item.status, 200) << item.body;
  EXPECT_EQ(json::parse(item.body)["isSymlink"], true);
  EXPECT_EQ(json::parse(item.body)["size"], own);
  auto listing = Send("GET", Item(team_, "%252F", "/children"), editor_);
  ASSERT_EQ(listing.status, 200) << listing.body;
  bool listed = false;
  const json page = json::parse(listing.body);
  for (const auto& f : page["files"]) {
    if (f["name"] != "out.bin") continue;
    listed = true;
    EXPECT_EQ(f["size"], own);
  }
  EXPECT_TRUE(listed) << listing.body;
  EXPECT_EQ(ReadFile(theirs), std::string(5000, 'p'));

  // A folder creation on an existing folder answers 409 and leaves it as
  // it was.
  fs::create_directories(Shared("team", "/full"));
  Write(Shared("team", "/full/kept.txt"), "kept");
  const auto before = Tree(Shared("team", "/full"));
  auto again = Send("POST", Item(team_, "full", "?newFolder=true"), editor_);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Tree(Shared("team", "/full")), before);

  // The upload start drops the handler-owned keys of the client's metadata.
  const fs::path victim = Personal("olga", "/secret.jpg");
  Write(victim, "olga's photo");
  auto sneaky = Upload(editor_,
                       {{"is-thumbnail", "true"},
                        {"thumbnail-final-path", victim.string()},
                        {"upload-original-path", victim.string()},
                        {"upload-final-path", victim.string()},
                        {"owner-id", owner_.basic.id.String()}},
                       "ed's v2 bytes", Item(team_, "v2.jpg"));
  EXPECT_EQ(sneaky.patch.status, 204) << sneaky.patch.body;
  EXPECT_EQ(Finished(editor_, sneaky.location), "completed") << Logs();
  EXPECT_EQ(ReadFile(victim), "olga's photo");
  EXPECT_EQ(ReadFile(Shared("team", "/v2.jpg")), "ed's v2 bytes");
}

// The folder levels an upload would make are new names on both routes: one
// holding a line feed or a tab is refused with 400 before anything is
// stored, and nothing of the path is made; a plain level is made as before.
TEST_F(UploadSafetyTest, UploadsRefuseFolderLevelsHoldingAControlCharacter) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const auto team_drive = sundrel::zdpath::NewSharedDrivePathByName(s_->console.service_paths, "team");
  struct Case {
    std::string what, target;
    std::map<std::string, std::string> meta;
    std::string first_level;
  };
  const std::vector<Case> cases = {
      {"v1", "/api/v1/files", {{"filename", "y.bin"}, {"dir", "/nl\nfolder"}, {"shared-drive", "team"}}, "/nl\nfolder"},
      {"v1, a deeper level", "/api/v1/files", {{"filename", "y.bin"}, {"dir", "/ok/t\tb"}, {"shared-drive", "team"}},
       "/ok"},
      {"v2", Item(team_, "v2nl%250Afolder%252Fy.bin"), {}, "/v2nl\nfolder"},
      {"v2, a deeper level", Item(team_, "v2ok%252Ft%2509b%252Fy.bin"), {}, "/v2ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Create(editor_, c.meta, 3, c.target);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("invalid file name"), std::string::npos) << r.body;
    EXPECT_FALSE(r.headers.Has("Location"));
    EXPECT_FALSE(fs::exists(Shared("team", c.first_level)));
  }
  EXPECT_TRUE(fs::is_empty(Staging(team_drive)));

  auto plain = Upload(editor_, {}, "abc", Item(team_, "v2ok%252Fy.bin"));
  EXPECT_EQ(plain.patch.status, 204) << plain.patch.body;
  EXPECT_EQ(Finished(editor_, plain.location), "completed") << Logs();
  EXPECT_EQ(ReadFile(Shared("team", "/v2ok/y.bin")), "abc");
}

}  // namespace
}  // namespace sundrel::cmd
