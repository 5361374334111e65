#pragma once

// The route of the upload server, the HTTPS server that clients on the
// local network send upload chunks to directly: "PATCH" on
// "/v1/files/{uploadID}" (mounted under "/api"), for requests that carry
// the one-hour upload token of the direct-upload offer. The server checks
// the token's signature and expiry before the handler runs; the handler
// checks that the token was issued for this very upload.
//
//   auto h = std::make_shared<upload::UploadAPIHandler>(log, uploader, tokens);
//   for (auto& r : upload::GetExternalUploadServerAPIs(h)) router.PATCH(r.path, r.handler);

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/fileupload/uploader.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::upload {

// The token service, as this route reads a token it has already verified.
class TokenClaims {
 public:
  virtual ~TokenClaims() = default;
  // The claims of the token as a JSON object; throws when it is no token.
  virtual nlohmann::json ParseToken(const std::string& token) = 0;
};

inline constexpr std::string_view kUploadIDPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class UploadAPIHandler {
 public:
  UploadAPIHandler(vask::logger::Logger log, std::shared_ptr<fileupload::Uploader> uploader,
                   std::shared_ptr<TokenClaims> tokens);
  // 403 unless the token's "rsrc" claim is the request's target exactly;
  // then the chunk write, with the upload errors of a failed one.
  void PatchFile(vask::http::router::Context& c);

 private:
  vask::logger::Logger log_;
  std::shared_ptr<fileupload::Uploader> uploader_;
  std::shared_ptr<TokenClaims> tokens_;
};

struct ServerRoute {
  std::string method;
  std::string path;  // relative to "/api"
  vask::http::router::HandlerFunc handler;
};
std::vector<ServerRoute> GetExternalUploadServerAPIs(std::shared_ptr<UploadAPIHandler> handler);

// Answers a failed tus operation from its captured body: "file name too
// long" 403 E_FILE_NAME_TOO_LONG, "disk quota exceeded" 507
// E_INSUFFICIENT_DISK_QUOTA, "no space left on device" 507
// E_INSUFFICIENT_SPACE (any case), else 500 "internal error".
void SendUploadError(vask::http::router::Context& c, const std::string& body);

}  // namespace sundrel::upload
