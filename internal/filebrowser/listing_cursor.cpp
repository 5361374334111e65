// The listing cursor in its token form: the cursor's fields in the binary
// message encoding (field numbers 1 to 7 as ListCursor orders them, field 8
// a category string that is read and dropped), as padded URL-safe base64.
// Tokens handed out before stay readable: the writer gives the same bytes
// for the same cursor, and the reader takes every token the message form
// allows (fields in any order or repeated, unknown fields, long varints)
// and refuses the same ones (cut input, bad tags, text that is not UTF-8),
// except an entry name that is not UTF-8, which it reads as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/filebrowser/listing.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kGroupStart = 3, kGroupEnd = 4, kFixed32 = 5 };

enum Field : std::uint32_t {
  kName = 1,
  kIsDir = 2,
  kBirthTime = 3,
  kModifyTime = 4,
  kSize = 5,
  kOrderBy = 6,
  kLimit = 7,
  kType = 8,
};

// Nested groups of unknown fields deeper than this are refused.
constexpr int kMaxGroupDepth = 100;

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutTag(std::string& out, Field field, WireType type) { PutVarint(out, (std::uint64_t{field} << 3) | type); }

void PutText(std::string& out, Field field, const std::string& text) {
  if (text.empty()) return;
  PutTag(out, field, kBytes);
  PutVarint(out, text.size());
  out += text;
}

void PutNumber(std::string& out, Field field, std::uint64_t v) {
  if (v == 0) return;
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

// Whether the text is UTF-8 without overlong forms, surrogates or code
// points above U+10FFFF.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += n + 1;
  }
  return true;
}

// Reads the message form from the front of `in`; every read that fails
// leaves the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool AtEnd() const { return pos_ == in_.size(); }

  // A varint of at most `max_bytes` bytes; the bits above 64 are dropped.
  std::optional<std::uint64_t> Varint(int max_bytes = 10) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ == in_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(in_[pos_++]);
      if (i < 10) v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) return v;
    }
    return std::nullopt;
  }

  // A tag: a varint of at most five bytes, kept to 32 bits.
  std::optional<std::uint32_t> Tag() {
    auto v = Varint(5);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }

  std::optional<std::string_view> Bytes() {
    auto size = Varint(5);
    if (!size || *size > 0x7FFFFFFFu || *size > in_.size() - pos_) return std::nullopt;
    std::string_view out = in_.substr(pos_, *size);
    pos_ += *size;
    return out;
  }

  bool Skip(std::size_t n) {
    if (n > in_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  // Skips the value of an unknown field with `tag`; a group up to its end.
  bool SkipValue(std::uint32_t tag, int depth) {
    switch (tag & 7) {
      case kVarint: return Varint().has_value();
      case kFixed64: return Skip(8);
      case kBytes: return Bytes().has_value();
      case kFixed32: return Skip(4);
      case kGroupStart: {
        if (depth >= kMaxGroupDepth) return false;
        while (true) {
          auto inner = Tag();
          if (!inner || *inner == 0) return false;
          if ((*inner & 7) == kGroupEnd) return (*inner >> 3) == (tag >> 3);
          if (!SkipValue(*inner, depth + 1)) return false;
        }
      }
      default: return false;
    }
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

constexpr std::uint32_t TagOf(Field field, WireType type) { return (std::uint32_t{field} << 3) | type; }

bool ReadText(Reader& r, std::string& out) {
  auto text = r.Bytes();
  if (!text || !ValidUTF8(*text)) return false;
  out.assign(*text);
  return true;
}

template <class T>
bool ReadNumber(Reader& r, T& out) {
  auto v = r.Varint();
  if (!v) return false;
  out = static_cast<T>(*v);
  return true;
}

// The cursor in `bytes`; none when they are no such message.
std::optional<ListCursor> Parse(std::string_view bytes) {
  Reader r(bytes);
  ListCursor c;
  std::string type;  // read for its checks only
  while (!r.AtEnd()) {
    const auto tag = r.Tag();
    if (!tag || *tag == 0 || (*tag & 7) == kGroupEnd) return std::nullopt;
    bool ok = true;
    switch (*tag) {
      // A name is the entry's name as the folder holds it, which need not
      // be UTF-8 (SMB and NFS users make such names): refusing it would end
      // the listing at the first page that stops on one.
      case TagOf(kName, kBytes): {
        auto name = r.Bytes();
        ok = name.has_value();
        if (ok) c.name.assign(*name);
        break;
      }
      case TagOf(kIsDir, kVarint): {
        std::uint64_t v = 0;
        ok = ReadNumber(r, v);
        c.is_dir = v != 0;
        break;
      }
      case TagOf(kBirthTime, kVarint): ok = ReadNumber(r, c.birth_time_micros); break;
      case TagOf(kModifyTime, kVarint): ok = ReadNumber(r, c.modify_time_micros); break;
      case TagOf(kSize, kVarint): ok = ReadNumber(r, c.size); break;
      case TagOf(kOrderBy, kBytes): ok = ReadText(r, c.order_by); break;
      case TagOf(kLimit, kVarint): ok = ReadNumber(r, c.limit); break;
      case TagOf(kType, kBytes): ok = ReadText(r, type); break;
      default: ok = r.SkipValue(*tag, 0);
    }
    if (!ok) return std::nullopt;
  }
  return c;
}

}  // namespace

ListCursor DecodeListCursor(std::string_view token) {
  auto bytes = vask::encoding::Base64Decode(token, vask::encoding::Base64Alphabet::kURLSafe);
  if (!bytes) {
    throw vask::errors::Invalid(std::string(kErrInvalidListCursorEncoding), std::string(kErrInvalidListCursorEncoding));
  }
  auto cursor = Parse(*bytes);
  if (!cursor) throw vask::errors::Invalid(std::string(kErrInvalidListCursor), std::string(kErrInvalidListCursor));
  return std::move(*cursor);
}

std::string EncodeListCursor(const ListCursor& cursor) {
  std::string out;
  PutText(out, kName, cursor.name);
  PutNumber(out, kIsDir, cursor.is_dir ? 1 : 0);
  PutNumber(out, kBirthTime, static_cast<std::uint64_t>(cursor.birth_time_micros));
  PutNumber(out, kModifyTime, static_cast<std::uint64_t>(cursor.modify_time_micros));
  PutNumber(out, kSize, static_cast<std::uint64_t>(cursor.size));
  PutText(out, kOrderBy, cursor.order_by);
  // A negative limit goes as its 64-bit sign extension.
  PutNumber(out, kLimit, static_cast<std::uint64_t>(static_cast<std::int64_t>(cursor.limit)));
  return vask::encoding::Base64Encode(out, vask::encoding::Base64Alphabet::kURLSafe);
}

}  // namespace sundrel::filebrowser
