// The adapter over the real upload store, a real PostgreSQL and a real
// socket, behind the v1 router as the handlers mount it.
#include "internal/fileupload/uploader.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/store.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/encoding/base64.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::fileupload {
namespace {

namespace fs = std::filesystem;
using vask::http::router::Context;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;
using vask::http::server::testing::TestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty string
// rather than an error, so a missing file shows up as a failed comparison in the caller.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One call of the completion hook, copied out so that a test can look at it after the hook's task
// has ended.
struct Finished {
  std::string id;
  std::string final_path;
  std::string owner;
  bool had_error = false;
};

// Requests pass from the server through the router to the uploader and its store, while the
// completion hook reports back from another thread through `finished_`.
class UploaderTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp only leaves that function, so it is checked here
    // before the database is used. TearDown still runs afterwards, with `dir_` empty and the
    // pointers null.
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The process id keeps parallel test processes apart and the counter keeps tests within one
    // process apart: the second test of process 4711 gets "uploader-4711-2".
    dir_ = fs::temp_directory_path() / ("uploader-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    fs::create_directories(dir_ / "uploads");
    fs::create_directories(dir_ / "drive");
    store_ = NewFileStoreManager(log_.Logger(), handle(), {WithServicePaths(paths_)});
    // The base path must equal the router's prefix plus the route, because Run cuts it off the
    // request path: "/api/v1/files/<id>" becomes "/<id>". No `spawn` is given, so hooks run in the
    // uploader's own task group.
    uploader_ = NewUploader("/api/v1/files", store_->Composer(), log_.Logger());
    router_ = vask::http::router::New("/api");
    // Each route's lambda keeps its own shared pointer, so the uploader lives until the router is
    // gone, even after `uploader_` is reset.
    auto u = uploader_;
    router_->POST("/v1/files", [u](Context& c) { u->CreateFile(c); });
    router_->HEAD("/v1/files/{id}", [u](Context& c) { u->CheckFile(c); });
    router_->PATCH("/v1/files/{id}", [u](Context& c) { u->PatchFile(c); });
    router_->DELETE("/v1/files/{id}", [u](Context& c) { u->DeleteFile(c); });
    vask::http::server::ServerOptions o;
    o.stream_body = [](const vask::http::server::Request& h) { return h.method == "PATCH"; };
    server_ = std::make_unique<TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          router_->Router().ServeHTTP(w, r);
        },
        o);
  }
  // The order matters: the server stops bringing requests, the router drops its references, and
  // then the uploader goes and waits for hooks that still use this fixture's members. Only after
  // that are the directories and the database taken away.
  void TearDown() override {
    server_.reset();
    router_.reset();
    uploader_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  // Must be called before the last chunk is sent, since the handler is looked up at completion and
  // an upload finishing without one records nothing. With `fail` set the hook throws only after
  // recording and notifying, so a waiter is still woken.
  void Hook(bool fail = false) {
    uploader_->SetCompleteUploadHandler([this, fail](const std::string& id, const Metadata& m, const std::exception* e) {
      {
        std::lock_guard lock(mu_);
        finished_.push_back({id, m.Get("upload-final-path"), m.Get("owner"), e != nullptr});
      }
      cv_.notify_all();
      if (fail) throw vask::errors::Internal("hook broke");
    });
  }
  // Returns a copy once `n` records exist or five seconds have passed. A timeout is no failure by
  // itself, so callers check the size. With `n` at 0 it returns at once, as a snapshot of the
  // present state.
  std::vector<Finished> WaitFinished(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return finished_.size() >= n; });
    return finished_;
  }

  // Sets the protocol version on every request. A test that needs a request without it has to call
  // the testing `Do` directly.
  ClientResponse Do(std::string_view method, std::string_view target, Headers h = {}, std::string_view body = {}) {
    h.Set("Tus-Resumable", "1.0.0");
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  // Sends the metadata that the adapter and the store read. `name` may hold folders, as in
  // "new/levels/y.bin". The id comes back even when the creation is refused, and a status other
  // than `want` does not stop the test.
  std::string Create(const std::string& name, std::int64_t length, int want = 201) {
    const std::string id = model::Uuid::NewRandom().String();
    Metadata m;
    m.Set("filename", name);
    // The upload name becomes the upload's id, so tests can address the upload without parsing
    // "Location".
    m.Set("upload-name", id);
    m.Set("upload-bin-path", (dir_ / "uploads" / id).string());
    m.Set("upload-final-path", (dir_ / "drive" / name).string());
    // Without the root NameAccepted would check only the last path segment and let every folder
    // level pass.
    m.Set("upload-final-root", (dir_ / "drive").string());
    m.Set("owner", "root");
    Headers h;
    h.Set("Upload-Length", std::to_string(length));
    h.Set("Upload-Metadata", m.String());
    last_ = Do("POST", "/api/v1/files", h);
    EXPECT_EQ(last_.status, want) << last_.body;
    return id;
  }
  // The offset is sent as given and not compared with what is stored, so tests can send a wrong or
  // repeated one on purpose.
  ClientResponse Patch(const std::string& id, std::int64_t offset, std::string_view bytes) {
    Headers h;
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", std::to_string(offset));
    return Do("PATCH", "/api/v1/files/" + id, h, bytes);
  }

  static inline std::atomic<int> counter_{0};
  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  zdpath::ServicePaths paths_;
  std::unique_ptr<FileStoreManager> store_;
  std::shared_ptr<Uploader> uploader_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<TestServer> server_;
  // The answer to the latest Create; the other requests return theirs directly.
  ClientResponse last_;
  // Guards `finished_`, which the hook fills from a task of its own while the test thread reads
  // it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Finished> finished_;
};

TEST_F(UploaderTest, AnUploadRunsThroughTheAdapterAndReachesTheHook) {
  Hook();
  const std::string id = Create("a.txt", 10);
  EXPECT_EQ(last_.headers.Get("Location"), "/api/v1/files/" + id);
  EXPECT_EQ(last_.headers.Get("Tus-Resumable"), "1.0.0");

  ASSERT_EQ(Patch(id, 0, "hello").status, 204);
  auto head = Do("HEAD", "/api/v1/files/" + id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "5");
  EXPECT_FALSE(head.headers.Has("Upload-Metadata"));
  EXPECT_TRUE(WaitFinished(0).empty());

  // 5 + 5 reaches the declared length of 10, so this chunk finishes the upload.
  ASSERT_EQ(Patch(id, 5, "world").status, 204);
  auto done = WaitFinished(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, id);
  EXPECT_EQ(done[0].final_path, (dir_ / "drive" / "a.txt").string());
  EXPECT_EQ(done[0].owner, "root");
  EXPECT_FALSE(done[0].had_error);
  EXPECT_EQ(Read(dir_ / "drive" / "a.txt"), "helloworld");
  // Completed logs this line before it starts the hook, so once the hook has reported no further
  // wait is needed.
  EXPECT_TRUE(log_.Contains("upload " + id + " completed"));
  EXPECT_TRUE(log_.Contains("Create file: /api/v1/files/" + id));
}

TEST_F(UploaderTest, TheHookGetsTheFinalPathTheStoreChose) {
  // Takes the name beforehand, so the store has to choose another. The hook must then see "b
  // (1).txt", not the path Create sent.
  std::ofstream(dir_ / "drive" / "b.txt") << "old";
  Hook(/*fail=*/true);
  const std::string id = Create("b.txt", 3);
  ASSERT_EQ(Patch(id, 0, "new").status, 204);
  auto done = WaitFinished(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].final_path, (dir_ / "drive" / "b (1).txt").string());
  EXPECT_EQ(Read(dir_ / "drive" / "b.txt"), "old");
  // The hook's failure is only logged.
  for (int i = 0; i < 100 && !log_.Contains("custom complete upload handler err: hook broke"); ++i) {
    // The error is logged after the hook has recorded its call, so WaitFinished may return too
    // early for it. The loop allows up to 100 × 10 ms, one second.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log_.Contains("custom complete upload handler err: hook broke"));
}

TEST_F(UploaderTest, AHookStillRunningEndsBeforeTheUploaderGoes) {
  // The hook holds these by reference, so it has to end before the test returns. The reset of the
  // uploader below sees to that.
  std::atomic<bool> release{false}, ended{false};
  uploader_->SetCompleteUploadHandler([&](const std::string&, const Metadata&, const std::exception*) {
    {
      std::lock_guard lock(mu_);
      finished_.push_back({});
    }
    cv_.notify_all();
    while (!release) std::this_thread::sleep_for(1ms);
    ended = true;
  });
  const std::string id = Create("c.txt", 1);
  ASSERT_EQ(Patch(id, 0, "c").status, 204);
  ASSERT_EQ(WaitFinished(1).size(), 1u);
  // Server and router go first because the routes share ownership of the uploader. Otherwise the
  // reset below would drop one reference and return without waiting.
  server_.reset();
  router_.reset();
  // Lets the hook end a moment after the uploader has begun to go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  // Blocks until the hook returns, which is why the releasing thread must already be running.
  uploader_.reset();
  EXPECT_TRUE(ended);
  releaser.join();
}

TEST_F(UploaderTest, RefusalsOfStoreAndProtocolPassThrough) {
  // The store's: no upload name.
  Headers h;
  // Built by hand because Create always sends an upload name. With no final root the adapter skips
  // its folder checks, and the request reaches the store.
  h.Set("Upload-Length", "3");
  h.Set("Upload-Metadata", "filename " + vask::encoding::Base64Encode("x"));
  auto res = Do("POST", "/api/v1/files", h);
  EXPECT_EQ(res.status, 400);
  EXPECT_THAT(res.body, HasSubstr("missing upload name"));
  EXPECT_FALSE(res.headers.Has("Location"));

  // Nothing is written yet, so a chunk at offset 2 conflicts. PatchFile then asks AnswerFinished,
  // which declines for an unfinished upload, and the 409 stands.
  const std::string id = Create("c.txt", 4);
  // The protocol's: an offset that does not match, an unknown id, no version.
  EXPECT_EQ(Patch(id, 2, "xx").status, 409);
  EXPECT_EQ(Do("HEAD", "/api/v1/files/" + model::Uuid::NewRandom().String()).status, 404);
  auto no_version = vask::http::server::testing::Do(server_->Port(), "HEAD", "/api/v1/files/" + id);
  EXPECT_EQ(no_version.status, 412);

  EXPECT_EQ(Do("DELETE", "/api/v1/files/" + id).status, 204);
  EXPECT_FALSE(fs::exists(dir_ / "uploads" / id));
  EXPECT_EQ(Do("HEAD", "/api/v1/files/" + id).status, 404);
  EXPECT_TRUE(log_.Contains("upload " + id + " terminated"));
}

// Every route hands its uploads to the engine, which refuses a file name
// holding a control character before anything is stored.
TEST_F(UploaderTest, AFileNameWithAControlCharacterIsRefusedAtCreation) {
  // "\xC2\x85" is U+0085 in UTF-8, a control character made of two bytes above 0x7F, which a check
  // for single bytes below 0x20 would miss.
  for (const std::string name : {"two\nlines.txt", "a\rb", "tab\t.txt", "bell\a", "c1\xC2\x85.txt"}) {
    Create(name, 3, 400);
    EXPECT_THAT(last_.body, HasSubstr("invalid file name")) << name;
    EXPECT_FALSE(last_.headers.Has("Location")) << name;
  }
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "drive"));
  // An ordinary name with spaces and parentheses is accepted, so the refusals above come from the
  // names and not from the rest of the request.
  Create("plain name (1).txt", 3);
}

// The folders an upload's finish makes are new names too: each level that
// does not exist yet is held to the file name's check and to the length a
// name may have, before anything is stored; a level that exists already
// passes whatever its name.
TEST_F(UploaderTest, EveryFolderLevelTheUploadWouldMakeIsCheckedAsANewName) {
  const fs::path drive = dir_ / "drive";
  // A level that exists already, with a tab in its name. Only levels still to be made are checked,
  // so it must not cause a refusal itself.
  fs::create_directories(drive / "made\tover smb");
  struct Case {
    std::string path;
    std::string error;
  };
  // The bad level stands first, below a good new one, and below an existing one, so the check has
  // to go through every new level. The last row's 256 letters are one more than the 255 bytes a
  // name may have on common Linux file systems.
  const std::vector<Case> refused = {
      {"nl\nfolder/y.bin", "invalid file name"},
      {"ok/tab\there/y.bin", "invalid file name"},
      {"made\tover smb/below\x01/y.bin", "invalid file name"},
      {"c1\xC2\x85/y.bin", "invalid file name"},
      {"ok/" + std::string(256, 'l') + "/y.bin", "file name too long"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    Create(c.path, 3, 400);
    EXPECT_THAT(last_.body, HasSubstr(c.error));
    EXPECT_FALSE(last_.headers.Has("Location"));
  }
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));
  // The one entry is the folder made above: no refused request left an "ok" folder behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(drive), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(drive / "made\tover smb"));

  Create("made\tover smb/y.bin", 3);
  Create("new/levels/y.bin", 3);
}

// The client lost the answer of its last chunk and sends it again: it is
// told the upload is done, and the drive holds the one file.
TEST_F(UploaderTest, ARepeatedLastChunkIsAnsweredDoneWithoutASecondFile) {
  Hook();
  const std::string id = Create("big.bin", 6);
  ASSERT_EQ(Patch(id, 0, "abc").status, 204);
  ASSERT_EQ(Patch(id, 3, "def").status, 204);
  ASSERT_EQ(WaitFinished(1).size(), 1u);
  for (int repeat = 0; repeat < 2; ++repeat) {
    // Other bytes than the first time, so a second write would show in the file. The offset
    // answered is the upload's full size, 6, which is also what a client expects after 3 + 3.
    auto again = Patch(id, 3, "XYZ");
    EXPECT_EQ(again.status, 204);
    EXPECT_EQ(again.headers.Get("Upload-Offset"), "6");
    EXPECT_EQ(again.headers.Get("Tus-Resumable"), "1.0.0");
    auto head = Do("HEAD", "/api/v1/files/" + id);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Upload-Offset"), "6");
    EXPECT_EQ(head.headers.Get("Upload-Length"), "6");
    EXPECT_FALSE(head.headers.Has("Upload-Metadata"));
  }
  EXPECT_EQ(Read(dir_ / "drive" / "big.bin"), "abcdef");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "drive"), fs::directory_iterator()), 1);
  // WaitFinished(1) returns at once here, as one record exists already. The pause gives a wrongly
  // started second hook time to add its own.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(WaitFinished(1).size(), 1u);  // the completion ran once
  // A chunk of an upload still in progress at a wrong offset is refused as
  // before.
  const std::string other = Create("other.bin", 4);
  EXPECT_EQ(Patch(other, 2, "xx").status, 409);
}

TEST_F(UploaderTest, TheTusComponentLogsOnlyAtDebugLevel) {
  const std::string id = Create("d.txt", 10);
  ASSERT_EQ(Patch(id, 0, "hello").status, 204);
  // A chunk the store fails on: the upload's record no longer reads back.
  db().Exec("UPDATE file_upload_infos SET info = '[]'::jsonb WHERE id = $1::uuid", {id});
  // An exception from reading the record in AnswerFinished is swallowed there, so the tus server
  // gives the answer and logs the failure.
  EXPECT_GE(Patch(id, 5, "world").status, 500);

  // Counted so that the test cannot pass merely because the component logged nothing.
  int tus_lines = 0;
  for (const auto& line : log_.Lines()) {
    if (line.find("tus: ") == std::string::npos) continue;
    ++tus_lines;
    // Searching backwards from position 0 can match only at the start, so 0 means the line begins
    // with "debug: ".
    EXPECT_EQ(line.rfind("debug: ", 0), 0u) << line;
  }
  EXPECT_GT(tus_lines, 0);
  // Run logs after the handler returns, whatever its status, and uses the request target, which
  // keeps the base path.
  EXPECT_TRUE(log_.Contains("info: Patch file: /api/v1/files/" + id));
}

TEST(RespWriterTest, RewriteCopiesHeadersStatusAndBodyWithTheLocationOverride) {
  RespWriter rw;
  rw.Header().Add("X-Two", "a");
  rw.Header().Add("X-Two", "b");
  rw.Header().Set("Location", "http://host/api/v1/files/1");
  rw.WriteHeader(201);
  rw.WriteHeader(500);  // ignored, as on a real writer
  rw.Write("body");
  EXPECT_EQ(rw.Status(), 201);

  vask::http::server::testing::TestServer server([&](vask::http::server::ResponseWriter& w,
                                                     vask::http::server::Request& r) {
    if (r.target == "/override") {
      // The override is set on a copy, so `rw` keeps its own "Location" for the other route.
      RespWriter copy = rw;
      copy.WithLocation("/api/v1/files/1");
      copy.RewriteResponse(w);
    } else {
      rw.RewriteResponse(w);
    }
  });
  auto plain = vask::http::server::testing::Do(server.Port(), "GET", "/plain");
  EXPECT_EQ(plain.status, 201);
  EXPECT_EQ(plain.body, "body");
  // Both values arrive in order, so the headers are added one by one and do not overwrite each
  // other.
  EXPECT_EQ(plain.headers.Values("X-Two"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plain.headers.Get("Location"), "http://host/api/v1/files/1");
  auto over = vask::http::server::testing::Do(server.Port(), "GET", "/override");
  EXPECT_EQ(over.headers.Get("Location"), "/api/v1/files/1");
  // The override replaces the captured "Location" instead of adding a second one.
  EXPECT_EQ(over.headers.Values("Location").size(), 1u);
}

}  // namespace
}  // namespace sundrel::fileupload
