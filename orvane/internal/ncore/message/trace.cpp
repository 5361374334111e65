#include "orvane/internal/ncore/message/trace.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/logger/redact/redact.h"

namespace orvane::ncore::message {

std::string TraceText(std::string_view frame) {
  auto message = ncpv4::CreateMessage(frame);
  if (!message || message->Header() == nullptr) return fmt::format("{} bytes, not an ncp v4 message", frame.size());
  std::string header = vask::logger::redact::Run(message->Header()->Serialize());
  const auto& body = message->Body();
  std::string body_text;
  switch (body.kind()) {
    case vodor::segment::Content::Kind::kNull:
      body_text = "null";
      break;
    case vodor::segment::Content::Kind::kJSON:
    case vodor::segment::Content::Kind::kEncodedJSON: {
      std::uint8_t format = 0;
      body_text = vask::logger::redact::Run(body.Encode(format));
      break;
    }
    case vodor::segment::Content::Kind::kText:
      // Bare texts are ids, tokens or names: only their size is shown.
      body_text = fmt::format("text of {} bytes", body.Text().size());
      break;
    case vodor::segment::Content::Kind::kBytes:
      body_text = fmt::format("{} bytes", body.Bytes().size());
      break;
  }
  return fmt::format("header={} body={}", header, body_text);
}

}  // namespace orvane::ncore::message
