#pragma once

#include <any>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/http/server/http.h"
#include "vask/meta/meta.h"
#include "vask/meta/validate.h"

namespace vask::http::router {

// One request on its way through its route's chain: the request, where to
// answer, the route's parameters and the values the chain's steps hand on,
// and the fixed responders. The v1 table's handlers and the v2 routes' steps
// receive the same context; one per request, used by one thread.
class GroupContext;
using Context = GroupContext;
using GroupHandler = std::function<void(GroupContext&)>;
using GroupChain = std::vector<GroupHandler>;

// The shape of every v1 handler. A handler answers by calling exactly one
// responder of its Context.
using HandlerFunc = GroupHandler;

// The process-wide request validator. The application registers its extra
// rules (such as "notblank") at start-up, before serving.
meta::Validator& Validator();

// An optional process-wide handler that takes over InternalError answers.
// Unset by default; set it at start-up only.
using InternalErrorOverrideFn = std::function<void(Context&, const std::exception&)>;
void SetInternalErrorOverride(InternalErrorOverrideFn fn);

// How JSON(int, const nlohmann::json&) answers. The v1 table answers a
// value's own encoding as "application/json" with the trace id echoed; the
// v2 routes answer "application/json; charset=utf-8" with invalid UTF-8
// replaced.
enum class AnswerForm { kV1, kV2 };

class GroupContext {
 public:
  // A context on a chain of the engine: v2 answers until a step says
  // otherwise.
  GroupContext(server::ResponseWriter& w, server::Request& r, const GroupChain* chain, bool context_fallback)
      : w_(&w), r_(&r), chain_(chain), fallback_(context_fallback) {}
  // A context for one handler with no chain: v1 answers.
  GroupContext(server::Request& req, server::ResponseWriter& resp)
      : w_(&resp), r_(&req), chain_(nullptr), fallback_(false), form_(AnswerForm::kV1) {}

  server::Request& Req() const { return *r_; }
  server::ResponseWriter& Writer() const { return *w_; }

  // Points the context at the writer and request a middleware hands on.
  void Rebind(server::ResponseWriter& w, server::Request& r) {
    w_ = &w;
    r_ = &r;
  }
  void UseAnswers(AnswerForm form) { form_ = form; }
  AnswerForm Answers() const { return form_; }

  // The route parameter ("" when the route has none of that name). A "*name"
  // parameter starts with "/".
  std::string Param(std::string_view name) const;
  // The first value of the query parameter, decoded ("" when absent).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::string GetHeader(std::string_view name) const { return r_->headers.Get(name); }
  // The pattern of the matched route ("" for the no-route chain).
  const std::string& FullPath() const { return full_path_; }

  // Runs the remaining handlers of the chain, then returns.
  void Next();
  // No later handler of the chain runs; the current one carries on.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int status);
  // Writes the value as JSON in the context's answer form, through
  // server::WriteWhole (a client gone mid-write does not fail the handler).
  void JSON(int status, const nlohmann::json& value);
  void AbortWithStatusJSON(int status, const nlohmann::json& value);

  // Values of this request. Get falls back to the request's own context
  // when the engine was built with the fallback.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  // The request's context, as handlers hand it on.
  const vask::ctx::Context& Context() const { return r_->context; }

  // Writes the value's JSON encoding with the status (Content-Type
  // "application/json"). A value that cannot be serialised answers 500 with
  // the error object and the serialiser's error instead.
  template <class T>
  void JSON(int status, T value) {
    Encoded(status, std::move(value));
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
    meta::Unmarshal(r_->body, target);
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
  friend class GroupEngine;

  template <class T>
  void Encoded(int status, T value) {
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

  static void SetTraceID(responses::BaseResponse& value, const std::string& id) { value.trace_id = id; }
  static void SetTraceID(std::map<std::string, meta::Any>& value, const std::string& id) { value["trace_id"] = id; }
  static void SetTraceID(meta::Any& value, const std::string& id);
  static void SetTraceID(nlohmann::json& value, const std::string& id);
  static void SetTraceID(nlohmann::ordered_json& value, const std::string& id);

  void WriteJSONBody(int status, std::string body);
  void WriteSerialisationFailure(const std::string& error);
  void ErrorAnswer(int status, std::string message, const std::exception* cause);
  void PatchAndDecode(meta::FillFn fill, const void* current, meta::DecodeFn decode, void* target);

  server::ResponseWriter* w_;
  server::Request* r_;
  const GroupChain* chain_;
  bool fallback_;
  AnswerForm form_ = AnswerForm::kV2;
  std::size_t index_ = 0;
  bool aborted_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string full_path_;
  std::map<std::string, std::any, std::less<>> keys_;
  mutable std::optional<std::map<std::string, std::string>> query_;
};

}  // namespace vask::http::router
