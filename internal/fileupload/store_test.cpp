// The upload store behind the tus protocol on a real socket, over a real
// PostgreSQL database and real files.
#include "internal/fileupload/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/encoding/base64.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::fileupload {
namespace {

namespace fs = std::filesystem;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;
using vask::http::server::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, just like an empty one, so tests that
// care about the difference also check fs::exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces the content of an existing file. The temporary stream is destroyed at the end of the
// statement, which closes the file before the next step looks at it.
void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Fixture that puts the store behind a tus handler and an HTTP server on a real port. The database
// rows, dir_, completed_ and the log outlive a call of Build, so a second Build in the middle of a
// test acts as a restart of the program.
class StoreTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base class may have failed or skipped the test. Leaving here keeps dir_ empty, which
    // TearDown checks before it removes anything.
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The process id separates test programs running at the same time, the counter separates the
    // tests within one program.
    dir_ = fs::temp_directory_path() / ("fileupload-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    fs::create_directories(dir_ / "uploads");
    fs::create_directories(dir_ / "drive");
    Build({});
  }
  void TearDown() override {
    // The server goes first because its request function dereferences tus_. The folder goes after
    // both, when no request can use its files any more.
    server_.reset();
    tus_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  // Builds store, handler and server anew, with the caller's options plus the fixture's paths and
  // clock. Tests pass the hooks they need, or an empty list for a plain restart.
  void Build(std::vector<Option> options) {
    // Stops the old server before manager_ and tus_ are replaced, since its request function reads
    // tus_ through this.
    server_.reset();
    options.push_back(WithServicePaths(paths_));
    // now_ is read at each call of the clock, so a test can move the time without building a new
    // store. Zero means the real time.
    options.push_back(WithClock([this] { return now_.load() == 0 ? std::chrono::system_clock::now() : Fake(); }));
    manager_ = NewFileStoreManager(log_.Logger(), handle(), options);
    tus_ = std::make_unique<tus::Handler>(tus::Config{
        .base_path = "/api/v1/files",
        .store = manager_->Composer(),
        .on_complete =
            [this](const tus::FileInfo& i) {
              // The completion is called while a request is served, off the test's own thread,
              // hence the lock here and in Completed().
              std::lock_guard lock(mu_);
              completed_.push_back(i);
            },
        .status_of_code = [](std::string_view code) -> std::optional<int> {
          // Both shortage codes become 507 Insufficient Storage, so a test that has to tell quota
          // from free space must look at the body. For other codes the empty optional leaves the
          // status to the handler.
          if (code == kErrInsufficientDiskQuota || code == kErrInsufficientSpace) return 507;
          return std::nullopt;
        },
        .logger = log_.Logger(),
    });
    vask::http::server::ServerOptions o;
    // PATCH is the request that carries the upload's bytes, so its body is the one streamed to the
    // handler.
    o.stream_body = [](const vask::http::server::Request& h) { return h.method == "PATCH"; };
    server_ = std::make_unique<TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          if (r.method == "POST") {
            // The value has to be in the request's context before PostFile runs, because the
            // creation fills it in. The inode is therefore read after the call.
            auto inode = WrapRequestContext(r);
            tus_->PostFile(w, r);
            last_inode_ = inode->file_inode;
          }
          if (r.method == "HEAD") tus_->HeadFile(w, r);
          if (r.method == "PATCH") tus_->PatchFile(w, r);
          if (r.method == "DELETE") tus_->DelFile(w, r);
        },
        o);
  }
  std::chrono::system_clock::time_point Fake() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
  }

  // Takes the headers by value so that it can add the protocol version that goes with each tus
  // request.
  ClientResponse Do(std::string_view method, std::string_view target, Headers h = {}, std::string_view body = {}) {
    h.Set("Tus-Resumable", "1.0.0");
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  // Builds an Upload-Metadata header: key, space, base64 value, with pairs joined by commas. The
  // pair owner and root becomes "owner cm9vdA==".
  static std::string Metadata(const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += (out.empty() ? "" : ",") + k + " " + vask::encoding::Base64Encode(v);
    return out;
  }
  // Creates an upload of `length` bytes into drive/<name>; its id.
  std::string Create(const std::string& name, std::int64_t length, std::map<std::string, std::string> extra = {},
                     int want = 201) {
    // The id is chosen here and sent as upload-name. The Location check below shows that the store
    // takes it as the upload's id, which lets tests name the bin file and the URL themselves.
    const std::string id = model::Uuid::NewRandom().String();
    std::map<std::string, std::string> meta = {{"upload-name", id},
                                               {"upload-bin-path", (dir_ / "uploads" / (id + ".bin")).string()},
                                               {"upload-final-path", (dir_ / "drive" / name).string()},
                                               {"upload-final-root", (dir_ / "drive").string()},
                                               {"owner", "root"}};
    // Entries of extra replace the defaults of the same key, which is how tests blank a required
    // value or ask for overwriting.
    for (auto& [k, v] : extra) meta[k] = v;
    Headers h;
    h.Set("Upload-Length", std::to_string(length));
    h.Set("Upload-Metadata", Metadata(meta));
    auto res = Do("POST", "/api/v1/files", h);
    // A wrong status is recorded without ending the test, and the id is returned for a refused
    // creation too. The body is kept in last_body_ for tests of the refusal text.
    EXPECT_EQ(res.status, want) << res.body;
    if (want == 201) EXPECT_THAT(res.headers.Get("Location"), HasSubstr("/api/v1/files/" + id));
    last_body_ = res.body;
    return id;
  }
  // Sends one chunk. The offset has to match what the server already holds; empty bytes at the end
  // of a complete upload ask for its finish, or for the answer of an earlier one.
  ClientResponse Patch(const std::string& id, std::int64_t offset, std::string_view bytes) {
    Headers h;
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", std::to_string(offset));
    return Do("PATCH", "/api/v1/files/" + id, h, bytes);
  }
  // Counts the whole table, including finished uploads that are kept until they expire.
  std::int64_t Rows() { return db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0); }
  std::vector<tus::FileInfo> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

  static inline std::atomic<int> counter_{0};
  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  // Declared before manager_ and so destroyed after it: the store's options hold a plain pointer
  // to these paths.
  zdpath::ServicePaths paths_;
  std::unique_ptr<FileStoreManager> manager_;
  std::unique_ptr<tus::Handler> tus_;
  std::unique_ptr<TestServer> server_;
  // Seconds since the epoch for the store's clock, zero for the real time. Atomic because requests
  // read it while the test may set it.
  std::atomic<std::int64_t> now_{0};
  std::atomic<std::uint64_t> last_inode_{0};
  std::string last_body_;
  // Guards completed_, and in the test of the failed move also that test's own list of failures.
  // It is not recursive, so Completed() must not be called with it held.
  std::mutex mu_;
  std::vector<tus::FileInfo> completed_;
};

TEST_F(StoreTest, AnUploadIsStoredResumedAndMovedIntoPlace) {
  const std::string id = Create("report.txt", 10, {{"modify-time", "2021-03-04T05:06:07.5Z"}});
  const fs::path bin = dir_ / "uploads" / (id + ".bin");
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(last_inode_.load(), st.st_ino);
  // The umask can be read only by replacing it, so it is set to zero and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The bin file is made with mode 0660 less the umask: with a umask of 022 that gives 0640.
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
  EXPECT_EQ(Rows(), 1);
  // The bin path is kept in the row itself, which lets a store built later find the bytes again.
  EXPECT_EQ(db().MustQueryRow("SELECT info->'Storage'->>'binPath' FROM file_upload_infos").Get<std::string>(0),
            bin.string());

  EXPECT_EQ(Patch(id, 0, "01234").status, 204);
  // A restart of the program: a new store reads the offset from the bin file.
  Build({});
  EXPECT_EQ(Do("HEAD", "/api/v1/files/" + id).headers.Get("Upload-Offset"), "5");
  EXPECT_EQ(Patch(id, 5, "56789").status, 204);

  EXPECT_EQ(Read(dir_ / "drive/report.txt"), "0123456789");
  EXPECT_FALSE(fs::exists(bin));
  // Kept, marked finished, for a client that lost the answer.
  EXPECT_EQ(Rows(), 1);
  ASSERT_EQ(::stat((dir_ / "drive/report.txt").c_str(), &st), 0);
  // The modify-time of the metadata, 2021-03-04T05:06:07.5Z, is 1614834367 seconds and 500000000
  // nanoseconds since the epoch. The fraction must survive the move as well.
  EXPECT_EQ(st.st_mtim.tv_sec, 1614834367);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  ASSERT_EQ(Completed().size(), 1u);
  EXPECT_EQ(Completed()[0].meta_data.at("upload-final-path"), (dir_ / "drive/report.txt").string());
}

TEST_F(StoreTest, ATakenNameGetsTheNextFreeSuffixIgnoringCaseUnlessOverwriting) {
  Write(dir_ / "drive/report.pdf", "old");
  // Report.PDF collides with report.pdf although the case differs. The suffix goes before the
  // extension and the upload keeps its own spelling, giving "Report (1).PDF"; the completion must
  // report that path and not the one asked for.
  const std::string a = Create("Report.PDF", 3);
  EXPECT_EQ(Patch(a, 0, "new").status, 204);
  EXPECT_EQ(Read(dir_ / "drive/Report (1).PDF"), "new");
  EXPECT_EQ(Completed().back().meta_data.at("upload-final-path"), (dir_ / "drive/Report (1).PDF").string());

  const std::string b = Create("report.pdf", 3, {{"conflict-handling", "overwrite"}});
  EXPECT_EQ(Patch(b, 0, "rep").status, 204);
  EXPECT_EQ(Read(dir_ / "drive/report.pdf"), "rep");

  // A folder of that name is never replaced, not even when overwriting.
  fs::create_directories(dir_ / "drive/folder");
  Write(dir_ / "drive/folder/inside", "kept");
  const std::string c = Create("folder", 1, {{"conflict-handling", "overwrite"}});
  // The exact status is left open. What counts is that the request fails and the folder keeps its
  // content.
  EXPECT_GE(Patch(c, 0, "x").status, 500);
  EXPECT_EQ(Read(dir_ / "drive/folder/inside"), "kept");
}

TEST_F(StoreTest, ParallelUploadsOfOneNameEachGetTheirOwnName) {
  constexpr int kUploads = 12;
  std::vector<std::string> ids;
  // All twelve creations ask for the same name and succeed, so the name is not reserved at
  // creation. The conflict is settled when the uploads finish, here at the same time.
  for (int i = 0; i < kUploads; ++i) ids.push_back(Create("photo.jpg", 2));
  std::vector<std::thread> ts;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop goes on while the threads run. Each upload
    // writes its own number, 00 to 11, so the resulting files can be told apart.
    ts.emplace_back([&, i] { EXPECT_EQ(Patch(ids[i], 0, fmt::format("{:02}", i)).status, 204); });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> contents;
  EXPECT_TRUE(fs::exists(dir_ / "drive/photo.jpg"));
  contents.insert(Read(dir_ / "drive/photo.jpg"));
  for (int n = 1; n < kUploads; ++n) contents.insert(Read(dir_ / fmt::format("drive/photo ({}).jpg", n)));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kUploads));
}

TEST_F(StoreTest, AFailedVerifyRemovesTheUploadAndLeavesTheTarget) {
  // The kind of the thrown error sets the answer: Invalid gives 400. The check comes before the
  // move, so the old target survives even though the client asked to overwrite it.
  Build({WithVerifyFunc([](const tus::FileInfo&, const std::string&) {
    throw vask::errors::Invalid("checksum mismatch", "E_UNKNOWN");
  })});
  Write(dir_ / "drive/keep.txt", "old");
  const std::string id = Create("keep.txt", 3, {{"conflict-handling", "overwrite"}});
  auto res = Patch(id, 0, "new");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Read(dir_ / "drive/keep.txt"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "uploads" / (id + ".bin")));
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(Completed().empty());
}

// The check passed, then the move failed: the one who let the upload go
// ahead is told, and the upload stays for a retried finish.
TEST_F(StoreTest, AMoveThatFailsAfterTheCheckIsReportedAndTheUploadStays) {
  // Stands for a device that fails and later recovers. The hooks below hold references to these
  // locals, so requests must end before the test body does.
  std::atomic<bool> broken{true};
  std::atomic<int> checks{0};
  std::vector<std::pair<std::string, std::string>> failed;
  Build({WithVerifyFunc([&](const tus::FileInfo&, const std::string&) { ++checks; }),
         WithUploadMoveFunc([&](const std::string& root, const std::string& bin, const std::string& target,
                                bool replace, const std::string& id) {
           if (broken) throw vask::errors::Internal("device went away");
           // Once repaired, the hook hands its arguments to the real move, so the retry produces a
           // real file.
           filestore::MoveBeneath(paths_, root, bin, target, replace, id);
         }),
         WithFinishFailedFunc([&](const tus::FileInfo& info, const std::exception& e) {
           std::lock_guard lock(mu_);
           failed.emplace_back(info.id, e.what());
         })});
  const std::string id = Create("f.txt", 4);
  EXPECT_EQ(Patch(id, 0, "abcd").status, 500);
  {
    // The braces release the mutex before Completed() and the next finish, which both lock it
    // again.
    std::lock_guard lock(mu_);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, id);
    EXPECT_THAT(failed[0].second, HasSubstr("device went away"));
  }
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Read(dir_ / "uploads" / (id + ".bin")), "abcd");
  EXPECT_FALSE(fs::exists(dir_ / "drive/f.txt"));
  EXPECT_TRUE(Completed().empty());

  broken = false;
  // All four bytes are already stored, so an empty chunk at offset 4 is enough to run the finish
  // again.
  EXPECT_EQ(Patch(id, 4, "").status, 204);
  EXPECT_EQ(Read(dir_ / "drive/f.txt"), "abcd");
  // The retry runs the check a second time instead of relying on the first result.
  EXPECT_EQ(checks.load(), 2);
  std::lock_guard lock(mu_);
  EXPECT_EQ(failed.size(), 1u);
}

TEST_F(StoreTest, CreationRefusals) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> meta;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no name", {{"upload-name", ""}}, "missing upload name"},
      {"no bin", {{"upload-bin-path", ""}}, "missing bin path"},
      {"no final", {{"upload-final-path", ""}}, "missing final path"},
      {"65 characters", {{"photo-backup-local-id", std::string(65, 'a')}}, "invalid photo backup local id"},
      {"tab", {{"photo-backup-local-id", "a\tb"}}, "invalid photo backup local id"},
      {"not ascii", {{"photo-backup-local-id", "\xc3\xa9"}}, "invalid photo backup local id"},
      {"missing folder", {{"upload-bin-path", "/no/such/dir/x.bin"}}, "upload directory does not exist"},
      {"unknown owner", {{"owner", "no-such-user-here"}}, "failed to find user no-such-user-here in os"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unknown owner counts as something not found and gives 404; the other cases are bad input
    // and give 400.
    Create("a.txt", 1, c.meta, c.text == "failed to find user no-such-user-here in os" ? 404 : 400);
    EXPECT_THAT(last_body_, HasSubstr(c.text));
    // The staging folder is the server's.
    EXPECT_THAT(last_body_, Not(HasSubstr("/no/such")));
  }
  // The full path is withheld from the client but must reach the log, where an operator needs it.
  EXPECT_TRUE(log_.Contains("/no/such/dir/x.bin"));
  // A refused creation leaves neither a row nor a bin file behind.
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));
  // The accepted side of the limit: 64 characters pass where 65 failed, and the tilde is the last
  // printable ASCII character.
  Create("a.txt", 1, {{"photo-backup-local-id", std::string(64, '~')}});
}

TEST_F(StoreTest, AnUploadWithoutItsBinFileIsNotFound) {
  const std::string id = Create("a.txt", 4);
  fs::remove(dir_ / "uploads" / (id + ".bin"));
  EXPECT_EQ(Do("HEAD", "/api/v1/files/" + id).status, 404);
  EXPECT_EQ(Patch(id, 0, "abcd").status, 404);
  // An id that is no UUID must give the same answer as an unknown one, not a database error.
  EXPECT_EQ(Do("HEAD", "/api/v1/files/not-a-uuid").status, 404);
  // A link in place of the bin file is not followed.
  Write(dir_ / "elsewhere", "secret");
  // The row still exists at this point, so the 404 that follows comes from the link and not from
  // an unknown id.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "uploads" / (id + ".bin"));
  EXPECT_EQ(Patch(id, 0, "abcd").status, 404);
  EXPECT_EQ(Read(dir_ / "elsewhere"), "secret");
}

TEST_F(StoreTest, HouseKeepingRemovesOnlyStaleUploads) {
  const std::string fresh = Create("fresh.txt", 4);     // row new
  const std::string active = Create("active.txt", 4);   // row old, bin written now
  const std::string stale = Create("stale.txt", 4);     // row old, bin old
  const std::string gone = Create("gone.txt", 4);       // row old, no bin
  // Ages three of the four rows past the 24-hour limit. The ids go in as one PostgreSQL array
  // literal, written as a comma-separated list in braces.
  db().Exec("UPDATE file_upload_infos SET created_at = now() - interval '25 hours' WHERE id = ANY($1::uuid[])",
            {"{" + active + "," + stale + "," + gone + "}"});
  const auto old = std::chrono::system_clock::now() - 25h;
  // The first entry leaves the access time alone; the second sets the modification time to 25
  // hours ago, which makes the bin file count as untouched.
  const timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(old), 0}};
  ::utimensat(AT_FDCWD, (dir_ / "uploads" / (stale + ".bin")).c_str(), times, 0);
  fs::remove(dir_ / "uploads" / (gone + ".bin"));
  auto clean = manager_->CleanService();
  EXPECT_EQ(clean.Name(), "upload");
  EXPECT_TRUE(clean.Clean().empty());
  std::set<std::string> left;
  for (const auto& row : db().Query("SELECT id::text FROM file_upload_infos")) left.insert(row.Get<std::string>(0));
  // fresh stays because its row is new, active because its bin file was written recently although
  // its row is old.
  EXPECT_EQ(left, (std::set<std::string>{fresh, active}));
  EXPECT_FALSE(fs::exists(dir_ / "uploads" / (stale + ".bin")));
  EXPECT_TRUE(log_.Contains("found expired upload " + stale + " to delete"));
}

// A finish cut short in its copy across devices left its temporary beside
// the target; the house-keeping removes it with the upload, but never a
// user's file that merely has its name.
TEST_F(StoreTest, HouseKeepingRemovesTheLeftoverOfAnInterruptedCopy) {
  const std::string cut = Create("cut.txt", 4);
  const std::string named = Create("named.txt", 4);
  for (const auto& id : {cut, named}) EXPECT_EQ(Patch(id, 0, "ab").status, 204);
  // The leftover holds "a", the beginning of its upload's bytes "ab", as a copy cut short would.
  // The other file holds "notes", which cannot be a partial copy of "ab" and therefore belongs to
  // the user.
  Write(dir_ / "drive" / ("Unconfirmed " + cut + ".upload"), "a");
  Write(dir_ / "drive" / ("Unconfirmed " + named + ".upload"), "notes");
  db().Exec("UPDATE file_upload_infos SET created_at = now() - interval '25 hours'");
  // The rows were aged in the database. The bin files were written a moment ago, so the store's
  // clock is moved 25 hours ahead to make them stale as well.
  now_ = std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + 25h).time_since_epoch())
             .count();
  manager_->CleanService().Clean();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "drive" / ("Unconfirmed " + cut + ".upload")));
  EXPECT_EQ(Read(dir_ / "drive" / ("Unconfirmed " + named + ".upload")), "notes");
  EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));
}

TEST_F(StoreTest, TerminationRemovesBinAndRow) {
  const std::string id = Create("a.txt", 4);
  EXPECT_EQ(Patch(id, 0, "ab").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/v1/files/" + id).status, 204);
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "uploads" / (id + ".bin")));
}


// The user made links inside his drive; the finish lands in the drive or
// nowhere, even when the link appears after the creation.
TEST_F(StoreTest, TheFinishNeverFollowsAFolderLinkOutOfTheDrive) {
  fs::create_directories(dir_ / "elsewhere");
  Write(dir_ / "elsewhere/victim", "theirs");
  // The link target is relative to the drive folder, so it leads to the sibling folder outside
  // upload-final-root.
  fs::create_directory_symlink("../elsewhere", dir_ / "drive/out");
  fs::create_directories(dir_ / "drive/later");
  // Three ways out of the drive: replacing an existing file, adding a new one, and a folder that
  // is real at creation but a link by the time of the finish.
  const std::string replaced = Create("out/victim", 3, {{"conflict-handling", "overwrite"}});
  const std::string added = Create("out/new", 3);
  const std::string swapped = Create("later/victim", 3, {{"conflict-handling", "overwrite"}});
  // This removal works only on an empty folder, so it relies on the creation putting nothing
  // beside the target.
  fs::remove(dir_ / "drive/later");
  fs::create_directory_symlink("../elsewhere", dir_ / "drive/later");
  for (const auto& id : {replaced, added, swapped}) {
    SCOPED_TRACE(id);
    auto res = Patch(id, 0, "new");
    EXPECT_EQ(res.status, 403);
    EXPECT_THAT(res.body, Not(HasSubstr(dir_.string())));
    EXPECT_EQ(Read(dir_ / "elsewhere/victim"), "theirs");
    // One entry means that just the victim is there: no new file and no temporary of the move was
    // left outside.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "elsewhere"), fs::directory_iterator()), 1);
  }
  // A link that stays inside the drive is followed.
  fs::create_directories(dir_ / "drive/real");
  fs::create_directory_symlink("real", dir_ / "drive/alias");
  const std::string inside = Create("alias/f.txt", 2);
  EXPECT_EQ(Patch(inside, 0, "ok").status, 204);
  EXPECT_EQ(Read(dir_ / "drive/real/f.txt"), "ok");
}

TEST_F(StoreTest, AnUploadLargerThanTheRoomLeftIsRefusedAtCreation) {
  // The file system's own free space: ten tebibytes fit on no test machine.
  Create("huge.bin", std::int64_t{10} << 40, {}, 507);
  // No quota is set in this first part, so the code must name the free space and not the quota.
  EXPECT_THAT(last_body_, HasSubstr("E_INSUFFICIENT_SPACE"));
  EXPECT_THAT(last_body_, Not(HasSubstr("E_INSUFFICIENT_DISK_QUOTA")));
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));

  // A drive quota with ten bytes left.
  Build({WithRoomFunc([](const tus::FileInfo&) { return std::optional<std::int64_t>(10); })});
  Create("eleven.bin", 11, {}, 507);
  EXPECT_EQ(Rows(), 0);
  // A length declared later is held to the same room.
  {
    const std::string deferred = model::Uuid::NewRandom().String();
    Headers h;
    // The length is left open at creation, so there is nothing to measure against the room yet and
    // the creation succeeds.
    h.Set("Upload-Defer-Length", "1");
    h.Set("Upload-Metadata", Metadata({{"upload-name", deferred},
                                       {"upload-bin-path", (dir_ / "uploads" / (deferred + ".bin")).string()},
                                       {"upload-final-path", (dir_ / "drive/deferred.bin").string()},
                                       {"upload-final-root", (dir_ / "drive").string()},
                                       {"owner", "root"}}));
    ASSERT_EQ(Do("POST", "/api/v1/files", h).status, 201);
    Headers p;
    p.Set("Content-Type", "application/offset+octet-stream");
    p.Set("Upload-Offset", "0");
    p.Set("Upload-Length", "11");
    EXPECT_EQ(Do("PATCH", "/api/v1/files/" + deferred, p, "01234567890").status, 507);
    // The refusal comes before any byte is written and the offset stays 0, which is why the same
    // upload can declare 10 bytes next and finish.
    EXPECT_EQ(fs::file_size(dir_ / "uploads" / (deferred + ".bin")), 0u);
    p.Set("Upload-Length", "10");
    EXPECT_EQ(Do("PATCH", "/api/v1/files/" + deferred, p, "0123456789").status, 204);
    EXPECT_EQ(Read(dir_ / "drive/deferred.bin"), "0123456789");
  }
  const std::string id = Create("ten.bin", 10);
  // More bytes than declared: nothing past the declared length is written,
  // with a Content-Length or without one (a chunked body).
  EXPECT_GE(Patch(id, 0, "0123456789abcdef").status, 400);
  EXPECT_EQ(fs::file_size(dir_ / "uploads" / (id + ".bin")), 0u);
  {
    // The chunked body is written by hand. Chunk sizes are hexadecimal, so each "10" announces 16
    // bytes and the two chunks carry 32.
    vask::http::server::testing::RawConn conn(server_->Port());
    conn.Send("PATCH /api/v1/files/" + id +
              " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\n"
              "Upload-Offset: 0\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "10\r\n0123456789abcdef\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
    conn.ReadAll();
  }
  const fs::path bin = dir_ / "uploads" / (id + ".bin");
  // The test leaves open whether the first ten bytes are kept or the whole chunk is dropped. The
  // bin file may also be gone after a finish, so a missing file counts as size zero.
  EXPECT_LE(fs::exists(bin) ? fs::file_size(bin) : 0u, 10u);
  Do("HEAD", "/api/v1/files/" + id);  // finishes a complete upload
  EXPECT_LE(fs::exists(dir_ / "drive/ten.bin") ? fs::file_size(dir_ / "drive/ten.bin") : 0u, 10u);
}

}  // namespace
}  // namespace sundrel::fileupload

namespace sundrel::fileupload {
namespace {

// A client cut off after its last chunk asks again: the upload reads done,
// takes no more bytes and finishes no second time, also after a restart,
// until 24 hours after its finish.
TEST_F(StoreTest, AFinishedUploadReadsDoneUntilItsExpiry) {
  const std::string id = Create("big.bin", 6);
  ASSERT_EQ(Patch(id, 0, "abc").status, 204);
  ASSERT_EQ(Patch(id, 3, "def").status, 204);
  ASSERT_EQ(Completed().size(), 1u);
  // Taken just after the finish, so adding 24 hours and a minute later on is certain to lie past
  // the expiry.
  const auto finished = std::chrono::system_clock::now();
  // The second round runs against a newly built store, so its answers have to come from the stored
  // record.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    auto head = Do("HEAD", "/api/v1/files/" + id);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Upload-Offset"), "6");
    EXPECT_EQ(head.headers.Get("Upload-Length"), "6");
    // Complete: an empty chunk at the end is answered, nothing more fits.
    auto end = Patch(id, 6, "");
    EXPECT_EQ(end.status, 204);
    EXPECT_EQ(end.headers.Get("Upload-Offset"), "6");
    EXPECT_NE(Patch(id, 6, "x").status, 204);
    Build({});
  }
  // What the tus server reports again carries the mark, so that the
  // completion runs once.
  const auto completed = Completed();
  // The completion may be told of the same upload again, so the list can hold several entries.
  // Exactly one of them may lack the mark.
  EXPECT_EQ(std::count_if(completed.begin(), completed.end(), [](const auto& i) { return !FinishedBefore(i); }), 1);
  EXPECT_EQ(Read(dir_ / "drive/big.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(dir_ / "drive/big (1).bin"));
  EXPECT_FALSE(fs::exists(dir_ / "uploads" / (id + ".bin")));
  // Termination does not reach a file that is in its drive now.
  EXPECT_EQ(Do("DELETE", "/api/v1/files/" + id).status, 404);
  EXPECT_EQ(Read(dir_ / "drive/big.bin"), "abcdef");

  // An upload created long ago but finished just now is kept by the
  // house-keeping; 24 hours after its finish it is gone.
  db().Exec("UPDATE file_upload_infos SET created_at = now() - interval '30 hours'");
  manager_->CleanService().Clean();
  EXPECT_EQ(Rows(), 1);
  now_ = std::chrono::duration_cast<std::chrono::seconds>((finished + 24h + 1min).time_since_epoch()).count();
  // The record already reads as not found before the house-keeping has removed its row, so the
  // expiry does not depend on when the cleanup runs.
  EXPECT_EQ(Do("HEAD", "/api/v1/files/" + id).status, 404);
  manager_->CleanService().Clean();
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(log_.Contains("found expired finished upload " + id + " to delete"));
  EXPECT_EQ(Read(dir_ / "drive/big.bin"), "abcdef");
}

// The answer of a finish that fails names the target as its drive shows
// it, with the status its cause gives; the server's paths stay in the log.
TEST_F(StoreTest, AFailedFinishNamesTheTargetAsTheDriveShowsIt) {
  Write(dir_ / "drive/file.txt", "a file");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink("../elsewhere", dir_ / "drive/out");
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string text;
  };
  // Create expects 201 for each of these targets, so the bad path shows up only at the finish. The
  // expected texts give the path from the drive's root, and 300 characters exceed the usual limit
  // of 255 bytes for a file name.
  const std::vector<Case> cases = {
      {"below a file", "file.txt/x.txt", 404, "finish upload of /file.txt/x.txt: not a directory"},
      {"out of the drive", "out/x.txt", 403, "finish upload of /out/x.txt: the path leads out of the drive"},
      {"name too long", std::string(300, 'n'), 400, "file name too long"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = Create(tc.target, 2);
    auto res = Patch(id, 0, "ab");
    EXPECT_EQ(res.status, tc.status);
    EXPECT_THAT(res.body, HasSubstr(tc.text));
    EXPECT_THAT(res.body, Not(HasSubstr(dir_.string())));
    EXPECT_TRUE(log_.Contains(dir_.string()));
  }
}

}  // namespace
}  // namespace sundrel::fileupload
