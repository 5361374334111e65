#pragma once

// Streaming archive writers over libarchive (zip with Deflate and zip64 as
// needed, and POSIX tar): entries go in one by one and the archive comes out
// of an Output, so nothing is held whole in memory. The download archives
// and the backup engines build on NewZipWriter and NewTarWriter.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vask::archive {

// Where archive bytes go. Write throws on failure.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// A file's content. Read gives 0 at the end and throws on failure.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::size_t Read(char* buf, std::size_t size) = 0;
};

struct FileInfo {
  std::string name;  // last element of the path
  std::int64_t size = 0;
  mode_t mode = 0;   // type and permission bits
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  dev_t dev = 0;
  ino_t ino = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsLink() const;
};

struct Entry {
  FileInfo info;
  std::string name;         // the entry name inside the archive: relative, no ".."
  std::string source_path;  // always empty here
};

class FormatWriter {
 public:
  virtual ~FormatWriter() = default;
  // Starts an archive written into `out` (which must outlive Close).
  virtual void Create(Output& out) = 0;
  // Adds an entry; `content` is null for a folder.
  virtual void Write(const Entry& entry, Content* content) = 0;
  // Finishes the archive (for zip: the central directory).
  virtual void Close() = 0;
  // Stored archives: a zip writer switches to level 0 and method store; the
  // tar family keeps its settings.
  virtual void UseStore() {}
};

struct ZipSettings {
  int compression_level = -1;  // -1: the library's default
  bool store = false;          // method store (0) instead of deflate
  // Entries (by entry name) stored without compression in a deflated zip.
  std::function<bool(const std::string& entry_name)> store_entry;
};
std::unique_ptr<FormatWriter> NewZipWriter(ZipSettings settings = {});
std::unique_ptr<FormatWriter> NewTarWriter();

}  // namespace vask::archive
