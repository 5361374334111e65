// The OneDrive content handlers: a backed-up file's bytes as a download,
// its preview with a detected type, its JPEG thumbnail, and the HLS
// manifest and media of a video, at a browse version.
#include "internal/api/m365backupapi/content_handlers.h"


#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/browse_handlers.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "pkg/ffmpeg/errors.h"
#include "internal/protect/m365backup/browse/browse.h"
#include "internal/protect/m365backup/media/errors.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace browse = protect::m365backup::browse;
namespace media = protect::m365backup::media;
namespace od = protect::m365backup::onedrive;

// The most one Read is asked for while serving. A range of 150,000 bytes takes at least three
// reads, of 65,536, 65,536 and 18,928 bytes.
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

bool Has(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }
bool PoolLocked(const std::exception& e) { return Has(e, protect::m365backup::model::kErrStoragePoolLocked); }

// Owns the reader and closes it at most once. After Close the pointer is null, so the destructor
// finds nothing left to do and a later Read gives 0, which callers take as the end.
class ReaderStream : public io::Stream {
 public:
  explicit ReaderStream(std::unique_ptr<protect::repository::v2::ObjectReader> r) : reader_(std::move(r)) {}
  ~ReaderStream() override { CloseQuietly(); }
  std::size_t Read(char* buf, std::size_t n) override { return reader_ ? reader_->Read(buf, n) : 0; }
  void Close() override {
    // The pointer is moved out before the call, so a reader whose Close throws is not closed a
    // second time by the destructor.
    if (auto r = std::move(reader_)) r->Close();
  }

 private:
  // Called from the destructor, which must not throw: during unwinding that would end the process.
  void CloseQuietly() noexcept {
    try {
      Close();
    } catch (const std::exception&) {
      // Closing a reader that failed mid-way has nothing left to report.
    }
  }
  std::unique_ptr<protect::repository::v2::ObjectReader> reader_;
};

// The bytes read ahead, then the rest of the stream.
class PrefixedStream : public io::Stream {
 public:
  PrefixedStream(std::string head, std::unique_ptr<io::Stream> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    // One Read never mixes the two sources. With a head of 512 bytes and 64 KiB asked for, the
    // first call gives 512 and the next goes to the rest, so callers must loop on short reads and
    // take only 0 as the end.
    if (pos_ < head_.size()) {
      const std::size_t k = std::min(n, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }
  void Close() override { rest_->Close(); }

 private:
  std::string head_;
  std::size_t pos_ = 0;
  std::unique_ptr<io::Stream> rest_;
};

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // The cast drops fractions of a second; a time before 1970 comes out negative and is sent as 0
  // too.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s > 0 ? s : 0;  // the zero time of a missing date sends no Last-Modified
}

// Closes the stream when serving ends, whatever way it ends.
struct CloseOnExit {
  io::ReadSeekerWrapper& rs;
  // Runs during unwinding as well when serving threw, so an error from Close must stay in here.
  ~CloseOnExit() {
    try {
      rs.Close();
    } catch (const std::exception&) {
      // The answer is already decided.
    }
  }
};

// Serves a file the media service made (the HLS playlist or media file).
void ServeMadeFile(GroupContext& c, const frame::ApiBase& base, const std::string& path,
                   const std::string& content_type, std::string_view failure) {
  const filebrowser::OpenedFile file = filebrowser::OpenFileNoFollow(path);
  if (!file.Regular()) {
    // The path and errno go only into the cause; what is passed as the answer's failure text is
    // `failure`.
    const vask::errors::Error cause = vask::errors::Internal(fmt::format("open {}: errno {}", path, file.error));
    return base.AbortWithInternalError(c, 500, failure, &cause);
  }
  // ServeFile gets the bare descriptor, so `file` has to stay alive until the call returns.
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [&] { return content_type; });
}

}  // namespace

std::unique_ptr<io::Stream> ObjectStream(std::unique_ptr<protect::repository::v2::ObjectReader> reader) {
  return std::make_unique<ReaderStream>(std::move(reader));
}

void ServeOneDriveContent(GroupContext& c, std::unique_ptr<io::Stream> content, std::int64_t size,
                          std::chrono::system_clock::time_point modified, const std::string& content_type,
                          io::StreamFactory reopen) {
  // Starts on the stream that is already open. For "bytes=500-599,100-199" the wrapper reads
  // forward to 500, stands at 600 afterwards, and calls `reopen` to get back to 100.
  io::ReadSeekerWrapper rs(std::move(content), size, std::move(reopen));
  // Declared after `rs`, so it is destroyed first and closes a wrapper that still exists.
  CloseOnExit close{rs};
  auto& h = c.Writer().Header();
  // Headers must be set before ServeContent, which may send them. The type is also given through
  // the callback below, because a multipart answer names it in each part while its own header
  // becomes multipart/byteranges.
  h.Set("Content-Type", content_type);
  h.Set("Cache-Control", "private");
  h.Set("X-Accel-Buffering", "no");
  // Shared by the ranges of one answer and sized inside the writer, so an answer that asks for no
  // bytes allocates nothing.
  std::vector<char> buf;
  // A negative size is served as empty; cast as it stands, it would become a huge unsigned length.
  filebrowser::ServeContent(
      c.Req(), c.Writer(), static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)), UnixSeconds(modified),
      [&] { return content_type; },
      [&](std::uint64_t offset, std::uint64_t length) {
        // Called once for each range with its first byte. A place other than the one asked for
        // means the stream is shorter than `size` claims.
        if (rs.Seek(static_cast<std::int64_t>(offset), 0) != static_cast<std::int64_t>(offset)) {
          throw vask::errors::Internal(fmt::format("content ends before byte {}", offset));
        }
        buf.resize(kCopyChunk);
        while (length > 0) {
          // Asks for no more than the range still lacks, so the next range starts reading exactly
          // behind this one.
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
          const std::size_t got = rs.Read(buf.data(), want);
          // The length is already promised to the client, so running dry is an error and not an
          // end; without this test a Read of 0 would loop forever. If 1000 bytes are due and the
          // stream gives 900 and then 0, the message says it ends 100 bytes early.
          if (got == 0) throw vask::errors::Internal(fmt::format("content ends {} bytes early", length));
          c.Writer().Write(std::string_view(buf.data(), got));
          // Counts what was read, not what was asked for, as a Read may be short.
          length -= got;
        }
      });
}

DetectedContent DetectContentType(std::unique_ptr<io::Stream> content, filebrowser::ContentSniffer& sniffer) {
  std::string head(kPreviewSniffLength, '\0');
  // Cuts the buffer to what the single Read gave, so that no padding zeros are sniffed or sent on.
  // A short read means the type is judged from fewer bytes.
  head.resize(content->Read(head.data(), head.size()));
  if (head.empty()) return {std::string(kOctetStream), std::move(content)};
  // Sniffed before `head` is moved into the stream that gives it back.
  std::string type = sniffer.Sniff(head);
  return {std::move(type), std::make_unique<PrefixedStream>(std::move(head), std::move(content))};
}

std::string PreviewContentType(std::string_view detected) {
  // Compares the lower-case type without its parameters: "TEXT/HTML; charset=utf-8" is judged as
  // "text/html". Without a semicolon find gives npos and substr keeps the whole text.
  std::string base = vask::strings::ToLowerAscii(vask::strings::Trim(detected.substr(0, detected.find(';'))));
  // Any XML document may carry script in the XHTML namespace.
  const bool runnable = base == "text/html" || base.ends_with("/xml") || base.ends_with("+xml") ||
                        base.find("javascript") != std::string::npos || base.find("ecmascript") != std::string::npos ||
                        base == "text/jscript";
  if (runnable) return std::string(kPlainText);
  if (base.empty()) return std::string(kOctetStream);
  // Types that pass keep their case and parameters as detected.
  return std::string(detected);
}

std::string AttachmentDisposition(std::string_view name) {
  // Escaping keeps a quote or semicolon in the name from ending the parameter early: they are sent
  // as %22 and %3B.
  return "attachment; filename*=utf-8''" + PathSegmentEscape(name);
}

std::shared_ptr<filebrowser::ContentSniffer> NewContentSniffer() {
  return std::make_shared<filebrowser::ContentSniffer>();
}

// ---- handlers ----

void M365BackupAPI::ServeContentOrAnswer(GroupContext& c, std::string_view failure,
                                         const std::function<void()>& serve) {
  try {
    serve();
  } catch (const std::exception& e) {
    // Nothing is sent yet, so the failure can still become a proper 500.
    if (!c.Writer().HeaderWritten()) return base_->AbortWithInternalError(c, 500, failure, &e);
    // The status is sent: only dropping the connection tells the client.
    base_->logger.Errorf("{}: transfer ended: {}", failure, e.what());
    throw;
  }
}

void M365BackupAPI::DownloadOneDriveFile(GroupContext& c) {
  // Set before anything can answer, so error answers carry it as well.
  c.Writer().Header().Set("X-Content-Type-Options", "nosniff");
  auto p = ParseOneDriveFileParams(c, *base_);
  if (!p || !RequireTaskUser(c, p->task_id, p->user_id)) return;
  const vask::ctx::Context ctx = c.Context();
  // Opens the first stream and any later one with the same captured parameters, so that a range
  // going backwards continues in the same item and version.
  auto fetch = [svc = service_, ctx, p = *p] {
    return browse::OneDriveBrowser(*svc).GetOneDriveFileContent(ctx, p.task_id, p.user_id, p.item_id, p.version);
  };
  browse::OneDriveFileContent file;
  // The first opening stays outside ServeContentOrAnswer, where every failure is a 500 or a
  // dropped connection; here known codes still get their own status.
  try {
    file = fetch();
  } catch (const std::exception& e) {
    if (PoolLocked(e)) return base_->AbortWithError(c, 403, "storage pool is locked", &e);
    if (ItemNotHeld(e)) return base_->AbortWithError(c, 404, "item not found", &e);
    // A folder has no content, as it has no thumbnail or preview.
    if (Has(e, browse::kErrItemNotAFile)) return base_->AbortWithError(c, 404, "item is not a file", &e);
    return base_->AbortWithInternalError(c, 500, "get file content failed", &e);
  }
  // Needs the item's name, so it comes after the fetch, and the error answers above go out without
  // it.
  c.Writer().Header().Set("Content-Disposition", AttachmentDisposition(file.item.name));
  ServeContentOrAnswer(c, "get file content failed", [&] {
    ServeOneDriveContent(c, ObjectStream(std::move(file.content)), file.item.size, file.item.last_modified_date_time,
                         std::string(kOctetStream), [fetch] { return ObjectStream(fetch().content); });
  });
}

void M365BackupAPI::DownloadOneDrivePreview(GroupContext& c) {
  // Shown in the console's origin: no sniffing into a runnable type, and
  // whatever runs gets an origin of its own; on every answer, errors too.
  c.Writer().Header().Set("X-Content-Type-Options", "nosniff");
  c.Writer().Header().Set("Content-Security-Policy", "sandbox");
  auto p = ParseOneDriveFileParams(c, *base_);
  if (!p || !RequireTaskUser(c, p->task_id, p->user_id)) return;
  const vask::ctx::Context ctx = c.Context();
  auto fetch = [svc = service_, ctx, p = *p] {
    return ObjectStream(svc->GetOneDrivePreview(ctx, p.task_id, p.user_id, p.item_id, p.version));
  };
  std::unique_ptr<io::Stream> preview;
  try {
    preview = fetch();
  } catch (const std::exception& e) {
    if (Has(e, media::kErrPreviewNotApplicable)) return base_->AbortWithError(c, 404, "preview not available", &e);
    if (PoolLocked(e)) return base_->AbortWithError(c, 403, "storage pool is locked", &e);
    if (ItemNotHeld(e)) return base_->AbortWithError(c, 404, "item not found", &e);
    return base_->AbortWithInternalError(c, 500, "get preview failed", &e);
  }
  // The preview is a bare stream; its size and date come from the item. Serving fails if the
  // preview holds fewer bytes than that size.
  od::ItemDetail item;
  try {
    item = browse::OneDriveBrowser(*service_).GetOneDriveFileInfo(ctx, p->task_id, p->user_id, p->item_id, p->version);
  } catch (const std::exception& e) {
    // Closed before the answer is written and not only when the handler returns.
    preview->Close();
    if (ItemNotHeld(e)) return base_->AbortWithError(c, 404, "item not found", &e);
    return base_->AbortWithInternalError(c, 500, "get file info failed", &e);
  }
  DetectedContent detected;
  try {
    // Reading ahead uses up the start of the stream, so from here on only `detected.stream` holds
    // every byte. Nothing has been sent yet and a failure is still a 500.
    detected = DetectContentType(std::move(preview), *content_sniffer_);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "get preview failed", &e);
  }
  ServeContentOrAnswer(c, "get preview failed", [&] {
    // A stream reopened through `fetch` has no read-ahead head and needs none, as it starts again
    // at byte 0.
    ServeOneDriveContent(c, std::move(detected.stream), item.size, item.last_modified_date_time,
                         PreviewContentType(detected.content_type), fetch);
  });
}

void M365BackupAPI::DownloadOneDriveThumbnail(GroupContext& c) {
  auto p = ParseOneDriveFileParams(c, *base_);
  if (!p || !RequireTaskUser(c, p->task_id, p->user_id)) return;
  std::string jpeg;
  try {
    jpeg = service_->GetOneDriveThumbnail(c.Context(), p->task_id, p->user_id, p->item_id, p->version);
  } catch (const std::exception& e) {
    if (Has(e, media::kErrThumbnailNotApplicable)) return base_->AbortWithError(c, 404, "thumbnail not available", &e);
    if (PoolLocked(e)) return base_->AbortWithError(c, 403, "storage pool is locked", &e);
    if (ItemNotHeld(e)) return base_->AbortWithError(c, 404, "item not found", &e);
    return base_->AbortWithInternalError(c, 500, "get thumbnail failed", &e);
  }
  c.Writer().Header().Set("Content-Type", "image/jpeg");
  // The thumbnail is complete in memory before the status goes out, so generating it can still
  // fail with a proper answer. After this line a failed write is only logged.
  c.Writer().WriteHeader(200);
  try {
    c.Writer().WriteOwned(std::move(jpeg));
  } catch (const std::exception& e) {
    base_->logger.Errorf("failed to stream thumbnail content: {}", e.what());
  }
}

void M365BackupAPI::GetOneDriveStreamingManifest(GroupContext& c) {
  auto p = ParseOneDriveFileParams(c, *base_);
  if (!p || !RequireTaskUser(c, p->task_id, p->user_id)) return;
  protect::m365backup::service::Service::HLSManifest manifest;
  try {
    manifest = service_->GetOneDriveHLSManifest(c.Context(), p->task_id, p->user_id, p->item_id, p->version);
  } catch (const std::exception& e) {
    // A file without audio or video cannot stream (400); one whose codec
    // the remux cannot carry is the streaming manager's failure (500).
    if (Has(e, media::kErrHLSStreamingNotSupported) && !Has(e, ffmpeg::kErrUnsupported)) {
      return base_->AbortWithError(c, 400, media::kErrHLSStreamingNotSupported, &e);
    }
    if (Has(e, media::kErrPreviewNotApplicable)) {
      return base_->AbortWithError(c, 404, "file not applicable for streaming", &e);
    }
    if (ItemNotHeld(e)) return base_->AbortWithError(c, 404, "item not found", &e);
    return base_->AbortWithInternalError(c, 500, "get streaming manifest failed", &e);
  }
  // Lets a client keep the playlist but makes it ask again before each use.
  c.Writer().Header().Set("Cache-Control", "no-cache");
  ServeMadeFile(c, *base_, manifest.path, "application/vnd.apple.mpegurl", "get streaming manifest failed");
}

void M365BackupAPI::GetOneDriveStreamingMedia(GroupContext& c) {
  auto p = ParseOneDriveFileParams(c, *base_);
  if (!p || !RequireTaskUser(c, p->task_id, p->user_id)) return;
  std::string path;
  try {
    // Does not make the media itself: until a manifest request has produced the files, the error
    // code below turns into a 404 that says so.
    path = service_->GetOneDriveHLSMedia(c.Context(), p->task_id, p->user_id, p->item_id, p->version);
  } catch (const std::exception& e) {
    if (Has(e, media::kErrHLSFilesNotReady)) {
      return base_->AbortWithError(c, 404, "streaming media not ready, request manifest first", &e);
    }
    if (ItemNotHeld(e)) return base_->AbortWithError(c, 404, "item not found", &e);
    return base_->AbortWithInternalError(c, 500, "get streaming media failed", &e);
  }
  c.Writer().Header().Set("Cache-Control", "private");
  ServeMadeFile(c, *base_, path, "video/mp4", "get streaming media failed");
}

}  // namespace sundrel::api::m365backupapi
