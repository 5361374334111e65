/*
 * Runs Tar and TarWithHook on small trees built on disk and checks the archives they leave behind.
 * Each test works in its own TempDir, fills it mostly with WriteFile, packs a source directory
 * into a target beside it and reads the result with ReadBack, which uses libarchive, or ReadFile,
 * which gives the raw bytes. The failure tests catch vask::errors::Error and, where a partial
 * archive is expected, look at what reached the target before the throw.
 */
#include "vask/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace vask::archive {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for the length of one test. remove_all deletes symbolic links without
// following them, so the link tests lose only what lies inside this directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "archive-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& n) const { return path_ / n; }

 private:
  fs::path path_;
};

// Creates missing parents, so a name such as "sub/c" can be passed straight in. The temporary
// stream is destroyed at the end of its statement, which flushes and closes the file before Tar
// can look at it.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Entry {
  std::string name;
  mode_t type = 0;
  mode_t perm = 0;
  std::int64_t size = 0;
  std::string data;
  std::string link;
  std::int64_t mtime = 0;
};

// Reads an archive back with libarchive (an independent reader).
std::vector<Entry> ReadBack(const fs::path& path, bool* complete = nullptr) {
  // `complete` tells a clean end of archive from a read error. Without it the entries read up to
  // the error are still returned, which is what the partial-archive tests rely on.
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  std::vector<Entry> out;
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  int rc;
  // A warning is the C locale not converting a UTF-8 name; the entry is fine.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    Entry x;
    // The UTF-8 form is null when libarchive cannot convert the stored name; the name as stored is
    // used then.
    const char* utf8 = archive_entry_pathname_utf8(e);
    x.name = utf8 ? utf8 : archive_entry_pathname(e);
    x.type = archive_entry_filetype(e);
    x.perm = archive_entry_perm(e);
    x.size = archive_entry_size(e);
    x.mtime = archive_entry_mtime(e);
    // Null for anything but a link, so an empty `link` alone does not show that an entry is a
    // link; tests check `type` as well.
    if (const char* l = archive_entry_symlink(e)) x.link = l;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) x.data.append(buf, static_cast<std::size_t>(n));
    out.push_back(std::move(x));
  }
  // The loop also ends on a failure code; only ARCHIVE_EOF means that the end of the archive was
  // reached.
  if (complete) *complete = rc == ARCHIVE_EOF;
  archive_read_free(a);
  return out;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Pairs each extension with both the right and the wrong compression setting. An accepted name
// must give a readable archive, a refused one the exact message and the error code.
TEST(ArchiveTest, TargetNameMustFitCompression) {
  TempDir dir;
  fs::create_directory(dir / "etc");
  struct Case {
    std::string target;
    bool gzip;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a.tgz", true, ""},
      {"b.tar.gz", true, ""},
      {"c.tar", true, "incorrect filename extension; must be .tar.gz or .tgz"},
      {"d.gz", true, "incorrect filename extension; must be .tar.gz or .tgz"},
      {"e.tar", false, ""},
      {"f.tar.gz", false, "incorrect filename extension; must be .tar"},
      {"g.tgz", false, "incorrect filename extension; must be .tar"},
      {"h", false, "incorrect filename extension; must be .tar"},
  };
  for (const auto& c : cases) {
    fs::path target = dir / c.target;
    std::vector<Option> options;
    if (c.gzip) options.push_back(GzipWriter());
    if (c.error.empty()) {
      EXPECT_NO_THROW(Tar(target.string(), (dir / "etc").string(), options)) << c.target;
      EXPECT_EQ(Names(ReadBack(target)), std::vector<std::string>{"/etc"}) << c.target;
    } else {
      try {
        Tar(target.string(), (dir / "etc").string(), options);
        ADD_FAILURE() << c.target;
      } catch (const vask::errors::Error& e) {
        EXPECT_EQ(e.what(), c.error);
        EXPECT_TRUE(e.Has(kErrIncorrectExtension));
      }
      // The name has to be checked before the target is opened, or a refused call would leave an
      // empty file here.
      EXPECT_FALSE(fs::exists(target)) << c.target;
    }
  }
}

TEST(ArchiveTest, EmptyDirectoryGivesOneEntryWithoutTrailingSlash) {
  TempDir dir;
  fs::create_directory(dir / "etc");
  fs::path target = dir / "out.tar";
  Tar(target.string(), (dir / "etc").string());
  auto entries = ReadBack(target);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "/etc");
  EXPECT_EQ(entries[0].type, AE_IFDIR);
  // The stored name itself, not what a reader makes of it.
  std::string raw = ReadFile(target);
  // Fatal on purpose: the checks below index into the header and would read past a shorter file.
  ASSERT_GE(raw.size(), 3 * 512u);
  // A tar header starts with the name field, padded with NUL bytes, so c_str() stops right after
  // the name.
  EXPECT_EQ(std::string(raw.c_str()), "/etc");
  // Offset 156 of a tar header is the type flag, and '5' marks a directory.
  EXPECT_EQ(raw[156], '5');
  // 512 + 2 * 512 = 1536 bytes, so the archive is not padded to the customary 10240-byte record.
  EXPECT_EQ(raw.size(), 3 * 512u);  // header and the two end blocks
}

// The files are created out of order, so the expected list can only come from sorting. Byte order
// puts "B" (0x42) before "a" (0x61), which a case-insensitive or locale sort would not do.
TEST(ArchiveTest, TreeInWalkOrderWithContents) {
  TempDir dir;
  fs::path src = dir / "etc";
  WriteFile(src / "b.txt", "bee");
  WriteFile(src / "a.pem", std::string(1000, 'a'));
  WriteFile(src / "sub" / "c", "");
  WriteFile(src / "B", "upper");
  fs::permissions(src / "a.pem", fs::perms(0600));
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    fs::path target = dir / (gzip ? "tls-cert.tgz" : "tls-cert.tar");
    Tar(target.string(), src.string(), gzip ? std::vector<Option>{GzipWriter()} : std::vector<Option>{});
    if (gzip) {
      std::string raw = ReadFile(target);
      ASSERT_GE(raw.size(), 2u);
      // 0x1f 0x8b opens every gzip stream. ReadBack detects filters by itself and would accept a
      // plain tar under a .tgz name, so compression is checked here.
      EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
    }
    bool complete = false;
    auto entries = ReadBack(target, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(Names(entries),
              (std::vector<std::string>{"/etc", "/etc/B", "/etc/a.pem", "/etc/b.txt", "/etc/sub", "/etc/sub/c"}));
    ASSERT_EQ(entries.size(), 6u);
    // 1000 bytes do not fill two 512-byte blocks; the 24 bytes of padding must not show up in the
    // data.
    EXPECT_EQ(entries[2].data, std::string(1000, 'a'));
    EXPECT_EQ(entries[2].size, 1000);
    EXPECT_EQ(entries[2].perm, 0600u);
    EXPECT_EQ(entries[3].data, "bee");
    EXPECT_EQ(entries[4].type, AE_IFDIR);
    EXPECT_EQ(entries[5].size, 0);
    struct stat st {};
    ::stat((src / "b.txt").c_str(), &st);
    // One second of slack allows for a header that holds whole seconds, whether the fraction is
    // cut off or rounded.
    EXPECT_LE(std::abs(entries[3].mtime - st.st_mtim.tv_sec), 1);
  }
}

// With the slash kept, the last path element would be empty and the names would lose their "etc".
TEST(ArchiveTest, TrailingSlashOnSourceIsIgnored) {
  TempDir dir;
  WriteFile(dir / "etc" / "x", "1");
  Tar((dir / "o.tar").string(), (dir / "etc").string() + "/");
  EXPECT_EQ(Names(ReadBack(dir / "o.tar")), (std::vector<std::string>{"/etc", "/etc/x"}));
}

// Covers a link to a file, a relative link to a directory and a link to nothing. Following the
// second would add entries below "/etc/outdir"; following the third would fail the walk.
TEST(ArchiveTest, LinksAreStoredNotFollowed) {
  TempDir dir;
  WriteFile(dir / "outside" / "secret", "TOP-SECRET-CONTENT");
  fs::path src = dir / "etc";
  WriteFile(src / "real", "ok");
  fs::create_symlink(dir / "outside" / "secret", src / "escape");
  fs::create_symlink("../outside", src / "outdir");
  fs::create_symlink("/nonexistent/target", src / "dangling");
  fs::path target = dir / "o.tar";
  Tar(target.string(), src.string());
  auto entries = ReadBack(target);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"/etc", "/etc/dangling", "/etc/escape", "/etc/outdir", "/etc/real"}));
  for (const auto& e : entries) {
    if (e.name == "/etc" || e.name == "/etc/real") continue;
    EXPECT_EQ(e.type, AE_IFLNK) << e.name;
    EXPECT_EQ(e.link, "") << e.name;
    EXPECT_EQ(e.size, 0) << e.name;
  }
  // The target is an uncompressed .tar, so leaked content would be visible as plain bytes.
  EXPECT_EQ(ReadFile(target).find("TOP-SECRET"), std::string::npos);
}

// The rule holds for the root of the walk too: a linked source gives one link entry and nothing
// from the directory behind it.
TEST(ArchiveTest, SourceThatIsALinkIsNotEntered) {
  TempDir dir;
  WriteFile(dir / "outside" / "secret", "TOP-SECRET-CONTENT");
  fs::create_directory_symlink(dir / "outside", dir / "etc");
  Tar((dir / "o.tar").string(), (dir / "etc").string());
  auto entries = ReadBack(dir / "o.tar");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "/etc");
  EXPECT_EQ(entries[0].type, AE_IFLNK);
  EXPECT_EQ(ReadFile(dir / "o.tar").find("TOP-SECRET"), std::string::npos);
}

TEST(ArchiveTest, OddAndLongNamesSurvive) {
  TempDir dir;
  fs::path src = dir / "etc";
  // With "/etc/" in front the name has 156 characters, more than the 100-byte name field. It
  // splits at a slash into a 95-byte prefix and a 60-byte name.
  std::string long_ascii = std::string(90, 'd') + "/" + std::string(60, 'f');  // needs the ustar prefix
  // The last element alone has 150 characters, so no split at a slash makes it fit the name field.
  std::string very_long = std::string(120, 'p') + "/" + std::string(150, 'q');  // needs an extended header
  std::string unicode = "сертификат-" + std::string(10, 'x');
  std::vector<std::string> names = {"..evil", "-rf", "new\nline", "back\\slash", "sp ace", unicode, long_ascii, very_long};
  for (const auto& n : names) WriteFile(src / n, "content of " + n);
  Tar((dir / "o.tgz").string(), src.string(), {GzipWriter()});
  bool complete = false;
  auto entries = ReadBack(dir / "o.tgz", &complete);
  EXPECT_TRUE(complete);
  std::map<std::string, std::string> files;
  for (const auto& e : entries) {
    // The two long names bring parent directories as entries of their own; only the files are
    // compared.
    if (e.type == AE_IFREG) files[e.name] = e.data;
  }
  // operator[] gives an empty string for a name that is not in the archive, so a lost or altered
  // name fails as a content mismatch.
  for (const auto& n : names) EXPECT_EQ(files["/etc/" + n], "content of " + n) << n;
}

// Opening a FIFO for reading blocks until a writer appears, so a packer that opened it would hang
// here instead of failing.
TEST(ArchiveTest, FifoIsStoredWithoutBeingOpened) {
  TempDir dir;
  fs::path src = dir / "etc";
  fs::create_directory(src);
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  Tar((dir / "o.tar").string(), src.string());
  auto entries = ReadBack(dir / "o.tar");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].type, AE_IFIFO);
}

TEST(ArchiveTest, GrowingFileContributesSizeAtHeader) {
  TempDir dir;
  fs::path src = dir / "etc";
  WriteFile(src / "a.log", "0123456789");
  WriteFile(src / "b", "after");
  fs::path target = dir / "o.tar";
  // The hook appends 24 bytes once the header has promised 10. Copying all 34 would push the next
  // header out of place, which is why the entry after it is checked as well.
  detail::TarWithHook(target.string(), src.string(), {}, [&](const std::string& name) {
    if (name == "/etc/a.log") std::ofstream(src / "a.log", std::ios::app) << "MORE DATA THAT CAME LATE";
  });
  auto entries = ReadBack(target);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].data, "0123456789");
  EXPECT_EQ(entries[2].data, "after");
}

TEST(ArchiveTest, ShrinkingFileFailsAndLeavesPartialArchive) {
  TempDir dir;
  fs::path src = dir / "etc";
  WriteFile(src / "a", "first");
  WriteFile(src / "b", std::string(5000, 'b'));
  WriteFile(src / "c", "never reached");
  fs::path target = dir / "o.tar";
  try {
    detail::TarWithHook(target.string(), src.string(), {}, [&](const std::string& name) {
      // The header already promises 5000 bytes when the file is cut to 10, so the data runs out
      // and the packer cannot take the header back.
      if (name == "/etc/b") fs::resize_file(src / "b", 10);
    });
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("unexpected EOF"), std::string::npos) << e.what();
  }
  ASSERT_TRUE(fs::exists(target));
  auto entries = ReadBack(target);
  // "/etc" and "/etc/a" were finished before the failure. Whether the reader also returns the
  // broken entry for "b" is left open, hence at least two.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[1].data, "first");
  EXPECT_EQ(ReadFile(target).find("never reached"), std::string::npos);
}

// "m.sock" sorts between "a" and "z", so the walk has packed one file and still has one to go when
// it meets the socket.
TEST(ArchiveTest, SocketStopsTheWalkAndLeavesPartialArchive) {
  TempDir dir;
  fs::path src = dir / "etc";
  WriteFile(src / "a", "first");
  WriteFile(src / "z", "after the socket");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (src / "m.sock").string();
  // sun_path is a small fixed array and strcpy checks no bounds; a long temporary directory path
  // must stop the test here.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  // bind is what creates the socket file in the source tree.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::path target = dir / "o.tgz";
  try {
    Tar(target.string(), src.string(), {GzipWriter()});
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("sockets not supported"), std::string::npos) << e.what();
  }
  ::close(s);
  auto entries = ReadBack(target);
  // Both entries must be readable from the .tgz, so the data held by the compressor has to reach
  // the target even when the walk fails. The socket itself leaves no entry.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"/etc", "/etc/a"}));
}

TEST(ArchiveTest, MissingSourceAndUnwritableTarget) {
  TempDir dir;
  EXPECT_THROW(Tar((dir / "o.tar").string(), (dir / "missing").string()), vask::errors::Error);
  fs::create_directory(dir / "etc");
  // The parent directories of the target are not created on demand.
  EXPECT_THROW(Tar((dir / "no" / "such" / "o.tar").string(), (dir / "etc").string()), vask::errors::Error);
}

TEST(ArchiveTest, ExistingTargetIsReplaced) {
  TempDir dir;
  fs::create_directory(dir / "etc");
  WriteFile(dir / "o.tar", std::string(100000, 'z'));
  Tar((dir / "o.tar").string(), (dir / "etc").string());
  // The old file had 100000 bytes; 1536 shows that it was truncated and not just overwritten from
  // the start.
  EXPECT_EQ(fs::file_size(dir / "o.tar"), 3 * 512u);
}

}  // namespace
}  // namespace vask::archive
