#pragma once

// The store of folder downloads that are not streamed, over the
// download-archive manager.
//
//   auto files = std::make_shared<filebrowser::Client>(log, locks, filebrowser::NewManagerArchiveStore(archives));

#include <memory>
#include <utility>

#include "internal/archive/manager.h"
#include "internal/filebrowser/client.h"

namespace sundrel::filebrowser {

class ManagerArchiveStore final : public ArchiveStore {
 public:
  explicit ManagerArchiveStore(std::shared_ptr<archive::Manager> manager) : manager_(std::move(manager)) {}
  // The task is not bound to the request that starts it: it ends on its own
  // (or with the manager), long after the request was answered.
  archive::ArchivePath CreateArchive(archive::CreateArchiveParam param) override {
    return manager_->CreateArchive(std::move(param));
  }

 private:
  std::shared_ptr<archive::Manager> manager_;
};

inline std::shared_ptr<ArchiveStore> NewManagerArchiveStore(std::shared_ptr<archive::Manager> manager) {
  return std::make_shared<ManagerArchiveStore>(std::move(manager));
}

}  // namespace sundrel::filebrowser
