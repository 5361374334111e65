/*
 * Scans an HTTP/1.x request head in one forward pass and fills the caller's PlainHead with views
 * into the same bytes, so the buffer must stay in place while they are used. The request line
 * comes first, then the fields one by one; the Host and keep-alive decisions wait for the end. The
 * first thing the scan does not take ends it with 0, by which time some members may already be
 * written, so they count only when the result is not 0. The mode and the counter beside it are
 * shared by the whole process; the scan itself neither reads nor changes them.
 */
#include "vask/http/server/head_parser.h"

#include <atomic>
#include <cstring>

#include <boost/beast/core/string.hpp>

namespace vask::http::server {

namespace {

std::atomic<InPlaceHeads> in_place{InPlaceHeads::kOn};
std::atomic<std::uint64_t> read_in_place{0};

// tchar: "!#$%&'*+-.^_`|~", digits and letters.
bool IsToken(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The names whose fields change how the request is framed or what the
// connection becomes: such heads go to the full parser.
bool FramingField(std::string_view name) {
  using boost::beast::iequals;
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Upgrade") ||
         iequals(name, "Expect") || iequals(name, "Proxy-Connection");
}

}  // namespace

std::size_t ParseHeadInPlace(std::string_view bytes, std::size_t limit, PlainHead& head) {
  using boost::beast::iequals;
  if (bytes.size() > limit) bytes = bytes.substr(0, limit);
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const std::size_t length = end + 4;
  // Well inside the limit, so that the full parser would not refuse it.
  if (length >= limit) return 0;
  const char* p = bytes.data();
  // The last field's own CRLF stays in range and the blank line does not. For "GET /
  // HTTP/1.1\r\nHost: x\r\n\r\n" `end` is 23, `last` is offset 25 and the length is 27.
  const char* const last = p + end + 2;  // past the last field's line end

  // method SP origin-form SP HTTP/1.x CRLF
  const char* m = p;
  while (p < last && IsToken(static_cast<unsigned char>(*p))) ++p;
  if (p == m || p >= last || *p != ' ') return 0;
  head.method = std::string_view(m, static_cast<std::size_t>(p - m));
  ++p;
  const char* t = p;
  if (p >= last || *p != '/') return 0;
  while (p < last && static_cast<unsigned char>(*p) > 0x20 && static_cast<unsigned char>(*p) < 0x7f) ++p;
  if (p >= last || *p != ' ') return 0;
  head.target = std::string_view(t, static_cast<std::size_t>(p - t));
  ++p;
  // The size test must come first: the checks after it read up to p[9], the tenth byte.
  if (last - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n') {
    return 0;
  }
  head.version = p[7] == '1' ? 11 : 10;
  p += 10;

  // field-name ":" OWS field-value OWS CRLF, no folded lines
  head.fields.clear();
  head.host = {};
  bool have_host = false;
  std::string_view connection;
  bool have_connection = false;
  while (p < last) {
    const char* n = p;
    while (p < last && IsToken(static_cast<unsigned char>(*p))) ++p;
    // A folded line starts with a blank, which is no token character, so it stops here as an empty
    // name.
    if (p == n || p >= last || *p != ':') return 0;
    const std::string_view name(n, static_cast<std::size_t>(p - n));
    ++p;
    while (p < last && IsBlank(*p)) ++p;
    const char* v = p;
    while (p < last && ((static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7f) ||
                        *p == '\t')) {
      ++p;
    }
    if (last - p < 2 || p[0] != '\r' || p[1] != '\n') return 0;
    const char* ve = p;
    while (ve > v && IsBlank(ve[-1])) --ve;
    const std::string_view value(v, static_cast<std::size_t>(ve - v));
    p += 2;
    // The full parser refuses a field longer than a message holds.
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return 0;
    if (FramingField(name)) return 0;
    if (iequals(name, "Host")) {
      if (have_host) return 0;
      have_host = true;
      head.host = value;
    } else if (iequals(name, "Connection")) {
      // A second Connection field is refused even when it repeats the first.
      if (have_connection || !(iequals(value, "close") || iequals(value, "keep-alive"))) return 0;
      have_connection = true;
      connection = value;
    }
    head.fields.emplace_back(name, value);
  }
  // The flag decides, not the view: "Host:" with no value leaves an empty view and still counts.
  if (!have_host) return 0;
  head.keep_alive = head.version == 11 ? !(have_connection && iequals(connection, "close"))
                                       : have_connection && iequals(connection, "keep-alive");
  return length;
}

// Relaxed order is enough because each atomic carries only its own value and publishes no other
// data.
void SetInPlaceHeads(InPlaceHeads mode) { in_place.store(mode, std::memory_order_relaxed); }
InPlaceHeads InPlaceHeadsMode() { return in_place.load(std::memory_order_relaxed); }
std::uint64_t HeadsReadInPlace() { return read_in_place.load(std::memory_order_relaxed); }
void CountHeadReadInPlace() { read_in_place.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vask::http::server
