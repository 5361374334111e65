/*
 * Joins fixed tables of port layouts with the live records of a Source, tests the syntax of
 * addresses and host names, and asks modinfo and dpkg-query about installed software. A system id
 * leads to a layout number, that to a list of ports, and each port is then filled from the records
 * under its name. Host names are judged in the form ToASCII gives them, which decodes each label
 * and sends the non-ASCII ones through Punycode. The module and package checks go through Run and
 * take a command that gave no result as a no.
 */
#include "internal/network/ports.h"

#include <cstdint>
#include <regex>

#include "internal/network/address.h"
#include "pkg/osext/run.h"
#include "vask/strings/strings.h"

namespace sundrel::network {

namespace {

using vask::strings::Split;
using vask::strings::Trim;

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs an argument vector (PATH lookup, never a shell) to its end, with
// standard input and error on /dev/null and at most 1 MiB of output kept.
// None when it cannot be started.
std::optional<CommandResult> Run(const std::vector<std::string>& argv) {
  osext::RunOptions options;
  options.stderr_mode = osext::StderrMode::kDiscard;
  options.max_output = 1u << 20;
  options.truncate = true;
  auto r = osext::Run(argv, options);
  // A wait error ends in the same none as a failed start, so callers need to tell apart only "ran,
  // with this exit code" and "no answer".
  if (!r.Started() || r.wait_error != 0) return std::nullopt;
  return CommandResult{r.exit_code, std::move(r.out)};
}

// Takes one optional sign followed by digits. The cap of 18 characters keeps std::stoll in
// CompareVersions from overflowing, as 18 digits stay below 2^63; a longer number is treated as
// text.
bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return s.size() <= 18;
}

// string_view::compare promises only the sign of its result, so it is brought down to -1, 0 or 1.
// The order is by bytes: "10" sorts before "9".
int TextCompare(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Decodes UTF-8 into code points; none for malformed input.
std::optional<std::vector<char32_t>> DecodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Must come before the inner loop, which reads len - 1 bytes past i without a check of its
    // own.
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and rejects overlong forms: C0 80 decodes to 0, below the 0x80
    // that two bytes must reach. Surrogates and values past the Unicode range are refused as well.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// RFC 3492 Punycode encoding of one label.
std::optional<std::string> Punycode(const std::vector<char32_t>& input) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                          kInitialN = 128;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Computes the bias for the next number from the delta just written, so that the digit
  // thresholds follow the size of recent deltas. The first delta is usually far larger than later
  // ones and is damped more strongly.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // The delimiter is written only after at least one ASCII character; a label without any, such as
  // "日本", starts directly with its digits.
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const std::uint64_t limit = 0xFFFFFFFFu;
  // Each round inserts every occurrence of the next larger code point. For "Bücher", five ASCII
  // characters are out, m is 252 and delta grows by (252 - 128) * 6 = 744; passing "B" makes it
  // 745, which is written as "kva".
  while (handled < input.size()) {
    std::uint32_t m = 0xFFFFFFFFu;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // The product can exceed 32 bits, so it is formed in 64 and checked before delta is narrowed
    // again.
    std::uint64_t grow = static_cast<std::uint64_t>(m - n) * (handled + 1);
    if (delta + grow > limit) return std::nullopt;
    delta += static_cast<std::uint32_t>(grow);
    n = m;
    for (char32_t c : input) {
      // Characters below n are already placed, and each one passed moves the insertion point by
      // one. A result of 0 means that delta wrapped around.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          // The threshold is k - bias held between 1 and 26. A remainder below it is the last
          // digit, which is how a decoder finds the end of a number without a separator.
          std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

const std::map<int, std::vector<PortSpec>>& PortLayouts() {
  // The port name is the key under which GetNetworkInterfaces searches the Source's records, so it
  // has to match the reported name exactly; otherwise the port is listed as not connected.
  static const std::map<int, std::vector<PortSpec>> layouts = {
      {1, {{"enp0s2", "ethernet", "10 GbE"}}},
      {2, {{"enp0s1", "ethernet", "GbE"}, {"enp0s2", "sfp+", "10 GbE"}}},
      {3, {{"eth0", "ethernet", "2.5 GbE"}}},
      {4,
       {{"enp0s0", "ethernet", "10 GbE"},
        {"enp0s1", "sfp+", "10 GbE"},
        {"enp0s2", "sfp+", "10 GbE"},
        {"lag0", "aggregate-sfp+", "10 GbE"}}},
      {5,
       {{"eth0", "ethernet", "10 GbE"},
        {"eth1", "sfp28", "25 GbE"},
        {"eth2", "sfp28", "25 GbE"},
        {"lag0", "aggregate-sfp28", "25 GbE"}}},
      {6,
       {{"enp0s0", "ethernet", "GbE"},
        {"enp0s1", "sfp+", "10 GbE"},
        {"enp0s2", "sfp+", "10 GbE"},
        {"lag0", "aggregate-sfp+", "10 GbE"}}},
  };
  return layouts;
}

const std::map<int, int>& DefaultPortLayoutBySysID() {
  // Layout 3 serves four models, every other layout one.
  static const std::map<int, int> table = {{17, 1}, {19, 2}, {18, 3}, {21, 3}, {24, 3},
                                           {25, 3}, {20, 4}, {22, 5}, {23, 6}};
  return table;
}

std::string LinkSpeedName(int mbps) {
  switch (mbps) {
    case 10: return "MbE";
    case 100: return "FE";
    case 1000: return "GbE";
    case 2500: return "2.5 GbE";
    case 5000: return "5 GbE";
    case 10000: return "10 GbE";
    case 25000: return "25 GbE";
    case 100000: return "100 GbE";
    default: return "";
  }
}

std::vector<model::NetworkInterface> GetNetworkInterfaces(int sys_id, const Source* manager,
                                                          const std::map<int, int>& layout_by_sys_id) {
  std::vector<model::NetworkInterface> out;
  if (manager == nullptr) return out;
  const std::optional<orvane::network::Network> network = manager->Network();
  const std::vector<orvane::network::ClientNetwork> clients = manager->ClientNetworks();
  auto layout_no = layout_by_sys_id.find(sys_id);
  if (layout_no == layout_by_sys_id.end()) return out;
  auto layout = PortLayouts().find(layout_no->second);
  if (layout == PortLayouts().end()) return out;
  // Walks the layout, not the reported interfaces: a port without a record still gets its entry,
  // and a reported interface outside the layout is left out.
  for (const auto& port : layout->second) {
    model::NetworkInterface ni;
    ni.interface = port.kind;
    ni.interface_name = port.name;
    ni.max_speed = port.max_speed;
    if (network) {
      if (auto entries = network->interfaces.find(port.name); entries != network->interfaces.end()) {
        for (const auto& e : entries->second) {
          // The first IPv4 entry decides. A port with only IPv6 entries stays unconnected, without
          // address, MAC or link speed.
          if (e.family == "IPv4") {
            ni.connected = true;
            ni.address = e.address;
            ni.mac = e.mac;
            break;
          }
        }
      }
    }
    if (ni.connected) {
      for (const auto& c : clients) {
        if (c.name == port.name) {
          ni.link_speed = LinkSpeedName(c.link_speed);
          break;
        }
      }
    }
    out.push_back(std::move(ni));
  }
  return out;
}

bool IsValidIP(std::string_view text) { return ParseAddress(text).has_value(); }

std::optional<std::string> ToASCII(std::string_view text) {
  std::string out;
  for (std::string_view label : Split(text, '.')) {
    auto cps = DecodeUTF8(label);
    if (!cps) return std::nullopt;
    bool ascii = true;
    for (char32_t c : *cps) ascii = ascii && c < 0x80;
    std::string encoded;
    if (ascii) {
      encoded = label;
    } else {
      auto p = Punycode(*cps);
      if (!p) return std::nullopt;
      encoded = "xn--" + *p;
    }
    out += encoded;
    out += '.';
  }
  // Drops the dot that the loop put after the last label.
  out.pop_back();
  return out;
}

bool IsValidHostname(std::string_view text) {
  if (text.empty()) return false;
  auto ascii = ToASCII(text);
  if (!ascii) return false;
  // With lower case the pattern and the letter test below need only a-z, so "NAS" passes.
  std::string s = vask::strings::ToLowerAscii(*ascii);
  // Measured on the encoded text, which can be longer than what was typed, and ahead of the regex
  // so that its input stays bounded.
  if (s.size() > 255) return false;
  static const std::regex pattern(
      R"(^(?:(?:[a-z0-9]|[a-z0-9][a-z0-9\-]*[a-z0-9])\.)*(?:[a-z0-9]|[a-z0-9][a-z0-9\-]*[a-z0-9])$)");
  if (!std::regex_match(s, pattern)) return false;
  std::string_view first(s);
  first = first.substr(0, first.find('.'));
  for (char c : first) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

bool CheckKernelModule(const std::string& name) {
  auto r = Run({"modinfo", name});
  return r && r->exit_code == 0;
}

// Exit status 0 is not enough, because dpkg also knows removed packages whose configuration files
// remain; their status reads "deinstall ok config-files".
bool CheckDebianPackageInstalled(const std::string& package) {
  auto r = Run({"dpkg-query", "-W", "--showformat=${Status}", package});
  return r && r->exit_code == 0 && Trim(r->out) == "install ok installed";
}

std::string UpstreamVersion(std::string_view v) {
  // The epoch ends at the first colon and the revision starts at the last dash, so "1:2.1.75-3"
  // gives "2.1.75" and "2.1.75-3+deb12-1" gives "2.1.75-3+deb12".
  if (auto colon = v.find(':'); colon != std::string_view::npos) v = v.substr(colon + 1);
  if (auto dash = v.rfind('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  return std::string(v);
}

int CompareVersions(std::string_view left, std::string_view right) {
  auto a = vask::strings::SplitToStrings(left, '.');
  auto b = vask::strings::SplitToStrings(right, '.');
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool has_l = i < a.size(), has_r = i < b.size();
    if (has_l && !IsDecimal(a[i])) return has_r ? TextCompare(a[i], b[i]) : 1;
    if (has_r && !IsDecimal(b[i])) return has_l ? TextCompare(a[i], b[i]) : -1;
    long long l = has_l ? std::stoll(a[i]) : 0;
    long long r = has_r ? std::stoll(b[i]) : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

bool CheckDebianPackageVersion(const std::string& package, const std::string& minimum_version) {
  auto r = Run({"dpkg-query", "-W", "--showformat=${Status} ${Version}", package});
  if (!r || r->exit_code != 0) return false;
  auto fields = Split(Trim(r->out), ' ');
  // Three status words and the version make four fields. Output without a version stops here,
  // before fields[3] is read.
  if (fields.size() < 4 || fields[0] != "install" || fields[1] != "ok" || fields[2] != "installed") return false;
  return CompareVersions(UpstreamVersion(fields[3]), minimum_version) >= 0;
}

}  // namespace sundrel::network
