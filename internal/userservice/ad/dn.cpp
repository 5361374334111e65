/*
 * Parses distinguished names into a flat list of attributes and builds on that list to get a
 * domain or an account name. ParseDN walks the text once with a single index, taking a type, a
 * value and a separator per round, and throws on the first malformed part. EscapeDNValue is the
 * inverse for a single value: what it writes, ParseDN reads back unchanged.
 */
#include "internal/userservice/ad/dn.h"

#include <cctype>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/hex.h"
#include "vask/strings/strings.h"

namespace sundrel::userservice::ad {

namespace {

[[noreturn]] void Invalid(std::string_view dn, std::string_view why) {
  throw vask::errors::Invalid(fmt::format("invalid DN: {} ({})", why, dn));
}


bool ValidType(std::string_view t) {
  if (t.empty()) return false;
  if (std::isalpha(static_cast<unsigned char>(t[0]))) {
    // A descriptor: letters, digits and hyphens.
    for (char c : t) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
  }
  // A numeric object identifier.
  bool digit = false;
  for (char c : t) {
    if (c == '.') {
      if (!digit) return false;
      digit = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::vector<DNAttribute> ParseDN(std::string_view dn) {
  std::vector<DNAttribute> out;
  if (vask::strings::Trim(dn, " ").empty()) return out;
  std::size_t i = 0;
  for (;;) {
    // The type, up to "=".
    const std::size_t eq = dn.find('=', i);
    if (eq == std::string_view::npos) Invalid(dn, "missing \"=\"");
    const std::string_view type = vask::strings::Trim(dn.substr(i, eq - i), " ");
    if (!ValidType(type)) Invalid(dn, "bad attribute type");
    i = eq + 1;
    while (i < dn.size() && dn[i] == ' ') ++i;

    // The value, up to an unescaped "," or "+" or the end.
    std::string value;
    if (i < dn.size() && dn[i] == '#') {
      // A hex-encoded BER value: kept as written.
      const std::size_t start = i++;
      while (i < dn.size() && vask::strings::HexDigit(dn[i]) >= 0) ++i;
      // i - start counts the # as well: #1 has one digit and is refused as odd, a bare # is
      // refused as empty, and #04 passes.
      if ((i - start - 1) % 2 != 0 || i - start == 1) Invalid(dn, "bad hex value");
      value = std::string(dn.substr(start, i - start));
    } else {
      std::size_t trailing = 0;  // unescaped spaces at the end of the value
      while (i < dn.size() && dn[i] != ',' && dn[i] != '+' && dn[i] != ';') {
        const char c = dn[i];
        if (c == '\\') {
          if (i + 1 >= dn.size()) Invalid(dn, "escape at the end");
          const int hi = vask::strings::HexDigit(dn[i + 1]);
          // A hex digit after the backslash has to begin a pair: \2C gives 2 * 16 + 12 = 44, the
          // comma, which is stored and does not end the value.
          if (hi >= 0) {
            const int lo = i + 2 < dn.size() ? vask::strings::HexDigit(dn[i + 2]) : -1;
            if (lo < 0) Invalid(dn, "bad hex escape");
            value.push_back(static_cast<char>(hi * 16 + lo));
            i += 3;
          } else {
            const char e = dn[i + 1];
            if (std::string_view(" \"#+,;<=>\\").find(e) == std::string_view::npos) Invalid(dn, "bad escape");
            value.push_back(e);
            i += 2;
          }
          // An escaped character ends the run of trimmable spaces, even when it is a space itself.
          trailing = 0;
          continue;
        }
        if (c == '"' || c == '<' || c == '>' || c == '=' || c == '\0') Invalid(dn, "unescaped special character");
        value.push_back(c);
        trailing = c == ' ' ? trailing + 1 : 0;
        ++i;
      }
      value.resize(value.size() - trailing);
    }
    out.push_back({std::string(type), std::move(value)});
    while (i < dn.size() && dn[i] == ' ') ++i;
    if (i >= dn.size()) break;
    if (dn[i] != ',' && dn[i] != '+' && dn[i] != ';') Invalid(dn, "text after a value");
    ++i;
    // A separator promises another name, so "DC=corp," is refused here, before the next round
    // looks for its "=".
    if (vask::strings::Trim(dn.substr(i), " ").empty()) Invalid(dn, "empty relative name");
  }
  return out;
}

std::string GetDomainFromDN(std::string_view dn) {
  std::string domain;
  for (const auto& a : ParseDN(dn)) {
    if (!vask::strings::EqualFoldAscii(a.type, "dc")) continue;
    if (!domain.empty()) domain += '.';
    domain += a.value;
  }
  return domain;
}

// The whole text is parsed before the search starts, so a malformed tail returns the full input
// even when a valid cn stands in front of it.
std::string GetUsernameFromDN(std::string_view dn) {
  try {
    for (const auto& a : ParseDN(dn)) {
      if (vask::strings::EqualFoldAscii(a.type, "cn")) return a.value;
    }
  } catch (const vask::errors::Error&) {
    // Not a distinguished name: the account name as given.
  }
  return std::string(dn);
}

std::string EscapeDNValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Spaces matter only at the ends, where the parser would strip them; inner ones stay as they
    // are.
    const bool edge_space = c == ' ' && (i == 0 || i + 1 == value.size());
    if (c == '\0') {
      // Written as a hex pair, since the parser refuses a raw NUL.
      out += "\\00";
    } else if (std::string_view(",+\"\\<>;=").find(c) != std::string_view::npos || edge_space || (i == 0 && c == '#')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string GetDomainUsername(std::string_view workgroup, std::string_view name) {
  std::string out = fmt::format("{}\\{}", workgroup, name);
  // A space in either part triggers the quotes, and they enclose the whole name, not just that
  // part.
  if (out.find(' ') != std::string::npos) out = "\"" + out + "\"";
  return out;
}

}  // namespace sundrel::userservice::ad
