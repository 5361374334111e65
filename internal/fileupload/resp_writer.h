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
#include "vask/http/server/buffered_writer.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::fileupload {

class RespWriter final : public vask::http::server::BufferedWriter {
 public:
  RespWriter() { body_.reserve(1024); }

  // Uploads never switch protocols: throws kind invalid.
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const vask::http::server::Headers&) override;
  // The "Location" the client gets instead of the captured one (only when
  // the capture has one).
  void WithLocation(std::string location) { location_ = std::move(location); }

  // Copies the capture to the real answer: every header ("Location" as the
  // override when one is set), then the status (200 when none was set),
  // then the body. A failed body write is logged.
  void RewriteResponse(vask::http::server::ResponseWriter& w, const vask::logger::Logger& log = {}) const;
  void RewriteResponse(vask::http::router::Context& c, const vask::logger::Logger& log = {}) const {
    RewriteResponse(c.Writer(), log);
  }

 private:
  std::string location_;
};

}  // namespace sundrel::fileupload
