/*
 * Drives libarchive's C writer behind the FormatWriter interface, for zip and for tar with one
 * class. Create configures the format and opens the stream, Write adds an entry with its data, and
 * Close finishes and frees the archive. libarchive hands finished bytes to WriteCallback, which
 * forwards them to the Output; an exception thrown there is parked in pending_ and thrown again
 * once control is back in C++ code.
 */
#include "vask/archive/format.h"

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace vask::archive {

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsLink() const { return S_ISLNK(mode); }

namespace {

using vask::errors::Error;
using vask::errors::Kind;

class LibarchiveWriter : public FormatWriter {
 public:
  LibarchiveWriter(bool zip, ZipSettings zip_settings) : zip_(zip), zip_settings_(std::move(zip_settings)) {}
  ~LibarchiveWriter() override {
    // Close sets ar_ to null, so this only frees an archive that was abandoned before Close, for
    // example after an exception.
    if (ar_) archive_write_free(ar_);
  }

  // Call it before Create, which passes the setting to libarchive. It also makes Write skip the
  // store_entry choice.
  void UseStore() override {
    if (!zip_) return;
    zip_settings_.compression_level = 0;
    zip_settings_.store = true;
  }

  void Create(Output& out) override {
    if (ar_) throw Error(Kind::kInternal, "archive writer already created");
    out_ = &out;
    ar_ = archive_write_new();
    if (!ar_) throw Error(Kind::kInternal, "archive_write_new failed");
    int rc = zip_ ? archive_write_set_format_zip(ar_) : archive_write_set_format_pax_restricted(ar_);
    if (rc == ARCHIVE_OK && zip_) {
      rc = archive_write_set_option(ar_, "zip", "compression", zip_settings_.store ? "store" : "deflate");
      if (rc == ARCHIVE_OK && !zip_settings_.store && zip_settings_.compression_level >= 0) {
        rc = archive_write_set_option(ar_, "zip", "compression-level",
                                      std::to_string(zip_settings_.compression_level).c_str());
      }
    }
    // Keeps libarchive from padding the last block to its full size, so the output ends where the
    // archive ends.
    if (rc == ARCHIVE_OK) rc = archive_write_set_bytes_in_last_block(ar_, 1);
    if (rc == ARCHIVE_OK) rc = archive_write_open2(ar_, this, nullptr, &WriteCallback, nullptr, nullptr);
    Check(rc, "open archive");
  }

  void Write(const Entry& entry, Content* content) override {
    if (!ar_) throw Error(Kind::kInternal, "archive writer not created");
    // The method stays set for later entries, so it is chosen anew for each one, in both
    // directions, and before its header is written.
    if (zip_ && !zip_settings_.store && zip_settings_.store_entry) {
      const bool store = zip_settings_.store_entry(entry.name);
      Check(store ? archive_write_zip_set_compression_store(ar_) : archive_write_zip_set_compression_deflate(ar_),
            "set compression");
    }
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, entry.name.c_str());
    archive_entry_set_mode(e, entry.info.mode);
    archive_entry_set_mtime(e, entry.info.mtime_sec, entry.info.mtime_nsec);
    // Only regular files carry data. A directory's own size, often 4096, would announce bytes that
    // never follow.
    archive_entry_set_size(e, entry.info.IsRegular() ? entry.info.size : 0);
    int rc = archive_write_header(ar_, e);
    archive_entry_free(e);
    Check(rc, "write header");
    if (!content) return;
    // A file that grew since its size was taken contributes exactly that size
    // (the header is written); one that shrank is an error.
    std::vector<char> buf(64 * 1024);
    std::int64_t left = entry.info.size;
    while (left > 0) {
      // Never asks for more than the header promised: a size of 100000 is read as at most 65536
      // bytes and then the remaining 34464.
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      std::size_t n = content->Read(buf.data(), want);
      if (n == 0) throw Error(Kind::kInternal, fmt::format("{} ended before its size", entry.name));
      la_ssize_t w = archive_write_data(ar_, buf.data(), n);
      if (w < 0) Check(static_cast<int>(w), "write data");
      left -= static_cast<std::int64_t>(n);
    }
  }

  // Frees and clears ar_ before anything is thrown, so a second Close or the destructor finds
  // nothing to do. The Output's own exception goes first, as it says more than the close status.
  void Close() override {
    if (!ar_) return;
    int rc = archive_write_close(ar_);
    archive_write_free(ar_);
    ar_ = nullptr;
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    if (rc != ARCHIVE_OK) throw Error(Kind::kInternal, "close archive failed");
  }

 private:
  // Called from C code, which an exception must not cross. It is stored, and -1 makes the
  // libarchive call fail so that Check or Close can throw it again.
  static la_ssize_t WriteCallback(struct archive*, void* self_ptr, const void* buf, size_t size) {
    auto* self = static_cast<LibarchiveWriter*>(self_ptr);
    try {
      self->out_->Write(std::string_view(static_cast<const char*>(buf), size));
      return static_cast<la_ssize_t>(size);
    } catch (...) {
      self->pending_ = std::current_exception();
      return -1;
    }
  }

  void Check(int rc, const char* what) {
    // libarchive's codes are negative and fall with severity, so this lets warnings through, such
    // as a name that could not be converted, and stops at failed and fatal.
    if (rc >= ARCHIVE_WARN) return;
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    const char* msg = ar_ ? archive_error_string(ar_) : nullptr;
    throw Error(Kind::kInternal, fmt::format("{}: {}", what, msg ? msg : "unknown error"));
  }

  bool zip_;
  ZipSettings zip_settings_;
  struct archive* ar_ = nullptr;
  Output* out_ = nullptr;
  std::exception_ptr pending_;
};


}  // namespace

std::unique_ptr<FormatWriter> NewZipWriter(ZipSettings settings) {
  return std::make_unique<LibarchiveWriter>(true, std::move(settings));
}
std::unique_ptr<FormatWriter> NewTarWriter() { return std::make_unique<LibarchiveWriter>(false, ZipSettings{}); }

}  // namespace vask::archive
