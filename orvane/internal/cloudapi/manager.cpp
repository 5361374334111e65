#include "orvane/internal/cloudapi/manager.h"

#include <nlohmann/json.hpp>

#include "orvane/pkg/util/json_decode.h"
#include "vask/logger/redact/redact.h"

namespace orvane::internal::cloudapi {

namespace {

namespace redact = vask::logger::redact;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '%' || c == '[' || c == ']';
}

// The index just past the quote that closes the one at `open`, or the end of
// the text when it is never closed.
std::size_t QuotedEnd(std::string_view text, std::size_t open) {
  char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

// The index just past the JSON-like value that starts at `at`: a quoted text,
// a bracketed object or list (quotes inside it respected), or a bare word.
// A value that never closes runs to the end of the text.
std::size_t ValueEnd(std::string_view text, std::size_t at) {
  char c = text[at];
  if (c == '"' || c == '\'') return QuotedEnd(text, at);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      char d = text[i];
      if (d == '"') {
        i = QuotedEnd(text, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  std::size_t i = at;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         text[i] != ';' && text[i] != '&' && text[i] != '#' && text[i] != '<' && text[i] != '>' && text[i] != '"' &&
         text[i] != '\'')
    ++i;
  return i;
}

// Free text that may hold pieces of JSON ("...","password":"x"...) or
// parameters ("... token=abc ..."): the value of every sensitive name becomes
// "REDACTED", wherever in the text it stands. Broken or cut-off JSON is
// handled the same way, so nothing depends on the text parsing.
std::string RedactFreeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      std::size_t close = QuotedEnd(text, i);
      std::size_t j = close;
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (close - i >= 2 && j < text.size() && text[j] == ':' &&
          redact::IsSensitiveKey(text.substr(i + 1, close - i - 2))) {
        ++j;
        while (j < text.size() && IsSpace(text[j])) ++j;
        out.append(text.substr(i, j - i));
        out += '"';
        out += redact::kRedacted;
        out += '"';
        i = j < text.size() ? ValueEnd(text, j) : j;
        continue;
      }
      // Not a sensitive key: the quoted text itself is searched too.
      out += c;
      ++i;
      continue;
    }
    if (IsNameChar(c) && (i == 0 || !IsNameChar(text[i - 1]))) {
      std::size_t name_end = i;
      while (name_end < text.size() && IsNameChar(text[name_end])) ++name_end;
      out.append(text.substr(i, name_end - i));
      if (name_end + 1 < text.size() && text[name_end] == '=' &&
          redact::IsSensitiveKey(text.substr(i, name_end - i))) {
        out += '=';
        out += redact::kRedacted;
        i = ValueEnd(text, name_end + 1);
      } else {
        i = name_end;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Cuts the text to at most `limit` bytes without splitting a UTF-8 sequence,
// saying how long the body it came from was.
std::string Bound(std::string text, std::size_t limit, std::size_t total) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += fmt::format("... ({} bytes in all)", total);
  return text;
}

}  // namespace

std::string RedactErrorBody(std::string_view body) {
  std::string text;
  nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    // Valid JSON of any shape goes through the redactor as the value of a
    // plain key, so lists and bare texts are searched as well as objects.
    constexpr std::string_view kOpen = R"({"body":)";
    std::string wrapped = redact::Run(nlohmann::json{{"body", std::move(parsed)}});
    if (wrapped.size() > kOpen.size() && wrapped.starts_with(kOpen) && wrapped.ends_with('}')) {
      text = wrapped.substr(kOpen.size(), wrapped.size() - kOpen.size() - 1);
    } else {
      text = wrapped;
    }
  } else {
    text = body;
  }
  return Bound(RedactFreeText(text), kMaxLoggedErrorBody, body.size());
}

std::optional<std::pair<std::string, int>> DecodeNCoreHTTPAPIError(const std::exception& e,
                                                                   const vask::logger::Logger& logger) {
  const auto* api = dynamic_cast<const orvane::ncore::NCoreHTTPAPIError*>(&e);
  if (api == nullptr) return std::nullopt;
  NCoreHTTPAPIErrorResponse body;
  try {
    nlohmann::json parsed = nlohmann::json::parse(api->Body());
    if (!parsed.is_object()) throw vask::errors::Invalid("json: cannot unmarshal non-object");
    util::JSONDecode(parsed, body);
  } catch (const std::exception& d) {
    logger.Warnf("unrecognized ncore error response, decode error: {}, body: {}", RedactErrorBody(d.what()),
                 RedactErrorBody(api->Body()));
    return std::make_pair(api->Body(), api->StatusCode());
  }
  return std::make_pair(body.ErrorMessage(), api->StatusCode());
}

Manager::Manager(vask::logger::Logger logger, orvane::ncore::CoreClient& ncore)
    : logger_(std::move(logger)), ncore_(ncore) {}

namespace {
// Runs `fn`; a console core error answer becomes a CloudError, any other
// failure is logged and passed on.
template <class Fn>
auto Translate(const vask::logger::Logger& logger, std::string_view http_line, std::string_view other_line, Fn&& fn)
    -> decltype(fn()) {
  try {
    return fn();
  } catch (const orvane::ncore::NCoreHTTPAPIError& e) {
    auto decoded = DecodeNCoreHTTPAPIError(e, logger);
    logger.Errorf("{}, response code = {}, err: {}", http_line, decoded->second, RedactErrorBody(decoded->first));
    throw CloudError(decoded->second, decoded->first);
  } catch (const std::exception& e) {
    logger.Errorf("{}: {}", other_line, e.what());
    throw;
  }
}

template <class T>
T Decode(const vask::logger::Logger& logger, const std::string& body, std::string_view line) {
  T out{};
  try {
    util::JSONDecode(nlohmann::json::parse(body), out);
  } catch (const std::exception& e) {
    logger.Errorf("{}: {}", line, e.what());
    throw vask::errors::Error(vask::errors::Kind::kInvalid, e.what());
  }
  return out;
}
}  // namespace

Response Manager::SendDM(const vask::ctx::Context& ctx, const std::string& device_id, const std::string& user_sso_id,
                         const nlohmann::json& payload) {
  return Translate(logger_, "failed to send cloud DM", "failed to send cloud DM",
                   [&] { return Response{ncore_.SendCloudDM(ctx, device_id, user_sso_id, payload)}; });
}

std::vector<ConsoleInfo> Manager::GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id) {
  std::string body = Translate(logger_, "failed to get console list", "failed to get console list",
                               [&] { return ncore_.GetConsoleList(ctx, sso_id); });
  auto list = Decode<std::vector<ConsoleInfo>>(logger_, body, "failed to decode console list response");
  for (auto& console : list) {
    if (console.console_state != "connected") console.console_state = "disconnected";
    for (auto& app : console.applications) {
      if (app.status != "ok") app.status = "offline";
    }
  }
  logger_.Debugf("get console list by user sso id {} successfully", sso_id);
  return list;
}

CloudStatus Manager::GetCloudStatus(const vask::ctx::Context& ctx) {
  std::string body = Translate(logger_, "failed to get cloud status", "failed to get cloud status",
                               [&] { return ncore_.GetCloudStatus(ctx); });
  auto status = Decode<CloudStatus>(logger_, body, "failed to decode cloud status response");
  logger_.Debug("got cloud status successfully");
  return status;
}

std::vector<ConsoleApplication> Manager::GetConsoleApplications(const vask::ctx::Context& ctx) {
  std::string body = Translate(logger_, "failed to get console applications", "failed to get console applications",
                               [&] { return ncore_.GetApplications(ctx); });
  auto apps = Decode<std::vector<ConsoleApplication>>(logger_, body, "failed to decode console applications response");
  logger_.Debug("got console applications successfully");
  return apps;
}

EventResponse Manager::SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                    const nlohmann::json& payload, bool use_http) {
  std::string http_line = fmt::format("failed to send app event {}", event_name);
  auto body = Translate(logger_, http_line, http_line,
                        [&] { return ncore_.SendAppEvent(ctx, event_name, payload, use_http); });
  if (!body) return {};
  return {*body, true};
}

void Manager::RegisterDM(std::shared_ptr<DMListener> listener) {
  std::lock_guard lock(mu_);
  dm_listener_ = std::move(listener);
}

std::tuple<int, std::string, std::optional<vask::errors::Error>> Manager::RequestDM(const vask::ctx::Context& ctx,
                                                                                   const std::string& body) {
  std::shared_ptr<DMListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = dm_listener_;
  }
  if (!listener) {
    return {404, "", vask::errors::Error(vask::errors::Kind::kNotFound, "no DM listener registered")};
  }
  try {
    auto [status, answer] = listener->OnCloudDM(ctx, body);
    return {status, answer, std::nullopt};
  } catch (const std::exception& e) {
    return {500, "", vask::errors::Error(vask::errors::Kind::kInternal, e.what())};
  }
}

}  // namespace orvane::internal::cloudapi
