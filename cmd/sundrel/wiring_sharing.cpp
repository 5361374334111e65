// Sharing of the start-up: the share links with their tokens, password
// attempts and expiry.
#include <memory>
#include <string>

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/sharing_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/adapters.h"
#include "internal/filesharing/attempt_guard.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/migrations.h"
#include "internal/filesharing/watcher.h"
#include "internal/group/helper.h"
#include "internal/shareddrive/manager.h"
#include "internal/shareddrive/pool_hooks.h"
#include "internal/storage/multipool/manager.h"
#include "internal/system/manager.h"
#include "internal/syseventservice/service.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"
#include "pkg/zdstream/stream.h"
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::cmd {

// The order matters here: the links come first because the access tokens, delete hooks, jobs and
// drive changes all attach to them, and the late slot is filled last, once everything else is in
// place.
SharingFamily::SharingFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases) {
  // File sharing: the links, their access tokens, the password attempt
  // guard and the expiry of links on broken pools.
  auto fs_log = app.Logger("fileSharing");
  const auto fs_section = Section(app, "fileSharing");
  const auto& raw = fs_section.Raw();
  // Gives an empty section when the key is absent, so the reads below fall back to their defaults.
  // It refers to fs_section through raw and therefore must not be used beyond this constructor.
  auto sub = [&raw](const char* key) {
    return vask::config::Section(std::string("fileSharing.") + key, raw.value(key, nlohmann::json::object()));
  };
  auto tokens = sundrel::filesharing::CoreSharedTokens(app.NCore());
  links_ = sundrel::filesharing::Manager::New(
      fs_section, fs_log,
      {.db = app.DatabaseService(),
       .tokens = tokens,
       .directory = sundrel::filesharing::NlpDirectory(peers.directory),
       .files = peers.files,
       .locks = peers.locks,
       .stream = peers.stream,
       .group_ids = [groups = &peers.groups](const std::string& id) {
         // The groups are asked at call time through a captured address, so the lookup object must
         // outlive the links.
         return groups->GetGroupIDsByUserID(vask::ctx::Background(), id);
       },
       .events = peers.events,
       .root_dir = peers.root_dir,
       .service_paths = peers.service_paths});
  // A failure here costs only the access token manager: it is logged, access_tokens_ keeps its
  // initial value, and the links, jobs and hooks below are still set up.
  try {
    access_tokens_ = sundrel::filesharing::AccessManager::New(sub("accessToken"), fs_log, links_);
  } catch (const std::exception& e) {
    fs_log.Errorf("failed to initialize file-sharing access token manager: {}", e.what());
  }
  const auto password_auth = sub("passwordAuth");
  // With no passwordAuth settings this gives 5 attempts in a window of 15 minutes.
  attempts_ = std::make_shared<sundrel::filesharing::AttemptGuard>(
      static_cast<int>(password_auth.Integer("maxAttempts", 5)),
      password_auth.Duration("attemptWindow", std::chrono::minutes(15)));
  // Ties the guard's records to the life of a link: deleting a link drops the attempts kept under
  // its token. The guard is captured as a raw pointer, so this hook must not run after attempts_
  // has gone.
  link_hooks_.Adopt(links_->AddDeleteHook(
      [g = attempts_.get()](const sundrel::model::FileSharing& link) { g->CleanUpByToken(link.token); }));
  // Deleting all links at once has a hook of its own, and with no single token to go by the guard
  // is emptied as a whole.
  link_hooks_.Adopt(links_->AddDeleteAllHook([g = attempts_.get()] { g->CleanUpAll(); }));
  // The scheduler keeps its jobs after the family goes: they hold the
  // family's managers weakly.
  peers.cron.Add(
      password_auth.Text("attemptCleanupSchedule"),
      [weak = std::weak_ptr(attempts_)] {
        if (auto g = weak.lock()) g->CleanUp();
      },
      "add file sharing attempt guard cronjob err: {}");
  peers.cron.Add(
      sub("clean").Text("schedule"),
      [weak = std::weak_ptr(links_)] {
        if (auto m = weak.lock()) m->RevokeInvalidFileSharings();
      },
      "add file sharing cronjob err: {}");
  expire_watcher_ = std::make_shared<sundrel::filesharing::BrokenStoragePoolExpireWatcher>(fs_log, app.DatabaseService());
  expire_watcher_->Start(sundrel::filesharing::StoragePoolSource(peers.storage));
  // Nothing to stop once the family is gone (the watcher stops as it goes).
  phases.teardowns.Add("stopping file sharing pool expire watcher...", [weak = std::weak_ptr(expire_watcher_)] {
    if (auto w = weak.lock()) w->Stop();
  });
  // Feeds the watcher each change of a pool's provision state while it runs. The raw pointer
  // relies on expire_watcher_ outliving this registration.
  pool_hooks_ = peers.pools.AddOnProvisionStateUpdatedCallback(
      [w = expire_watcher_.get()](const vask::ctx::Context&,
                                  const sundrel::storage::multipool::ProvisionStateUpdateData& d) {
        w->OnProvisionStateUpdated(d.id, d.state);
      });
  // Links reach the drives from outside only through remote access: once it
  // is turned off, every link goes.
  system_hooks_ = peers.system_handler.AddOnRemoteAccessChangedCallback(
      [system = &peers.system, ncore = &app.NCore(), m = links_.get()] {
        // The callback carries no value, so the present state is read here: with remote access on
        // nothing happens, and with it off the links go.
        if (system->IsRemoteAccessEnabled()) return;
        // The owner is read when the change happens and not at wiring, so an owner set or changed
        // since start-up is the one passed on.
        m->OnRemoteAccessDisabled(boost::uuids::to_string(ncore->SysInfoSnapshot().owner.id));
      });
  drive_changes_ = std::make_unique<vask::observer::subject::Registrations>(peers.shared_drives.OnChanged());
  sundrel::filesharing::OnSharedDriveChanged(links_, *drive_changes_);
  if (peers.users) {
    user_hooks_.Adopt(peers.users->AddPostPersonalDriveUpdateFns(
        [links = links_.get()](const std::string& name, const std::string&, const sundrel::model::Policy& profile) {
          // Links are kept only if the drive is enabled and its quota is not zero. For example,
          // enabled with quota 100 returns here, while enabled with quota 0, or disabled with
          // quota 100, goes on to delete the user's personal drive links.
          if (profile.enable && profile.quota != 0) return;
          links->DeletePDFileSharingsByUsername(name);
        }));
  }
  // Added ahead of the creator migration below. Both steps capture what they use by value, so
  // neither reaches back into this family when it runs.
  phases.post_setup.Add("file sharing single-link-per-file migration", [db = app.DatabaseService(), fs_log, tokens] {
    sundrel::filesharing::SingleLinkPerFileMigration(fs_log, *db, *tokens);
  });
  phases.post_setup.Add("file sharing orphaned creator migration",
                        [db = app.DatabaseService(), dir = peers.directory, fs_log] {
                          // Stays empty if no user is an owner, and the migration is then called
                          // with an empty id. If several match, the last one in the list is used.
                          std::string owner;
                          for (const auto& user : *dir->GetAllUsersWithCache()) {
                            if (user.IsOwner()) owner = user.id.String();
                          }
                          sundrel::filesharing::OrphanedCreatorMigration(fs_log, *db, owner);
                        });
  late_links_ = &peers.late_links;
  // Other families reach the links only through this slot. It holds a plain pointer and no
  // ownership, which is why the destructor has to clear it.
  late_links_->Set(links_.get());
}

SharingFamily::~SharingFamily() {
  // A destructor's body runs before the members are destroyed, so the slot is emptied while links_
  // still exists and late callers do not meet a dangling pointer.
  if (late_links_) late_links_->Clear();
}

std::unique_ptr<SharingFamily> WireFileSharing(orvane::application::Application& app,
                                               const FileSharingInputs& in) {
  // Encryption, the system services and the users are optional and become null pointers. The pools
  // and the shared drive manager are dereferenced at once, so both must exist before this call.
  // The stream and the user service are passed as raw pointers and stay owned by their families.
  auto sharing = std::make_unique<SharingFamily>(
      app,
      SharingFamily::Peers{
          .directory = in.directory,
          .files = in.files.Files(),
          .locks = in.encryption ? in.encryption->DriveLocks() : nullptr,
          .stream = in.system_services ? in.system_services->Stream().get() : nullptr,
          .groups = in.group_lookups,
          .events = in.events.EventService(),
          .root_dir = in.console.zdc.root_dir,
          .service_paths = &in.console.service_paths,
          .storage = in.storage.Service(),
          .pools = *in.storage.Pools(),
          .system_handler = in.system_handler,
          .system = in.system_manager,
          .shared_drives = *in.shared_drives.SharedManager(),
          .users = in.users ? in.users->SharedService().get() : nullptr,
          .cron = in.cron,
          .late_links = in.late_share_links},
      in.phases);
  // Done only after the constructor has returned, so the user side receives links whose hooks and
  // jobs are already attached.
  in.handoff.set_user_share_links(sharing->SharedLinks());

  // Not built yet: storage encryption, Microsoft 365 backup.
  return sharing;
}

}  // namespace sundrel::cmd
