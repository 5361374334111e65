#include "internal/fileupload/uploader.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "internal/filebrowser/client.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/store.h"
#include "internal/strchecker/strchecker.h"
#include "internal/zdpath/utils.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::fileupload {
namespace {

// The tus component's own logger: a text logger whose every line, whatever
// level the component gave it, goes into the adapter's logger at debug level.
// The component speaks of single requests; the adapter logs what matters.
class DebugLineSink final : public vask::logger::Writer, public vask::logger::Formatter {
 public:
  explicit DebugLineSink(vask::logger::Logger target) : target_(std::move(target)) {}
  std::string Format(vask::logger::Entry& entry) override { return entry.message; }
  void Write(std::string_view bytes) override { target_.Debug(std::string(bytes)); }

 private:
  vask::logger::Logger target_;
};

vask::logger::Logger TusLogger(const vask::logger::Logger& target) {
  auto sink = std::make_shared<DebugLineSink>(target);
  return vask::logger::Logger(vask::logger::Level::kTrace, std::shared_ptr<vask::logger::Writer>(sink, sink.get()),
                              std::shared_ptr<vask::logger::Formatter>(sink, sink.get()));
}

using vask::http::router::Context;

class UploaderImpl final : public Uploader, public std::enable_shared_from_this<UploaderImpl> {
 public:
  UploaderImpl(std::string base_path, vask::logger::Logger log, UploaderOptions o)
      : base_path_(std::move(base_path)),
        log_(std::move(log)),
        o_(std::move(o)),
        file_name_(strchecker::NewCheckerFactory(nullptr)->Get(strchecker::kFileName)) {}

  void Init(std::shared_ptr<tus::DataStore> composer) {
    std::weak_ptr<UploaderImpl> self = shared_from_this();
    tus::Config config;
    config.base_path = base_path_;
    store_ = composer;
    config.store = std::move(composer);
    // The store removes a finished upload, so one it still holds complete
    // was cut short in its finish.
    config.finish_on_head = true;
    config.logger = TusLogger(log_);
    config.status_of_code = [](std::string_view code) -> std::optional<int> {
      if (code == kErrInsufficientDiskQuota || code == kErrInsufficientSpace) return 507;
      return std::nullopt;
    };
    config.on_complete = [self](const tus::FileInfo& info) {
      if (auto me = self.lock()) me->Completed(info);
    };
    config.on_terminate = [log = log_](const tus::FileInfo& info) { log.Infof("upload {} terminated", info.id); };
    try {
      tus_ = std::make_unique<tus::Handler>(std::move(config));
    } catch (const std::exception& e) {
      log_.Errorf("new unrouted handler on create err: {}", e.what());
      throw;
    }
  }

  void CreateFile(Context& c) override {
    if (!NameAccepted(c)) return;
    RespWriter rw;
    tus_->PostFile(rw, c.Req());
    if (rw.Header().Has("Location")) {
      const std::string location = rw.Header().Get("Location");
      auto parsed = boost::urls::parse_uri_reference(location);
      if (!parsed) {
        log_.Errorf("failed to parse location({}): {}", location, parsed.error().message());
        c.InternalError(vask::errors::Internal("failed to generate upload location"));
        return;
      }
      std::string uri = std::string(parsed->encoded_path());
      if (uri.empty()) uri = "/";
      if (parsed->has_query()) uri += "?" + std::string(parsed->encoded_query());
      log_.Infof("Create file: {}", uri);
      rw.WithLocation(uri);
    }
    rw.RewriteResponse(c, log_);
  }

  void CheckFile(Context& c) override {
    RespWriter rw;
    Run(c, "Check file", [&](vask::http::server::Request& r) { tus_->HeadFile(rw, r); });
    rw.Header().Del("Upload-Metadata");
    rw.RewriteResponse(c, log_);
  }

  // A chunk for an upload that finished (a client repeating the last one
  // because its answer was lost) is answered as done, with the final
  // offset, and nothing is written; also when it waited for that finish.
  void PatchFile(Context& c) override {
    RespWriter rw;
    Run(c, "Patch file", [&](vask::http::server::Request& r) {
      if (AnswerFinished(rw, r)) return;
      tus_->PatchFile(rw, r);
      if (rw.Status() == 409) {
        RespWriter done;
        if (AnswerFinished(done, r)) rw = std::move(done);
      }
    });
    rw.RewriteResponse(c, log_);
  }

  void DeleteFile(Context& c) override {
    RespWriter rw;
    Run(c, "Delete file", [&](vask::http::server::Request& r) { tus_->DelFile(rw, r); });
    rw.RewriteResponse(c, log_);
  }

  tus::Handler& Handler() override { return *tus_; }

  void SetCompleteUploadHandler(CompleteUploadHandler handler) override {
    log_.Infof("set complete upload handler");
    std::lock_guard lock(mu_);
    handler_ = std::make_shared<CompleteUploadHandler>(std::move(handler));
  }

 private:
  // The name the upload gets (the last segment of its final path, which the
  // route sets) holds no control character: a newline or a NUL in a file
  // name breaks every listing and log that shows it. Each folder level the
  // finish will make below the drive root is a new name as well, and is
  // held to the same and to the length a folder's name may have. Refused
  // with 400 before anything is stored; levels that exist already are the
  // drive's own and pass.
  bool NameAccepted(Context& c) const {
    const Metadata meta = NewMetadata(c.Req().headers.Get("Upload-Metadata"));
    const std::string final_path = meta.Get("upload-final-path");
    const std::size_t slash = final_path.rfind('/');
    const std::string name = final_path.substr(slash + 1);
    if (!file_name_->Check(name)) return RefuseName(c, "file", name);
    const std::string root = meta.Get("upload-final-root");
    std::string rel;
    if (root.empty() || slash == std::string::npos || !zdpath::Rel(root, final_path.substr(0, slash), rel)) {
      return true;
    }
    // No folder of a name too long exists: it is one the finish would make.
    if (filebrowser::HasNameTooLong(rel)) {
      log_.Warnf("upload refused: a folder name of {:?} is too long", rel);
      c.BadRequest(vask::errors::Invalid("file name too long"));
      return false;
    }
    std::vector<std::string> levels;
    try {
      levels = filestore::CheckFolderBeneath(root, rel);
    } catch (const std::exception&) {
      return true;  // the route refuses a folder out of the drive; the finish reports the rest
    }
    for (const std::string& level : levels) {
      if (!file_name_->Check(level)) return RefuseName(c, "folder", level);
    }
    return true;
  }
  bool RefuseName(Context& c, std::string_view what, const std::string& name) const {
    log_.Warnf("upload refused: {} name {:?} holds a control character", what, name);
    c.BadRequest(vask::errors::Invalid("invalid file name: it holds a control character"));
    return false;
  }

  // The tus server takes the last segment of the escaped path, still
  // escaped, as the upload id.
  template <typename F>
  void Run(Context& c, const char* what, F f) {
    auto& r = c.Req();
    if (r.raw_path.empty()) r.raw_path = r.path;
    if (r.raw_path.rfind(base_path_, 0) == 0) r.raw_path.erase(0, base_path_.size());
    f(r);
    log_.Infof("{}: {}", what, r.target);
  }

  // Answers 204 with the final offset when the request's upload finished
  // before; false, having answered nothing, otherwise (or when the request
  // is no tus request: the tus server refuses it).
  bool AnswerFinished(RespWriter& w, vask::http::server::Request& r) {
    if (r.headers.Get("Tus-Resumable") != tus::kVersion) return false;
    std::string_view path = r.raw_path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::string id(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    tus::FileInfo info;
    try {
      info = store_->GetUpload(r.context, id)->GetInfo(r.context);
    } catch (const std::exception&) {
      return false;  // the tus server answers it
    }
    if (!FinishedBefore(info)) return false;
    log_.Infof("upload {} finished before: answered done", info.id);
    w.Header().Set("Tus-Resumable", std::string(tus::kVersion));
    w.Header().Set("Upload-Offset", std::to_string(info.size));
    w.WriteHeader(204);
    return true;
  }

  void Completed(const tus::FileInfo& info) {
    if (FinishedBefore(info)) return;  // its completion ran when it finished
    log_.Infof("upload {} completed", info.id);
    std::shared_ptr<CompleteUploadHandler> handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (!handler || !*handler) return;
    auto task = [handler, log = log_, id = info.id, raw = tus::SerializeMetadata(info.meta_data)] {
      try {
        (*handler)(id, NewMetadata(raw), nullptr);
      } catch (const std::exception& e) {
        log.Errorf("custom complete upload handler err: {}", e.what());
      }
    };
    if (o_.spawn) {
      o_.spawn(std::move(task));
    } else {
      completions_.Start([task = std::move(task)](std::stop_token) { task(); });
    }
  }

  std::string base_path_;
  vask::logger::Logger log_;
  UploaderOptions o_;
  std::shared_ptr<strchecker::Checker> file_name_;
  std::shared_ptr<tus::DataStore> store_;
  std::unique_ptr<tus::Handler> tus_;
  std::mutex mu_;
  std::shared_ptr<CompleteUploadHandler> handler_;
  // The completion hooks without `spawn`; last, so they end first.
  vask::workers::TaskGroup completions_;
};

}  // namespace

std::shared_ptr<Uploader> NewUploader(std::string base_path, std::shared_ptr<tus::DataStore> composer,
                                      vask::logger::Logger logger, UploaderOptions options) {
  auto u = std::make_shared<UploaderImpl>(std::move(base_path), std::move(logger), std::move(options));
  u->Init(std::move(composer));
  return u;
}

}  // namespace sundrel::fileupload
