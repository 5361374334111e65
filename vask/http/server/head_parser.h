#pragma once

// A request head read where it lies in the connection's buffer, for the
// plain requests that make up most of a connection's life. Private to this
// folder.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace vask::http::server {

// The longest field name or value a request may have: the full parser's
// message keeps their lengths in 16 bits. A longer one answers 431.
inline constexpr std::size_t kMaxFieldBytes = 65533;

// A head that ParseHeadInPlace took: views into the bytes it read.
struct PlainHead {
  std::string_view method;
  std::string_view target;
  std::string_view host;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 16> fields;
};

// Reads a complete head from the start of `bytes`, of fewer than `limit`
// bytes, when it is a plain one: origin-form target, HTTP/1.0 or 1.1, a
// single Host, printable ASCII field values, no body (no Content-Length,
// no Transfer-Encoding), no Expect, no Upgrade, no field longer than
// kMaxFieldBytes, and no Connection other than a bare "close" or
// "keep-alive". Returns the head's length, its
// final blank line included; 0 for anything else (not complete, too
// large, malformed or not plain), which the full parser then reads as
// before. Field values have their surrounding blanks removed.
std::size_t ParseHeadInPlace(std::string_view bytes, std::size_t limit, PlainHead& head);

// For tests: whether sessions read plain heads in place (kOn, the
// default), also counting them (kCounted), or leave every head to the full
// parser (kOff).
enum class InPlaceHeads { kOn, kCounted, kOff };
void SetInPlaceHeads(InPlaceHeads mode);
InPlaceHeads InPlaceHeadsMode();
// The heads read in place while counted.
std::uint64_t HeadsReadInPlace();
void CountHeadReadInPlace();

}  // namespace vask::http::server
