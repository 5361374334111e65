// The media caches of the start-up: the streaming cache and the thumbnails,
// their hooks on the pools, the shared drives and the personal drives, and
// the views the handler families use of them.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/media.h"
#include "internal/api/shared/services.h"
#include "internal/api/trashcan/trashcan.h"
#include "internal/model/policy.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/streaming/manager.h"
#include "internal/thumbnail/manager.h"
#include "internal/thumbnail/path/path.h"
#include "internal/upload/manager.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/thumbnail/thumbnail.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::cmd {

namespace {

namespace cache = sundrel::thumbnail::path;

// Where the image tool is installed; the media tools' paths are settings.
constexpr const char* kVipsPath = "/usr/bin/vips";

// The reason a shared drive's deletion gives its drive's media work.
constexpr const char* kRemovingSharedDrive = "removing shared drive";
constexpr const char* kRemovingPersonalDrive = "removing personal drive";

std::vector<sundrel::thumbnail::Hook> Hooks(std::function<void()> hook) {
  if (!hook) return {};
  return {std::move(hook)};
}

class DriveFilesThumbnails final : public sundrel::api::drivefiles::ThumbnailManager {
 public:
  explicit DriveFilesThumbnails(std::shared_ptr<sundrel::thumbnail::Manager> m) : m_(std::move(m)) {}
  void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file,
           const std::vector<sundrel::api::drivefiles::ThumbnailHook>& hooks) override {
    m_->Get(ctx, file, hooks);
  }
  void Delete(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file) override { m_->Delete(ctx, file); }

 private:
  std::shared_ptr<sundrel::thumbnail::Manager> m_;
};

class DriveFilesStreaming final : public sundrel::api::drivefiles::StreamingManager {
 public:
  explicit DriveFilesStreaming(std::shared_ptr<sundrel::streaming::Manager> m) : m_(std::move(m)) {}
  std::string Manifest(const std::string& media_path) override { return m_->Manifest(media_path); }
  std::string Media(const std::string& media_path) override { return m_->Media(media_path); }

 private:
  std::shared_ptr<sundrel::streaming::Manager> m_;
};

// The moves, copies and deletes of the handler families, each in the shape
// its family asks for.
class FamilyThumbnails final : public sundrel::api::shared::ThumbnailMover,
                               public sundrel::api::batchops::Thumbnails,
                               public sundrel::api::trashcan::Thumbnails,
                               public sundrel::upload::Thumbnails {
 public:
  explicit FamilyThumbnails(std::shared_ptr<sundrel::thumbnail::Manager> m) : m_(std::move(m)) {}
  void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& path, std::function<void()> hook) override {
    m_->Get(ctx, path, Hooks(std::move(hook)));
  }
  void Move(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
            std::function<void()> hook) override {
    m_->Move(ctx, src, dst, Hooks(std::move(hook)));
  }
  void Move(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst) override {
    m_->Move(ctx, src, dst, {});
  }
  // The batch deletes and the trash: a thumbnail that does not exist is
  // no failure.
  void Delete(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& path) override {
    try {
      m_->Delete(ctx, path);
    } catch (const vask::errors::Error& e) {
      if (!e.Has("ENOENT")) throw;
    }
  }

 private:
  std::shared_ptr<sundrel::thumbnail::Manager> m_;
};

// The drive folder of a personal drive's profile, or null when it has no pool.
zdpath::DrivePathPtr PersonalDrive(const zdpath::ServicePaths& paths, const std::string& username,
                                   const sundrel::model::Policy& profile) {
  if (profile.storage_pool_id.empty()) return nullptr;
  return zdpath::NewPersonalDrivePath(paths, profile.storage_pool_id, username);
}

}  // namespace

std::string BesideProgram(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(name);
  return (self.parent_path() / name).string();
}

sundrel::ffmpeg::Tools MediaTools(orvane::application::Application& app) {
  auto section = Section(app, "ffmpeg");
  sundrel::ffmpeg::Tools tools;
  tools.ffmpeg = section.Text("path", tools.ffmpeg);
  tools.ffprobe = section.Text("ffprobePath", tools.ffprobe);
  if (!section.Bool("lowPriority", true)) return tools;
  std::string nicewrap = section.Text("nicewrapPath");
  if (nicewrap.empty()) nicewrap = BesideProgram("nicewrap");
  std::vector<std::string> wrapper;
  try {
    wrapper = sundrel::ffmpeg::LowPriorityWrapper(nicewrap, section.Text("lowPriorityCpus"));
  } catch (const vask::errors::Error& e) {
    throw vask::errors::Invalid(fmt::format("ffmpeg.lowPriorityCpus: {}", e.what()));
  }
  // Without the wrapper the media still work, at the transcoder's own
  // priority.
  if (::access(nicewrap.c_str(), X_OK) != 0) {
    app.Logger("app").Errorf("low-priority transcoder wrapper {} not usable: {}; the transcoder starts directly",
                             nicewrap, std::strerror(errno));
    return tools;
  }
  tools.transcoder_wrapper = std::move(wrapper);
  return tools;
}

MediaFamily::MediaFamily(orvane::application::Application& app, const Peers& peers)
    : service_paths_(*peers.service_paths) {
  const auto tools = MediaTools(app);
  app.Logger("app").Infof("the transcoder starts as {}", fmt::join(sundrel::ffmpeg::TranscoderCommand(tools), " "));
  // The streaming cache; a pool that becomes ready loses the unfinished
  // remux output left on it, right after the archives set their folder up.
  streaming_ = std::make_shared<sundrel::streaming::Manager>(service_paths_, app.Logger("streaming"), tools);
  if (peers.pools) {
    pool_hooks_ = peers.pools->AddOnStoragePoolReadyCallback(
        [streaming = streaming_.get()](const vask::ctx::Context&,
                                       const sundrel::storage::multipool::StoragePoolReadyData& d) {
          streaming->OnStoragePoolReady(d.id);
        });
  }

  auto section = Section(app, "thumbnail");
  sundrel::thumbnail::Options options;
  options.size = static_cast<int>(section.IntegerIn("size", options.size, 16, 4096));
  options.queue_size = static_cast<int>(section.IntegerIn("queueSize", options.queue_size, 1, 100000));
  options.workers = static_cast<int>(section.IntegerIn("workerConcurrency", options.workers, 1, 64));
  auto gen = std::make_shared<sundrel::thumbnail::Generator>(
      sundrel::thumbnail::GeneratorTools{.media = tools, .vips = kVipsPath});
  thumbnails_ = std::make_shared<sundrel::thumbnail::Manager>(
      service_paths_, app.Logger("thumbnail"), options,
      [gen](const vask::ctx::Context& ctx, const std::string& src, const std::string& dst, int size) {
        gen->Gen(ctx, src, dst, size);
      });
}

MediaFamily::~MediaFamily() = default;

void MediaFamily::WireDeleteHooks(const vask::logger::Logger& log, sundrel::shareddrive::Manager* shared_drives,
                                  sundrel::userservice::UserService* users) {
  // The hooks go with the family; they hold the caches weakly all the same,
  // as a deletion under way may finish its hook while the family goes.
  std::weak_ptr<sundrel::thumbnail::Manager> thumbnails = thumbnails_;
  std::weak_ptr<sundrel::streaming::Manager> streaming = streaming_;
  auto hold_thumbnails = [thumbnails](const zdpath::DrivePath& d, const char* reason) {
    if (auto m = thumbnails.lock()) m->CancelAndLockProcessingByDrive(d, reason);
  };
  auto hold_streaming = [streaming](const zdpath::DrivePath& d, const char* reason) {
    if (auto m = streaming.lock()) m->CancelAndLockProcessingByDrive(d, reason);
  };
  // A drive being deleted: its media work is cancelled and held back; once
  // it is gone, its cache folders go too and the work may start again.
  auto after = [log, paths = &service_paths_, thumbnails, streaming](const zdpath::DrivePath& drive, bool thumbs) {
    try {
      cache::RemoveDriveCache(*paths, drive.String(), thumbs ? cache::kThumbnailsDir : cache::kStreamingDir);
    } catch (const std::exception& e) {
      log.Warnf("remove media cache of {}: {}", drive.String(), e.what());
    }
    if (thumbs) {
      if (auto m = thumbnails.lock()) m->UnlockProcessingByDrive(drive);
    } else {
      if (auto m = streaming.lock()) m->UnlockProcessingByDrive(drive);
    }
  };
  if (shared_drives) {
    drive_delete_hooks_.Adopt(shared_drives->AddPreDeleteFn(
        {[hold_thumbnails](const zdpath::DrivePathPtr& d) { hold_thumbnails(*d, kRemovingSharedDrive); },
         [hold_streaming](const zdpath::DrivePathPtr& d) { hold_streaming(*d, kRemovingSharedDrive); }}));
    drive_delete_hooks_.Adopt(shared_drives->AddPostDeleteFn({[after](const zdpath::DrivePathPtr& d) { after(*d, true); },
                                                             [after](const zdpath::DrivePathPtr& d) { after(*d, false); }}));
  }
  if (users) {
    auto each = [log, paths = &service_paths_](const std::string& username, const sundrel::model::Policy& profile,
                                               const std::function<void(const zdpath::DrivePath&)>& fn) {
      try {
        if (auto drive = PersonalDrive(*paths, username, profile)) fn(*drive);
      } catch (const std::exception& e) {
        log.Warnf("media caches of the personal drive of {}: {}", username, e.what());
      }
    };
    drive_delete_hooks_.Adopt(users->AddPrePersonalDriveDeleteFns(
        [each, hold_thumbnails](const std::string& username, const sundrel::model::Policy& profile, bool) {
          each(username, profile,
               [&hold_thumbnails](const zdpath::DrivePath& d) { hold_thumbnails(d, kRemovingPersonalDrive); });
        },
        [each, hold_streaming](const std::string& username, const sundrel::model::Policy& profile, bool) {
          each(username, profile,
               [&hold_streaming](const zdpath::DrivePath& d) { hold_streaming(d, kRemovingPersonalDrive); });
        }));
    drive_delete_hooks_.Adopt(users->AddPostPersonalDriveDeleteFns(
        [each, after](const std::string& username, const sundrel::model::Policy& profile, bool, const std::exception*) {
          each(username, profile, [&after](const zdpath::DrivePath& d) { after(d, true); });
        },
        [each, after](const std::string& username, const sundrel::model::Policy& profile, bool, const std::exception*) {
          each(username, profile, [&after](const zdpath::DrivePath& d) { after(d, false); });
        }));
  }
}

std::unique_ptr<MediaFamily> WireMedia(orvane::application::Application& app, const StorageFamily* storage,
                                       const sundrel::consolecontext::ConsoleContext& console) {
  return std::make_unique<MediaFamily>(app, MediaFamily::Peers{.pools = storage ? storage->Pools().get() : nullptr,
                                                               .service_paths = &console.service_paths});
}

void WireMediaDeleteHooks(orvane::application::Application& app, MediaFamily* media,
                          const SharedDrivesFamily* shared_drives, const UsersFamily* users) {
  if (media) {
    media->WireDeleteHooks(app.Logger("app"), shared_drives ? shared_drives->SharedManager().get() : nullptr,
                           users ? users->SharedService().get() : nullptr);
  }
}

MediaViews NewMediaViews(const MediaFamily* media) {
  MediaViews v;
  if (!media) return v;
  auto family = std::make_shared<FamilyThumbnails>(media->SharedThumbnails());
  v.drive_files_thumbnails = std::make_shared<DriveFilesThumbnails>(media->SharedThumbnails());
  v.moves = family;
  v.batch_ops = family;
  v.trashcan = family;
  v.uploads = family;
  v.drive_files_streaming = std::make_shared<DriveFilesStreaming>(media->SharedStreaming());
  return v;
}

}  // namespace sundrel::cmd
