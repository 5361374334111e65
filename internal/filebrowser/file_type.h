#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sundrel::filebrowser {

// Files above this size are never "text".
inline constexpr std::int64_t kMaxTextFileSize = 10 * 1024 * 1024;
// The bytes read for content sniffing.
inline constexpr std::size_t kSniffLength = 512;

inline constexpr std::string_view kTypeVideo = "video";
inline constexpr std::string_view kTypeAudio = "audio";
inline constexpr std::string_view kTypeImage = "image";
inline constexpr std::string_view kTypePDF = "pdf";
inline constexpr std::string_view kTypeText = "text";
inline constexpr std::string_view kTypeBlob = "blob";
inline constexpr std::string_view kTypeInvalidLink = "invalid_link";

// The mode value of the items: the nine permission bits plus flag bits for
// folder (31), link (27), device (26), pipe (25), socket (24), set-user-id
// (23), set-group-id (22), character device (21, with 26) and sticky (20).
std::uint32_t ModeValue(mode_t st_mode);

// The part of the name from its last "." on, dot included (".bashrc" is all
// extension); empty without a dot.
std::string ExtensionOf(std::string_view name);

// The first kSniffLength bytes of the open file `fd` (fewer when it is
// shorter) into `out`; false, with `out` empty, when the read fails.
bool ReadSniffBytes(int fd, std::string& out);

// Whether the bytes look binary: a control character up to 8, or a bad
// UTF-8 sequence anywhere but in a cut character at the end.
bool IsBinary(std::string_view bytes);

// The MIME type registered for an extension (".JPG" and ".jpg" alike) in
// the system's table; empty when none is.
std::string MimeTypeByExtension(std::string_view extension);

// Content-based MIME types (libmagic). One handle, used under its lock.
class ContentSniffer {
 public:
  ContentSniffer();
  ~ContentSniffer();
  // "text/plain" for no bytes; "application/octet-stream" when nothing fits.
  std::string Sniff(std::string_view bytes);

 private:
  struct Impl;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

// The content class from the MIME type (sniffed when none is registered),
// the first bytes and the size.
std::string ClassifyType(std::string_view mime, std::string_view bytes, std::int64_t size);

}  // namespace sundrel::filebrowser
