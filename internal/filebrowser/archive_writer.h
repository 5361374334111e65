#pragma once

// The archive formats of folder downloads, behind the archive writer's
// format interface, so that streamed and stored archives share them:
//
//   Archiver a = NewArchiver("tar.gz");     // a.extension == "tar.gz"
//   archive::ArchiveWriter({a.writer, fs, ...}).Write(out);
//
// zip (Deflate, default level; already compressed kinds stored), tar, and
// tar compressed with gzip, the Snappy framing format, xz, bzip2 (level 6)
// or LZ4 frames (level 9).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/archive/format.h"

namespace sundrel::filebrowser {

struct Archiver {
  std::shared_ptr<archive::FormatWriter> writer;
  std::string extension;
};

// "" and "zip", "tar", "tar.gz", "tar.sz", "tar.xz", "tar.bz2", "tar.lz4";
// anything else throws (kind unsupported) "format not implemented".
Archiver NewArchiver(std::string_view algo);
// Whether NewArchiver knows the format: a request naming another is the
// caller's mistake, refused before anything is walked.
bool IsArchiveAlgo(std::string_view algo);

// Whether a zip entry of this name is stored without compression (its
// lower-cased extension names an already compressed kind).
bool ZipStoresUncompressed(std::string_view entry_name);

// A compressing stage in front of an output; Finish writes the trailer.
class Compressor : public archive::Output {
 public:
  virtual void Finish() = 0;
};
// "gz", "sz" (Snappy framing), "xz", "bz2", "lz4"; null for anything else.
std::unique_ptr<Compressor> NewCompressor(std::string_view kind, archive::Output& out);

// CRC-32C (Castagnoli), as the Snappy framing format checks its chunks.
std::uint32_t Crc32c(std::string_view data);

}  // namespace sundrel::filebrowser
