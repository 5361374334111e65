#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::api::middleware {

// Wraps a response for the request log: the first status stands, a later
// one is only warned about, and a websocket upgrade takes the wrapped
// writer's connection.
class ResponseWriter : public vask::http::server::ResponseWriter {
 public:
  // `api_path` is the path and query as they may be logged.
  ResponseWriter(vask::http::server::ResponseWriter& inner, std::string api_path, vask::logger::Logger log)
      : inner_(inner), api_path_(std::move(api_path)), log_(std::move(log)) {}

  vask::http::server::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override { inner_.Write(data); }
  void WriteOwned(std::string data) override { inner_.WriteOwned(std::move(data)); }
  void WriteFile(vask::http::server::FileBody body) override { inner_.WriteFile(std::move(body)); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  void Flush() override { inner_.Flush(); }
  int Status() const override { return inner_.Status(); }
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(
      const vask::http::server::Headers& response_headers = {}) override {
    return inner_.UpgradeWebsocket(response_headers);
  }

  // The status for the log line: the first one written, 200 when the body
  // came without one.
  int StatusCode() const { return status_code_; }

 private:
  vask::http::server::ResponseWriter& inner_;
  std::string api_path_;
  vask::logger::Logger log_;
  int status_code_ = 200;
  bool header_written_ = false;
};

// The path with "?" and the query when there is one, with the values of the
// query keys that carry credentials replaced by "REDACTED": token,
// accessToken, jwt, password and every key the log redaction counts as
// sensitive, and "id" on the console login-token route, whose id is a
// one-time credential.
std::string LoggablePath(std::string_view path, std::string_view raw_query);

// The internal server's request logger: one info line per request on
// `shttp` whose message is the loggable path, with the fields requestTime,
// method, duration, ip, qxConnType, client, platform and status. Warnings
// of the response writer go to `http`.
//
// `shttp` is a structured logger built with RequestLoggerFieldMap(), so the
// message of each line lands under "path".
vask::http::server::Middleware RequestLoggerMiddleware(vask::logger::Logger http, vask::logger::Logger shttp);

// The field map of the structured request log: the message is the path.
inline const std::map<std::string, std::string>& RequestLoggerFieldMap() {
  static const std::map<std::string, std::string> map = {{"msg", "path"}};
  return map;
}

}  // namespace sundrel::api::middleware
