/*
 * Tests downloads end to end: a local test server passes each request to the client, and the tests
 * look at the HTTP answer. Get stores the path and options under mu_, the handler copies them and
 * calls DownloadResource or DownloadUnusedDriveFolder, and returned_ keeps what that call
 * returned. Streamed archives are saved and read back with the standard command line tools, so the
 * formats are judged by other programs. Stored archives end in FakeStore, which records the
 * request instead of writing anything.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <snappy-c.h>

#include "internal/archive/errors.h"
#include "internal/filebrowser/archive_writer.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/test_drive.h"
#include "pkg/osext/run.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filebrowser {
namespace {

namespace fs = std::filesystem;
namespace http = vask::http::server;
using testing::DriveTest;

// The letters A to Z repeated, so slices from different offsets differ: byte 0 is 'A', while byte
// 90 is 'M' because 90 % 26 is 12.
std::string Bytes100() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

// Whole seconds, because an HTTP date has no finer unit and the precondition tests compare for
// equality.
void SetMtime(const fs::path& p, std::int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Runs a standard tool; its output, failing the test when it fails.
std::string Tool(const std::vector<std::string>& argv) {
  osext::RunOptions options;
  // Error output joins the normal output, so a warning from a tool also shows up in the text that
  // callers compare.
  options.stderr_mode = osext::StderrMode::kMerge;
  auto r = osext::Run(argv, options);
  EXPECT_TRUE(r.Succeeded()) << argv.front() << " " << argv.back() << ": " << r.Failure(argv) << " " << r.out;
  return r.out;
}

// Keeps the last request for inspection. With fail set it throws before recording, which leaves
// the earlier request in last.
class FakeStore : public ArchiveStore {
 public:
  archive::ArchivePath CreateArchive(archive::CreateArchiveParam param) override {
    if (fail) throw archive::ErrArchiveAlreadyExists();
    last = std::move(param);
    archive::ArchivePath p;
    p.id = "0b7c55a4-4f39-4c8e-9c53-7f1a5b3d2e10";
    // param has been moved from, so the name is read from last.
    p.name = last.write.name;
    return p;
  }
  bool fail = false;
  archive::CreateArchiveParam last;
};

class DownloadTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    server_ = std::make_unique<http::testing::TestServer>([this](http::ResponseWriter& w, http::Request& req) {
      std::string path;
      ArchiveOpt opt;
      bool unused = false;
      {
        // The lock covers only the copies; the download runs without it.
        std::lock_guard lock(mu_);
        path = path_;
        opt = opt_;
        unused = unused_folder_;
      }
      int status = unused ? fb_.DownloadUnusedDriveFolder(req, w, path, opt) : fb_.DownloadResource(req, w, path, opt);
      returned_ = status;
      // A refusal leaves the headers unwritten, and its status is sent from here. A download that
      // began its answer has already sent its own.
      if (!w.HeaderWritten()) w.WriteHeader(status);
    });
  }
  void TearDown() override {
    // The handler uses the drive and the client, so the server goes first, before the base fixture
    // takes the drive down.
    server_.reset();
    DriveTest::TearDown();
  }
  http::testing::ClientResponse Get(const std::string& path, const http::Headers& headers = {},
                                    const ArchiveOpt& opt = {}, const std::string& target = "/content") {
    {
      std::lock_guard lock(mu_);
      path_ = path;
      opt_ = opt;
    }
    // Cleared before each request; otherwise Returned could hand back the value of the previous
    // one.
    returned_ = 0;
    return http::testing::Do(server_->Port(), "GET", target, headers);
  }
  // What the handler returned. The answer can reach the client before the
  // handler has returned (its body is sent from inside), so this waits a
  // little for it.
  int Returned() const {
    // Up to 500 waits of 10 ms, about five seconds. The result is 0 when the handler has still not
    // returned by then.
    for (int i = 0; i < 500 && returned_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return returned_.load();
  }
  static http::Headers H(std::string name, std::string value) {
    http::Headers h;
    h.Set(name, std::move(value));
    return h;
  }
  std::string Save(const std::string& body, const std::string& name) {
    fs::path p = base_ / name;
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }

  std::string Logs() const {
    std::string all;
    for (const auto& line : log_.Lines()) all += line + "\n";
    return all;
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  // Members are built in the order of declaration, so log_ and store_ must stay above this line,
  // which uses them.
  Client fb_{paths_, log_.Logger(), nullptr, store_};
  std::mutex mu_;
  std::string path_;
  ArchiveOpt opt_;
  bool unused_folder_ = false;  // answered by DownloadUnusedDriveFolder (set before a request)
  std::atomic<int> returned_{0};
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(DownloadTest, WholeFileAndHeaders) {
  // The space and the semicolon would break a plain header value; they must arrive as %20 and %3B.
  Write(data_ / "a b;c.txt", Bytes100());
  auto r = Get(D("a b;c.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Bytes100());
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''a%20b%3Bc.txt");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private");
  EXPECT_EQ(r.headers.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(r.headers.Get("Content-Length"), "100");
  EXPECT_TRUE(r.headers.Get("Content-Type").starts_with("text/plain")) << r.headers.Get("Content-Type");
  EXPECT_FALSE(r.headers.Get("Last-Modified").empty());
  EXPECT_FALSE(r.headers.Has("Etag"));
}

TEST_F(DownloadTest, Ranges) {
  Write(data_ / "f.bin", Bytes100());
  // Both ends of a range count, so 0-9 is ten bytes. The client sees 206 while the handler returns
  // 200.
  auto r = Get(D("f.bin"), H("Range", "bytes=0-9"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, Bytes100().substr(0, 10));
  EXPECT_EQ(r.headers.Get("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(Returned(), 200);

  // A range without a start counts from the end: the last five of 100 bytes begin at 95.
  r = Get(D("f.bin"), H("Range", "bytes=-5"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, Bytes100().substr(95));

  r = Get(D("f.bin"), H("Range", "bytes=0-4,90-"));
  EXPECT_EQ(r.status, 206);
  const std::string ct = r.headers.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  const std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(std::to_string(r.body.size()), r.headers.Get("Content-Length"));
  EXPECT_NE(r.body.find("Content-Range: bytes 0-4/100\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("Content-Range: bytes 90-99/100\r\n"), std::string::npos);
  // Each part is its headers, an empty line, the bytes and the next boundary; the last boundary
  // ends in two more dashes.
  EXPECT_NE(r.body.find("\r\n\r\n" + Bytes100().substr(0, 5) + "\r\n--" + boundary), std::string::npos);
  EXPECT_NE(r.body.find("\r\n\r\n" + Bytes100().substr(90) + "\r\n--" + boundary + "--\r\n"), std::string::npos);

  // The last byte is 99, so a range starting at 100 already lies past the end. The answer names
  // the real size for the client to correct itself.
  for (const char* bad : {"bytes=100-", "bytes=200-300"}) {
    r = Get(D("f.bin"), H("Range", bad));
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.headers.Get("Content-Range"), "bytes */100") << bad;
  }
  r = Get(D("f.bin"), H("Range", "pages=1-2"));
  EXPECT_EQ(r.status, 416);
}

TEST_F(DownloadTest, DatePreconditionsAndIfRange) {
  Write(data_ / "f.bin", Bytes100());
  const std::int64_t mtime = 1700000000;
  SetMtime(data_ / "f.bin", mtime);
  http::Headers h = H("Range", "bytes=0-9");
  // If-Range asks for the part only if the file is unchanged. A date before the modification time
  // means that it has changed, so the range is ignored and the whole file is sent.
  h.Set("If-Range", FormatHTTPDate(mtime - 3600));  // older than the file
  auto r = Get(D("f.bin"), h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Bytes100());

  h.Set("If-Range", FormatHTTPDate(mtime));
  EXPECT_EQ(Get(D("f.bin"), h).status, 206);

  // A date equal to the modification time counts as not modified, hence 304. One second earlier,
  // the file is newer: 200 here, and 412 for If-Unmodified-Since.
  r = Get(D("f.bin"), H("If-Modified-Since", FormatHTTPDate(mtime)));
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(Get(D("f.bin"), H("If-Modified-Since", FormatHTTPDate(mtime - 1))).status, 200);
  EXPECT_EQ(Get(D("f.bin"), H("If-Unmodified-Since", FormatHTTPDate(mtime - 1))).status, 412);
  EXPECT_EQ(Get(D("f.bin"), H("If-Unmodified-Since", FormatHTTPDate(mtime))).status, 200);
}

// Where a link leads decides, not that it is a link: "fine" stays in the drive and is served,
// while "leak" and "root" leave it and give 403.
TEST_F(DownloadTest, LinksLeavingTheDriveAndMissingItems) {
  Write(other_ / "secret.txt", "another user's");
  fs::create_symlink(other_ / "secret.txt", data_ / "leak");
  fs::create_symlink("/", data_ / "root");
  Write(data_ / "inside.txt", "mine");
  fs::create_symlink("inside.txt", data_ / "fine");
  EXPECT_EQ(Get(D("leak")).status, 403);
  EXPECT_EQ(Get(D("root")).status, 403);
  EXPECT_EQ(Get(D("missing")).status, 404);
  auto r = Get(D("fine"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "mine");
}

class ArchiveDownloadTest : public DownloadTest {
 protected:
  // The three files differ on purpose: one that compresses well, one with an upper-case extension
  // of a compressed kind, and one in a subfolder.
  void SetUp() override {
    DownloadTest::SetUp();
    fs::create_directories(data_ / "folder" / "sub");
    Write(data_ / "folder" / "a.txt", std::string(5000, 'a'));
    Write(data_ / "folder" / "photo.JPG", "jpeg bytes");
    Write(data_ / "folder" / "sub" / "b.txt", "bbb");
  }
  ArchiveOpt Streamed(std::string algo) {
    ArchiveOpt opt;
    opt.algo = std::move(algo);
    opt.streaming = true;
    return opt;
  }
};

// Every format, read back by its standard tool.
TEST_F(ArchiveDownloadTest, EveryFormatReadsBack) {
  struct Case {
    std::string algo;
    std::vector<std::string> decompress;  // to standard output; empty: none
  } cases[] = {
      {"tar", {}},
      {"tar.gz", {"gzip", "-dc"}},
      {"tar.xz", {"xz", "-dc"}},
      {"tar.bz2", {"bzip2", "-dc"}},
      {"tar.lz4", {"lz4", "-dc"}},
  };
  for (const auto& c : cases) {
    auto r = Get(D("folder"), {}, Streamed(c.algo));
    ASSERT_EQ(r.status, 200) << c.algo << Logs();
    EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''folder." + c.algo);
    std::string file = Save(r.body, "out." + c.algo);
    // A plain tar is read as it is; the others are unpacked to standard output first and saved
    // again as a tar.
    if (!c.decompress.empty()) {
      auto argv = c.decompress;
      argv.push_back(file);
      file = Save(Tool(argv), "out-" + c.algo + ".tar");
    }
    auto names = Lines(Tool({"tar", "-tf", file}));
    std::set<std::string> got(names.begin(), names.end());
    // The names are relative to the chosen folder, without "folder/" in front.
    EXPECT_TRUE(got.count("a.txt") && got.count("sub/b.txt") && got.count("photo.JPG"))
        << c.algo << ": " << Tool({"tar", "-tf", file});
    EXPECT_EQ(Tool({"tar", "-xOf", file, "sub/b.txt"}), "bbb") << c.algo;
  }
}

TEST_F(ArchiveDownloadTest, ZipPassesUnzipAndStoresCompressedKinds) {
  auto r = Get(D("folder"), {}, Streamed("zip"));
  ASSERT_EQ(r.status, 200) << Logs();
  const std::string file = Save(r.body, "out.zip");
  const std::string tested = Tool({"unzip", "-t", file});
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  const std::string listing = Tool({"unzip", "-v", file});
  for (const auto& line : Lines(listing)) {
    // The content is plain text, so only the name marks this entry as an already compressed kind,
    // and the upper-case extension must be recognized too.
    if (line.find("photo.JPG") != std::string::npos) {
      EXPECT_NE(line.find("Stored"), std::string::npos) << line;
    }
    if (line.find("a.txt") != std::string::npos) {
      EXPECT_NE(line.find("Defl"), std::string::npos) << line;
    }
  }
}

// A reader of the Snappy framing format: checks every chunk's CRC-32C.
std::string UnframeSnappy(std::string_view in) {
  // The length is given because the literal contains zero bytes, at which a conversion from a
  // plain C string would stop.
  const std::string_view kIdentifier("\xff\x06\x00\x00sNaPpY", 10);
  EXPECT_TRUE(in.starts_with(kIdentifier));
  in.remove_prefix(kIdentifier.size());
  std::string out;
  while (in.size() >= 4) {
    // A chunk starts with one type byte and a three-byte length, lowest byte first: 05 01 00 means
    // 5 + 256 = 261 bytes.
    const unsigned type = static_cast<unsigned char>(in[0]);
    const std::size_t len = static_cast<unsigned char>(in[1]) | static_cast<unsigned char>(in[2]) << 8 |
                            static_cast<std::size_t>(static_cast<unsigned char>(in[3])) << 16;
    in.remove_prefix(4);
    EXPECT_LE(len, in.size());
    std::string_view chunk = in.substr(0, len);
    in.remove_prefix(len);
    // Type 0 holds compressed data and type 1 plain data; chunks of other types, such as padding,
    // carry nothing to output.
    if (type != 0 && type != 1) continue;
    std::uint32_t masked = 0;
    // The first four bytes of a data chunk are the checksum, lowest byte first. It covers the
    // uncompressed data, so it can be checked only after unpacking.
    for (int i = 0; i < 4; ++i) masked |= static_cast<std::uint32_t>(static_cast<unsigned char>(chunk[i])) << (8 * i);
    chunk.remove_prefix(4);
    std::string data(chunk);
    if (type == 0) {
      std::size_t n = 0;
      EXPECT_EQ(snappy_uncompressed_length(chunk.data(), chunk.size(), &n), SNAPPY_OK);
      data.resize(n);
      EXPECT_EQ(snappy_uncompress(chunk.data(), chunk.size(), data.data(), &n), SNAPPY_OK);
      // The framing format allows at most 65536 bytes of uncompressed data in one chunk.
      EXPECT_LE(n, 65536u);
    }
    const std::uint32_t c = Crc32c(data);
    // The format stores a masked checksum: rotated right by 15 bits, plus a constant, wrapping at
    // 32 bits. The reader masks its own value and compares the two.
    EXPECT_EQ(masked, ((c >> 15) | (c << 17)) + 0xa282ead8u);
    out += data;
  }
  // One to three bytes left over would be a cut-off chunk header.
  EXPECT_TRUE(in.empty());
  return out;
}

TEST_F(ArchiveDownloadTest, SnappyFramedTarReadsBack) {
  // The well-known check value of CRC-32C. It tests Crc32c on its own, since the reader above uses
  // that same function to judge the stream.
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  // Three chunks hold at most 3 * 65536 = 196608 bytes, so this file needs at least four.
  Write(data_ / "folder" / "big.txt", std::string(200000, 'z'));  // several chunks
  auto r = Get(D("folder"), {}, Streamed("tar.sz"));
  ASSERT_EQ(r.status, 200);
  const std::string tar = Save(UnframeSnappy(r.body), "out.tar");
  EXPECT_TRUE(Tool({"tar", "-xOf", tar, "big.txt"}) == std::string(200000, 'z'));
}

// "loop" leads back to the folder itself and would nest without end if followed. The counts show
// that each real file appears once and that none is repeated below loop/.
TEST_F(ArchiveDownloadTest, LinksAreNeverFollowedOutOrRound) {
  fs::create_symlink(".", data_ / "folder" / "loop");
  fs::create_symlink("/", data_ / "folder" / "out");
  fs::create_symlink(other_, data_ / "folder" / "other");
  Write(other_ / "theirs.txt", "theirs");
  auto r = Get(D("folder"), {}, Streamed("tar"));
  ASSERT_EQ(r.status, 200);
  const auto names = Lines(Tool({"tar", "-tf", Save(r.body, "links.tar")}));
  std::map<std::string, int> count;
  for (const auto& n : names) {
    ++count[n];
    EXPECT_FALSE(n.starts_with("/")) << n;
    EXPECT_EQ(n.find(".."), std::string::npos) << n;
    EXPECT_EQ(n.find("etc/"), std::string::npos) << n;
    EXPECT_EQ(n.find("theirs"), std::string::npos) << n;
  }
  EXPECT_EQ(count["a.txt"], 1);
  EXPECT_EQ(count["sub/b.txt"], 1);
  EXPECT_EQ(count["loop/a.txt"], 0);
}

TEST_F(ArchiveDownloadTest, SelectionNamesAndRefusals) {
  fs::create_directories(data_ / "folder" / "etc");
  Write(data_ / "folder" / "etc" / "passwd", "folder's own");
  ArchiveOpt opt = Streamed("tar");
  // The climbing parts cannot go above the chosen folder: the name resolves to folder/etc/passwd,
  // and the content proves that the system's own file was not read.
  opt.files = {"../../etc/passwd"};
  auto r = Get(D("folder"), {}, opt);
  ASSERT_EQ(r.status, 200) << Logs();
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''passwd.tar");
  EXPECT_EQ(Tool({"tar", "-xOf", Save(r.body, "sel.tar"), "passwd"}), "folder's own");

  opt.algo = "rar";
  r = Get(D("folder"), {}, opt);
  EXPECT_EQ(r.status, 400);
  // An unknown format is refused before any archive byte is sent, so the client gets a plain 400.
  EXPECT_TRUE(r.body.empty());
}

// A download walked from a folder's handle (a link's shared item) reads
// nothing outside that folder: a link leaving it is refused as a file and
// left out of an archive, one that stays inside is followed; where nothing
// leaves, the archive is the same, byte for byte, as the drive's.
TEST_F(ArchiveDownloadTest, AWalkRootKeepsEveryReadBeneathIt) {
  Write(data_ / "outside.txt", "beside the folder");
  // Two links that both climb with "..": "up" leaves the folder, while "in" only goes from sub
  // back to folder/a.txt. They separate a rule about where a link ends from one about how it is
  // written.
  fs::create_symlink("../outside.txt", data_ / "folder" / "up");
  fs::create_symlink("../a.txt", data_ / "folder" / "sub" / "in");
  auto walked = [&](ArchiveOpt opt, const fs::path& root) {
    // Opened the way a share would hold its item: a handle used to look up paths, not to read. The
    // shared pointer keeps it open as long as a copy of the options exists.
    auto fd = std::make_shared<vask::files::UniqueFd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd->Valid());
    opt.walk_root = WalkRoot{.fd = fd, .path = root.string()};
    return opt;
  };
  const ArchiveOpt tar = Streamed("tar");
  const ArchiveOpt from_folder = walked(tar, data_ / "folder");

  struct Case {
    std::string path;
    int status;
    std::string body;
  } files[] = {
      {"folder/up", 403, ""},
      {"folder/sub/in", 200, std::string(5000, 'a')},
      {"folder/a.txt", 200, std::string(5000, 'a')},
      {"outside.txt", 403, ""},
      {"folder/../outside.txt", 403, ""},
  };
  for (const auto& c : files) {
    // The paths stay relative to the drive; the walk root only narrows what may be reached.
    // "outside.txt" is a valid file of the drive and is still refused.
    auto r = Get(D(c.path), {}, from_folder);
    EXPECT_EQ(r.status, c.status) << c.path << Logs();
    if (c.status == 200) EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The counterpart without a walk root: the same link is served, so the 403 above comes from the
  // root and not from a broken link.
  EXPECT_EQ(Get(D("folder/up")).body, "beside the folder") << "the drive's own download follows it";

  auto all = Get(D("folder"), {}, from_folder);
  ASSERT_EQ(all.status, 200) << Logs();
  EXPECT_EQ(all.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''folder.tar");
  auto names = Lines(Tool({"tar", "-tf", Save(all.body, "walked.tar")}));
  // "up" is missing from the list without failing the archive, and "sub/in" is stored as the file
  // it leads to.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"a.txt", "photo.JPG", "sub/", "sub/b.txt", "sub/in"}));
  EXPECT_EQ(Tool({"tar", "-xOf", Save(all.body, "walked.tar"), "sub/in"}), std::string(5000, 'a'));

  // Nothing leaves: the same bytes as the drive's download.
  EXPECT_EQ(Get(D("folder/sub"), {}, from_folder).body, Get(D("folder/sub"), {}, tar).body);
  // With the walk root one level higher, "up" no longer leaves it, so both archives contain it.
  EXPECT_EQ(Get(D("folder"), {}, walked(tar, data_)).body, Get(D("folder"), {}, tar).body);
  ArchiveOpt picked = tar;
  picked.files = {"sub/b.txt", "photo.JPG"};
  picked.flatten = true;
  const std::string drive_tar = Get(D("folder"), {}, picked).body;
  // Without this, two empty answers would pass as equal below.
  ASSERT_FALSE(drive_tar.empty());
  EXPECT_EQ(Get(D("folder"), {}, walked(picked, data_ / "folder")).body, drive_tar);

  // A stored archive reads through the same handle.
  ArchiveOpt stored = walked(ArchiveOpt{.algo = "zip"}, data_ / "folder");
  auto r = Get(D("folder/sub"), {}, stored);
  ASSERT_EQ(r.status, 202) << Logs();
  // The store is handed a file system to read from. Its paths count from the drive root, but what
  // leaves the held folder cannot be reached: Stat throws for the link "up" and for the file
  // beside the folder.
  ASSERT_NE(store_->last.write.fs, nullptr);
  EXPECT_EQ(store_->last.write.common_dir, "/folder/sub");
  EXPECT_EQ(store_->last.write.fs->Stat("/folder/sub/in").size, 5000);
  EXPECT_ANY_THROW(store_->last.write.fs->Stat("/folder/up"));
  EXPECT_ANY_THROW(store_->last.write.fs->Stat("/outside.txt"));
}

// The folders of personal drives no longer in use: a removed drive's in the
// system trash, a deactivated drive's whole folder.
class UnusedDriveDownloadTest : public ArchiveDownloadTest {
 protected:
  // Builds one removed drive in the system trash and one deactivated drive in its usual place,
  // each with data and trash. From here on, requests go to DownloadUnusedDriveFolder.
  void SetUp() override {
    ArchiveDownloadTest::SetUp();
    removed_ = srv_ / ".trashcan" / "homes" / "gone";
    fs::create_directories(removed_ / ".data" / "docs");
    fs::create_directories(removed_ / ".trashcan");
    Write(removed_ / ".data" / "a.txt", "alpha");
    Write(removed_ / ".data" / "docs" / "b.txt", "bravo");
    Write(removed_ / ".trashcan" / "old.txt", "old");
    deactivated_ = srv_ / "homes" / "u";
    fs::create_directories(deactivated_ / ".data");
    fs::create_directories(deactivated_ / ".trashcan");
    Write(deactivated_ / ".data" / "a.txt", "alpha");
    Write(deactivated_ / ".trashcan" / "t.txt", "trashed");
    Write(other_ / "secret.txt", "another user's");
    unused_folder_ = true;
  }
  // The names of a streamed tar of the folder, and the tar's file.
  std::pair<std::set<std::string>, std::string> Listing(const fs::path& folder) {
    auto r = Get(folder.string(), {}, Streamed("tar"));
    EXPECT_EQ(r.status, 200) << Logs();
    const std::string file = Save(r.body, "unused.tar");
    auto lines = Lines(Tool({"tar", "-tf", file}));
    return {std::set<std::string>(lines.begin(), lines.end()), file};
  }
  fs::path removed_, deactivated_;
};

TEST_F(UnusedDriveDownloadTest, RemovedDriveFollowsNoLink) {
  // Links out of the drive, inside it, and to a folder of it: none is
  // followed in the system trash.
  fs::create_symlink(other_ / "secret.txt", removed_ / ".data" / "leak");
  // "near" and "docs-link" stay within the drive and would be followed in a normal download. Their
  // absence from the list shows that a removed drive has the stricter rule.
  fs::create_symlink("a.txt", removed_ / ".data" / "near");
  fs::create_symlink("docs", removed_ / ".data" / "docs-link");
  fs::create_symlink("../.data/a.txt", removed_ / ".trashcan" / "up");
  fs::create_symlink("/", removed_ / "root");
  auto [names, file] = Listing(removed_);
  EXPECT_EQ(names, (std::set<std::string>{".data/", ".data/a.txt", ".data/docs/", ".data/docs/b.txt", ".trashcan/",
                                          ".trashcan/old.txt"}))
      << Tool({"tar", "-tf", file});
  EXPECT_EQ(Tool({"tar", "-xOf", file, ".data/docs/b.txt"}), "bravo");

  // Entries chosen and renamed as the caller asks, and stored archives.
  ArchiveOpt opt;
  opt.name = "gone";
  opt.files = {".data/a.txt", ".data/leak", ".trashcan"};
  // The keys are paths in the folder, the values the names wanted in the archive. A folder's new
  // name also applies to what lies below it, so old.txt ends up under "gone's Drive Trash/".
  opt.custom_file_paths = {{".data/a.txt", "a.txt"}, {".data/leak", "leak"}, {".trashcan", "gone's Drive Trash"}};
  EXPECT_EQ(Get(removed_.string(), {}, opt, "/api/archives").status, 202);
  // The chosen link still appears in the stored request. It is left out when the archive is
  // written, as the streamed one below shows.
  EXPECT_EQ(store_->last.write.selected_files, (std::vector<std::string>{"/.data/a.txt", "/.data/leak", "/.trashcan"}));
  opt.algo = "tar";
  opt.streaming = true;
  auto r = Get(removed_.string(), {}, opt);
  ASSERT_EQ(r.status, 200) << Logs();
  const std::string sel = Save(r.body, "sel.tar");
  auto lines = Lines(Tool({"tar", "-tf", sel}));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"a.txt", "gone's Drive Trash/", "gone's Drive Trash/old.txt"}));
}

TEST_F(UnusedDriveDownloadTest, DeactivatedDriveHoldsDataAndTrash) {
  // In the data root links stay followed while they stay inside it; in the
  // trash none is.
  fs::create_symlink("a.txt", deactivated_ / ".data" / "near");
  // This link stays in the drive's folder but leaves .data, and the data root is the limit that
  // counts, so it is missing from the list. "near" stays in .data and is stored as a file.
  fs::create_symlink("../.trashcan/t.txt", deactivated_ / ".data" / "to-trash");
  fs::create_symlink(other_ / "secret.txt", deactivated_ / ".data" / "leak");
  fs::create_symlink("../.data/a.txt", deactivated_ / ".trashcan" / "up");
  auto [names, file] = Listing(deactivated_);
  EXPECT_EQ(names, (std::set<std::string>{".data/", ".data/a.txt", ".data/near", ".trashcan/", ".trashcan/t.txt"}))
      << Tool({"tar", "-tf", file});
  EXPECT_EQ(Tool({"tar", "-xOf", file, ".data/near"}), "alpha");
  EXPECT_EQ(Tool({"tar", "-xOf", file, ".trashcan/t.txt"}), "trashed");

  // A data root swapped for a link is not entered.
  fs::rename(deactivated_ / ".data", deactivated_ / "real-data");
  fs::create_symlink(other_, deactivated_ / ".data");
  auto r = Get(deactivated_.string(), {}, Streamed("tar"));
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find("another user's"), std::string::npos);
}

// The pools' service folders are the client's own.
TEST_F(UnusedDriveDownloadTest, TheServiceFoldersAreTheClientsOwn) {
  auto [names, file] = Listing(deactivated_);
  EXPECT_TRUE(names.contains(".data/a.txt")) << Tool({"tar", "-tf", file});
}

TEST_F(UnusedDriveDownloadTest, OnlyTheseFoldersAndOnlyThisDownload) {
  fs::create_symlink(outside_, srv_ / ".trashcan" / "homes" / "evil");
  Write(outside_ / "x.txt", "outside");
  // Too high, too deep, a live drive or an unrelated folder gives 403. So does a spelling with
  // "..", even where it leads to the allowed folder, as removed_/../gone does.
  for (const fs::path& p : {srv_ / ".trashcan", srv_ / ".trashcan" / "homes", removed_ / ".data", removed_ / "..",
                            srv_ / "homes", data_, srv_ / "d", base_ / "outside",
                            fs::path(removed_.string() + "/../gone"), srv_ / "homes" / "u" / ".." / "v"}) {
    auto r = Get(p.string(), {}, Streamed("tar"));
    EXPECT_EQ(r.status, 403) << p;
  }
  // A removed drive's folder that is a link is not followed either.
  auto r = Get((srv_ / ".trashcan" / "homes" / "evil").string(), {}, Streamed("tar"));
  // The name fits the pattern of a removed drive, but the entry is a link; neither its content nor
  // its status 200 may appear.
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find("outside"), std::string::npos);
  // A fitting name with nothing behind it is 404, not 403.
  EXPECT_EQ(Get((srv_ / ".trashcan" / "homes" / "none").string(), {}, Streamed("tar")).status, 404);

  // Every other download still refuses them.
  unused_folder_ = false;
  EXPECT_EQ(Get(removed_.string(), {}, Streamed("tar")).status, 403);
  EXPECT_EQ(Get(deactivated_.string(), {}, Streamed("tar")).status, 403);
  EXPECT_EQ(Get((removed_ / ".data" / "a.txt").string()).status, 403);
}

// The names map is keyed by the path below the common folder. One plain file is its own common
// folder, but when flattened it is keyed below its parent. Flattening compares names without case,
// so x.txt and X.TXT clash and the second becomes "X (1).TXT". The last row shares the text
// "/d/f/ab", which ends inside a folder name, so the common folder is "/d/f".
TEST(ParseFilesTest, Table) {
  struct Case {
    std::vector<std::string> files;
    std::map<std::string, std::string> custom;
    bool flatten;
    std::string common;
    std::vector<std::string> paths;
    std::map<std::string, std::string> names;
  } cases[] = {
      {{}, {}, false, "/d/f", {"/d/f"}, {}},
      {{"../../etc/passwd"}, {}, false, "/d/f/etc/passwd", {"/d/f/etc/passwd"}, {}},
      {{"a/x.txt", "b/X.TXT"}, {}, true, "/d/f", {"/d/f/a/x.txt", "/d/f/b/X.TXT"},
       {{"a/x.txt", "x.txt"}, {"b/X.TXT", "X (1).TXT"}}},
      {{"a/x.txt", "a/x.txt"}, {}, true, "/d/f/a", {"/d/f/a/x.txt"}, {{"x.txt", "x.txt"}}},
      {{"a/x.txt", "a/y.txt"}, {{"a/y.txt", "renamed.txt"}}, false, "/d/f/a", {"/d/f/a/x.txt", "/d/f/a/y.txt"},
       {{"y.txt", "renamed.txt"}}},
      {{"ab/1", "abc/2"}, {}, false, "/d/f", {"/d/f/ab/1", "/d/f/abc/2"}, {}},
  };
  for (const auto& c : cases) {
    ArchiveOpt opt;
    opt.files = c.files;
    opt.custom_file_paths = c.custom;
    opt.flatten = c.flatten;
    ArchiveSelection sel = ParseFiles("/d/f", opt);
    EXPECT_EQ(sel.common_dir, c.common) << c.files.size();
    EXPECT_EQ(sel.paths, c.paths);
    EXPECT_EQ(sel.names, c.names);
  }
}

// The map carries the names used so far from call to call, so the order of these lines matters.
// The number goes before the extension and each name keeps its own case. The dot in "v1.0" belongs
// to a folder, so README counts as having no extension.
TEST(FixDuplicatedNamesTest, CaseInsensitiveAndDotAfterSlash) {
  std::map<std::string, bool> seen;
  EXPECT_EQ(FixDuplicatedNames(seen, "Report.pdf"), "Report.pdf");
  EXPECT_EQ(FixDuplicatedNames(seen, "report.PDF"), "report (1).PDF");
  EXPECT_EQ(FixDuplicatedNames(seen, "REPORT.pdf"), "REPORT (2).pdf");
  EXPECT_EQ(FixDuplicatedNames(seen, "v1.0/readme"), "v1.0/readme");
  EXPECT_EQ(FixDuplicatedNames(seen, "v1.0/README"), "v1.0/README (1)");
}

TEST_F(ArchiveDownloadTest, StoredArchive) {
  ArchiveOpt opt;
  opt.files = {"a.txt", "sub/b.txt"};
  opt.creator = "user-1";
  auto r = Get(D("folder"), {}, opt, "/api/v1/archives?x=1");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Returned(), 202);
  const std::string loc = r.headers.Get("Location");
  // The location is the request's path without its query, then the archive's id and name. The id
  // is the fixed one from FakeStore.
  EXPECT_TRUE(loc.starts_with("/api/v1/archives/0b7c55a4-4f39-4c8e-9c53-7f1a5b3d2e10/folder-")) << loc;
  EXPECT_TRUE(loc.ends_with(".zip")) << loc;
  EXPECT_EQ(store_->last.creator, "user-1");
  // The chosen names become paths from the drive root, not from the downloaded folder.
  EXPECT_EQ(store_->last.write.selected_files, (std::vector<std::string>{"/folder/a.txt", "/folder/sub/b.txt"}));
  EXPECT_EQ(store_->last.write.common_dir, "/folder");

  // A store that already has the archive must show up as a conflict, 409.
  store_->fail = true;
  EXPECT_EQ(Get(D("folder"), {}, opt, "/api/v1/archives").status, 409);
}

}  // namespace
}  // namespace sundrel::filebrowser
