/*
 * Works out a file's mode value, extension, MIME type and content class. A MIME type comes either
 * from the extension, through a table built once per process, or from the first bytes, through
 * libmagic. ClassifyType reduces that type to a class and looks at the bytes itself only when the
 * type does not settle the matter. The table is not changed once built, while the libmagic handle
 * is shared state used under a mutex.
 */
#include "internal/filebrowser/file_type.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <magic.h>

#include "internal/filebrowser/utf8.h"
#include "vask/files/fd.h"
#include "vask/strings/strings.h"

namespace sundrel::filebrowser {

namespace {

// Registered types the table of a system may lack.
constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {"avif", "image/avif"}, {"css", "text/css; charset=utf-8"}, {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"}, {"html", "text/html; charset=utf-8"}, {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"}, {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"},
    {"mjs", "text/javascript; charset=utf-8"}, {"pdf", "application/pdf"}, {"png", "image/png"},
    {"svg", "image/svg+xml"}, {"wasm", "application/wasm"}, {"webp", "image/webp"},
    {"xml", "text/xml; charset=utf-8"},
};

constexpr const char* kSystemTables[] = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                                         "/etc/httpd/conf/mime.types"};

using MimeTable = std::unordered_map<std::string, std::string>;

// Keys are lower-case extensions without the dot. emplace never overwrites, so the first line
// naming an extension wins and the built-in types, added last, only fill gaps.
MimeTable LoadMimeTable() {
  MimeTable table;
  for (const char* file : kSystemTables) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = vask::strings::Trim(line);
      if (l.empty() || l.front() == '#') continue;
      std::istringstream fields{std::string(l)};
      std::string type, ext;
      fields >> type;
      while (fields >> ext) {
        // The rest of the line is a remark: "text/html html htm # pages" registers html and htm.
        if (ext.front() == '#') break;
        table.emplace(vask::strings::ToLowerAscii(ext), type);
      }
    }
    break;  // the first table found is the system's
  }
  for (const auto& [ext, type] : kBuiltinTypes) table.emplace(std::string(ext), std::string(type));
  return table;
}

}  // namespace

// The buffer is cut back to the count read: a 20-byte file must leave 20 bytes, as IsBinary would
// take leftover zeros for control characters.
bool ReadSniffBytes(int fd, std::string& out) {
  out.resize(kSniffLength);
  const ssize_t got = vask::files::ReadFull(fd, out.data(), out.size());
  if (got < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(got));
  return true;
}

std::uint32_t ModeValue(mode_t m) {
  std::uint32_t v = m & 0777;
  // The file type is a field of several bits, not a set of flags, so it is compared whole. A
  // regular file adds no bit; S_IFCHR | 0620 gives 2^26 + 2^21 + 0620.
  switch (m & S_IFMT) {
    case S_IFDIR: v |= 1u << 31; break;
    case S_IFLNK: v |= 1u << 27; break;
    case S_IFBLK: v |= 1u << 26; break;
    case S_IFCHR: v |= (1u << 26) | (1u << 21); break;
    case S_IFIFO: v |= 1u << 25; break;
    case S_IFSOCK: v |= 1u << 24; break;
    default: break;
  }
  if (m & S_ISUID) v |= 1u << 23;
  if (m & S_ISGID) v |= 1u << 22;
  if (m & S_ISVTX) v |= 1u << 20;
  return v;
}

std::string ExtensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // The npos case needs its own answer, since substr(npos) would throw.
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// Positions here count decoded characters, not bytes. A bad character well before the end settles
// the answer; one among the last four counts only if a good character follows the first bad one.
bool IsBinary(std::string_view bytes) {
  std::size_t n = 0;
  std::size_t first_bad = std::string_view::npos;
  std::size_t last_good_after_bad = std::string_view::npos;
  std::vector<std::size_t> bad;
  for (std::size_t i = 0; i < bytes.size();) {
    utf8::Rune r = utf8::Decode(bytes, i);
    if (r.code <= 8) return true;
    if (r.code == utf8::kReplacement) {
      bad.push_back(n);
      if (first_bad == std::string_view::npos) first_bad = n;
    } else if (first_bad != std::string_view::npos) {
      last_good_after_bad = n;
    }
    i += r.size;
    ++n;
  }
  for (std::size_t i : bad) {
    // The n > 4 test keeps the unsigned n - 4 from wrapping. Of 10 characters, a bad one at 0 to 5
    // means binary; at 6 to 9 the final return decides.
    if (n > 4 && i < n - 4) return true;
  }
  // Tolerated only as a character cut at the end of the buffer.
  return last_good_after_bad != std::string_view::npos;
}

std::string MimeTypeByExtension(std::string_view extension) {
  // Loaded at the first call and kept until exit, so later edits of the system's table go
  // unnoticed. Concurrent first calls wait for the one load.
  static const MimeTable table = LoadMimeTable();
  // Turns away an empty extension and the lone "." that ExtensionOf gives for "trailing.".
  if (extension.size() < 2 || extension.front() != '.') return {};
  auto it = table.find(vask::strings::ToLowerAscii(extension.substr(1)));
  return it == table.end() ? std::string() : it->second;
}

struct ContentSniffer::Impl {
  magic_t cookie = nullptr;
  bool loaded = false;
};

ContentSniffer::ContentSniffer() : impl_(std::make_unique<Impl>()) {}

ContentSniffer::~ContentSniffer() {
  if (impl_->cookie != nullptr) magic_close(impl_->cookie);
}

std::string ContentSniffer::Sniff(std::string_view bytes) {
  if (bytes.empty()) return "text/plain";
  std::lock_guard<std::mutex> lock(mu_);
  if (!impl_->loaded) {
    // Set before the attempt, so a failed load is not tried again: later calls with bytes then get
    // the fallback type.
    impl_->loaded = true;
    impl_->cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_ELF);
    if (impl_->cookie != nullptr && magic_load(impl_->cookie, nullptr) != 0) {
      magic_close(impl_->cookie);
      impl_->cookie = nullptr;
    }
  }
  if (impl_->cookie == nullptr) return "application/octet-stream";
  const char* type = magic_buffer(impl_->cookie, bytes.data(), bytes.size());
  // The text belongs to the handle and may change at its next use; it is copied into the result
  // while the lock is still held.
  return type != nullptr ? type : "application/octet-stream";
}

std::string ClassifyType(std::string_view mime, std::string_view bytes, std::int64_t size) {
  for (std::string_view word : {kTypeVideo, kTypeAudio, kTypeImage}) {
    if (mime.starts_with(word)) return std::string(word);
  }
  if (mime.ends_with(kTypePDF)) return std::string(kTypePDF);
  // A registered text type is believed without looking at the bytes, but the size limit holds
  // either way: exactly 10 MiB is still text, one byte more is a blob.
  if ((mime.starts_with(kTypeText) || !IsBinary(bytes)) && size <= kMaxTextFileSize) return std::string(kTypeText);
  return std::string(kTypeBlob);
}

}  // namespace sundrel::filebrowser
