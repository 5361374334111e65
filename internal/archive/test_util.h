/*
 * Gives archive tests their inputs and a way to look at the results. TempDir and WriteFile build a
 * source tree on disk, StringOutput collects the archive in memory, and ReadArchive turns those
 * bytes back into entries for FilesOf and ExpectSafeNames. ZipMethods reads the raw bytes instead,
 * because a ReadEntry does not carry the compression method. SlowFileSystem wraps another file
 * system to stretch a run out in time.
 */
#pragma once

// Helpers of the archive tests: a temp folder tree, archives read back with
// libarchive, and a file system whose reads are slow.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/archive/file_system.h"
#include "internal/archive/format.h"

namespace sundrel::archive::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "archive-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the next reader sees the whole
  // content.
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StringOutput : public Output {
 public:
  void Write(std::string_view bytes) override { data.append(bytes); }
  std::string data;
};

struct ReadEntry {
  std::string name;
  bool dir = false;
  std::string content;
};

// Every entry of an archive (zip or tar), in order.
inline std::vector<ReadEntry> ReadArchive(const std::string& bytes) {
  std::vector<ReadEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  // Any result other than ARCHIVE_OK ends the list, the end of the archive and a read error alike.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ReadEntry r;
    r.name = archive_entry_pathname(e);
    r.dir = archive_entry_filetype(e) == AE_IFDIR;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.content.append(buf, static_cast<std::size_t>(n));
    out.push_back(r);
  }
  archive_read_free(a);
  return out;
}

// Folders are dropped, and of two files with the same name the later one wins.
inline std::map<std::string, std::string> FilesOf(const std::vector<ReadEntry>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    if (!e.dir) out[e.name] = e.content;
  }
  return out;
}

// Entry names must be relative and hold no ".." element.
inline void ExpectSafeNames(const std::vector<ReadEntry>& entries) {
  for (const auto& e : entries) {
    std::string n = e.name;
    if (!n.empty() && n.back() == '/') n.pop_back();
    EXPECT_FALSE(n.empty());
    EXPECT_NE(n.front(), '/') << n;
    // With a slash on both ends one search finds the element at the start, middle or end: "a/.."
    // becomes "/a/../" and matches, while "a..b" does not.
    EXPECT_EQ(("/" + n + "/").find("/../"), std::string::npos) << n;
  }
}

// Compression methods of the zip's local file headers, in order.
inline std::vector<int> ZipMethods(const std::string& zip) {
  std::vector<int> out;
  // Local headers are found by their signature, so file contents must not hold the same four
  // bytes. The method is the little-endian 16-bit value at offset 8: bytes 08 00 give 8, which is
  // deflate.
  for (std::size_t i = 0; (i = zip.find(std::string("PK\x03\x04", 4), i)) != std::string::npos; i += 4) {
    out.push_back(static_cast<unsigned char>(zip[i + 8]) | (static_cast<unsigned char>(zip[i + 9]) << 8));
  }
  return out;
}

// A file system whose reads give at most `chunk` bytes and take `delay` each.
class SlowFileSystem : public FileSystem {
 public:
  SlowFileSystem(std::shared_ptr<FileSystem> inner, std::chrono::milliseconds delay, std::size_t chunk)
      : inner_(std::move(inner)), delay_(delay), chunk_(chunk) {}
  FileInfo Stat(const std::string& p) override { return inner_->Stat(p); }
  FileInfo Lstat(const std::string& p) override { return inner_->Lstat(p); }
  std::unique_ptr<File> Open(const std::string& p) override {
    return std::make_unique<SlowFile>(inner_->Open(p), delay_, chunk_);
  }

 private:
  class SlowFile : public File {
   public:
    SlowFile(std::unique_ptr<File> f, std::chrono::milliseconds d, std::size_t c) : f_(std::move(f)), d_(d), c_(c) {}
    std::size_t Read(char* buf, std::size_t size) override {
      // The read that finds the end of the file is delayed as well: a caller that reads 10 bytes
      // in chunks of 4 until it gets 0 waits four times.
      std::this_thread::sleep_for(d_);
      return f_->Read(buf, std::min(size, c_));
    }
    std::vector<std::string> ReadDirNames() override { return f_->ReadDirNames(); }

   private:
    std::unique_ptr<File> f_;
    std::chrono::milliseconds d_;
    std::size_t c_;
  };
  std::shared_ptr<FileSystem> inner_;
  std::chrono::milliseconds delay_;
  std::size_t chunk_;
};

}  // namespace sundrel::archive::testing
