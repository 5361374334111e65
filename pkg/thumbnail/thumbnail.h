#pragma once

// The thumbnail generator: a JPEG of an image (vips), of a video's first
// frame (ffmpeg) or of a PDF's first page (vips), at most `size` pixels
// wide and twice that high, never enlarged. The type comes from the file's
// first bytes, not its name. The tools run as child processes under the
// limits of ffmpeg::Tools and write to their standard output; the thumbnail
// is written under a temporary name in the destination's folder and renamed
// into place, so a failed or stopped run leaves nothing at the destination.
//
//   thumbnail::Generator gen(tools);
//   gen.Gen(ctx, "/volume/P/.../a.heic", "/volume/P/.../a.heic.thumb.jpg", 310);

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/ffmpeg/ffmpeg.h"
#include "vask/ctx/context.h"

namespace sundrel::thumbnail {

enum class Kind { kUnsupported, kImage, kVideo, kPDF };

// The MIME type of content that begins with `head` ("" when unknown), and
// what kind of thumbnail it gets.
std::string DetectMIME(std::string_view head);
Kind KindOfMIME(std::string_view mime);

struct GeneratorTools {
  ffmpeg::Tools media;             // ffmpeg and the run limits
  std::string vips = "/usr/bin/vips";
  int jpeg_quality = 80;
};

class Generator {
 public:
  explicit Generator(GeneratorTools tools = {});

  // Writes the thumbnail of `src` to `dst`. The source's stat error is
  // thrown as it is; a folder gives "source is a directory", a type without
  // thumbnails an error wrapping kErrUnsupported ("unsupported file"); the
  // run stops when the context ends.
  void Gen(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst, int size) const;

 private:
  GeneratorTools tools_;
};

}  // namespace sundrel::thumbnail
