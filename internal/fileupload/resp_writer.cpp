/*
 * Replays a captured upload answer to the real writer, headers before status before body, with the
 * captured "Location" swapped for the override if one is set.
 */
#include "internal/fileupload/resp_writer.h"

#include "vask/errors/error.h"

namespace sundrel::fileupload {

std::unique_ptr<vask::websocket::conn::Conn> RespWriter::UpgradeWebsocket(const vask::http::server::Headers&) {
  throw vask::errors::Invalid("an upload answer cannot be a websocket");
}

void RespWriter::RewriteResponse(vask::http::server::ResponseWriter& w, const vask::logger::Logger& log) const {
  auto& out = w.Header();
  for (const auto& [name, values] : headers_.All()) {
    // Set runs once for the name, so several captured values collapse into the single override.
    if (name == "Location" && !location_.empty()) {
      out.Set(name, location_);
      continue;
    }
    for (const auto& v : values) out.Add(name, v);
  }
  w.WriteHeader(status_ == 0 ? 200 : status_);
  if (body_.empty()) return;
  try {
    w.Write(body_);
  } catch (const std::exception& e) {
    log.Warnf("fileupload: failed to write response: {}", e.what());
  }
}

}  // namespace sundrel::fileupload
