#pragma once

// The media family of the start-up: the streaming cache and the thumbnails
// of every pool, built in that order and destroyed in reverse, with the
// streaming cache's pool-ready hook taken back before either goes.
//
//   s.media = WireMedia(app, s.storage.get(), s.console);
//   WireMediaDeleteHooks(app, s.media.get(), s.shared_drives.get(), s.users.get());
//   if (s.media) s.media->Thumbnails().UnlockProcessingByDrive(drive);

#include <memory>
#include <string>
#include <string_view>

#include "cmd/sundrel/family_peers_fwd.h"
#include "pkg/ffmpeg/ffmpeg.h"
#include "vask/observer/hooks/hooks.h"

namespace vask::logger {
class Logger;
}  // namespace vask::logger
namespace sundrel::streaming {
class Manager;
}  // namespace sundrel::streaming
namespace sundrel::thumbnail {
class Manager;
}  // namespace sundrel::thumbnail
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class SharedDrivesFamily;
class StorageFamily;
class UsersFamily;

// The companion program `name` in the running program's own folder.
std::string BesideProgram(std::string_view name);

// The media tools of section "ffmpeg": the transcoder and the probe, and
// unless "lowPriority" is false the wrapper that starts the transcoder at
// low priority on the processors "lowPriorityCpus" names (default: the
// last one the program may run on), from "nicewrapPath" (default: the
// nicewrap beside the program). A wrapper that is not there is logged and
// left out. Throws vask::errors::Error (invalid) for a processor list that
// is none.
sundrel::ffmpeg::Tools MediaTools(orvane::application::Application& app);

class MediaFamily {
 public:
  // The managers of the families built before this one that it registers
  // with; null when the family is not there. They must outlive the family.
  struct Peers {
    sundrel::storage::multipool::Manager* pools = nullptr;
    // The pools' service folders; never null, and outliving the family.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };

  // Builds the streaming cache with its pool-ready hook, then the
  // thumbnails from section "thumbnail"; the media tools are section
  // "ffmpeg"'s.
  MediaFamily(orvane::application::Application& app, const Peers& peers);
  ~MediaFamily();
  MediaFamily(const MediaFamily&) = delete;
  MediaFamily& operator=(const MediaFamily&) = delete;

  // The drive-deletion hooks, once the shared drives and the users exist
  // (either may be null): a drive being deleted has its media work
  // cancelled and held back; once it is gone its cache folders go and the
  // work may start again. The hooks go with the family.
  void WireDeleteHooks(const vask::logger::Logger& log, sundrel::shareddrive::Manager* shared_drives,
                       sundrel::userservice::UserService* users);

  sundrel::streaming::Manager& Streaming() const { return *streaming_; }
  sundrel::thumbnail::Manager& Thumbnails() const { return *thumbnails_; }
  // Shared with the API frame, which hands them to its routes, and with the
  // handler families' views of them.
  const std::shared_ptr<sundrel::streaming::Manager>& SharedStreaming() const { return streaming_; }
  const std::shared_ptr<sundrel::thumbnail::Manager>& SharedThumbnails() const { return thumbnails_; }

 private:
  const sundrel::zdpath::ServicePaths& service_paths_;
  // The API frame, the drive files' view, the pool jobs and the pool encryption keep it.
  std::shared_ptr<sundrel::streaming::Manager> streaming_;
  // The handler families' views, the pool jobs and the pool encryption keep it.
  std::shared_ptr<sundrel::thumbnail::Manager> thumbnails_;
  // The streaming cache's hook in the pools' list and the caches' hooks in
  // the shared drives' and the users' deletion lists; last, so taken back
  // first.
  vask::observer::hooks::Handle pool_hooks_;
  vask::observer::hooks::Handle drive_delete_hooks_;
};

// Media (wiring_media.cpp): the family of the streaming and thumbnail caches
// with the streaming cache's pool-ready hook (over the storage family's pools
// when it has them), after the download archives; their drive-deletion hooks
// once the shared drives and the users exist (each family may be null).
std::unique_ptr<MediaFamily> WireMedia(orvane::application::Application& app, const StorageFamily* storage,
                                       const sundrel::consolecontext::ConsoleContext& console);
void WireMediaDeleteHooks(orvane::application::Application& app, MediaFamily* media,
                          const SharedDrivesFamily* shared_drives, const UsersFamily* users);

}  // namespace sundrel::cmd
