#include "vask/http/router/context.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "vask/http/responses/helper/payload/payload.h"
#include "vask/http/router/error_status.h"
#include "vask/otelctx/otelctx.h"

namespace vask::http::router {

namespace {

std::shared_mutex override_mu;
InternalErrorOverrideFn& OverrideSlot() {
  static InternalErrorOverrideFn fn;
  return fn;
}

responses::Single ErrorEnvelope(std::string message, const std::string* cause) {
  responses::Error err;
  err.message = std::move(message);
  if (cause != nullptr) err.metadata = std::map<std::string, meta::Any>{{"error", *cause}};
  responses::Single out;
  out.type = std::string(responses::kSingle);
  out.err = std::move(err);
  return out;
}

}  // namespace

meta::Validator& Validator() {
  static meta::Validator validator;
  return validator;
}

void SetInternalErrorOverride(InternalErrorOverrideFn fn) {
  std::unique_lock lock(override_mu);
  OverrideSlot() = std::move(fn);
}

std::optional<std::string> Context::EchoedTraceID() const {
  const auto& ctx = req_->context;
  const bool* on = ctx.Get<bool>(otelctx::kTraceSwitchKey);
  if (on == nullptr || !*on) return std::nullopt;
  const std::string* id = ctx.Get<std::string>(otelctx::kTraceIDKey);
  if (id == nullptr) return std::nullopt;
  return *id;
}

void Context::SetTraceID(meta::Any& value, const std::string& id) {
  if (auto* s = value.Get<responses::Single>()) {
    s->trace_id = id;
  } else if (auto* c = value.Get<responses::Collection>()) {
    c->trace_id = id;
  } else if (auto* b = value.Get<responses::BaseResponse>()) {
    b->trace_id = id;
  } else if (auto* m = value.Get<std::map<std::string, meta::Any>>()) {
    (*m)["trace_id"] = id;
  } else if (auto* j = value.Get<nlohmann::json>()) {
    SetTraceID(*j, id);
  }
}

void Context::SetTraceID(nlohmann::json& value, const std::string& id) {
  if (value.is_object()) value["trace_id"] = id;
}

void Context::SetTraceID(nlohmann::ordered_json& value, const std::string& id) {
  if (value.is_object()) value["trace_id"] = id;
}

void Context::WriteJSONBody(int status, std::string body) {
  server::WriteWhole(*resp_, status, "application/json", std::move(body));
}

void Context::WriteSerialisationFailure(const std::string& error) {
  responses::Single env = AppendTraceIDToResp(ErrorEnvelope("Internal Server Error", &error));
  WriteJSONBody(500, meta::Marshal(env));
}

void Context::ErrorAnswer(int status, std::string message, const std::exception* cause) {
  std::string text;
  if (cause != nullptr) text = cause->what();
  JSON(status, ErrorEnvelope(std::move(message), cause != nullptr ? &text : nullptr));
}

void Context::Raw(int status, const server::Headers& headers, std::string_view bytes) {
  for (const auto& [name, values] : headers.All()) {
    resp_->Header().Del(name);
    for (const auto& v : values) resp_->Header().Add(name, v);
  }
  resp_->WriteHeader(status);
  try {
    resp_->Write(bytes);
  } catch (const std::exception& e) {
    InternalError(errors::Internal(std::string("failed to write raw response: ") + e.what()));
  }
}

void Context::Ok() {
  try {
    JSON(200, responses::NewSingleResponse(responses::helper::payload::OK{}, responses::kBrief));
  } catch (const std::exception& e) {
    InternalError(e);
  }
}

void Context::Created() { resp_->WriteHeader(201); }

void Context::Accepted() {
  try {
    JSON(202, responses::NewSingleResponse(responses::helper::payload::Accepted{}, responses::kBrief));
  } catch (const std::exception& e) {
    InternalError(e);
  }
}

void Context::Unauthorized() { ErrorAnswer(401, "Unauthorized", nullptr); }
void Context::Forbidden() { ErrorAnswer(403, "Forbidden", nullptr); }
void Context::NotFound(std::string_view message) {
  ErrorAnswer(404, message.empty() ? "Not found" : std::string(message), nullptr);
}
void Context::BadRequest(const std::exception& err) { ErrorAnswer(400, "Bad Request", &err); }
void Context::MethodNotAllowed(const std::exception& err) { ErrorAnswer(405, "Method Not Allowed", &err); }
void Context::NotAcceptable(const std::exception& err) { ErrorAnswer(406, "Request Not Acceptable", &err); }
void Context::DuplicatedResource(const std::exception& err) { ErrorAnswer(409, "Duplicated resource", &err); }
void Context::TooManyRequests(const std::exception& err) { ErrorAnswer(429, "TooManyRequests", &err); }
void Context::BadGateway(const std::exception& err) { ErrorAnswer(502, "Upstream Error", &err); }

void Context::InternalError(const std::exception& err) {
  InternalErrorOverrideFn fn;
  {
    std::shared_lock lock(override_mu);
    fn = OverrideSlot();
  }
  if (fn) {
    fn(*this, err);
    return;
  }
  ErrorAnswer(500, "Internal Server Error", &err);
}

void Context::ThrownError(const std::exception& err) {
  const ErrorStatus* row = FindErrorStatus(errors::KindOf(err));
  if (row == nullptr) {
    InternalError(err);
    return;
  }
  ErrorAnswer(row->status, std::string(row->message), &err);
}

void Context::PatchAndDecode(meta::FillFn fill, const void* current, meta::DecodeFn decode, void* target) {
  nlohmann::ordered_json doc;
  try {
    meta::ToOrderedJson(fill, current, doc);
  } catch (const std::exception& e) {
    throw errors::Internal(fmt::format("failed to parse json: {}", e.what()));
  }
  // The body is already read in full by the server.
  nlohmann::ordered_json patch;
  try {
    meta::ParseAll(req_->body, patch);
    doc.merge_patch(patch);
  } catch (const std::exception& e) {
    throw errors::Invalid(fmt::format("failed to patch http body {}", e.what()));
  }
  try {
    meta::FromOrderedJson(doc, decode, target);
  } catch (const std::exception& e) {
    throw errors::Invalid(fmt::format("failed to decode json {}", e.what()));
  }
}

}  // namespace vask::http::router
