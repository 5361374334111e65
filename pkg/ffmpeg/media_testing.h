#pragma once

// Sample media for tests, made with the installed tools: a short H.264 and
// AAC-LC clip, images of any size, a one-page PDF; and a low-priority
// transcoder wrapper that records what it started the transcoder with.

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/osext/run.h"

namespace sundrel::ffmpeg::testing {

inline void MustRun(const std::vector<std::string>& argv) {
  osext::RunOptions o;
  o.stderr_mode = osext::StderrMode::kMerge;
  auto r = osext::Run(argv, o);
  if (!r.Succeeded()) throw std::runtime_error(argv[0] + ": " + r.Failure(argv) + ": " + r.out);
}

// A transcoder wrapper for tests: nicewrap at nice 19 on the last processor
// named in `cpu`, in front of a shell that writes the nice value and the
// processor list the transcoder is started with to `record` and then
// executes it.
inline std::vector<std::string> RecordingLowPriorityWrapper(const std::string& nicewrap, const std::string& cpu,
                                                            const std::string& record) {
  return {nicewrap,
          "--cpus",
          cpu,
          "--nice",
          "19",
          "--",
          "/bin/sh",
          "-c",
          "{ sed 's/.*) //' /proc/self/stat | cut -d' ' -f17; "
          "sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status; } >\"$0\"; exec \"$@\"",
          record};
}

// A clip of test pattern and tone, 160 x 120, a key frame every second.
inline void MakeClip(const std::string& path, int seconds = 3) {
  const std::string t = std::to_string(seconds);
  MustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
           "sine=frequency=440", "-t", t, "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
           path});
}

// An image of the given size; the format follows the file's suffix.
inline void MakeImage(const std::string& path, int width, int height) {
  MustRun({"vips", "black", path, std::to_string(width), std::to_string(height), "--bands", "3"});
}

// A one-page PDF of 200 x 100 points with a filled box.
inline void MakePDF(const std::string& path) {
  const std::string content = "0.2 0.4 0.8 rg 20 20 160 60 re f";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << pdf;
}

}  // namespace sundrel::ffmpeg::testing
