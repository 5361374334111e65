#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/pkg/vodor/segment/errors.h"
#include "vask/errors/codes.h"

namespace orvane::vodor::segment {

// Segment types (byte 0 of the segment header).
inline constexpr std::uint8_t kTypeHeader = 1;
inline constexpr std::uint8_t kTypeBody = 2;

// Payload formats (byte 1 of the segment header).
inline constexpr std::uint8_t kFormatJSON = 1;
inline constexpr std::uint8_t kFormatText = 2;
inline constexpr std::uint8_t kFormatBytes = 3;

inline constexpr std::size_t kHeaderSize = 8;

// Largest payload a compressed segment may inflate to. A peer's zlib stream
// that would grow beyond it is refused, so a small bomb cannot exhaust memory.
inline constexpr std::size_t kMaxInflatedSize = 64u << 20;

using Bytes = std::vector<std::uint8_t>;

// The 8-byte head of a segment.
struct Header {
  std::uint8_t type = 0;
  std::uint8_t format = 0;
  bool compression = false;
  std::uint8_t reserved = 0;
  std::uint32_t length = 0;  // payload bytes on the wire, after compression

  // Type, format, compression (0 or 1), reserved, then length big-endian.
  std::string Bytes() const;
};

// What a segment carries: nothing (JSON "null"), a JSON value, a text, raw
// bytes, or a record already encoded as JSON text. Copies share the value.
//
// Writers may hand any JSON value. Readers get, for format 1, nothing for
// "null", else the JSON value sent (an empty payload reads as an empty list),
// or malformed content when the payload is not JSON; a text for format 2 and
// bytes for every other format.
class Content {
 public:
  enum class Kind { kNull, kJSON, kEncodedJSON, kText, kBytes, kMalformed };

  Content() = default;
  // Takes nlohmann::json only (a template so that this header needs no more
  // than the forward declaration of the JSON type).
  template <class J>
    requires std::is_same_v<std::remove_cvref_t<J>, nlohmann::json>
  Content(J&& value) : Content(FromJSON(std::forward<J>(value))) {}  // NOLINT: implicit like a dynamic value
  Content(std::string text);                                          // NOLINT
  Content(const char* text) : Content(std::string(text)) {}           // NOLINT
  Content(segment::Bytes bytes);                                      // NOLINT

  static Content FromJSON(const nlohmann::json& value);
  static Content FromJSON(nlohmann::json&& value);
  // A JSON text sent as it stands (format 1), for records encoded with their
  // field descriptors (vask::meta::Marshal) so that their key order is kept.
  static Content EncodedJSON(std::string json_text);
  // A format 1 payload as received that is not JSON.
  static Content Malformed(std::string payload);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // A JSON value of kind object / array (encoded JSON text is not inspected).
  bool IsObject() const;
  bool IsList() const;
  bool IsText() const { return kind_ == Kind::kText; }
  bool IsBytes() const { return kind_ == Kind::kBytes; }
  bool IsMalformed() const { return kind_ == Kind::kMalformed; }

  // The JSON value; an empty object for kNull (an empty body reads as one,
  // IsNull tells it from a sent "{}"); the parsed text for kEncodedJSON (JSON
  // null when the text does not parse). Throws vask::errors::Error: kind
  // invalid, code kErrMalformed for malformed content; internal for texts and
  // bytes.
  const nlohmann::json& JSON() const;
  // Throws vask::errors::Error (internal) unless the content is a text.
  const std::string& Text() const;
  // Throws vask::errors::Error (internal) unless the content is bytes.
  const segment::Bytes& Bytes() const;

  // The payload before compression and its format (a malformed payload goes
  // out as it came in).
  std::string Encode(std::uint8_t& format) const;

  friend bool operator==(const Content& a, const Content& b);

 private:
  Kind kind_ = Kind::kNull;
  std::shared_ptr<const nlohmann::json> json_;
  std::shared_ptr<const std::string> text_;  // text, encoded JSON text, or a malformed payload
  std::shared_ptr<const segment::Bytes> bytes_;
};

// One segment: its head and its content.
struct Segment {
  segment::Header header;
  segment::Content content;

  // The wire form: head then payload. Sets header.format and header.length;
  // compresses when header.compression is set. Never throws for content of
  // any kind (a value JSON cannot hold becomes an empty payload).
  std::string Bytes();

  // The value under `key` of an object content; JSON null when absent (also
  // for an empty body). Throws vask::errors::Error (internal) when the content
  // is not an object.
  nlohmann::json Get(std::string_view key) const;
};

// Parses the segment at the start of `data`; `consumed` receives its size on
// the wire. Throws vask::errors::Error (kind invalid, code kErrMalformed) for
// a short head, a length running past the data, a compressed payload that is
// not one complete zlib stream or inflates beyond `max_inflated`.
Segment CreateSegment(std::string_view data, std::size_t* consumed = nullptr,
                      std::size_t max_inflated = kMaxInflatedSize);

// zlib (RFC 1950) at the default level.
std::string Deflate(std::string_view data);
// Inflates one complete zlib stream; bytes after its end are ignored. Throws
// kErrMalformed when the stream is invalid, breaks off, fails its checksum or
// grows beyond `max_inflated`.
std::string Inflate(std::string_view data, std::size_t max_inflated = kMaxInflatedSize);

}  // namespace orvane::vodor::segment
