/*
 * Makes a JPEG thumbnail by running an external tool and putting its output in place in one step.
 * Gen checks the source, picks the kind from the first bytes through DetectMIME and KindOfMIME,
 * builds the command line for ffmpeg or vips and collects the picture from standard output. The
 * destination is touched only after the output has proved to begin like a JPEG, so an earlier
 * thumbnail survives a failed run.
 */
#include "pkg/thumbnail/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "pkg/ffmpeg/run.h"
#include "pkg/osext/osext.h"
#include "pkg/thumbnail/errors.h"
#include "vask/errors/error.h"

namespace sundrel::thumbnail {

using vask::errors::Error;

namespace {

// The size test comes first because substr throws when the offset lies past the end; a short head
// simply does not match.
bool At(std::string_view head, std::size_t off, std::string_view magic) {
  return head.size() >= off + magic.size() && head.substr(off, magic.size()) == magic;
}

// The first bytes of a regular file.
std::string ReadHead(const std::string& path, std::size_t n) {
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the caller's stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw osext::PathError("open", path, errno);
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // A file shorter than n gives a shorter head, without the zero bytes of the buffer's unused end.
  buf.resize(got);
  return buf;
}

// Writes `data` to a new file beside `dst` and renames it over `dst`.
void WriteReplacing(const std::string& dst, const std::string& data) {
  std::random_device rd;
  const std::string tmp = fmt::format("{}.{:08x}.partial", dst, rd());
  // O_EXCL makes a name collision an error instead of writing into another run's temporary file.
  // The file lies in the destination's folder because rename works only within one filesystem.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw osext::PathError("open", tmp, errno);
  std::size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // with missing contents. The first error is kept and stops the later steps.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), dst.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw osext::PathError("write", dst, err);
  }
}

bool IsJPEG(const std::string& data) { return data.size() > 3 && At(data, 0, "\xFF\xD8\xFF"); }

}  // namespace

std::string DetectMIME(std::string_view h) {
  if (At(h, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (At(h, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (At(h, 0, "GIF87a") || At(h, 0, "GIF89a")) return "image/gif";
  if (At(h, 0, "RIFF") && At(h, 8, "WEBP")) return "image/webp";
  if (At(h, 0, "RIFF") && At(h, 8, "AVI ")) return "video/x-msvideo";
  // The explicit length of 4 is needed because these marks contain a zero byte, where a plain
  // literal would end.
  if (At(h, 0, std::string_view("II*\0", 4)) || At(h, 0, std::string_view("MM\0*", 4))) return "image/tiff";
  // Two letters are a weak mark, so the head must also hold the 14 bytes of a BMP file header.
  if (At(h, 0, "BM") && h.size() >= 14) return "image/bmp";
  if (At(h, 0, "%PDF-")) return "application/pdf";
  if (At(h, 0, "\x1A\x45\xDF\xA3")) {
    return h.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
  }
  // The brand follows "ftyp" at bytes 8 to 11, hence the minimum of 12. "ftypheic" gives
  // image/heic, while a brand not listed here counts as MP4.
  if (At(h, 4, "ftyp") && h.size() >= 12) {
    const std::string_view brand = h.substr(8, 4);
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") return "image/heic";
    if (brand == "mif1" || brand == "msf1") return "image/heif";
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "qt  ") return "video/quicktime";
    if (brand.substr(0, 3) == "3gp") return "video/3gpp";
    return "video/mp4";
  }
  // Transport stream packets are 188 bytes long and each starts with 0x47, so the check needs two
  // packet starts, at 0 and 188.
  if (h.size() >= 189 && h[0] == 0x47 && h[188] == 0x47) return "video/mp2t";
  return "";
}

Kind KindOfMIME(std::string_view mime) {
  if (mime == "application/pdf") return Kind::kPDF;
  if (mime.starts_with("image/")) return Kind::kImage;
  if (mime.starts_with("video/")) return Kind::kVideo;
  return Kind::kUnsupported;
}

Generator::Generator(GeneratorTools tools) : tools_(std::move(tools)) {}

void Generator::Gen(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst, int size) const {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) throw osext::PathError("stat", src, errno);
  if (S_ISDIR(st.st_mode)) {
    throw Error(vask::errors::Kind::kInvalid, std::string(kErrSourceIsDirectory), std::string(kErrSourceIsDirectory));
  }
  const auto unsupported = [] {
    return Error(vask::errors::Kind::kUnsupported, fmt::format("{} file", kErrUnsupported), std::string(kErrUnsupported));
  };
  if (!S_ISREG(st.st_mode) || size <= 0) throw unsupported();
  // 512 bytes cover every fixed position that DetectMIME tests, the furthest being byte 188.
  // Unknown content gives "", which maps to kUnsupported.
  const Kind kind = KindOfMIME(DetectMIME(ReadHead(src, 512)));
  if (kind == Kind::kUnsupported) throw unsupported();

  std::vector<std::string> argv;
  if (kind == Kind::kVideo) {
    argv = ffmpeg::TranscoderCommand(tools_.media);
    // The picture must fit a box of size by 2 * size, capped at its own dimensions. With size 310
    // a 1920x1080 frame becomes about 310x174, and a 200x100 frame stays as it is. The "file:"
    // prefix keeps a colon in the path from being read as a protocol.
    argv.insert(argv.end(),
                {"-protocol_whitelist", "file", "-format_whitelist", std::string(ffmpeg::kContainerFormats), "-i",
                 "file:" + src, "-map", "0:v:0", "-frames:v", "1", "-vf",
                 fmt::format("scale='min(iw,{})':'min(ih,{})':force_original_aspect_ratio=decrease", size, 2 * size),
                 "-q:v", "3", "-f", "image2pipe", "-c:v", "mjpeg", "-loglevel", "error", "-"});
  } else {
    // The trailing options keep brackets in a file name from being read as
    // loader options.
    argv = {tools_.vips, "thumbnail", src + (kind == Kind::kPDF ? "[page=0]" : "[]"),
            fmt::format(".jpg[Q={},strip]", tools_.jpeg_quality), std::to_string(size), "--height",
            std::to_string(2 * size), "--size", "down"};
  }
  // Standard error is kept separate because standard output carries the picture itself.
  // tools_.media is passed for vips too, since it holds the run limits.
  auto r = ffmpeg::RunTool(ctx, tools_.media, argv, osext::StderrMode::kSeparate);
  // A successful exit is not enough: empty or other output is also refused before anything is
  // written to dst.
  if (!r.Succeeded() || !IsJPEG(r.out)) {
    throw Error(vask::errors::Kind::kInternal,
                fmt::format("make thumbnail of {}: {}: {}", src, r.Failure(argv), r.err.substr(0, 512)));
  }
  WriteReplacing(dst, r.out);
}

}  // namespace sundrel::thumbnail
