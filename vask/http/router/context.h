#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/http/server/http.h"
#include "vask/meta/meta.h"
#include "vask/meta/validate.h"

namespace vask::http::router {

class Context;

// The shape of every v1 handler. A handler answers by calling exactly one
// responder of its Context.
using HandlerFunc = std::function<void(Context&)>;

// The process-wide request validator. The application registers its extra
// rules (such as "notblank") at start-up, before serving.
meta::Validator& Validator();

// An optional process-wide handler that takes over InternalError answers.
// Unset by default; set it at start-up only.
using InternalErrorOverrideFn = std::function<void(Context&, const std::exception&)>;
void SetInternalErrorOverride(InternalErrorOverrideFn fn);

// The request context of a v1 handler: the request, where to answer, and the
// fixed responders. One per request, used by one thread.
class Context {
 public:
  Context(server::Request& req, server::ResponseWriter& resp) : req_(&req), resp_(&resp) {}

  server::Request& Req() const { return *req_; }
  server::ResponseWriter& Resp() const { return *resp_; }

  // Writes the value as JSON with the status (Content-Type
  // "application/json"). A value that cannot be serialised answers 500 with
  // the error object and the serialiser's error instead.
  template <class T>
  void JSON(int status, T value) {
    value = AppendTraceIDToResp(std::move(value));
    std::string body;
    try {
      body = meta::Marshal(value);
    } catch (const std::exception& e) {
      WriteSerialisationFailure(e.what());
      return;
    }
    WriteJSONBody(status, std::move(body));
  }

  // Copies the given headers over the response's, then writes the status and
  // the bytes unchanged. A failed write is reported through InternalError.
  void Raw(int status, const server::Headers& headers, std::string_view bytes);

  void Ok();
  void Created();  // 201, status line only
  void Accepted();
  void Unauthorized();
  void Forbidden();
  // 404; "Not found" when the message is empty.
  void NotFound(std::string_view message = {});
  void BadRequest(const std::exception& err);
  void MethodNotAllowed(const std::exception& err);
  void NotAcceptable(const std::exception& err);
  void DuplicatedResource(const std::exception& err);
  void TooManyRequests(const std::exception& err);
  void InternalError(const std::exception& err);
  void BadGateway(const std::exception& err);
  // Answers an error that a handler threw, by its kind (see error_status.h):
  // the error envelope with the table's status and message and the error's
  // text; kinds without a row go to InternalError.
  void ThrownError(const std::exception& err);

  // Decodes the body (its first JSON value) into the target, then validates
  // it. Throws the decoding error or the meta::ValidationError; answers
  // nothing itself.
  template <class T>
  void BindBody(T& target) {
    meta::Unmarshal(req_->body, target);
    Validate(target);
  }

  // A list is validated with "dive,required", a record by its field rules.
  template <class T>
  void Validate(const T& value) const {
    Validator().Validate(value);
  }

  // Applies the body as a JSON merge patch (RFC 7386) to the JSON form of
  // `current`, decodes the result into `target` and validates it.
  template <class C, class T>
  void BindBodyWithPatch(const C& current, T& target) {
    PatchAndDecode(
        [](const void* p, meta::JsonOut& out) { meta::EncodeValue(*static_cast<const C*>(p), out); }, &current,
        [](const meta::JsonView& in, void* p) { meta::DecodeValue(in, *static_cast<T*>(p), meta::DecodePath{}); },
        &target);
    Validate(target);
  }

  // The trace id to echo, when the request context carries a true trace
  // switch and a text trace id.
  std::optional<std::string> EchoedTraceID() const;

  // Sets the trace id on an envelope (or the "trace_id" key of a map) when
  // the request asks for the echo; other values come back unchanged.
  template <class T>
  T AppendTraceIDToResp(T value) const {
    if constexpr (std::is_base_of_v<responses::BaseResponse, T> || std::is_same_v<T, std::map<std::string, meta::Any>> ||
                  std::is_same_v<T, meta::Any> || meta::IsFreeJson<T>) {
      auto id = EchoedTraceID();
      if (!id) return value;
      SetTraceID(value, *id);
    }
    return value;
  }

 private:
  static void SetTraceID(responses::BaseResponse& value, const std::string& id) { value.trace_id = id; }
  static void SetTraceID(std::map<std::string, meta::Any>& value, const std::string& id) { value["trace_id"] = id; }
  static void SetTraceID(meta::Any& value, const std::string& id);
  static void SetTraceID(nlohmann::json& value, const std::string& id);
  static void SetTraceID(nlohmann::ordered_json& value, const std::string& id);

  void WriteJSONBody(int status, std::string body);
  void WriteSerialisationFailure(const std::string& error);
  void ErrorAnswer(int status, std::string message, const std::exception* cause);
  void PatchAndDecode(meta::FillFn fill, const void* current, meta::DecodeFn decode, void* target);

  server::Request* req_;
  server::ResponseWriter* resp_;
};

}  // namespace vask::http::router
