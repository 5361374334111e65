/*
 * Turns bytes into base64 and back through libsodium. Both directions initialise the library
 * first, give it a buffer large enough for any result, and then cut the string to the length
 * really used.
 */
#include "vask/encoding/base64.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace vask::encoding {
namespace {

int Variant(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kURLSafe ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_ORIGINAL;
}

void Init() {
  // The static runs sodium_init once, even with several threads; a result of 1 means already
  // initialised, so only negative values fail.
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("sodium init failed");
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
  Init();
  // The library's length counts a closing NUL: one byte needs 5, and the resize below leaves the 4
  // of "YQ==".
  std::string out(sodium_base64_encoded_len(data.size(), Variant(alphabet)), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    Variant(alphabet));
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, std::string_view ignore) {
  Init();
  if (ignore.empty() && text.size() % 4 != 0) return std::nullopt;
  // Four characters give at most three bytes; the extra 3 covers the division's remainder, so 7
  // characters get 6 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  const char* end = nullptr;
  const std::string skip(ignore);
  // Given an end pointer, the library can succeed with text left over, so the end must also match.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        skip.empty() ? nullptr : skip.c_str(), &n, &end, Variant(alphabet)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace vask::encoding
