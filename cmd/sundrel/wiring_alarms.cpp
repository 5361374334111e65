// Alarms and client notifications of the start-up: the alarm manager over
// the console's alarm service with the managers' default-settings patcher,
// the alarm trigger, which is the event center's one handler and the system
// event service's mail sender, and the client notification manager with its
// storage, provision-state and sharing subscriptions.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/alarm/manager.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/media.h"
#include "internal/api/shared/client_notifier.h"
#include "internal/api/shared/services.h"
#include "internal/filebrowser/client.h"
#include "internal/filestore/filestore.h"
#include "internal/system/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/nlpgo/helper/maps.h"
#include "internal/alarm/patcher.h"
#include "internal/eventcenter/center.h"
#include "internal/features/features.h"
#include "internal/group/helper.h"
#include "internal/group/service.h"
#include "internal/notification/backup.h"
#include "internal/notification/manager.h"
#include "internal/remotebackup/run_events.h"
#include "internal/notification/sharing.h"
#include "internal/notification/storage.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/usernotification/manager.h"
#include "internal/userservice/service.h"
#include "internal/zdc/drivequota/drivequota.h"
#include "orvane/pkg/notification/notification.h"
#include "internal/storage/service.h"
#include "orvane/internal/alarm/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"

namespace sundrel::cmd {

namespace {

// One object behind two interfaces: the alarm manager and the alarm trigger are both handed this
// adapter, so their manifests, resets and events go through the same underlying alarm client.
// Errors pass through to the caller.
class FrameworkAlarms : public sundrel::alarm::AlarmService, public sundrel::usernotification::AlarmEventSender {
 public:
  explicit FrameworkAlarms(orvane::ncore::CoreClient& ncore) : alarms_(ncore) {}
  void UpdateManifest(const vask::ctx::Context& ctx, const std::string& manifest) override {
    alarms_.UpdateManifest(ctx, manifest);
  }
  void ResetAlarms(const vask::ctx::Context& ctx, const nlohmann::json& alarms) override {
    alarms_.ResetAlarms(ctx, alarms);
  }
  void SendEvent(const vask::ctx::Context& ctx, const nlohmann::json& events) override {
    alarms_.SendEvent(ctx, events);
  }

 private:
  orvane::alarm::Manager alarms_;
};

// The console's facts from the latest system information.
class ConsoleFacts : public sundrel::alarm::Console {
 public:
  // Keeps the core client and the system manager rather than their values, so each question is
  // answered from the state at the time of the call. Both must outlive this object.
  ConsoleFacts(orvane::ncore::CoreClient& ncore, const sundrel::system::Manager* system)
      : ncore_(ncore), system_(system) {}
  // Without a system manager remote access counts as disabled.
  bool IsRemoteAccessEnabled() const override { return system_ && system_->IsRemoteAccessEnabled(); }
  std::string ConsoleName() const override { return ncore_.SysInfoSnapshot().name; }
  std::string DeviceID() const override { return ncore_.SysInfoSnapshot().device_id; }
  // A sys_id of 0 is reported as no hardware at all, so callers get an empty optional instead of a
  // record they cannot match to a device type. With any other sys_id the whole record is returned.
  std::optional<orvane::hardware::Hardware> Hardware() const override {
    auto hardware = ncore_.SysInfoSnapshot().hardware;
    if (hardware.sys_id == 0) return std::nullopt;
    return hardware;
  }

 private:
  orvane::ncore::CoreClient& ncore_;
  const sundrel::system::Manager* system_;
};

// Supplies the alarm composer with recipients from the cached user list. A missing directory
// throws Unavailable, whereas a directory that returns no list gives an empty vector, so "no
// users" does not always mean the directory holds none.
class DirectoryUsers : public sundrel::alarm::UserDirectory {
 public:
  explicit DirectoryUsers(std::shared_ptr<sundrel::nlpgo::Client> directory) : directory_(std::move(directory)) {}
  std::vector<sundrel::alarm::DirectoryUser> ListUsers() override {
    std::vector<sundrel::alarm::DirectoryUser> users;
    if (!directory_) throw vask::errors::Unavailable("identity directory not set up");
    auto list = directory_->GetAllUsersWithCache();
    if (!list) return users;
    for (const auto& u : *list) users.push_back({u.id.String(), u.scopes, u.sso_id});
    return users;
  }

 private:
  std::shared_ptr<sundrel::nlpgo::Client> directory_;
};

// Passes mails straight to the core client and lets its exceptions through. The composer uses one
// instance; CoreMailerOf hands out others. It holds a reference, so the application's core client
// must outlive every copy handed out.
class CoreMailer : public sundrel::email::Sender {
 public:
  explicit CoreMailer(orvane::ncore::CoreClient& ncore) : ncore_(ncore) {}
  void SendEmail(const std::string& topic, const nlohmann::json& payload) override { ncore_.SendEmail(topic, payload); }

 private:
  orvane::ncore::CoreClient& ncore_;
};

// The user service's patcher of a new or promoted manager's alarms.
class AlarmDefaults : public sundrel::userservice::AlarmDefaultSettings {
 public:
  explicit AlarmDefaults(std::shared_ptr<sundrel::alarm::UserDefaultSettingHandler> h) : h_(std::move(h)) {}
  // The user service's interface has no context to pass on, so the handler gets a default one.
  void PatchUserDefaultSetting(const std::string& user_id) override { h_->PatchUserDefaultSetting({}, user_id); }

 private:
  std::shared_ptr<sundrel::alarm::UserDefaultSettingHandler> h_;
};

// A handler's event for one user's clients.
class UserEvents : public sundrel::api::shared::ClientNotifier {
 public:
  explicit UserEvents(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  // Addresses exactly one user: the event goes out with to_all false and a recipient list of one
  // id, so event "x" for user "u1" becomes {"x", false, {"u1"}, payload}. A failure is logged
  // here, so the request that caused the event does not fail because of it.
  void Notify(const sundrel::api::shared::UserNotification& n) override {
    try {
      m_->NotifyClients({{n.event, false, {n.user_id}, n.payload}});
    } catch (const std::exception& e) {
      m_->Logger().Errorf("notify {} of {} err: {}", n.event, n.user_id, e.what());
    }
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

// The notification manager behind the handlers' and managers' notifier
// interfaces. Failures are logged, never thrown.
class ManagerEvents final : public sundrel::api::shared::Notifier,
                            public sundrel::api::drivefiles::AttachmentNotifier,
                            public sundrel::api::batchops::AttachmentNotifier,
                            public sundrel::filestore::DirNotifier,
                            public sundrel::userservice::DriveNotifications {
 public:
  using ClientEvents = sundrel::api::shared::ClientEvents;
  using Events = sundrel::notification::event::Events;
  explicit ManagerEvents(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}

  // This and the other New...Events methods only build events and send nothing. The handler gets
  // them in its own type and sends them by passing them to NotifyClients, so it can gather several
  // before sending.
  ClientEvents NewResCreateEvents(const sundrel::zdpath::DriveFilePath& path,
                                  const sundrel::model::Resource* res) override {
    return From(m_->NewResCreateEvents(path, res));
  }
  ClientEvents NewResUpdateEvents(const std::string& old_url_path, const sundrel::zdpath::DriveFilePath& path,
                                  const sundrel::model::Resource* res) override {
    return From(m_->NewResUpdateEvents(old_url_path, path, res));
  }
  ClientEvents NewResDeleteEvents(const sundrel::zdpath::DriveFilePath& path, const std::string& url_path) override {
    return From(m_->NewResDeleteEvents(path, url_path));
  }
  ClientEvents NewStorageUpdateEvents(const sundrel::zdpath::DriveFilePath& path) override {
    return From(m_->NewStorageUpdateEvents(path));
  }
  // The manager returns a notification object here, not a list, so its events are taken out before
  // the conversion.
  ClientEvents NewUploadEvents(const std::string& user_id, const std::string& upload_id, const std::string& task_id,
                               const std::string& err_code, const std::string& original_path,
                               const std::string& actual_path) override {
    return From(
        m_->NewUploadNotification(user_id, upload_id, task_id, err_code, original_path, actual_path)->Events());
  }
  // A thumbnail is addressed through its file and its type.
  ClientEvents NewResAttchCreateEvents(const sundrel::zdpath::DriveFilePath& path, const std::string& url_path,
                                       std::string_view attachment_type, sundrel::model::Time modify_time) override {
    return From(m_->NewResAttchCreateEvents(path, url_path, url_path, std::string(attachment_type), modify_time));
  }
  // Converts back to the manager's type before sending. The fields are set by position and the two
  // types order them differently: the manager's is name, to_all, to, body, while the handlers' is
  // name, body, to, to_all. From does the reverse, so a change to either type has to be made in
  // both places.
  void NotifyClients(const ClientEvents& events) override {
    Events out;
    for (const auto& e : events) out.push_back({e.name, e.to_all, e.to, e.body});
    Push("client events", [&] { return out; });
  }
  void NotifyAttachmentCreated(const sundrel::zdpath::DriveFilePath& path, const std::string& url_path,
                               std::string_view attachment_type, sundrel::model::Time modify_time) override {
    Push("attachment", [&] {
      return m_->NewResAttchCreateEvents(path, url_path, url_path, std::string(attachment_type), modify_time);
    });
  }
  // The file store reports only a path, so the events are built without a resource.
  void NotifyCreated(const std::string& path) override {
    Push("created folder", [&] { return m_->NewResCreateEventsWithoutResource(path); });
  }
  // Two separate pushes, so that a failure to announce the trashed folder is logged on its own and
  // the storage update is still attempted.
  void NotifyMovedToTrash(const std::string& trash_path) override {
    Push("trashed drive", [&] { return m_->NewResCreateEventsWithoutResource(trash_path); });
    Push("trashed drive storage", [&] { return m_->NewStorageUpdateNotification(trash_path)->Events(); });
  }

 private:
  static ClientEvents From(const Events& events) {
    ClientEvents out;
    for (const auto& e : events) out.push_back({e.name, e.body, e.to, e.to_all});
    return out;
  }
  // Takes a builder instead of finished events so that building runs inside the try as well: an
  // exception from a look-up is logged just like one from sending. The builder is called before
  // Push returns, which is why the callers' lambdas may capture their arguments by reference.
  void Push(const char* what, const std::function<Events()>& build) {
    try {
      m_->NotifyClients(build());
    } catch (const std::exception& e) {
      m_->Logger().Errorf("notify {} err: {}", what, e.what());
    }
  }
  std::shared_ptr<sundrel::notification::Manager> m_;
};

// Finds the first user marked as owner. No directory, no list and no owner all give an empty id,
// so the caller has to test for it; the owner look-up of the Active Directory wiring throws in
// these cases instead.
sundrel::model::Uuid ConsoleOwner(const std::shared_ptr<sundrel::nlpgo::Client>& dir) {
  if (!dir) return {};
  if (auto users = dir->GetAllUsersWithCache()) {
    for (const auto& user : *users) {
      if (user.IsOwner()) return user.id;
    }
  }
  return {};
}

}  // namespace

// Everything the family owns, kept in one shared block so that an outside holder of the trigger
// can keep the parts it reaches alive. Members are released in reverse order: the notification
// manager before the quotas and the hub it was given, the trigger and the alarm manager before the
// composer and the framework adapter. A new member belongs after those it points to.
struct AlarmWiring {
  std::unique_ptr<FrameworkAlarms> framework;
  std::unique_ptr<ConsoleFacts> console;
  std::unique_ptr<DirectoryUsers> users;
  std::unique_ptr<CoreMailer> mailer;
  std::unique_ptr<sundrel::alarm::Composer> composer;
  std::shared_ptr<sundrel::alarm::Manager> manager;
  std::shared_ptr<sundrel::usernotification::Manager> trigger;
  std::shared_ptr<sundrel::alarm::UserDefaultSettingHandler> patcher;
  // Client notifications: the hub over the internal websocket server, the
  // realtime quotas of the drive audiences, and the manager.
  std::unique_ptr<orvane::notification::Manager> hub;
  // Stays null when there is no daemon client; the notification manager is then given a null quota
  // service.
  std::unique_ptr<sundrel::zdc::drivequota::DriveQuotaService> quotas;
  std::shared_ptr<sundrel::notification::Manager> notifications;
  std::shared_ptr<ManagerEvents> events;
  // The file browser the resource look-ups read; set once it exists.
  struct FileBrowserSlot {
    // Guards the pointer below, which is set by AttachFileBrowser and read by resource look-ups
    // that may run on other threads.
    std::mutex mu;
    // Weak, so the notifications do not keep the file browser alive; a browser already gone looks
    // the same to a look-up as one never attached.
    std::weak_ptr<const sundrel::filebrowser::Client> files;
  };
  // Shared with the notification manager's look-up closure, which may outlast this struct, since
  // other objects hold that manager too.
  std::shared_ptr<FileBrowserSlot> files = std::make_shared<FileBrowserSlot>();
};

// Builds in dependency order: the patcher, the adapters, the composer, the alarm manager, the
// trigger, then the notifications with their hub and quotas. Subscriptions come after the objects
// they call. The phase steps are registered with plain pointers into the block, so they must run
// while the family exists; the program runs its teardowns before it destroys its members.
AlarmsFamily::AlarmsFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases)
    : w_(std::make_shared<AlarmWiring>()) {
  auto* w = w_.get();
  auto section = Section(app, "alarm");
  std::vector<sundrel::alarm::DeviceType> device_types;
  // A missing key and an explicit null both leave the list empty and lead to the warning below.
  // Any other value is turned back into text, because the parser takes a string.
  if (auto it = section.Raw().find("deviceTypes"); it != section.Raw().end() && !it->is_null()) {
    device_types = sundrel::alarm::ParseDeviceTypes(it->dump());
  }
  // The console models' system ids are hardware values this program does
  // not know; without them every alarm e-mail fails, so say so once here.
  if (device_types.empty()) {
    app.Logger("alarmManager")
        .Warn("alarm.deviceTypes is empty: alarm e-mails fail with \"unknown device type\" until the console "
              "models are configured");
  }
  // The same test goes to the patcher and to the alarm manager, so default settings and alarms are
  // judged by the same hardware features.
  auto has_feature = [](features::HardwareFeature f) { return features::HasHardwareFeature(f); };
  // Built ahead of the alarm manager, which takes it as a plain pointer. It is shared because the
  // user service's adapter from AlarmDefaultSettings holds it as well.
  w->patcher = std::make_shared<sundrel::alarm::UserDefaultSettingHandler>(
      app.Logger("alarmManager"), sundrel::alarm::PatcherOptions{.has_feature = has_feature});
  w->framework = std::make_unique<FrameworkAlarms>(app.NCore());
  w->console = std::make_unique<ConsoleFacts>(app.NCore(), peers.system_manager);
  w->users = std::make_unique<DirectoryUsers>(peers.directory);
  w->mailer = std::make_unique<CoreMailer>(app.NCore());
  // Dereferences the three adapters, so they must be built first. device_types is moved away here,
  // which is why the check for an empty list comes earlier.
  w->composer = std::make_unique<sundrel::alarm::Composer>(app.Logger("alarmManager"), *w->console, *w->users,
                                                           *w->mailer, std::move(device_types));
  w->manager = std::make_shared<sundrel::alarm::Manager>(
      app.Logger("alarmManager"),
      sundrel::alarm::ManagerOptions{section.Text("manifestPath"), has_feature}, app.RawDB(), *w->framework,
      *w->composer, w->patcher.get());
  // Sends its events through the same framework adapter as the alarm manager, not through a
  // connection of its own.
  w->trigger = std::make_shared<sundrel::usernotification::Manager>(app.Logger("userNotifManager"), app.RawDB(),
                                                                    *w->framework);
  // The trigger is the center's one handler, added before any reporter
  // holds the center, and the system event service's mail sender. The
  // service goes after this family, so it holds the members the trigger
  // reaches with it; the center lets go of the trigger when the family goes.
  const std::shared_ptr<sundrel::usernotification::Manager> trigger(w_, w->trigger.get());
  // The pointer above uses shared_ptr's aliasing constructor: it points at the trigger but counts
  // as an owner of the whole block. A plain copy of w_->trigger would keep the trigger alive but
  // not the framework adapter it sends through.
  hooks_.Adopt(peers.events.Center().Attach(trigger));
  peers.events.SetAlarmMail(trigger);
  w->trigger->StartCleaner();
  // Registered right after the start, so that a cleaner that is running has its stop in the
  // teardown list.
  phases.teardowns.Add("stopping alarm trigger cleaner...", [t = w->trigger.get()] { t->StopCleaner(); });
  // The manifest update and the initialisation below go into different phases: this step before
  // the console's set-up, Init after it.
  phases.pre_setup.Add("update alarm manifest", [m = w->manager.get()] { m->PreSetup(); });
  phases.post_setup.Add("initialize alarm manager", [m = w->manager.get()] { m->Init(); });

  // Client notifications, subscribed to the storage service before the
  // pools start; the pool-initialisation state is the first provision-state
  // hook.
  w->hub = std::make_unique<orvane::notification::Manager>(app.InternalWebsocketServer());
  if (peers.zdc) {
    // The service is given the daemon client by reference, so it is built only where there is one.
    // Its stop is registered in the same branch, so no teardown ever meets a null pointer.
    w->quotas = std::make_unique<sundrel::zdc::drivequota::DriveQuotaService>(
        *peers.zdc, peers.console.service_paths, peers.console.zdc.realtime_quota_throttle_time);
    phases.teardowns.Add("stopping realtime drive quotas...", [q = w->quotas.get()] { q->Stop(); });
  }
  // The closures answer at call time, not now. The file-system type, for instance, is read through
  // a pointer to the console on each call, so the manager follows the value the console holds
  // then. What is passed as a plain pointer, such as the hub, the quotas and the service paths,
  // has to outlive the manager.
  w->notifications = std::make_shared<sundrel::notification::Manager>(sundrel::notification::ManagerDeps{
      .logger = app.Logger("notificationManager"),
      .hub = w->hub.get(),
      .db = app.RawDB(),
      .zdc = peers.zdc,
      .service_paths = &peers.console.service_paths,
      .quota = w->quotas.get(),
      .expand = [groups = &peers.group_lookups](const std::string& id, const std::vector<std::string>& ids) {
        // Goes through the look-ups, not the group service itself, so this closure can be set up
        // before that service exists; its helper is put into the look-ups later.
        return groups->ExpandDriveUserIDsWithGroup(id, ids);
      },
      .file_system_type = [console = &peers.console] { return console->file_system_type; },
      .console_owner = [dir = peers.directory] { return ConsoleOwner(dir); },
      // The file browser is built after the notifications and handed in
      // then (AttachFileBrowser).
      .file_resource = [slot = w->files](const std::string& path) {
        // The lock covers only the step from the weak to the strong pointer. GetResource runs
        // without it, so a slow look-up does not hold up AttachFileBrowser, and the strong pointer
        // keeps the browser alive until the call returns.
        std::shared_ptr<const sundrel::filebrowser::Client> files;
        {
          std::lock_guard lock(slot->mu);
          files = slot->files.lock();
        }
        // Thrown before a browser is attached and again once it is gone. Where the events are
        // built inside Push, this ends as a log line.
        if (!files) throw vask::errors::Unavailable("file browser not set up");
        return files->GetResource(path);
      },
      .user_full_names = [dir = peers.directory] {
        // Throws rather than returning an empty map, so a missing directory is not mistaken for
        // one without users.
        if (!dir) throw vask::errors::Unavailable("identity directory not set up");
        return sundrel::nlpgo::helper::GetUserFullNameMap(*dir);
      },
      .directory_user = [dir = peers.directory](const std::string& id) {
        if (!dir) throw vask::errors::Unavailable("identity directory not set up");
        return dir->GetUser(id);
      },
      .root_dir = peers.console.zdc.root_dir,
  });
  // A single adapter serves all five notifier interfaces that the accessors below return.
  w->events = std::make_shared<ManagerEvents>(w->notifications);
  if (peers.storage) {
    // The choice is made once, here, so the storage type must already be in the console when this
    // family is built. Exactly "ZFS" selects the ZFS subscription; every other value takes the
    // general one.
    storage_subscriptions_ = peers.console.file_system_type == "ZFS"
                                 ? sundrel::notification::OnZFSStorageV2Changed(w->notifications, *peers.storage)
                                 : sundrel::notification::OnStorageV2Changed(w->notifications, *peers.storage);
  }
  if (peers.pools) {
    // The callback is made from a reference to the manager, not from a shared pointer, so it does
    // not keep the manager alive. The registration is therefore handed to the family's hooks and
    // not left to the pools.
    hooks_.Adopt(
        peers.pools->AddOnProvisionStateUpdatedCallback(sundrel::notification::OnProvisionStateUpdated(*w->notifications)));
  }
}

AlarmsFamily::~AlarmsFamily() = default;

// Returns a reference to the pointer inside the block, valid only while the family exists; a
// caller that keeps the manager longer has to copy the pointer.
const std::shared_ptr<sundrel::notification::Manager>& AlarmsFamily::Notifications() const {
  return w_->notifications;
}

const std::shared_ptr<sundrel::usernotification::Manager>& AlarmsFamily::Trigger() const { return w_->trigger; }

// Adds the subscriptions whose subjects are not among the constructor's peers. The two arguments
// are independent: a null one is skipped and the other still followed. A second call replaces the
// subscriptions held from the first.
void AlarmsFamily::FollowSharing(const std::shared_ptr<sundrel::shareddrive::Manager>& shared_drives,
                                 const std::shared_ptr<sundrel::group::Service>& groups) {
  // Each registration shares in its subject's owner, which would otherwise
  // go before this family takes the subscription back.
  using Subject = std::shared_ptr<vask::observer::subject::Observable>;
  if (shared_drives) {
    // Subject points at the observable inside the drive manager but shares ownership of the
    // manager, so the subject still exists when the subscription is taken back. The groups below
    // are handled the same way.
    drive_changes_ = sundrel::notification::OnSharedDriveChanged(w_->notifications,
                                                                 Subject(shared_drives, &shared_drives->OnChanged()));
  }
  if (groups) {
    role_changes_ = sundrel::notification::OnDriveGroupRolesChanged(
        w_->notifications, Subject(groups, &groups->OnDriveGroupRolesChanged()));
  }
}

// Fills the slot that file_resource reads; until then, resource look-ups throw Unavailable. Only a
// weak pointer is kept, so the caller has to hold the browser. Calling it again replaces the
// earlier one.
void AlarmsFamily::AttachFileBrowser(const std::shared_ptr<const sundrel::filebrowser::Client>& files) {
  std::lock_guard lock(w_->files->mu);
  w_->files->files = files;
}

// Without a storage family both storage pointers are null and the constructor skips the two
// storage subscriptions; alarms and the remaining notifications still work.
std::unique_ptr<AlarmsFamily> WireAlarms(orvane::application::Application& app, const AlarmsInputs& in) {
  return std::make_unique<AlarmsFamily>(
      app,
      AlarmsFamily::Peers{.events = in.events,
                          .system_manager = in.system_manager,
                          .directory = in.directory,
                          .zdc = in.zdc,
                          .console = in.console,
                          .group_lookups = in.group_lookups,
                          .storage = in.storage ? in.storage->Service().get() : nullptr,
                          .pools = in.storage ? in.storage->Pools().get() : nullptr},
      in.phases);
}

// A step of its own, because the shared drives and groups are not among WireAlarms' inputs: call
// it once they exist. Without alarms it does nothing, and an absent family is passed on as null,
// which FollowSharing skips.
void WireSharingNotifications(AlarmsFamily* alarms, const SharedDrivesFamily* shared_drives,
                              const GroupsFamily* groups) {
  if (!alarms) return;
  alarms->FollowSharing(shared_drives ? shared_drives->SharedManager() : nullptr,
                        groups ? groups->SharedService() : nullptr);
}

// Makes a new adapter on each call over the one patcher. The adapter shares ownership of the
// patcher alone, not of the block, so holding it does not keep the alarm manager alive.
std::shared_ptr<sundrel::userservice::AlarmDefaultSettings> AlarmsFamily::AlarmDefaultSettings() const {
  if (!w_->patcher) return nullptr;
  return std::make_shared<AlarmDefaults>(w_->patcher);
}

// Each caller gets its own adapter, but all of them share the one notification manager, which
// stays alive as long as any adapter does.
std::shared_ptr<sundrel::api::shared::ClientNotifier> AlarmsFamily::ClientNotifier() const {
  if (!w_->notifications) return nullptr;
  return std::make_shared<UserEvents>(w_->notifications);
}

// This accessor and the four after it return the same object under different interfaces, so each
// result shares in its ownership and nothing is created per call.
std::shared_ptr<sundrel::api::shared::Notifier> AlarmsFamily::HandlerNotifier() const { return w_->events; }
std::shared_ptr<sundrel::api::drivefiles::AttachmentNotifier> AlarmsFamily::DriveFilesAttachments() const {
  return w_->events;
}
std::shared_ptr<sundrel::api::batchops::AttachmentNotifier> AlarmsFamily::BatchOpsAttachments() const {
  return w_->events;
}
std::shared_ptr<sundrel::filestore::DirNotifier> AlarmsFamily::DirNotifier() const { return w_->events; }
std::shared_ptr<sundrel::userservice::DriveNotifications> AlarmsFamily::DriveNotifications() const {
  return w_->events;
}

std::shared_ptr<sundrel::remotebackup::RunNotifier> AlarmsFamily::RemoteBackupRunNotifier() const {
  auto manager = w_->notifications;
  if (!manager) return nullptr;
  // The notifier holds the manager by pointer: the returned handle keeps
  // the manager alive as long as the notifier.
  auto notifier = sundrel::notification::NewRemoteBackupRunNotifier(manager.get());
  // The deleter deletes nothing: it exists to hold the two captured pointers. When the last copy
  // of the handle goes, the deleter goes with it and releases both the notifier and the manager,
  // so neither can disappear while a backup run still reports.
  return {notifier.get(), [notifier, manager](sundrel::remotebackup::RunNotifier*) {}};
}

// Returns an empty function when there is no alarm manager, so a caller has to test it before use.
// The function holds the manager weakly, and a mail asked for after the manager is gone is dropped
// without an error.
std::function<void(const std::vector<std::string>&, const std::string&)> AlarmsFamily::AdminMail() const {
  if (!w_->manager) return {};
  return [manager = std::weak_ptr(w_->manager)](const std::vector<std::string>& ids, const std::string& name) {
    if (auto m = manager.lock()) m->SendEmail(ids, name, {});
  };
}

// The route holds the manager weakly, so a registered handler does not prolong its life. The
// temporary from lock() lasts until the end of the statement, so the manager cannot go away in the
// middle of a reset.
std::function<void(const vask::ctx::Context&)> AlarmsFamily::ResetRoute() const {
  return [manager = std::weak_ptr(w_->manager)](const vask::ctx::Context& ctx) {
    Need(manager.lock(), "alarm manager").ResetAlarms(ctx);
  };
}

// Holds the manager the same way as the reset route and passes the request body on as received;
// interpreting it is left to HandleAction.
std::function<void(const vask::ctx::Context&, const std::string&)> AlarmsFamily::ActionRoute() const {
  return [manager = std::weak_ptr(w_->manager)](const vask::ctx::Context& ctx, const std::string& body) {
    Need(manager.lock(), "alarm manager").HandleAction(ctx, body);
  };
}

// The users routes' access-granted mails.
std::shared_ptr<sundrel::email::Sender> CoreMailerOf(orvane::application::Application& app) {
  // Creates a new mailer on each call, with no tie to the alarms family, so it also serves where
  // that family is absent. It refers to the application's core client and must not be used after
  // the application is gone.
  return std::make_shared<CoreMailer>(app.NCore());
}

}  // namespace sundrel::cmd
