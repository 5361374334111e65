#pragma once

// The adapter between the HTTP handlers and the tus server: it runs the
// tus creation, offset query, chunk write and termination into a captured
// answer and copies that, rewritten, to the real one, and it hands every
// finished upload to the completion hook.
//
//   auto uploader = fileupload::NewUploader("/api/v1/files", store->Composer(), log);
//   uploader->SetCompleteUploadHandler([mgr](const std::string& id, const Metadata& m, const std::exception* e) {
//     mgr->CompleteUpload(id, m, e);
//   });
//   uploader->CreateFile(c);   // POST /api/v1/files
//
// The creation's "Location" reaches the client as a path (base path, "/",
// id), never with scheme and host; the offset query never carries
// "Upload-Metadata". The tus server's own request checks (protocol
// version, method override, cross-origin headers) are the handlers'.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fileupload/metadata.h"
#include "pkg/tus/tus.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::fileupload {

// Called once per finished upload, in a task of its own, with the upload id
// and its metadata (the final path as the store chose it); `err` is null.
// What it throws is logged.
using CompleteUploadHandler =
    std::function<void(const std::string& upload_id, const Metadata& meta, const std::exception* err)>;

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Each answers the request of the router context.
  virtual void CheckFile(vask::http::router::Context& c) = 0;
  virtual void CreateFile(vask::http::router::Context& c) = 0;
  virtual void DeleteFile(vask::http::router::Context& c) = 0;
  virtual tus::Handler& Handler() = 0;
  virtual void PatchFile(vask::http::router::Context& c) = 0;
  virtual void SetCompleteUploadHandler(CompleteUploadHandler handler) = 0;
};

struct UploaderOptions {
  // Runs the completion hook of one upload. Null: a task of the uploader's
  // own, waited for when the uploader goes.
  std::function<void(std::function<void()>)> spawn;
};

std::shared_ptr<Uploader> NewUploader(std::string base_path, std::shared_ptr<tus::DataStore> composer,
                                      vask::logger::Logger logger, UploaderOptions options = {});

}  // namespace sundrel::fileupload
