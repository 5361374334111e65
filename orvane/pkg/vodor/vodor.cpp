/*
 * Builds and parses messages made of two segments laid end to end. The setters each store a fresh
 * segment and return the message so that calls can be chained, and Build needs both to have been
 * set, in either order. CreateMessage goes the other way: the size of the first segment locates
 * the second, and the type of the first decides which is the header.
 */
#include "orvane/pkg/vodor/vodor.h"

#include "vask/errors/error.h"

namespace orvane::vodor {

namespace {

segment::Segment NewSegment(std::uint8_t type, segment::Content content, bool compress) {
  segment::Segment seg;
  seg.header.type = type;
  seg.header.compression = compress;
  seg.content = std::move(content);
  return seg;
}

}  // namespace

Message& Message::SetHeader(segment::Content content, bool compress) {
  header_ = NewSegment(segment::kTypeHeader, std::move(content), compress);
  return *this;
}

Message& Message::SetBody(segment::Content content, bool compress) {
  body_ = NewSegment(segment::kTypeBody, std::move(content), compress);
  return *this;
}

std::string Message::Build() {
  if (!header_ || !body_) throw vask::errors::Internal("message needs a header and a body segment");
  std::string out = header_->Bytes();
  out += body_->Bytes();
  return out;
}

std::optional<Message> CreateMessage(std::string_view data, std::size_t max_inflated) {
  try {
    std::size_t first_size = 0;
    segment::Segment first = segment::CreateSegment(data, &first_size, max_inflated);
    // first_size was filled in by the call above. A header segment with the payload {} takes 10
    // bytes, so the second segment is then read from offset 10.
    segment::Segment second = segment::CreateSegment(data.substr(first_size), nullptr, max_inflated);
    Message m;
    // Only the first type is looked at. Anything but a body type makes the first segment the
    // header and the second the body, whatever the second says it is.
    if (first.header.type == segment::kTypeBody) {
      m.body_ = std::move(first);
      m.header_ = std::move(second);
    } else {
      m.header_ = std::move(first);
      m.body_ = std::move(second);
    }
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvane::vodor
