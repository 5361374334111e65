#pragma once

// A response writer that keeps the answer in memory, so that a handler can
// look at what the upload engine answered before the client sees it.
//
//   fileupload::RespWriter rw;
//   vask::http::router::Context inner(c.Req(), rw);
//   uploader->CreateFile(inner);
//   if (rw.Status() == 201) rw.WithLocation(offer_url);
//   rw.RewriteResponse(c);

#include <string>
#include <string_view>

#include "vask/http/router/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::fileupload {

class RespWriter final : public vask::http::server::ResponseWriter {
 public:
  RespWriter() { body_.reserve(1024); }

  vask::http::server::Headers& Header() override { return headers_; }
  // The first status wins, like a real writer.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  // Uploads never switch protocols: throws kind invalid.
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const vask::http::server::Headers&) override;

  const std::string& Body() const { return body_; }
  // The "Location" the client gets instead of the captured one (only when
  // the capture has one).
  void WithLocation(std::string location) { location_ = std::move(location); }

  // Copies the capture to the real answer: every header ("Location" as the
  // override when one is set), then the status (200 when none was set),
  // then the body. A failed body write is logged.
  void RewriteResponse(vask::http::server::ResponseWriter& w, const vask::logger::Logger& log = {}) const;
  void RewriteResponse(vask::http::router::Context& c, const vask::logger::Logger& log = {}) const {
    RewriteResponse(c.Resp(), log);
  }

 private:
  vask::http::server::Headers headers_;
  int status_ = 0;
  std::string body_;
  std::string location_;
};

}  // namespace sundrel::fileupload
