/*
 * Gives a handler its request values and writes its answers. Answers such as Ok and BadRequest
 * build an envelope and hand it to JSON, while ThrownError looks up the error's kind to find a
 * status and message. Failures without a row there end in InternalError, where an override shared
 * by all contexts may take over the answer. Next drives the handler chain by an index kept in the
 * context, and the query is parsed once, on first use.
 */
#include "vask/http/router/context.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "vask/http/requests/requests.h"
#include "vask/http/responses/helper/payload/payload.h"
#include "vask/http/router/error_status.h"
#include "vask/otelctx/otelctx.h"

namespace vask::http::router {

namespace {

std::shared_mutex override_mu;
// Holds an empty function until an override is set. Take override_mu around each access: shared to
// copy the function, exclusive to replace it.
InternalErrorOverrideFn& OverrideSlot() {
  static InternalErrorOverrideFn fn;
  return fn;
}

// A null cause leaves metadata unset; otherwise the text is copied under "error", so the pointer
// need only last for the call.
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

std::optional<std::string> GroupContext::EchoedTraceID() const {
  const auto& ctx = r_->context;
  const bool* on = ctx.Get<bool>(otelctx::kTraceSwitchKey);
  // The switch is checked first: an id that is present but not switched on is not echoed.
  if (on == nullptr || !*on) return std::nullopt;
  const std::string* id = ctx.Get<std::string>(otelctx::kTraceIDKey);
  if (id == nullptr) return std::nullopt;
  return *id;
}

// Sets the id in place on whichever of these types the value holds; a value of another type is
// left unchanged.
void GroupContext::SetTraceID(meta::Any& value, const std::string& id) {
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

void GroupContext::SetTraceID(nlohmann::json& value, const std::string& id) {
  // Indexing an array or string by key would throw, and indexing null would turn it into an
  // object, so only real objects get the id.
  if (value.is_object()) value["trace_id"] = id;
}

void GroupContext::SetTraceID(nlohmann::ordered_json& value, const std::string& id) {
  if (value.is_object()) value["trace_id"] = id;
}

std::string GroupContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  // A missing parameter and an empty one look the same to the caller.
  return {};
}

std::string GroupContext::Query(std::string_view name) const {
  // A malformed query is stored as an empty map, so it is not parsed again and each name reads as
  // missing. Later changes to raw_query are not seen.
  if (!query_) query_ = requests::ParseQueryFirst(r_->raw_query).value_or(std::map<std::string, std::string>{});
  auto it = query_->find(std::string(name));
  return it == query_->end() ? std::string() : it->second;
}

bool GroupContext::HasQuery(std::string_view name) const {
  // Called only to fill query_, which the next line dereferences. Unlike Query, this tells "flag"
  // (present, empty) from a missing name.
  Query(name);
  return query_->count(std::string(name)) > 0;
}

void GroupContext::Next() {
  while (!aborted_ && chain_ != nullptr && index_ < chain_->size()) {
    // The index moves on before the handler runs, so a handler may call Next itself. With three
    // handlers, if the first does so, the inner loop takes the index from 1 to 3 and the outer
    // loop then finds nothing left to run.
    const auto& h = (*chain_)[index_++];
    h(*this);
  }
}

void GroupContext::AbortWithStatus(int status) {
  Abort();
  w_->WriteHeader(status);
}

void GroupContext::JSON(int status, const nlohmann::json& value) {
  if (form_ == AnswerForm::kV1) {
    Encoded(status, value);
    return;
  }
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default would throw.
  server::WriteWhole(*w_, status, "application/json; charset=utf-8",
                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void GroupContext::AbortWithStatusJSON(int status, const nlohmann::json& value) {
  Abort();
  JSON(status, value);
}

void GroupContext::Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }

const std::any* GroupContext::Get(std::string_view key) const {
  // Keys set on this context win over the request's context, which is asked only when fallback_ is
  // on.
  auto it = keys_.find(key);
  if (it != keys_.end()) return &it->second;
  return fallback_ ? r_->context.Value(key) : nullptr;
}

void GroupContext::WriteJSONBody(int status, std::string body) {
  server::WriteWhole(*w_, status, "application/json", std::move(body));
}

void GroupContext::WriteSerialisationFailure(const std::string& error) {
  responses::Single env = AppendTraceIDToResp(ErrorEnvelope("Internal Server Error", &error));
  WriteJSONBody(500, meta::Marshal(env));
}

void GroupContext::ErrorAnswer(int status, std::string message, const std::exception* cause) {
  // An empty what() is still a cause and yields metadata {"error": ""}, so the null test below
  // looks at the pointer and not at the text.
  std::string text;
  if (cause != nullptr) text = cause->what();
  JSON(status, ErrorEnvelope(std::move(message), cause != nullptr ? &text : nullptr));
}

void GroupContext::Raw(int status, const server::Headers& headers, std::string_view bytes) {
  for (const auto& [name, values] : headers.All()) {
    // Deleting first makes the given values replace those already set under the name, while
    // several values of one name are all kept.
    w_->Header().Del(name);
    for (const auto& v : values) w_->Header().Add(name, v);
  }
  w_->WriteHeader(status);
  try {
    w_->Write(bytes);
  } catch (const std::exception& e) {
    InternalError(errors::Internal(std::string("failed to write raw response: ") + e.what()));
  }
}

void GroupContext::Ok() {
  try {
    JSON(200, responses::NewSingleResponse(responses::helper::payload::OK{}, responses::kBrief));
  } catch (const std::exception& e) {
    InternalError(e);
  }
}

void GroupContext::Created() { w_->WriteHeader(201); }

void GroupContext::Accepted() {
  try {
    JSON(202, responses::NewSingleResponse(responses::helper::payload::Accepted{}, responses::kBrief));
  } catch (const std::exception& e) {
    InternalError(e);
  }
}

void GroupContext::Unauthorized() { ErrorAnswer(401, "Unauthorized", nullptr); }
void GroupContext::Forbidden() { ErrorAnswer(403, "Forbidden", nullptr); }
void GroupContext::NotFound(std::string_view message) {
  ErrorAnswer(404, message.empty() ? "Not found" : std::string(message), nullptr);
}
void GroupContext::BadRequest(const std::exception& err) { ErrorAnswer(400, "Bad Request", &err); }
void GroupContext::MethodNotAllowed(const std::exception& err) { ErrorAnswer(405, "Method Not Allowed", &err); }
void GroupContext::NotAcceptable(const std::exception& err) { ErrorAnswer(406, "Request Not Acceptable", &err); }
void GroupContext::DuplicatedResource(const std::exception& err) { ErrorAnswer(409, "Duplicated resource", &err); }
void GroupContext::TooManyRequests(const std::exception& err) { ErrorAnswer(429, "TooManyRequests", &err); }
void GroupContext::BadGateway(const std::exception& err) { ErrorAnswer(502, "Upstream Error", &err); }

void GroupContext::InternalError(const std::exception& err) {
  // The function is copied under the lock and called after its release, so an override may itself
  // call SetInternalErrorOverride without deadlock, and a replacement meanwhile does not destroy
  // the one running.
  InternalErrorOverrideFn fn;
  {
    std::shared_lock lock(override_mu);
    fn = OverrideSlot();
  }
  // The override takes over the whole answer; nothing more is written here after it returns.
  if (fn) {
    fn(*this, err);
    return;
  }
  ErrorAnswer(500, "Internal Server Error", &err);
}

void GroupContext::ThrownError(const std::exception& err) {
  const ErrorStatus* row = FindErrorStatus(errors::KindOf(err));
  if (row == nullptr) {
    InternalError(err);
    return;
  }
  ErrorAnswer(row->status, std::string(row->message), &err);
}

// Applies the body to the current value as a JSON merge patch: {"a":1,"b":2} patched with
// {"b":null,"c":3} becomes {"a":1,"c":3}. Failing to encode the current value is an internal
// error, while a bad body or a result that does not decode is reported as invalid input.
void GroupContext::PatchAndDecode(meta::FillFn fill, const void* current, meta::DecodeFn decode, void* target) {
  nlohmann::ordered_json doc;
  try {
    meta::ToOrderedJson(fill, current, doc);
  } catch (const std::exception& e) {
    throw errors::Internal(fmt::format("failed to parse json: {}", e.what()));
  }
  // The body is already read in full by the server.
  nlohmann::ordered_json patch;
  try {
    meta::ParseAll(r_->body, patch);
    doc.merge_patch(patch);
  } catch (const std::exception& e) {
    throw errors::Invalid(fmt::format("failed to patch http body {}", e.what()));
  }
  // The target is first handed over here, so a failure in either earlier step leaves it untouched.
  try {
    meta::FromOrderedJson(doc, decode, target);
  } catch (const std::exception& e) {
    throw errors::Invalid(fmt::format("failed to decode json {}", e.what()));
  }
}

}  // namespace vask::http::router
