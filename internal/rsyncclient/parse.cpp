#include "internal/rsyncclient/parse.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <regex>

#include <date/date.h>
#include <fmt/format.h>

#include "vask/strings/strings.h"

namespace sundrel::rsyncclient {

namespace errs = vask::errors;

namespace {

bool AllOf(std::string_view s, const auto& ok) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHostName(std::string_view s) { return AllOf(s, [](unsigned char c) { return IsAlnum(c) || c == '.' || c == '-'; }); }
bool IsUserName(std::string_view s) {
  return AllOf(s, [](unsigned char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Letters, digits and other symbols (by their Unicode categories) and the
// listed ASCII punctuation.
bool UnicodeSet(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_SO_MASK)) == 0) return false;
  }
  return true;
}

std::int64_t Digits(std::string_view s) {
  std::string d;
  for (char c : s) {
    if (c != ',') d += c;
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  return r.ec == std::errc() ? v : 0;
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  const std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void ValidateRemoteConfig(std::string_view host, int, std::string_view user, std::string_view password,
                          std::string_view transport) {
  if (host.empty()) throw errs::Invalid("host is required");
  if (host.front() == '-' || (!IsIPLiteral(host) && !IsHostName(host))) {
    throw errs::Invalid(fmt::format("invalid host: {}", Quote(host)));
  }
  // A user beginning with "-" would read as an option of ssh.
  if (user.empty() || user.front() == '-' || !IsUserName(user)) {
    throw errs::Invalid(fmt::format("invalid user: {}", Quote(user)));
  }
  if (password.empty()) throw errs::Invalid("password is required");
  const std::string t = EffectiveTransport(transport);
  if (t != kTransportSSH && t != kTransportDaemon && t != kTransportSSHPath) {
    throw errs::Invalid(fmt::format("invalid transport: {}", Quote(transport)));
  }
}

bool ContainsDotDot(std::string_view path) {
  for (const auto part : vask::strings::Split(path, '/')) {
    if (part == "..") return true;
  }
  return false;
}

bool IsModuleName(std::string_view s) { return UnicodeSet(s, " _.+-()'"); }
bool IsSubPath(std::string_view s) { return UnicodeSet(s, "_./ +-()'"); }

std::string RsyncHost(std::string_view host) {
  if (IsIPLiteral(host) && host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

std::vector<RemoteModule> ParseModuleList(std::string_view out) {
  std::vector<RemoteModule> mods;
  for (auto line : vask::strings::Split(out, '\n')) {
    line = vask::strings::Trim(line);
    if (line.empty()) continue;
    RemoteModule m;
    const auto tab = line.find('\t');
    m.name = std::string(vask::strings::Trim(line.substr(0, tab)));
    if (m.name.empty()) continue;
    if (tab != std::string_view::npos) m.comment = std::string(vask::strings::Trim(line.substr(tab + 1)));
    mods.push_back(std::move(m));
  }
  return mods;
}

std::optional<DirEntry> ParseDirLine(std::string_view line) {
  static const std::regex kLine(
      R"(^([dbclpsD\-rwxsStT]{10})\s+([\d,]+)\s+(\d{4}/\d{2}/\d{2}\s+\d{2}:\d{2}:\d{2})\s+(.+)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, kLine)) return std::nullopt;
  DirEntry e;
  e.is_dir = m[1].str().front() == 'd';
  e.size = Digits(m[2].str());
  {
    std::istringstream in(m[3].str());
    date::sys_seconds t;
    in >> date::parse("%Y/%m/%d %H:%M:%S", t);
    if (!in.fail()) e.mod_time = t;
  }
  std::string name = m[4].str();
  if (const auto arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
  if (!name.empty() && name.back() == '/') name.pop_back();
  e.name = name;
  e.path = name;
  return e;
}

std::vector<DirEntry> ParseDirList(std::string_view out) {
  std::vector<DirEntry> entries;
  for (auto line : vask::strings::Split(out, '\n')) {
    line = vask::strings::Trim(line);
    if (line.empty() || line == ".") continue;
    auto e = ParseDirLine(line);
    if (!e || e->name == "." || e->name == "..") continue;
    entries.push_back(std::move(*e));
  }
  return entries;
}

double ParseSpeedBps(std::string_view s) {
  if (s.size() >= 2 && s.substr(s.size() - 2) == "/s") s.remove_suffix(2);
  if (s.empty()) return 0;
  static constexpr std::pair<std::string_view, double> kSuffixes[] = {
      {"TB", 1099511627776.0}, {"GB", 1073741824.0}, {"MB", 1048576.0}, {"kB", 1024.0}, {"B", 1.0}};
  for (const auto& [suffix, factor] : kSuffixes) {
    if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
      const std::string num(s.substr(0, s.size() - suffix.size()));
      try {
        std::size_t used = 0;
        const double v = std::stod(num, &used);
        if (used != num.size()) return 0;
        return v * factor;
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

std::int64_t ParseETA(std::string_view eta) {
  const auto parts = vask::strings::Split(eta, ':');
  if (parts.size() != 3) return 0;
  std::int64_t v[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::int64_t x = 0;
    const auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), x);
    v[i] = r.ec == std::errc() && r.ptr == parts[i].data() + parts[i].size() ? x : 0;
  }
  return v[0] * 3600 + v[1] * 60 + v[2];
}

std::optional<SyncProgress> ParseProgress(std::string_view token) {
  // Most lines of a pull are file names (rsync -v): a line without a
  // percentage and a rate is none, and needs no look by the expression.
  const auto percent = token.find('%');
  if (percent == std::string_view::npos || token.find("/s", percent) == std::string_view::npos) return std::nullopt;
  static const std::regex kProgress(R"(([\d,]+)\s+(\d+)%\s+([\d.]+\w+/s)\s+(\d+:\d+:\d+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(token.begin(), token.end(), m, kProgress)) return std::nullopt;
  SyncProgress p;
  p.bytes_transferred = Digits(m[1].str());
  p.progress = static_cast<double>(Digits(m[2].str())) / 100.0;
  p.speed = m[3].str();
  p.speed_bps = ParseSpeedBps(p.speed);
  p.eta = ParseETA(m[4].str());
  return p;
}

}  // namespace sundrel::rsyncclient
