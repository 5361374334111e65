#include "internal/sysevent/text_case.h"

#include <cstdint>
#include <cwctype>

#include <locale.h>

namespace sundrel::sysevent {
namespace {

// Case rules of the whole Unicode range; the process's own locale may be "C".
locale_t UnicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// One code point starting at text[i]; `len` is its byte length. A byte that
// does not start a well-formed sequence is reported with len 1 and cp -1.
std::int32_t DecodeAt(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return -1;
  std::int32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Copies `text` to a new string, calling `rune` for every well-formed code
// point with its offset and bytes; `rune` appends what stands for it.
template <typename Rune>
std::string MapRunes(std::string_view text, std::size_t reserve, Rune&& rune) {
  std::string out;
  out.reserve(reserve);
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    const std::int32_t cp = DecodeAt(text, i, len);
    if (cp < 0) {
      out += text[i];
    } else {
      rune(out, static_cast<wint_t>(cp), i, text.substr(i, len));
    }
  }
  return out;
}

}  // namespace

std::string SplitCamelCase(std::string_view text) {
  const locale_t loc = UnicodeLocale();
  return MapRunes(text, text.size() + text.size() / 2,
                  [loc](std::string& out, wint_t cp, std::size_t at, std::string_view bytes) {
                    if (at == 0) {
                      AppendUtf8(out, static_cast<std::uint32_t>(towupper_l(cp, loc)));
                      return;
                    }
                    if (iswupper_l(cp, loc)) out += ' ';
                    out.append(bytes);
                  });
}

std::string LowerCase(std::string_view text) {
  const locale_t loc = UnicodeLocale();
  return MapRunes(text, text.size(), [loc](std::string& out, wint_t cp, std::size_t, std::string_view) {
    AppendUtf8(out, static_cast<std::uint32_t>(towlower_l(cp, loc)));
  });
}

}  // namespace sundrel::sysevent
