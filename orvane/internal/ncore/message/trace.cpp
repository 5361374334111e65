#include "orvane/internal/ncore/message/trace.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/logger/redact/redact.h"

namespace orvane::ncore::message {

std::string ContentText(const vodor::segment::Content& content) {
  using Kind = vodor::segment::Content::Kind;
  std::uint8_t format = 0;
  switch (content.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kJSON:
    case Kind::kEncodedJSON:
      return vask::logger::redact::Run(content.Encode(format));
    case Kind::kText:
      return fmt::format("text of {} bytes", content.Text().size());
    case Kind::kBytes:
      return fmt::format("{} bytes", content.Bytes().size());
    case Kind::kMalformed:
      return fmt::format("{} bytes that are not JSON", content.Encode(format).size());
  }
  return {};
}

std::string TraceText(std::string_view frame) {
  auto message = ncpv4::CreateMessage(frame);
  if (!message || message->Header() == nullptr) return fmt::format("{} bytes, not an ncp v4 message", frame.size());
  std::string header = vask::logger::redact::Run(message->Header()->Serialize());
  return fmt::format("header={} body={}", header, ContentText(message->Body()));
}

}  // namespace orvane::ncore::message
