#include "internal/protect/msgraph/graph_error.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/errors.h"

namespace sundrel::protect::msgraph {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr std::string_view kStatusMarker = "msgraph.status:";
constexpr std::string_view kGraphCodeMarker = "msgraph.graph_code:";
constexpr std::string_view kLoginCodeMarker = "msgraph.login_code:";

Kind KindOfStatus(int status) {
  switch (status) {
    case 400: return Kind::kInvalid;
    case 401: return Kind::kUnauthorized;
    case 403: return Kind::kForbidden;
    case 404:
    case 410: return Kind::kNotFound;
    case 409:
    case 412:
    case 423: return Kind::kConflict;
    case 429:
    case 503: return Kind::kUnavailable;
    case 501: return Kind::kUnsupported;
    default: return status >= 500 ? Kind::kUnavailable : Kind::kInternal;
  }
}

// The chain under a typed error: every marker carries the whole text, so
// each wrap with an empty context keeps the message unchanged.
Error Typed(std::string_view type, int status, const std::vector<std::string>& markers, const std::string& text) {
  Kind kind = KindOfStatus(status);
  Error chain(kind, text, std::string(kStatusMarker) + std::to_string(status));
  for (auto it = markers.rbegin(); it != markers.rend(); ++it) chain = Error(kind, "", chain, *it);
  return Error(kind, "", chain, std::string(type));
}

void CollectCodes(const GraphAPIError& e, std::vector<std::string>& out) {
  if (!e.code.empty()) out.push_back(std::string(kGraphCodeMarker) + e.code);
  for (const auto& d : e.details) CollectCodes(d, out);
  for (auto in = e.inner; in; in = in->inner) {
    if (!in->code.empty()) out.push_back(std::string(kGraphCodeMarker) + in->code);
  }
}

std::shared_ptr<GraphInnerError> DecodeInner(const nlohmann::json& j, int depth) {
  if (!j.is_object() || depth > 32) return nullptr;
  auto in = std::make_shared<GraphInnerError>();
  if (auto it = j.find("code"); it != j.end() && it->is_string()) in->code = it->get<std::string>();
  if (auto it = j.find("innererror"); it != j.end()) in->inner = DecodeInner(*it, depth + 1);
  return in;
}

GraphAPIError DecodeAPIError(const nlohmann::json& j, int depth) {
  GraphAPIError e;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.code = text("code");
  e.message = text("message");
  e.target = text("target");
  if (depth < 32) {
    if (auto it = j.find("details"); it != j.end() && it->is_array()) {
      for (const auto& d : *it) {
        if (d.is_object()) e.details.push_back(DecodeAPIError(d, depth + 1));
      }
    }
    if (auto it = j.find("innererror"); it != j.end()) e.inner = DecodeInner(*it, 0);
  }
  return e;
}

const Error* FirstOfType(const std::exception& e, std::string_view type) {
  const auto* err = dynamic_cast<const Error*>(&e);
  for (; err != nullptr; err = err->cause().get()) {
    if (err->code() == type) return err;
  }
  return nullptr;
}

// The markers directly below a typed error, up to its status marker.
std::vector<std::string_view> MarkersOf(const Error* typed, std::optional<int>* status) {
  std::vector<std::string_view> out;
  for (const Error* m = typed->cause().get(); m != nullptr; m = m->cause().get()) {
    std::string_view c = m->code();
    if (c.starts_with(kStatusMarker)) {
      int value = 0;
      c.remove_prefix(kStatusMarker.size());
      std::from_chars(c.data(), c.data() + c.size(), value);
      if (status) *status = value;
      break;
    }
    out.push_back(c);
  }
  return out;
}

// The first error of `type` along the chain carries one of the codes under `marker`.
bool HasMarkedCode(const std::exception& e, std::string_view type, std::string_view marker,
                   std::initializer_list<std::string_view> codes) {
  const Error* typed = FirstOfType(e, type);
  if (typed == nullptr) return false;
  for (std::string_view m : MarkersOf(typed, nullptr)) {
    if (!m.starts_with(marker)) continue;
    m.remove_prefix(marker.size());
    for (auto c : codes) {
      if (m == c) return true;
    }
  }
  return false;
}

}  // namespace

std::string GraphInnerError::Text() const {
  if (code.empty()) return "";
  if (!inner || inner->code.empty()) return code;
  return fmt::format("{} -> {}", code, inner->Text());
}

std::string GraphAPIError::Text() const {
  std::string out = fmt::format("[{}] {}", code, message);
  if (!target.empty()) out += fmt::format(" (target: {})", target);
  if (!details.empty()) {
    out += ", details: [";
    for (std::size_t i = 0; i < details.size(); ++i) {
      if (i > 0) out += "; ";
      out += details[i].Text();
    }
    out += "]";
  }
  if (inner) {
    std::string t = inner->Text();
    if (!t.empty()) out += ", inner: " + t;
  }
  return out;
}

Error GraphAPIErrorResponse(const GraphAPIError& error, int status) {
  std::vector<std::string> markers;
  CollectCodes(error, markers);
  return Typed(kErrGraphAPI, status, markers, fmt::format("GraphAPIError({}): {}", status, error.Text()));
}

Error LoginErrorResponse(const LoginError& error) {
  std::string text = error.description.empty()
                         ? fmt::format("LoginError({}): {}", error.status, error.error)
                         : fmt::format("LoginError({}): {} - {}", error.status, error.error, error.description);
  return Typed(kErrLogin, error.status, {std::string(kLoginCodeMarker) + error.error}, text);
}

Error UnexpectedAPIError(int status, std::string_view body) {
  return Typed(kErrUnexpectedAPI, status, {}, fmt::format("UnexpectedAPIError({}): {}", status, body));
}

Error ParseGraphAPIErrorResponse(int status, std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return UnexpectedAPIError(status, body);
  auto it = j.find("error");
  if (it == j.end() || !it->is_object()) return UnexpectedAPIError(status, body);
  return GraphAPIErrorResponse(DecodeAPIError(*it, 0), status);
}

Error ParseLoginErrorResponse(int status, std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return UnexpectedAPIError(status, body);
  LoginError e;
  e.status = status;
  if (auto it = j.find("error"); it != j.end() && it->is_string()) e.error = it->get<std::string>();
  if (auto it = j.find("error_description"); it != j.end() && it->is_string()) e.description = it->get<std::string>();
  if (e.error.empty()) return UnexpectedAPIError(status, body);
  return LoginErrorResponse(e);
}

bool HasErrorCode(const std::exception& e, std::initializer_list<std::string_view> codes) {
  return HasMarkedCode(e, kErrGraphAPI, kGraphCodeMarker, codes);
}

std::optional<int> StatusOf(const std::exception& e) {
  // Graph answers first, then login errors, then unexpected answers.
  for (auto type : {kErrGraphAPI, kErrLogin, kErrUnexpectedAPI}) {
    if (const Error* typed = FirstOfType(e, type)) {
      std::optional<int> status;
      MarkersOf(typed, &status);
      return status;
    }
  }
  return std::nullopt;
}

bool HasStatusCode(const std::exception& e, std::initializer_list<int> statuses) {
  auto status = StatusOf(e);
  if (!status) return false;
  for (int s : statuses) {
    if (s == *status) return true;
  }
  return false;
}

bool HasLoginError(const std::exception& e, std::initializer_list<std::string_view> codes) {
  return HasMarkedCode(e, kErrLogin, kLoginCodeMarker, codes);
}

bool HoldsLoginError(const std::exception& e) { return FirstOfType(e, kErrLogin) != nullptr; }

bool IsConflictError(const std::exception& e) { return HasStatusCode(e, {409}); }

}  // namespace sundrel::protect::msgraph
