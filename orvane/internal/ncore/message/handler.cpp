#include "orvane/internal/ncore/message/handler.h"

#include "orvane/internal/ncore/message/trace.h"

#include <any>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/message/response/response.h"

namespace orvane::ncore::message {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The console core answers a refused or unknown subject with the HTTP status
// as its error code; callers tell those apart from an outage (the
// authentication middleware answers a refused user 403). Any other code is
// the console core failing.
Kind KindOfCode(std::int64_t code) {
  switch (code) {
    case 403:
      return Kind::kForbidden;
    case 404:
      return Kind::kNotFound;
    default:
      return Kind::kUnavailable;
  }
}

}  // namespace

Handler::Handler(vask::logger::Logger logger, std::shared_ptr<vask::requestmanager::Manager> request_manager,
                 std::shared_ptr<orvane::event::Manager> event_manager)
    : logger_(std::move(logger)),
      request_manager_(std::move(request_manager)),
      event_manager_(std::move(event_manager)) {}

void Handler::Handle(int, std::string_view data) {
  auto message = ncpv4::CreateMessage(data);
  if (logger_.Enabled(vask::logger::Level::kTrace)) logger_.Tracef("handle: {}", TraceText(data));
  if (!message || message->Header() == nullptr) {
    logger_.Warn("unrecognizable payload, skip it");
    return;
  }
  const auto& type = message->Header()->GetType();
  if (type == ncpv4::kTypeEvent) {
    HandleEvent(*message);
  } else if (type == ncpv4::kTypeResponse) {
    HandleResponse(*message);
  } else {
    logger_.Warnf("Unsupported message type: {}", type);
  }
}

void Handler::HandleEvent(const ncpv4::Message& message) {
  std::string event_name = ncpv4::message::event::NameOf(message);
  if (event_name.empty()) {
    logger_.Warn("ncore event without a name, skip it");
    return;
  }
  logger_.Debugf("Receive ncore event: {}", event_name);
  if (!event_manager_) return;
  auto subject = event_manager_->Subject(event_name);
  if (!subject) return;
  // Subscribers decode the body themselves; they are handed it as JSON.
  const auto& body = message.Body();
  if (body.IsMalformed()) {
    logger_.Warnf("ncore event {} with a malformed body, skip it", event_name);
    return;
  }
  nlohmann::json value;
  switch (body.kind()) {
    case vodor::segment::Content::Kind::kText:
      value = body.Text();
      break;
    case vodor::segment::Content::Kind::kBytes:
      value = nlohmann::json::binary(std::vector<std::uint8_t>(body.Bytes().begin(), body.Bytes().end()));
      break;
    default:
      value = body.JSON();
  }
  try {
    subject->Update(std::move(value));
  } catch (const std::exception& e) {
    // A failing subscriber must not take the connection down with it.
    logger_.Errorf("ncore event {} subscriber failed: {}", event_name, e.what());
  }
}

void Handler::HandleResponse(const ncpv4::Message& message) {
  ncpv4::message::response::Response response(message);
  const std::string& id = response.ID();
  logger_.Debugf("Receive ncore response: {}", id);
  std::int64_t code = 0;
  try {
    code = response.ReturnCode();
  } catch (const std::exception&) {
    // Without a code the outcome is unknown; failing the caller now beats
    // leaving it to its time-out.
    request_manager_->InvokeReject(
        id, Error(Kind::kInvalid, fmt::format("NCPv4 Request {} failed, response without a numeric errorCode", id)));
    return;
  }
  if (code != 0) {
    std::string text;
    try {
      text = response.ErrorMessage();
    } catch (const std::exception&) {
      text = fmt::format("error code {}", code);
    }
    request_manager_->InvokeReject(id, Error(KindOfCode(code), fmt::format("NCPv4 Request {} failed, {}", id, text)));
    return;
  }
  if (response.Result().IsMalformed()) {
    // A reply whose result does not decode is no answer to resolve with.
    request_manager_->InvokeReject(
        id, Error(Kind::kInvalid, fmt::format("NCPv4 Request {} failed, malformed result", id),
                  std::string(vodor::segment::kErrMalformed)));
    return;
  }
  request_manager_->InvokeResolve(id, {std::any(response)});
}

}  // namespace orvane::ncore::message
