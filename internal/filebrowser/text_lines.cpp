/*
 * Splits a file into lines one byte at a time, so an overlong line is given up when it reaches the
 * limit rather than being buffered whole.
 */
#include "internal/filebrowser/text_lines.h"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace sundrel::filebrowser {

TextLines ReadTextLines(const std::string& path, std::size_t max_line) {
  TextLines out;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    out.error = errno;
    return out;
  }
  out.opened = true;
  std::string line;
  bool pending = false;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
    char ch = *it;
    if (ch == '\n') {
      if (line.size() + 1 > max_line) {
        pending = false;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.lines.push_back(std::move(line));
      line.clear();
      pending = false;
      continue;
    }
    line.push_back(ch);
    pending = true;
    // With max_line 4, "abc" is kept but the fourth byte of "abcd" ends the reading; clearing
    // pending keeps the cut line out of the list.
    if (line.size() >= max_line) {
      pending = false;
      break;
    }
  }
  if (pending) {
    if (line.back() == '\r') line.pop_back();
    out.lines.push_back(std::move(line));
  }
  return out;
}

}  // namespace sundrel::filebrowser
