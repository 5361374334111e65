/*
 * Converts segments between their wire form, an 8-byte head followed by a payload, and typed
 * content. Writing runs from Segment::Bytes through Content::Encode, optional Deflate and
 * Header::Bytes; CreateSegment goes the other way, checking the head, inflating if asked, and
 * choosing the content kind from the format byte. Content keeps its value behind shared pointers
 * to const, so copies are cheap and cannot change each other. Bad framing or compression is
 * refused at once, while a payload that is not JSON is kept as malformed content and only refused
 * when read through JSON().
 */
#include "orvane/pkg/vodor/segment/segment.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/jsonx/jsonx.h"

namespace orvane::vodor::segment {

namespace {

using nlohmann::json;

// JSON() returns a reference, so the empty object needs static storage to outlive the call.
const json& EmptyObject() {
  static const json empty = json::object();
  return empty;
}

// For faults in the received data; misuse by the calling code and zlib setup failures throw
// Internal instead, so callers can tell the two apart by kind and code.
[[noreturn]] void Refuse(std::string message) {
  throw vask::errors::Error(vask::errors::Kind::kInvalid, std::move(message), std::string(kErrMalformed));
}

// Each byte is widened to 32 bits before the shift, because a byte of 0x80 or more shifted by 24
// would not fit a signed int. Bytes 00 01 23 45 give 0x012345, that is 74565.
std::uint32_t ReadBE32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Format 1 as peers send it. "null" is an empty body; a list whose elements
// are all objects or null has its nulls read as empty objects; any other
// JSON value is kept as it is. Bytes that are not JSON are malformed: reading
// them as some empty value would let a garbage reply pass for a valid one.
// An empty payload reads as an empty list (what a writer sends for a value
// that JSON cannot hold).
Content DecodeJSONPayload(std::string_view bytes) {
  // Must come before the parse, which would reject empty input and make it malformed.
  if (bytes.empty()) return Content::FromJSON(json::array());
  json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Content::Malformed(std::string(bytes));
  if (parsed.is_null()) return Content();
  if (parsed.is_array()) {
    // The list is scanned in full before anything is changed, so a mixed list stays as sent:
    // [null,{"a":1}] becomes [{},{"a":1}], but [null,1] keeps its null.
    bool objects = true;
    for (const auto& item : parsed) objects = objects && (item.is_object() || item.is_null());
    if (objects) {
      for (auto& item : parsed) {
        if (item.is_null()) item = json::object();
      }
    }
  }
  return Content::FromJSON(std::move(parsed));
}

}  // namespace

std::string Header::Bytes() const {
  std::string out(kHeaderSize, '\0');
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>(format);
  out[2] = static_cast<char>(compression ? 1 : 0);
  out[3] = static_cast<char>(reserved);
  out[4] = static_cast<char>((length >> 24) & 0xff);
  out[5] = static_cast<char>((length >> 16) & 0xff);
  out[6] = static_cast<char>((length >> 8) & 0xff);
  out[7] = static_cast<char>(length & 0xff);
  return out;
}

Content::Content(std::string text) : kind_(Kind::kText), text_(std::make_shared<const std::string>(std::move(text))) {}

Content::Content(segment::Bytes bytes)
    : kind_(Kind::kBytes), bytes_(std::make_shared<const segment::Bytes>(std::move(bytes))) {}

// Copies the value, then shares the move path. The parentheses matter: with braces the JSON
// library may wrap the value in a one-element array.
Content Content::FromJSON(const json& value) { return FromJSON(json(value)); }

Content Content::FromJSON(json&& value) {
  Content c;
  c.kind_ = Kind::kJSON;
  c.json_ = std::make_shared<const json>(std::move(value));
  return c;
}

Content Content::Malformed(std::string payload) {
  Content c;
  c.kind_ = Kind::kMalformed;
  c.text_ = std::make_shared<const std::string>(std::move(payload));
  return c;
}

Content Content::EncodedJSON(std::string json_text) {
  Content c;
  c.kind_ = Kind::kEncodedJSON;
  // The parsed value serves readers, while the text is what Encode sends and operator== compares.
  // The text is moved away further down, so parsing has to come first.
  json parsed = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) parsed = json();
  c.json_ = std::make_shared<const json>(std::move(parsed));
  c.text_ = std::make_shared<const std::string>(std::move(json_text));
  return c;
}

// Tests json_ and not the kind, so encoded text that parsed to an object counts too. An empty body
// has no json_ and answers false, although JSON() shows it as an empty object.
bool Content::IsObject() const { return json_ != nullptr && json_->is_object(); }
bool Content::IsList() const { return json_ != nullptr && json_->is_array(); }

const json& Content::JSON() const {
  if (kind_ == Kind::kNull) return EmptyObject();
  // Malformed content also has no json_, so this test must precede the next one, or bad peer data
  // would be reported as an internal error.
  if (kind_ == Kind::kMalformed) Refuse("segment payload is not valid JSON");
  if (json_ == nullptr) throw vask::errors::Internal("segment content is not JSON");
  return *json_;
}

const std::string& Content::Text() const {
  if (kind_ != Kind::kText) throw vask::errors::Internal("segment content is not a text");
  return *text_;
}

const segment::Bytes& Content::Bytes() const {
  if (kind_ != Kind::kBytes) throw vask::errors::Internal("segment content is not bytes");
  return *bytes_;
}

std::string Content::Encode(std::uint8_t& format) const {
  switch (kind_) {
    case Kind::kBytes:
      format = kFormatBytes;
      return std::string(bytes_->begin(), bytes_->end());
    case Kind::kText:
      format = kFormatText;
      return *text_;
    case Kind::kEncodedJSON:
    case Kind::kMalformed:
      format = kFormatJSON;
      return *text_;
    case Kind::kNull:
      format = kFormatJSON;
      return "null";
    case Kind::kJSON:
      format = kFormatJSON;
      // The format is set before Marshal can throw, so the empty payload still goes out as JSON
      // and CreateSegment reads it back as an empty list.
      try {
        return vask::jsonx::Marshal(*json_);
      } catch (const std::exception&) {
        return {};  // a value JSON cannot hold goes out as an empty payload
      }
  }
  format = kFormatJSON;
  return {};
}

bool operator==(const Content& a, const Content& b) {
  // Contents of different kinds are never equal, even if they hold the same value: encoded text
  // {"a":1} differs from the JSON object {"a":1}.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Content::Kind::kNull:
      return true;
    case Content::Kind::kJSON:
      return *a.json_ == *b.json_;
    case Content::Kind::kEncodedJSON:
    case Content::Kind::kText:
    case Content::Kind::kMalformed:
      return *a.text_ == *b.text_;
    case Content::Kind::kBytes:
      return *a.bytes_ == *b.bytes_;
  }
  return false;
}

std::string Segment::Bytes() {
  // The order is fixed: Encode sets the format, compression changes the size, and the length must
  // be the final payload size before the head is written.
  std::string payload = content.Encode(header.format);
  if (header.compression) payload = Deflate(payload);
  header.length = static_cast<std::uint32_t>(payload.size());
  std::string out = header.Bytes();
  out += payload;
  return out;
}

json Segment::Get(std::string_view key) const {
  // Tested first because IsObject() is false for an empty body, which would otherwise throw.
  if (content.IsNull()) return json();
  if (!content.IsObject()) throw vask::errors::Internal("segment content is not an object");
  const json& obj = content.JSON();
  auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
}

Segment CreateSegment(std::string_view data, std::size_t* consumed, std::size_t max_inflated) {
  if (data.size() < kHeaderSize) Refuse("segment head is truncated");
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  Segment seg;
  seg.header.type = p[0];
  seg.header.format = p[1];
  seg.header.compression = p[2] == 1;
  seg.header.reserved = p[3];
  seg.header.length = ReadBE32(p + 4);
  // The size is known to be at least 8 here, so the subtraction cannot wrap. With 12 bytes of data
  // 4 are left, and a length of 5 is refused.
  if (data.size() - kHeaderSize < seg.header.length) Refuse("segment payload is truncated");
  std::string_view payload = data.substr(kHeaderSize, seg.header.length);
  // Declared outside the branch because payload becomes a view into it and is read by the switch
  // below.
  std::string inflated;
  if (seg.header.compression) {
    inflated = Inflate(payload, max_inflated);
    payload = inflated;
  }
  switch (seg.header.format) {
    case kFormatJSON:
      seg.content = DecodeJSONPayload(payload);
      break;
    case kFormatText:
      seg.content = Content(std::string(payload));
      break;
    // An unknown format such as 9 stays in the header as read, but writing the segment again sets
    // it to kFormatBytes.
    default:
      seg.content = Content(segment::Bytes(payload.begin(), payload.end()));
      break;
  }
  // Counts the payload as it was on the wire, not inflated, so a caller can step to whatever
  // follows. It is left unset when parsing throws.
  if (consumed != nullptr) *consumed = kHeaderSize + seg.header.length;
  return seg;
}

std::string Deflate(std::string_view data) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw vask::errors::Internal("zlib deflate init failed");
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd, and the state is released before rc is tested, so the
  // throw below does not leak it.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw vask::errors::Internal("zlib deflate failed");
  return out;
}

std::string Inflate(std::string_view data, std::size_t max_inflated) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw vask::errors::Internal("zlib inflate init failed");
  // Releases the zlib state on every way out of the loop, including the throws.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof(chunk) - zs.avail_out;
    // Checked before appending, so out never grows past the limit; a size equal to it passes. With
    // a limit of 1 MiB, 64 full chunks of 16384 bytes fit and one more byte is refused.
    if (out.size() + produced > max_inflated) Refuse("compressed segment inflates beyond the limit");
    out.append(chunk, produced);
    // Comes after the append because the call that ends the stream can also produce output.
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_NEED_DICT) Refuse("compressed segment needs a preset dictionary");
    if (rc == Z_DATA_ERROR) Refuse(std::string("compressed segment is corrupt: ") + (zs.msg ? zs.msg : "data error"));
    if (rc == Z_MEM_ERROR) throw vask::errors::Internal("zlib inflate out of memory");
    // Z_BUF_ERROR with input left means no progress was possible; with no
    // input left the stream broke off before its end.
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) Refuse("compressed segment is truncated");
  }
}

}  // namespace orvane::vodor::segment
