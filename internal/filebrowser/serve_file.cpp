/*
 * Answers GET and HEAD requests, with conditions and byte ranges, for a file or for content that a
 * callback supplies. ServeFile takes size and modification time from the stat result and passes
 * ServeContent a sender that writes pieces of the descriptor. ServeContent checks the
 * preconditions first, then decides whether the Range header counts, parses it, and answers with
 * the whole content, one range or a multipart body. Headers are complete before WriteHeader, and
 * body pieces follow it. Times are whole seconds, and an mtime of 0 switches the date checks off.
 */
#include "internal/filebrowser/serve_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::filebrowser {

namespace http = vask::http::server;

namespace {

// A piece of the content already clamped to its size. ParseRanges stores only lengths above 0, so
// start + length - 1 is a valid last byte.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

using vask::strings::kBlank;
using vask::strings::Trim;

// Accepts digits only and needs the whole text consumed: "12x" stops early, and a sign, a blank or
// a value beyond 64 bits fails too.
bool ParseUint(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// Turns the header into clamped ranges in request order. One malformed piece makes the whole
// header kInvalid, while a piece past the end is merely skipped. kOk with an empty `out` is
// possible, as for "bytes=,", and leads to the whole content.
RangeResult ParseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (std::string_view piece : vask::strings::Split(header, ',')) {
    std::string_view ra = Trim(piece, kBlank);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view first = Trim(ra.substr(0, dash), kBlank), last = Trim(ra.substr(dash + 1), kBlank);
    ByteRange r;
    std::uint64_t v = 0;
    if (first.empty()) {
      if (!ParseUint(last, v)) return RangeResult::kInvalid;
      // A suffix longer than the content means all of it. With size 1000, "-200" gives start 800
      // and length 200, and "-5000" gives start 0 and length 1000.
      if (v > size) v = size;
      r.start = size - v;
      r.length = size - r.start;
      if (r.length == 0) {
        no_overlap = true;
        continue;
      }
    } else {
      if (!ParseUint(first, v)) return RangeResult::kInvalid;
      // This also guarantees size > 0 below, so size - 1 cannot wrap.
      if (v >= size) {
        no_overlap = true;
        continue;
      }
      r.start = v;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        // The order is checked before the end is clamped, so "5-2" is invalid whatever the size.
        // With size 1000, "900-5000" then ends at 999 and has length 100.
        if (!ParseUint(last, v) || r.start > v) return RangeResult::kInvalid;
        if (v >= size) v = size - 1;
        r.length = v - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // One usable range is enough: with size 1000, "0-9,5000-" yields just the first ten bytes.
  if (no_overlap && out.empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

bool IsGetOrHead(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Whether the Range header is to be honoured: If-Range holds the file's
// modification time (no entity tag is ever sent, so a tag never matches).
bool IfRangeHolds(const http::Request& req, std::int64_t mtime) {
  const std::string ir = req.headers.Get("If-Range");
  if (ir.empty()) return true;
  if (ir.front() == '"' || ir.starts_with("W/")) return false;
  std::int64_t t = 0;
  // The date must equal mtime exactly; a later one does not count. An unknown mtime or an
  // unreadable date means the whole content is sent.
  return mtime != 0 && ParseHTTPDate(ir, t) && t == mtime;
}

// The status a precondition ends the request with, or 0 to go on.
int CheckPreconditions(const http::Request& req, std::int64_t mtime) {
  std::int64_t t = 0;
  // Each date header is consulted only when its tag counterpart is absent. A date that does not
  // parse is ignored.
  if (const std::string im = req.headers.Get("If-Match"); !im.empty()) {
    if (Trim(im, kBlank) != "*") return 412;
  } else if (const std::string ius = req.headers.Get("If-Unmodified-Since"); !ius.empty() && mtime != 0) {
    if (ParseHTTPDate(ius, t) && mtime > t) return 412;
  }
  if (const std::string inm = req.headers.Get("If-None-Match"); !inm.empty()) {
    if (Trim(inm, kBlank) == "*") return IsGetOrHead(req) ? 304 : 412;
  } else if (const std::string ims = req.headers.Get("If-Modified-Since"); !ims.empty() && IsGetOrHead(req) && mtime != 0) {
    // Equal times count as unmodified: with mtime 1000, a date of 1000 gives 304 and a date of 999
    // goes on.
    if (ParseHTTPDate(ims, t) && mtime <= t) return 304;
  }
  return 0;
}

void SendRange(http::ResponseWriter& w, int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  // The body gets a descriptor of its own, so the caller's `fd` is not handed over. Duplicates
  // share one file position, which is why the offset is passed explicitly.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw vask::errors::Internal(fmt::format("dup file: errno {}", errno));
  w.WriteFile(http::FileBody(dup, offset, length));
}

// Makes 30 hex digits, 16 from one draw and 14 from a masked second one. The generator is per
// thread, so no lock is needed.
std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:014x}", rng(), rng() & 0xffffffffffffffull);
}

}  // namespace

bool ParseHTTPDate(std::string_view text, std::int64_t& seconds) {
  const auto t = vask::timeutil::ParseHTTPDate(Trim(text, kBlank));
  if (!t) return false;
  seconds = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
  return true;
}

std::string FormatHTTPDate(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

void ServeFile(http::Request& req, http::ResponseWriter& w, int fd, const struct stat& st,
               const std::function<std::string()>& content_type) {
  ServeContent(req, w, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
               content_type, [&w, fd](std::uint64_t offset, std::uint64_t length) { SendRange(w, fd, offset, length); });
}

void ServeContent(http::Request& req, http::ResponseWriter& w, std::uint64_t size, std::int64_t mtime,
                  const std::function<std::string()>& content_type, const RangeSender& send) {
  auto& h = w.Header();
  if (mtime != 0) h.Set("Last-Modified", FormatHTTPDate(mtime));
  if (int status = CheckPreconditions(req, mtime); status != 0) {
    if (status == 304) {
      // A 304 has no body, so headers describing one that were set before this call are dropped.
      h.Del("Content-Type");
      h.Del("Content-Length");
    }
    w.WriteHeader(status);
    return;
  }
  std::string range = req.headers.Get("Range");
  // Clearing the text makes the request count as one without a Range header, which gives a 200
  // instead of an error.
  if (!range.empty() && (!IsGetOrHead(req) || !IfRangeHolds(req, mtime))) range.clear();

  // Asked after the preconditions, so a 304 or 412 never calls it. The value is kept because each
  // multipart head repeats it, while the response's own Content-Type may be replaced below.
  const std::string ctype = content_type();
  h.Set("Content-Type", ctype);
  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    RangeResult r = ParseRanges(range, size, ranges);
    if (r != RangeResult::kOk) {
      if (r == RangeResult::kNoOverlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
      const std::string_view msg = r == RangeResult::kNoOverlap ? "invalid range: failed to overlap\n" : "invalid range\n";
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Content-Length", std::to_string(msg.size()));
      w.WriteHeader(416);
      w.Write(msg);
      return;
    }
    // Overlaps count twice: for size 100, "0-79,20-99" sums to 160 and falls back to the whole
    // content.
    std::uint64_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // Asking for more than the file holds is served as the whole file.
    if (sum > size) ranges.clear();
  }
  h.Set("Accept-Ranges", "bytes");
  const bool body = req.method != "HEAD";
  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (body && size > 0) send(0, size);
    return;
  }
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    // The last position is inclusive: start 800 with length 200 of 1000 reads "bytes
    // 800-999/1000".
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    h.Set("Content-Length", std::to_string(r.length));
    w.WriteHeader(206);
    if (body) send(r.start, r.length);
    return;
  }
  const std::string boundary = Boundary();
  std::vector<std::string> heads;
  std::uint64_t length = 0;
  // All part heads are built before anything is sent, because Content-Length must cover heads,
  // data and tail exactly. The line break that ends a part's data sits at the front of the next
  // head, so the first head has none.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    heads.push_back(fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                boundary, r.start, r.start + r.length - 1, size, ctype));
    length += heads.back().size() + r.length;
  }
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  length += tail.size();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  // HEAD stops here, having received the same headers as GET.
  if (!body) return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    w.Write(heads[i]);
    send(ranges[i].start, ranges[i].length);
  }
  w.Write(tail);
}

}  // namespace sundrel::filebrowser
