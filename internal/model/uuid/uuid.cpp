/*
 * Formats, parses, generates and compares 16-byte ids, and reads them from JSON and database text.
 * Parse is the single reader of the text forms: MustParse and the database conversion turn its
 * empty result into an error, and the JSON decoder goes through MustParse. A database NULL becomes
 * the nil id, whereas a JSON null is refused.
 */
#include "internal/model/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "vask/errors/error.h"
#include "vask/strings/hex.h"

namespace sundrel::model {

std::string Uuid::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::optional<Uuid> Uuid::Parse(std::string_view s) {
  // 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces. The prefix must be lower
  // case, and neither wrapper is accepted around the 32-digit form.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  Uuid u;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  } else if (s.size() != 32) {
    return std::nullopt;
  }
  std::size_t bi = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    // Reading s[i + 1] stays in range because both lengths leave an even number of digits between
    // dashes. The 32 digits fill exactly 16 bytes.
    int hi = vask::strings::HexDigit(s[i]), lo = vask::strings::HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[bi++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Uuid Uuid::MustParse(std::string_view text) {
  auto u = Parse(text);
  if (!u) throw vask::errors::Invalid(fmt::format("invalid UUID {}", text));
  return *u;
}

Uuid Uuid::NewRandom() {
  Uuid u;
  std::size_t done = 0;
  while (done < u.bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from done until all 16 are filled.
    ssize_t n = ::getrandom(u.bytes.data() + done, u.bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vask::errors::Internal(fmt::format("read random: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Sets the version to 4 and the variant bits to 10, keeping the other random bits: ab becomes 4b
  // in byte 6, and ff becomes bf in byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

// memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
int CompareUUID(const Uuid& a, const Uuid& b) {
  int c = std::memcmp(a.bytes.data(), b.bytes.data(), 16);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace sundrel::model

void vask::meta::Codec<sundrel::model::Uuid>::Decode(const JsonView& in, sundrel::model::Uuid& v) {
  if (in.Kind() != JsonKind::kString) throw vask::errors::Invalid("invalid UUID: want a string");
  v = sundrel::model::Uuid::MustParse(in.String());
}

sundrel::model::Uuid vask::database::FromText<sundrel::model::Uuid>::Convert(const std::optional<std::string>& text,
                                                                             std::string_view column) {
  if (!text) return {};  // NULL ids are the nil id
  auto u = sundrel::model::Uuid::Parse(*text);
  if (!u) throw vask::errors::Invalid(fmt::format("column {}: invalid uuid {}", column, *text));
  return *u;
}
