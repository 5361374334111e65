#pragma once

// A small text file read line by line, bounded per line: the lists the
// service keeps in files of its own (names hidden from listings).
//
//   filebrowser::TextLines text = filebrowser::ReadTextLines(path, 64 * 1024);
//   if (!text.opened) return Fail(std::strerror(text.error));

#include <cstddef>
#include <string>
#include <vector>

namespace sundrel::filebrowser {

struct TextLines {
  bool opened = false;
  int error = 0;  // errno of the failed open (may be 0)
  std::vector<std::string> lines;
};

// The lines of the file at `path`: "\n" ends a line and a "\r" before it is
// dropped; a last line without "\n" counts. A line of `max_line` bytes or
// more, or a failed read, ends the list: the lines before it are kept.
TextLines ReadTextLines(const std::string& path, std::size_t max_line);

}  // namespace sundrel::filebrowser
