/*
 * Lets a chunk through only when the bearer token names the requested target, and turns upload
 * failures into coded errors. PatchFile runs the uploader against a RespWriter instead of the
 * client's response, so the status and body can be examined before anything is sent. A captured
 * 500 goes to SendUploadError, which picks the answer from the body's text; other statuses are
 * passed on by RewriteResponse.
 */
#include "internal/upload/server_route.h"

#include <map>

#include <nlohmann/json.hpp>

#include "internal/fileupload/errors.h"
#include "internal/fileupload/resp_writer.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::upload {
namespace {

void Coded(vask::http::router::Context& c, int status, std::string msg, std::string code) {
  vask::http::responses::Single out;
  vask::http::responses::Error err;
  err.message = std::move(msg);
  err.metadata = std::map<std::string, vask::meta::Any>{{"code", std::move(code)}};
  out.err = std::move(err);
  out.type = std::string(vask::http::responses::kSingle);
  c.JSON(status, out);
}

}  // namespace

void SendUploadError(vask::http::router::Context& c, const std::string& body) {
  // The phrases below are in lower case, so "NO SPACE LEFT ON DEVICE" matches only after this
  // folding.
  const std::string text = vask::strings::ToLowerAscii(body);
  if (text.find("file name too long") != std::string::npos) {
    Coded(c, 403, "file name too long", std::string(fileupload::kErrFileNameTooLong));
  } else if (text.find("disk quota exceeded") != std::string::npos) {
    Coded(c, 507, "disk quota exceeded", std::string(fileupload::kErrInsufficientDiskQuota));
  } else if (text.find("no space left on device") != std::string::npos) {
    Coded(c, 507, "no space left on device", std::string(fileupload::kErrInsufficientSpace));
  } else {
    c.InternalError(vask::errors::Internal("internal error"));
  }
}

UploadAPIHandler::UploadAPIHandler(vask::logger::Logger log, std::shared_ptr<fileupload::Uploader> uploader,
                                   std::shared_ptr<TokenClaims> tokens)
    : log_(std::move(log)), uploader_(std::move(uploader)), tokens_(std::move(tokens)) {}

void UploadAPIHandler::PatchFile(vask::http::router::Context& c) {
  auto& r = c.Req();
  std::string token = r.headers.Get("Authorization");
  if (token.rfind("Bearer ", 0) == 0) token.erase(0, 7);
  // Stays an empty object when there is no token service or parsing throws; the lookup of "rsrc"
  // then finds nothing and the request ends in 403.
  nlohmann::json claims = nlohmann::json::object();
  try {
    if (tokens_) claims = tokens_->ParseToken(token);
  } catch (const std::exception& e) {
    log_.Errorf("parse upload token err: {}", e.what());
  }
  const auto user = claims.is_object() && claims.contains("userId") ? claims["userId"].dump() : std::string("<nil>");
  log_.Infof("patch file, userId: {}", user);
  const auto rsrc = claims.is_object() ? claims.find("rsrc") : claims.end();
  // The end test must come first, since the others dereference the iterator. The target is
  // compared whole, query included, so a claim for "/api/v1/files/A" does not cover
  // "/api/v1/files/A?x=1".
  if (rsrc == claims.end() || !rsrc->is_string() || rsrc->get<std::string>() != r.target) {
    log_.Errorf("claim rsrc {} is mismatch with URI {}", rsrc == claims.end() ? "<nil>" : rsrc->dump(), r.target);
    c.Forbidden();
    return;
  }
  fileupload::RespWriter rw;
  vask::http::router::Context inner(r, rw);
  uploader_->PatchFile(inner);
  if (rw.Status() == 500) {
    // The raw body can name server paths, so it goes to the log, while the client gets one of the
    // fixed texts.
    log_.Errorf("failed to patch file, status: {}, body: {}", rw.Status(), rw.Body());
    SendUploadError(c, rw.Body());
    return;
  }
  rw.RewriteResponse(c, log_);
}

std::vector<ServerRoute> GetExternalUploadServerAPIs(std::shared_ptr<UploadAPIHandler> handler) {
  return {{"PATCH", "/v1/files/{uploadID:" + std::string(kUploadIDPattern) + "}",
           [handler](vask::http::router::Context& c) { handler->PatchFile(c); }}};
}

}  // namespace sundrel::upload
