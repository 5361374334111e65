/*
 * Decodes UTF-8 forwards and backwards; DecodeLast finds a possible lead byte and leaves its
 * validation to Decode, so both accept the same sequences.
 */
#include "internal/filebrowser/utf8.h"

namespace sundrel::filebrowser::utf8 {

namespace {

bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune Decode(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {kReplacement, 0};
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t n;
  char32_t cp;
  // Smallest code point that needs n bytes: C0 80 decodes to 0, below 0x80, and is rejected as
  // overlong.
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + n > s.size()) return {kReplacement, 1};
  for (std::size_t k = 1; k < n; ++k) {
    if (!Cont(b(k))) return {kReplacement, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, n};
}

Rune DecodeLast(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const std::size_t end = s.size();
  // A character is at most four bytes: its lead byte is the first byte
  // within reach, going back, that is no continuation byte.
  for (std::size_t start = end; start-- > 0 && end - start <= 4;) {
    if (Cont(static_cast<unsigned char>(s[start]))) continue;
    Rune r = Decode(s, start);
    // The sequence must reach exactly to the end: in "a" followed by a stray 0x80, Decode gives
    // size 1 for a distance of 2, so the stray byte is reported alone as invalid.
    if (r.size == end - start) return r;
    break;
  }
  return {kReplacement, 1};
}

}  // namespace sundrel::filebrowser::utf8
