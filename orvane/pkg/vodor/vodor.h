#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/pkg/vodor/segment/segment.h"

namespace orvane::vodor {

// One framed message: a header segment and a body segment. On the wire the
// header segment comes first; a reader also accepts the body first.
class Message {
 public:
  // A new header segment (type 1) holding `content`; compressed on Build when
  // `compress` is set.
  Message& SetHeader(segment::Content content, bool compress = false);
  // A new body segment (type 2).
  Message& SetBody(segment::Content content, bool compress = false);

  // Header segment bytes then body segment bytes. Both segments must have
  // been set (throws vask::errors::Error of kind internal otherwise).
  std::string Build();

  const std::optional<segment::Segment>& Header() const { return header_; }
  const std::optional<segment::Segment>& Body() const { return body_; }

  friend std::optional<Message> CreateMessage(std::string_view data, std::size_t max_inflated);

 private:
  std::optional<segment::Segment> header_;
  std::optional<segment::Segment> body_;
};

// Parses one message from the bytes of a frame; bytes after the second
// segment are ignored. Nothing for malformed input: short data, a length
// running past the end, a broken or oversized compressed payload.
std::optional<Message> CreateMessage(std::string_view data, std::size_t max_inflated = segment::kMaxInflatedSize);

}  // namespace orvane::vodor
