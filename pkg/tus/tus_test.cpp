// The protocol over a real socket, against a store that keeps each upload's
// bytes in a file of a temporary folder.
#include "pkg/tus/tus.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::tus {
namespace {

namespace fs = std::filesystem;
using vask::http::server::Headers;
using vask::http::server::ServerOptions;
using vask::http::server::testing::ClientResponse;
using vask::http::server::testing::TestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, the same as an
// empty file, so a test that needs to tell them apart checks fs::exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Declared ahead because the two classes need each other: FileUpload holds a reference to the
// store, and the store's methods create FileUpload objects. The bodies of FileUpload's methods
// therefore stand after FileStore, where its members are known.
class FileStore;

// A light handle made of the store and an id. It holds no upload state itself: the record is in
// the store's infos_ and the bytes are in the .bin file, so several handles to one id see the same
// upload. The store must outlive its handles.
class FileUpload : public Upload {
 public:
  FileUpload(FileStore& store, std::string id) : store_(store), id_(std::move(id)) {}
  FileInfo GetInfo(const vask::ctx::Context&) override;
  std::int64_t WriteChunk(const vask::ctx::Context&, std::int64_t, Reader& body, std::int64_t& written) override;
  void FinishUpload(const vask::ctx::Context&) override;
  void Terminate(const vask::ctx::Context&) override;
  void DeclareLength(const vask::ctx::Context&, std::int64_t length) override;
  void ConcatUploads(const vask::ctx::Context&, const std::vector<std::shared_ptr<Upload>>& partials) override;

 private:
  FileStore& store_;
  std::string id_;
};

// Keeps the records in memory and the bytes on disk. Its members are public so that tests can set
// up a failure before a request and look at the records and counters after it.
class FileStore : public DataStore {
 public:
  explicit FileStore(fs::path dir) : dir_(std::move(dir)) {}
  std::shared_ptr<Upload> NewUpload(const vask::ctx::Context&, FileInfo info) override {
    std::lock_guard lock(mu_);
    // Ids count up from 1 in order of creation. Tests name "up-1", "up-2" and "up-3" directly, so
    // a changed scheme or a skipped number breaks them.
    info.id = "up-" + std::to_string(++next_);
    // The empty file must exist from the start, because GetInfo takes the offset from its size and
    // fs::file_size throws for a missing file.
    std::ofstream(Bin(info.id)).close();
    infos_[info.id] = info;
    return std::make_shared<FileUpload>(*this, info.id);
  }
  std::shared_ptr<Upload> GetUpload(const vask::ctx::Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    // The error code matters as well as the kind: the refusal test looks for ERR_UPLOAD_NOT_FOUND
    // in the body of the 404 answer.
    if (!infos_.count(id)) throw vask::errors::NotFound("upload not found", std::string(kErrUploadNotFound));
    return std::make_shared<FileUpload>(*this, id);
  }
  fs::path Bin(const std::string& id) const { return dir_ / (id + ".bin"); }

  std::mutex mu_;
  fs::path dir_;
  int next_ = 0;
  // The offset in these records is not kept up to date; GetInfo fills it in from the size of the
  // file.
  std::map<std::string, FileInfo> infos_;
  std::vector<std::string> finished_;
  // Fails a write after this many bytes of it, with this code (once).
  std::int64_t fail_after_ = -1;
  // Set together with fail_after_. The fixture's status_of_code turns E_INSUFFICIENT_DISK_QUOTA
  // into status 507.
  std::string fail_code_;
  // How many of the next FinishUpload calls throw; each failure takes one off.
  int fail_finish_ = 0;
  std::size_t largest_read_ = 0;
  // Atomic because WriteChunk adds to it outside the lock. The resume test uses it to show that no
  // byte was sent twice.
  std::atomic<std::int64_t> total_written_{0};
};

// Works on a copy of the record, so the offset set here does not go back into infos_. Taking it
// from the file size means that a write cut short after 4 bytes reports offset 4 without further
// bookkeeping. An id that was terminated makes at() throw std::out_of_range.
FileInfo FileUpload::GetInfo(const vask::ctx::Context&) {
  std::lock_guard lock(store_.mu_);
  auto info = store_.infos_.at(id_);
  info.offset = static_cast<std::int64_t>(fs::file_size(store_.Bin(id_)));
  return info;
}

// Appends the body to the file piece by piece. The offset argument is unnamed and unused, since
// the end of the file is the offset. The written reference grows with each piece, so the caller
// knows the right count even when the method leaves by an exception.
std::int64_t FileUpload::WriteChunk(const vask::ctx::Context&, std::int64_t, Reader& body, std::int64_t& written) {
  // The stream is local, so its destructor flushes the bytes on return and on a throw alike. A
  // later GetInfo then sees them in the file size.
  std::ofstream out(store_.Bin(id_), std::ios::binary | std::ios::app);
  char buf[32 * 1024];
  // A read of 0 bytes is the end of the body. An empty body therefore writes nothing and is no
  // error.
  while (std::size_t n = body.Read(buf, sizeof buf)) {
    {
      std::lock_guard lock(store_.mu_);
      store_.largest_read_ = std::max(store_.largest_read_, n);
      // With fail_after_ = 4 and a first read of 10 bytes, 0 + 10 > 4, so keep = 4 - 0 = 4 bytes
      // are stored and the rest is refused. A piece that ends exactly at the limit still passes.
      if (store_.fail_after_ >= 0 && written + static_cast<std::int64_t>(n) > store_.fail_after_) {
        const auto keep = store_.fail_after_ - written;
        out.write(buf, keep);
        written += keep;
        // Switches the failure off before the throw, so the client's next attempt can succeed.
        store_.fail_after_ = -1;
        throw vask::errors::Error(vask::errors::Kind::kUnavailable, "disk quota exceeded", store_.fail_code_);
      }
    }
    out.write(buf, static_cast<std::streamsize>(n));
    written += static_cast<std::int64_t>(n);
    store_.total_written_ += static_cast<std::int64_t>(n);
  }
  return written;
}

void FileUpload::FinishUpload(const vask::ctx::Context&) {
  std::lock_guard lock(store_.mu_);
  if (store_.fail_finish_ > 0) {
    // Counted down before the throw: with fail_finish_ = 1 the first call fails and the second one
    // records the id.
    --store_.fail_finish_;
    throw vask::errors::Internal("move failed");
  }
  store_.finished_.push_back(id_);
}

// Removes the bytes and the record under one lock. After that GetUpload no longer finds the id,
// which is what turns a later HEAD into a 404.
void FileUpload::Terminate(const vask::ctx::Context&) {
  std::lock_guard lock(store_.mu_);
  fs::remove(store_.Bin(id_));
  store_.infos_.erase(id_);
}

void FileUpload::DeclareLength(const vask::ctx::Context&, std::int64_t length) {
  std::lock_guard lock(store_.mu_);
  // A reference, not a copy: the new length has to reach the stored record, where the next GetInfo
  // reads it.
  auto& info = store_.infos_.at(id_);
  info.size = length;
  info.size_is_deferred = false;
}

// Appends the partial files in the order given, so the size of the result, and with it the offset,
// is the sum of the parts. It must not hold the store's lock here, because GetInfo takes the same
// non-recursive mutex for each part.
void FileUpload::ConcatUploads(const vask::ctx::Context& ctx, const std::vector<std::shared_ptr<Upload>>& partials) {
  std::ofstream out(store_.Bin(id_), std::ios::binary | std::ios::app);
  for (const auto& p : partials) out << ReadFile(store_.Bin(p->GetInfo(ctx).id));
}

// Builds a fresh folder, store, handler and server. GoogleTest makes a new fixture object for each
// test, so ids start at "up-1" in every one of them.
class TusTest : public ::testing::Test {
 protected:
  TusTest() {
    // The process id keeps test programs that run side by side apart, and the counter does so for
    // the fixtures within one process.
    dir_ = fs::temp_directory_path() / ("tus-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    store_ = std::make_shared<FileStore>(dir_);
    handler_ = std::make_unique<Handler>(Config{
        .base_path = "/files/",
        .store = store_,
        .on_complete = [this](const FileInfo& i) { Note(completed_, i.id); },
        .on_terminate = [this](const FileInfo& i) { Note(terminated_, i.id); },
        .status_of_code = [](std::string_view code) -> std::optional<int> {
          if (code == "E_INSUFFICIENT_DISK_QUOTA") return 507;
          return std::nullopt;
        },
    });
    ServerOptions o;
    // The limit is 1 MiB. Streaming PATCH and POST bodies, set on the next line, is what lets the
    // tests send chunks far larger than that.
    o.max_body_bytes = 1u << 20;
    o.stream_body = [](const vask::http::server::Request& h) { return h.method == "PATCH" || h.method == "POST"; };
    server_ = std::make_unique<TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          // handler_ is looked up again on each request, so a test can put another handler in its
          // place without restarting the server.
          if (r.method == "POST") handler_->PostFile(w, r);
          if (r.method == "HEAD") handler_->HeadFile(w, r);
          if (r.method == "PATCH") handler_->PatchFile(w, r);
          if (r.method == "DELETE") handler_->DelFile(w, r);
        },
        o);
  }
  ~TusTest() override {
    // The server has to go before the other members. The callbacks use mu_ and the lists, which
    // are declared after server_ and would otherwise be destroyed before it. The folder follows
    // once nothing serves from it.
    server_.reset();
    fs::remove_all(dir_);
  }

  // The handler's callbacks come through here and may run on another thread than the test's, hence
  // the lock shared with Completed.
  void Note(std::vector<std::string>& list, const std::string& id) {
    std::lock_guard lock(mu_);
    list.push_back(id);
  }
  // Returns a copy made under the lock, so the caller can compare it while requests are still
  // being served.
  std::vector<std::string> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

  ClientResponse Do(std::string_view method, std::string_view target, Headers h = {}, std::string_view body = {}) {
    // The version header is added only when the caller gave none, which lets a test send an
    // unsupported one such as "0.2".
    if (!h.Has("Tus-Resumable")) h.Set("Tus-Resumable", "1.0.0");
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  static Headers H(std::initializer_list<std::pair<const char*, std::string>> kv) {
    Headers h;
    for (const auto& [k, v] : kv) h.Set(k, v);
    return h;
  }
  // A new upload of that length; its path.
  std::string Create(std::int64_t length, std::string metadata = {}) {
    auto h = H({{"Upload-Length", std::to_string(length)}});
    // Without metadata the header is left out altogether, rather than sent empty.
    if (!metadata.empty()) h.Set("Upload-Metadata", metadata);
    auto res = Do("POST", "/files/", h);
    EXPECT_EQ(res.status, 201) << res.body;
    auto loc = res.headers.Get("Location");
    // Location may hold a whole URL, so only the part from "/files/" on is kept as a request
    // target. Without that part the EXPECT below records a failure and substr then throws.
    auto at = loc.find("/files/");
    EXPECT_NE(at, std::string::npos) << loc;
    return loc.substr(at);
  }
  // Fills in the content type and offset of a well-formed chunk; h is for additional headers such
  // as Upload-Length. Tests that need those two headers wrong or missing call Do directly.
  ClientResponse Patch(const std::string& path, std::int64_t offset, std::string_view bytes, Headers h = {}) {
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", std::to_string(offset));
    return Do("PATCH", path, h, bytes);
  }
  // Asks the server rather than the store, and gives the header as text, so tests compare it with
  // "3" or "4".
  std::string Offset(const std::string& path) { return Do("HEAD", path).headers.Get("Upload-Offset"); }

  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  std::shared_ptr<FileStore> store_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<TestServer> server_;
  // Guards the two lists below only; the store has a mutex of its own.
  std::mutex mu_;
  std::vector<std::string> completed_, terminated_;
};

TEST_F(TusTest, ChunksArriveInOrderAndTheUploadCompletesOnce) {
  const std::string path = Create(11, "filename aGVsbG8udHh0,empty");
  EXPECT_EQ(path, "/files/up-1");
  auto head = Do("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "0");
  EXPECT_EQ(head.headers.Get("Upload-Length"), "11");
  EXPECT_EQ(head.headers.Get("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(head.headers.Get("Cache-Control"), "no-store");
  // The header is rebuilt from the parsed metadata rather than echoed: the keys come back sorted,
  // and the key without a value is followed by a space.
  EXPECT_EQ(head.headers.Get("Upload-Metadata"), "empty ,filename aGVsbG8udHh0");

  auto first = Patch(path, 0, "hello ");
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.headers.Get("Upload-Offset"), "6");
  // 6 of 11 bytes are in, so nothing is complete yet. The next 5 bytes reach the length, and only
  // then is the upload reported.
  EXPECT_TRUE(Completed().empty());
  EXPECT_EQ(Patch(path, 6, "world").status, 204);
  EXPECT_EQ(Completed(), std::vector<std::string>{"up-1"});
  EXPECT_EQ(ReadFile(store_->Bin("up-1")), "hello world");
  EXPECT_EQ(store_->infos_.at("up-1").meta_data.at("filename"), "hello.txt");
}

// Starts from an upload with 3 of 10 bytes and sends requests that must be refused. After each one
// the offset has to be 3 still, which also lets the cases share one upload.
TEST_F(TusTest, RefusalsOfTheProtocolChangeNothing) {
  const std::string path = Create(10);
  ASSERT_EQ(Patch(path, 0, "abc").status, 204);
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    std::string code;
  };
  // Each row differs from a valid request in one point, so the code shows which check refused it.
  // In "past the length", offset 3 plus 8 bytes makes 11, one more than the declared 10.
  const std::vector<Case> cases = {
      {"offset behind", "PATCH", path, H({{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}}),
       "xyz", 409, "ERR_MISMATCHED_OFFSET"},
      {"no offset", "PATCH", path, H({{"Content-Type", "application/offset+octet-stream"}}), "xyz", 400,
       "ERR_INVALID_OFFSET"},
      {"wrong content type", "PATCH", path, H({{"Content-Type", "text/plain"}, {"Upload-Offset", "3"}}), "xyz", 400,
       "ERR_INVALID_CONTENT_TYPE"},
      {"past the length", "PATCH", path,
       H({{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "3"}}), "12345678", 413,
       "ERR_UPLOAD_SIZE_EXCEEDED"},
      {"no version", "PATCH", path,
       H({{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "3"}, {"Tus-Resumable", "0.2"}}),
       "xyz", 412, "ERR_UNSUPPORTED_VERSION"},
      {"unknown id", "PATCH", "/files/nope",
       H({{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}}), "xyz", 404,
       "ERR_UPLOAD_NOT_FOUND"},
      {"no length", "POST", "/files/", {}, "", 400, "ERR_INVALID_UPLOAD_LENGTH"},
      {"both lengths", "POST", "/files/", H({{"Upload-Length", "3"}, {"Upload-Defer-Length", "1"}}), "", 400,
       "ERR_INVALID_UPLOAD_LENGTH"},
      {"negative length", "POST", "/files/", H({{"Upload-Length", "-1"}}), "", 400, "ERR_INVALID_UPLOAD_LENGTH"},
      {"bad metadata", "POST", "/files/", H({{"Upload-Length", "3"}, {"Upload-Metadata", "name %%%"}}), "", 400,
       "ERR_INVALID_UPLOAD_METADATA"},
  };
  for (const auto& c : cases) {
    // Adds the name of the case to failure messages, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    auto res = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_THAT(res.body, HasSubstr(c.code));
    EXPECT_EQ(Offset(path), "3");
  }
  EXPECT_EQ(Do("HEAD", "/files/nope").status, 404);
  // Only the upload made at the top is on record, so none of the refused POST requests left one
  // behind.
  EXPECT_EQ(store_->infos_.size(), 1u);
  EXPECT_EQ(ReadFile(store_->Bin("up-1")), "abc");
}

TEST_F(TusTest, DeferredLengthIsDeclaredOnce) {
  auto res = Do("POST", "/files/", H({{"Upload-Defer-Length", "1"}}));
  ASSERT_EQ(res.status, 201);
  const std::string path = "/files/up-1";
  EXPECT_EQ(Do("HEAD", path).headers.Get("Upload-Defer-Length"), "1");
  // While the length is open, chunks are taken without it. The next PATCH brings 2 more bytes and
  // declares the length 6 in the same request.
  EXPECT_EQ(Patch(path, 0, "abc").status, 204);
  EXPECT_EQ(Patch(path, 3, "de", H({{"Upload-Length", "6"}})).status, 204);
  EXPECT_EQ(Do("HEAD", path).headers.Get("Upload-Length"), "6");
  // A second, different length is refused together with its chunk. The byte is not stored, as the
  // next PATCH at offset 5 is accepted and the file ends up as "abcdef".
  auto again = Patch(path, 5, "f", H({{"Upload-Length", "7"}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_THAT(again.body, HasSubstr("ERR_INVALID_UPLOAD_LENGTH"));
  // Repeating the declared length is allowed. This byte makes 5 + 1 = 6, which completes the
  // upload.
  EXPECT_EQ(Patch(path, 5, "f", H({{"Upload-Length", "6"}})).status, 204);
  EXPECT_EQ(Completed(), std::vector<std::string>{"up-1"});
  EXPECT_EQ(ReadFile(store_->Bin("up-1")), "abcdef");
}

TEST_F(TusTest, CreationWithTheFirstChunkAndOfAnEmptyUpload) {
  // The content type marks the POST body as the first chunk: 3 of 5 bytes are stored and the
  // answer gives offset 3, from which the PATCH goes on.
  auto res = Do("POST", "/files/", H({{"Upload-Length", "5"}, {"Content-Type", "application/offset+octet-stream"}}),
                "hel");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.headers.Get("Upload-Offset"), "3");
  EXPECT_EQ(Patch("/files/up-1", 3, "lo").status, 204);
  // An upload of length 0 is complete as soon as it is created, so "up-2" is reported without any
  // PATCH.
  Create(0);
  EXPECT_EQ(Completed(), (std::vector<std::string>{"up-1", "up-2"}));
}

TEST_F(TusTest, PartialUploadsConcatenateIntoTheFinalOne) {
  auto a = Do("POST", "/files/", H({{"Upload-Length", "3"}, {"Upload-Concat", "partial"}}));
  auto b = Do("POST", "/files/", H({{"Upload-Length", "2"}, {"Upload-Concat", "partial"}}));
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  EXPECT_EQ(Patch("/files/up-1", 0, "abc").status, 204);
  // Refused because "up-2" has no bytes yet. The refusal comes before the store makes an upload:
  // the final one created later still gets the id "up-3".
  auto early = Do("POST", "/files/", H({{"Upload-Concat", "final;/files/up-1 /files/up-2"}}));
  EXPECT_EQ(early.status, 400);
  EXPECT_THAT(early.body, HasSubstr("ERR_UPLOAD_NOT_FINISHED"));
  EXPECT_EQ(Patch("/files/up-2", 0, "de").status, 204);
  // Names one part by its Location value and the other by its path. Both forms are taken, and the
  // HEAD below gives both back as paths.
  auto fin = Do("POST", "/files/", H({{"Upload-Concat", "final;" + a.headers.Get("Location") + " /files/up-2"}}));
  ASSERT_EQ(fin.status, 201) << fin.body;
  EXPECT_EQ(ReadFile(store_->Bin("up-3")), "abcde");
  EXPECT_EQ(Do("HEAD", "/files/up-3").headers.Get("Upload-Concat"), "final;/files/up-1 /files/up-2");
  // Offset 5 is the true end of the joined file, so the 403 comes from the upload being final and
  // not from a wrong offset, which would give 409.
  auto patch = Patch("/files/up-3", 5, "x");
  EXPECT_EQ(patch.status, 403);
  // Looks at the last entry only and leaves open whether the partial uploads are reported as well.
  EXPECT_EQ(Completed().back(), "up-3");
}

TEST_F(TusTest, TerminationRemovesTheUpload) {
  const std::string path = Create(4);
  auto res = Do("DELETE", path);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(terminated_, std::vector<std::string>{"up-1"});
  EXPECT_EQ(Do("HEAD", path).status, 404);
  EXPECT_FALSE(fs::exists(store_->Bin("up-1")));
}

// A store that fails part way keeps what it wrote; the client resumes from
// the offset the answer gives.
TEST_F(TusTest, FailedWriteKeepsTheOffsetOfWhatWasStoredAndResumes) {
  const std::string path = Create(10);
  // The store keeps "0123", throws with the code below and clears the limit, so the PATCH at
  // offset 4 can deliver the other 6 bytes.
  store_->fail_after_ = 4;
  store_->fail_code_ = "E_INSUFFICIENT_DISK_QUOTA";
  auto res = Patch(path, 0, "0123456789");
  EXPECT_EQ(res.status, 507);
  EXPECT_EQ(res.headers.Get("Upload-Offset"), "4");
  EXPECT_EQ(Offset(path), "4");
  EXPECT_EQ(Patch(path, 4, "456789").status, 204);
  EXPECT_EQ(ReadFile(store_->Bin("up-1")), "0123456789");
}

TEST_F(TusTest, FailedFinishIsRetriedByTheNextPatch) {
  const std::string path = Create(3);
  // All 3 bytes get stored and only the finish fails. The upload is then whole but not reported as
  // complete.
  store_->fail_finish_ = 1;
  EXPECT_EQ(Patch(path, 0, "abc").status, 500);
  EXPECT_TRUE(Completed().empty());
  // An empty chunk at the end of the upload adds nothing, but it makes the handler try the finish
  // again.
  EXPECT_EQ(Patch(path, 3, "").status, 204);
  EXPECT_EQ(Completed(), std::vector<std::string>{"up-1"});
}

TEST_F(TusTest, HeadFinishesACompleteUploadForAStoreThatForgetsFinishedOnes) {
  const std::string path = Create(3);
  store_->fail_finish_ = 1;
  EXPECT_EQ(Patch(path, 0, "abc").status, 500);
  // Without the option the offset alone is reported, and nothing finishes.
  EXPECT_EQ(Offset(path), "3");
  EXPECT_TRUE(Completed().empty());

  // The running server uses the new handler from the next request on. The store is shared, so the
  // upload with its 3 bytes is still there.
  handler_ = std::make_unique<Handler>(Config{
      .base_path = "/files/",
      .store = store_,
      .finish_on_head = true,
      .on_complete = [this](const FileInfo& i) { Note(completed_, i.id); },
  });
  // The failure set earlier was used up by the PATCH, so it is set again to make the first finish
  // by HEAD fail too.
  store_->fail_finish_ = 1;
  EXPECT_EQ(Do("HEAD", path).status, 500);  // a failing finish is never reported as complete
  EXPECT_TRUE(Completed().empty());
  auto res = Do("HEAD", path);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Upload-Offset"), "3");
  EXPECT_EQ(Completed(), std::vector<std::string>{"up-1"});
}

TEST_F(TusTest, LargeChunksStreamThroughInPieces) {
  const std::int64_t size = 24 << 20;  // far above the server's body limit
  const std::string path = Create(size);
  std::string data(static_cast<std::size_t>(size), 'z');
  // One odd byte in a run of equal ones, so that a piece stored in the wrong place would change
  // the file and not go unnoticed.
  data[12345] = 'q';
  auto res = Patch(path, 0, data);
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(ReadFile(store_->Bin("up-1")), data);
  EXPECT_LE(store_->largest_read_, 32u * 1024);
}

// Operations on one upload take turns: of two chunks sent at the same
// offset at once, one is stored and the other is refused.
TEST_F(TusTest, ConcurrentChunksAtOneOffsetStoreOnlyOne) {
  // Length 8 leaves room after the winning 4 bytes. The upload is still open then, and the losers
  // are refused for their offset alone.
  const std::string path = Create(8);
  std::atomic<int> ok{0}, conflict{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      // Each thread sends its own letter at offset 0. Whichever comes first moves the offset to 4,
      // so the other three get 409.
      auto res = Patch(path, 0, std::string(4, static_cast<char>('a' + i)));
      if (res.status == 204) ++ok;
      if (res.status == 409) ++conflict;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), 3);
  EXPECT_EQ(Offset(path), "4");
}


// The protocol as a real client speaks it: tus-js-client under Node.js.
class TusClientTest : public TusTest {
 protected:
  // Needs the npm packages. Where CI is "true" their absence is a failure, so the tests cannot
  // drop out unnoticed; elsewhere the test is skipped. In both cases the test body does not run.
  void SetUp() override {
    if (!fs::exists(fs::path(SUNDREL_JS_DIR) / "node_modules/tus-js-client")) {
      // The null check comes first because building a std::string from a null pointer is
      // undefined.
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
        FAIL() << "the npm packages of scripts/js are missing: run scripts/setup.sh";
      }
      GTEST_SKIP() << "the npm packages of scripts/js are missing: run scripts/setup.sh";
    }
  }
  // Runs the client; the JSON lines it printed.
  std::vector<std::string> Upload(const fs::path& file, const std::string& extra) {
    // The options go to the script as one JSON argument. extra is placed just before the closing
    // brace, so it must be empty or start with a comma. Doubled braces are fmt's way to print one.
    const std::string options = fmt::format(R"({{"endpoint":"http://127.0.0.1:{}/files/","file":"{}",)"
                                            R"("chunkSize":{},"metadata":{{"filename":"big.bin"}}{}}})",
                                            server_->Port(), file.string(), 5 << 20, extra);
    osext::RunOptions o;
    // Ends a client that hangs, so that the test run does not wait on it for good.
    o.timeout = std::chrono::minutes(3);
    auto r = osext::Run({"node", (fs::path(SUNDREL_JS_DIR) / "tus_upload.mjs").string(), options}, o);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Checks only that the program started. How the run ended is judged by the caller from the
    // events, since one test wants the client to stop midway.
    EXPECT_TRUE(r.Started()) << r.Failure({"node"});
    return lines;
  }
  // Gives the first line of that event, or an empty string. It compares plain text, so the script
  // must print its JSON without spaces around the colon.
  static std::string Find(const std::vector<std::string>& lines, const std::string& event) {
    for (const auto& l : lines) {
      if (l.find("\"event\":\"" + event + "\"") != std::string::npos) return l;
    }
    return "";
  }
  static std::string UrlOf(const std::string& line) {
    auto at = line.find("\"url\":\"");
    if (at == std::string::npos) return "";
    // Skips the 7 characters of "url":" so that at stands on the first character of the address,
    // which runs up to the next quote.
    at += 7;
    return line.substr(at, line.find('"', at) - at);
  }
  // Writes exactly size bytes in blocks of 1 MiB, the last one cut to fit. The pattern shifts by
  // 131 from block to block: block 0 starts with 0, block 1 with 131, block 2 with 262 & 0xff = 6.
  // Swapped or repeated chunks therefore change the result.
  fs::path Source(std::size_t size) {
    const fs::path p = dir_ / "source.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < size; i += block.size()) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i / block.size() * 131 + j * 7) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - i)));
    }
    return p;
  }
};

TEST_F(TusClientTest, FiftyMebibytesInFiveMebibyteChunks) {
  const auto source = Source(50u << 20);
  auto lines = Upload(source, "");
  ASSERT_FALSE(Find(lines, "success").empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(Completed(), std::vector<std::string>{"up-1"});
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 50 MiB strings on a
  // mismatch.
  EXPECT_TRUE(ReadFile(store_->Bin("up-1")) == ReadFile(source));
  EXPECT_EQ(store_->infos_.at("up-1").meta_data.at("filename"), "big.bin");
  EXPECT_EQ(UrlOf(Find(lines, "success")), fmt::format("http://127.0.0.1:{}/files/up-1", server_->Port()));
}

TEST_F(TusClientTest, AClientKilledMidUploadResumesFromTheServersOffset) {
  const auto source = Source(50u << 20);
  // 20971520 bytes are 20 MiB, or four chunks of 5 MiB, which leaves 30 MiB for the second run.
  auto first = Upload(source, R"(,"killAfter":20971520)");
  ASSERT_TRUE(Find(first, "success").empty()) << ::testing::PrintToString(first);
  // The address the first client was given is the only thing the second one needs in order to go
  // on with the same upload.
  const std::string url = UrlOf(Find(first, "url"));
  ASSERT_FALSE(url.empty()) << ::testing::PrintToString(first);
  const auto before = store_->total_written_.load();
  EXPECT_GE(before, 20 << 20);
  EXPECT_TRUE(Completed().empty());

  auto second = Upload(source, R"(,"uploadUrl":")" + url + "\"");
  ASSERT_FALSE(Find(second, "success").empty()) << ::testing::PrintToString(second);
  // Nothing was sent twice: the second client went on from the offset.
  EXPECT_EQ(store_->total_written_.load(), 50 << 20);
  EXPECT_TRUE(ReadFile(store_->Bin("up-1")) == ReadFile(source));
  EXPECT_EQ(Completed(), std::vector<std::string>{"up-1"});
}

TEST(MetadataTest, ParsesPairsAndKeysWithoutValues) {
  EXPECT_EQ(ParseMetadata(""), (std::map<std::string, std::string>{}));
  // Covers a key given twice, where the later value wins, a space after a comma, which is dropped,
  // and a key without a value, which is kept with an empty one.
  EXPECT_EQ(ParseMetadata("filename d29ybGQ=, is-confidential ,filename aGVsbG8="),
            (std::map<std::string, std::string>{{"filename", "hello"}, {"is-confidential", ""}}));
  EXPECT_EQ(SerializeMetadata({{"b", "x"}, {"a", ""}}), "a ,b eA==");
  try {
    // The key and the space make this header 2 bytes longer than kMaxMetadataBytes.
    ParseMetadata("k " + std::string(kMaxMetadataBytes, 'A'));
    ADD_FAILURE() << "a header over the bound was taken";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrInvalidUploadMetadata));
  }
}

TEST(FileInfoTest, JSONHasExactlyTheRecordsKeys) {
  FileInfo info{.id = "u1", .size = 5, .meta_data = {{"k", "v"}}, .storage = {{"binPath", "/b"}}};
  const auto json = ToJSON(info);
  // The whole text is compared, so a new, renamed or reordered key fails here. Partial uploads
  // that were not set appear as null and not as an empty list.
  EXPECT_EQ(json,
            R"({"ID":"u1","IsFinal":false,"IsPartial":false,"MetaData":{"k":"v"},"Offset":0,"PartialUploads":null,)"
            R"("Size":5,"SizeIsDeferred":false,"Storage":{"binPath":"/b"}})");
  auto back = FromJSON(json);
  EXPECT_EQ(back.id, "u1");
  EXPECT_EQ(back.storage.at("binPath"), "/b");
  // An array in place of the record, and a value of the wrong type, both have to surface as the
  // project's own error type.
  EXPECT_THROW(FromJSON("[1]"), vask::errors::Error);
  EXPECT_THROW(FromJSON("{\"Size\":\"x\"}"), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::tus
