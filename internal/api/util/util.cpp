#include "internal/api/util/util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <locale.h>
#include <wctype.h>
#include <string_view>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::util {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// The blocked names are lower-cased by Unicode case mapping, so the UTF-8
// text is widened, mapped and narrowed again; bytes that are not UTF-8 stay.
std::string ToLowerUnicode(const std::string& line) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const char* p = line.data();
  const char* end = p + line.size();
  std::string out;
  out.reserve(line.size());
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++p;
      continue;
    }
    // Decode one UTF-8 sequence.
    int len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
    if (len == 0 || p + len > end) {
      out.push_back(*p++);
      continue;
    }
    char32_t cp = c & (0xFF >> (len + 1));
    bool ok = true;
    for (int i = 1; i < len; ++i) {
      unsigned char cc = static_cast<unsigned char>(p[i]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(*p++);
      continue;
    }
    char32_t lower = utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    // Encode again.
    if (lower < 0x80) {
      out.push_back(static_cast<char>(lower));
    } else if (lower < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else if (lower < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    }
    p += len;
  }
  return out;
}

struct Blacklist {
  std::vector<std::string> names;
  vask::meta::Any ToBrief() const { return names; }
  vask::meta::Any ToDetail() const { return names; }
};

}  // namespace

HealthStatus CheckHealth(const Deps& deps) {
  HealthStatus out{"degraded", {}};
  std::string database = "unavailable";
  try {
    if (auto db = deps.raw_db ? deps.raw_db() : nullptr) {
      db->Ping();
      out.status = "ok";
      database = "ok";
    }
  } catch (const std::exception&) {
    // A failed ping reads as an unavailable database.
  }
  out.checks["database"] = database;
  bool provisioned = false;
  if (deps.pool_states) {
    try {
      for (int state : deps.pool_states()) provisioned = provisioned || state == kPoolProvisioned;
    } catch (const std::exception&) {
      provisioned = false;
    }
  }
  out.checks["storage"] = provisioned ? "ok" : "not ready";
  if (!provisioned) out.status = "degraded";
  return out;
}

void HealthCheck(vask::http::router::Context& c, const Deps& deps) {
  HealthStatus status = CheckHealth(deps);
  int code = status.status == "ok" ? 200 : 503;
  c.JSON(code, std::move(status));
}

void GetBlacklist(vask::http::router::Context& c, const Deps& deps) {
  std::ifstream in;
  if (!deps.blacklist_path.empty()) in.open(deps.blacklist_path, std::ios::binary);
  if (!in.is_open()) {
    int err = errno;
    vask::errors::Error e(vask::errors::Kind::kInternal,
                          deps.blacklist_path.empty()
                              ? std::string("open : no such file or directory")
                              : fmt::format("open {}: {}", deps.blacklist_path, std::strerror(err ? err : ENOENT)));
    deps.log.Errorf("failed to read blacklist: {}", e.what());
    c.InternalError(e);
    return;
  }
  Blacklist list;
  // A line longer than the limit, or a read error, ends the list: what was
  // read before it is answered.
  std::string line;
  bool pending = false;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
    char ch = *it;
    if (ch == '\n') {
      if (line.size() + 1 > kMaxLine) {
        pending = false;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      list.names.push_back(ToLowerUnicode(line));
      line.clear();
      pending = false;
      continue;
    }
    line.push_back(ch);
    pending = true;
    if (line.size() >= kMaxLine) {
      pending = false;
      break;
    }
  }
  if (pending) {
    if (line.back() == '\r') line.pop_back();
    list.names.push_back(ToLowerUnicode(line));
  }
  c.JSON(200, vask::http::responses::NewSingleResponse(list, vask::http::responses::kDetail));
}

void RestoreDrivesAccess(vask::http::router::Context& c) {
  vask::http::responses::Single out;
  out.type = std::string(vask::http::responses::kSingle);
  out.err = vask::http::responses::Error{"unimplemented", {}, std::nullopt};
  c.JSON(501, std::move(out));
}

void Register(vask::http::router::RouterH& public_v1, vask::http::router::RouterH& internal_v1,
              std::shared_ptr<const Deps> deps) {
  public_v1.GET("/v1/health", [deps](vask::http::router::Context& c) { HealthCheck(c, *deps); });
  internal_v1.GET("/v1/blacklist", [deps](vask::http::router::Context& c) { GetBlacklist(c, *deps); });
  internal_v1.POST("/v1/storage/drives/restore", [](vask::http::router::Context& c) { RestoreDrivesAccess(c); });
}

}  // namespace sundrel::api::util
