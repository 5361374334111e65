// The Microsoft 365 backup service of the start-up: built once the storage
// pool encryption manager exists (it asks it for pool keys), over the raw
// database handle and the pools' service folders; its pool hooks run after
// those registered before it, and its teardown stops its workers and closes
// every open task.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "client/daemon.h"
#include "internal/api/frame/api.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/archive/archive_manager.h"
#include "internal/consolebackup/service.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/storage/password_manager.h"
#include "internal/eventcenter/center.h"
#include "internal/model/sys_event.h"
#include "internal/nlpgo/client.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "internal/protect/m365backup/media/streaming.h"
#include "internal/protect/m365backup/model/credential.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/msgraph/settings.h"
// Media.
#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/thumbnail/thumbnail.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

namespace {

namespace m365 = sundrel::protect::m365backup;
namespace multipool = sundrel::storage::multipool;

// The backup's view of the pool encryption manager.
class PoolKeys : public m365::service::StorageEncryptionManager {
 public:
  PoolKeys(sundrel::encryption::storage::Manager& mgr, multipool::Manager* pools) : mgr_(mgr), pools_(pools) {}

  bool IsStoragePoolUnlocked(const std::string& pool_id) override {
    if (!pools_ || pools_->GetProvisionState(pool_id) != multipool::kProvisioned) return false;
    if (!mgr_.IsPasswordSet(vask::ctx::Background(), pool_id)) return true;
    return mgr_.InUnlockSet(pool_id);
  }

  // Encryption: a pool password left pending goes once nothing of the pool
  // is encrypted.
  void TryDeleteEncryptionKey(const std::string& pool_id) override { mgr_.TryDeleteEncryptionKey(pool_id); }

  std::string GetMasterKey(const std::string& pool_id) override {
    if (!IsStoragePoolUnlocked(pool_id)) throw vask::errors::Error(vask::errors::Kind::kForbidden, "storage locked");
    auto& passwords = mgr_.Passwords();
    if (!passwords.HasMasterKey(pool_id)) {
      throw vask::errors::NotFound(std::string(sundrel::encryption::storage::kErrMasterKeyNotFound));
    }
    sundrel::encryption::storage::WipedString password;
    try {
      password = passwords.GetPassword(pool_id);
    } catch (const std::exception& e) {
      throw vask::errors::Error("get password for master key", e);
    }
    try {
      sundrel::encryption::storage::WipedString key = passwords.GetMasterKey(pool_id, password.Get());
      return key.Get();
    } catch (const std::exception& e) {
      throw vask::errors::Error("get master key", e);
    }
  }

 private:
  sundrel::encryption::storage::Manager& mgr_;
  multipool::Manager* const pools_;
};

class Events : public m365::service::EventCenter {
 public:
  explicit Events(sundrel::eventcenter::EventCenter& center) : center_(center) {}
  void ProcessAndReportNewEvent(const m365::service::LegacyTaskEvent& event,
                                std::unique_ptr<google::protobuf::Message> message) override {
    sundrel::model::SysEvent legacy;
    legacy.type = event.name;
    legacy.data.params["task"] = sundrel::model::SysEventDataParam{event.task_id, event.task_name, "", {}};
    center_.ProcessAndReportNewEvent(std::move(legacy), std::move(message));
  }
  void ReportNewEventOnly(std::unique_ptr<google::protobuf::Message> message) override {
    center_.ReportNewEventOnly(std::move(message));
  }

 private:
  sundrel::eventcenter::EventCenter& center_;
};

// Why the backup service was not built, for the routes' 503 answer (the
// log has the details, the key file's path among them).
std::string M365UnavailableReason(orvane::application::Application& app) {
  const auto section = Section(app, "m365backup");
  const std::string key_file =
      section.Text(m365::model::kCredentialKeyFileSetting, std::string(m365::model::kDefaultCredentialKeyFile));
  try {
    m365::model::CredentialKey::FromFile(key_file);
  } catch (const std::exception&) {
    return "Microsoft 365 backup is not available: its credential key file is missing or unusable";
  }
  return "Microsoft 365 backup is not available: its settings are invalid";
}

}  // namespace

std::unique_ptr<M365Family> M365Family::Build(orvane::application::Application& app, const Peers& peers,
                                              Teardowns& teardowns) {
  auto logger = app.Logger("m365backup");
  const auto section = Section(app, "m365backup");
  // Without the key that seals the tenants' credentials nothing of the
  // backup can run; the loader has logged why.
  const std::string key_file =
      section.Text(m365::model::kCredentialKeyFileSetting, std::string(m365::model::kDefaultCredentialKeyFile));
  std::optional<m365::model::CredentialKey> key = m365::model::LoadCredentialKey(key_file, logger);
  if (!key) return nullptr;

  m365::service::Service::Deps d;
  try {
    d.graph_settings = sundrel::protect::msgraph::ParseSettings(section.Raw().dump());
  } catch (const std::exception& e) {
    logger.Errorf("microsoft 365 backup not started: {}", e.what());
    return nullptr;
  }
  d.credential_key = std::make_shared<const m365::model::CredentialKey>(*key);
  d.db = app.RawDB();
  d.resolve_pool_path = [paths = peers.service_paths](const std::string& pool_id) {
    return paths->GetServicePathByStoragePoolID(pool_id)->String();
  };
  d.pool_ready = [pools = peers.pools](const std::string& pool_id) {
    return pools && pools->GetProvisionState(pool_id) == multipool::kProvisioned;
  };
  if (peers.pool_encryption) d.storage_enc_mgr = std::make_shared<PoolKeys>(*peers.pool_encryption, peers.pools);
  d.logger = logger;
  // Media: the thumbnail maker and the streaming manager use the media
  // tools of section "ffmpeg", their transcoder behind the low-priority
  // wrapper when it is on.
  const sundrel::ffmpeg::Tools media_tools = MediaTools(app);
  d.thumbnail_gen = std::make_shared<const sundrel::thumbnail::Generator>(sundrel::thumbnail::GeneratorTools{.media = media_tools});
  auto svc = std::make_shared<m365::service::Service>(std::move(d));

  // Missing keys read as 0 and so give the caps.
  svc->SetConcurrency(static_cast<int>(section.Integer("itemWorkerConcurrency", 0)),
                      static_cast<int>(section.Integer("taskBackupConcurrency", 0)),
                      static_cast<int>(section.Integer("taskRestoreConcurrency", 0)));
  // Media (step 4): the HLS cache, in a folder of the service root, over the
  // configured transcoder (behind the low-priority wrapper when it is on)
  // and probe.
  svc->InitStreamingManager(media_tools,
                            section.Text(std::string(m365::media::kHLSCacheDirSetting),
                                         std::string(m365::media::kDefaultHLSCacheDir)));
  return std::unique_ptr<M365Family>(new M365Family(app, peers, std::move(svc), teardowns));
}

M365Family::M365Family(orvane::application::Application& app, const Peers& peers,
                       std::shared_ptr<m365::service::Service> backup, Teardowns& teardowns)
    : pool_encryption_(peers.pool_encryption), backup_(std::move(backup)) {
  // A step that throws leaves no hook of the family behind.
  try {
    Wire(app, peers, teardowns);
  } catch (...) {
    TakeBackHooks();
    throw;
  }
}

void M365Family::Wire(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns) {
  m365::service::Service& svc = *backup_;
  if (peers.zdc) {
    svc.RegisterCreatePathFunc([zdc = peers.zdc, user = peers.drive_user](const std::string& path) {
      zdc->DriveCreate(path, user, user);
    });
    svc.RegisterDeletePathFunc([zdc = peers.zdc](const std::string& path) {
      zdc->DriveDelete(path, {sundrel::client::WithDeferredDeletion()});
    });
  }
  if (peers.event_center) svc.RegisterEventCenter(std::make_shared<Events>(*peers.event_center));
  // Restorations (step 8): status changes become client notifications.
  WireRestorations(peers.notifications);
  // Encryption (step 7): the pool encryption manager's Microsoft 365 handler.
  WireEncryption();
  svc.Start();
  // Nothing to stop once the family is gone (the service stops as it goes).
  teardowns.Add("stopping m365backup service...", [weak = std::weak_ptr(backup_)] {
    if (auto svc = weak.lock()) svc->Stop();
  });

  if (peers.pools) {
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolReadyCallback(
        [fn = svc.OnStoragePoolReady()](const multipool::Context&, const multipool::StoragePoolReadyData& data) {
          fn(data.id);
        }));
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolNotReadyCallback(
        [fn = svc.OnStoragePoolNotReady()](const multipool::Context&, const multipool::StoragePoolNotReadyData& data) {
          fn(data.id);
        }));
    pool_hooks_.Adopt(peers.pools->AddOnStoragePoolRemovedCallback(
        [fn = svc.OnStoragePoolRemoved()](const multipool::Context&, const multipool::StoragePoolNotReadyData& data) {
          fn(data.id);
        }));
  }
  // A restored console resyncs every tenant once its pools are back. The
  // console backup outlives the family and keeps its steps: this one does
  // nothing once the service is gone.
  if (peers.console_backup) {
    peers.console_backup->AppendPostRestore({[weak = std::weak_ptr(backup_)] {
      if (auto s = weak.lock()) s->TriggerAllUserSyncs();
    }});
  }
  // Archives.
  WireArchives(app);
}

M365Family::~M365Family() { TakeBackHooks(); }

// The hooks the family left in the managers that outlive it go before the
// archives and the service they call.
void M365Family::TakeBackHooks() {
  pool_hooks_.Reset();
  if (pool_encryption_) pool_encryption_->SetM365EncryptionHandler(nullptr);
  backup_->RegisterArchiveHooks({});
}

void M365Family::Serve(sundrel::api::m365backupapi::Deps& d) const {
  d.service = backup_;
  d.archives = [archives = archives_.get()]() -> m365::archive::ArchiveManager& { return archives->Manager(); };
}

std::unique_ptr<M365Family> WireM365Backup(orvane::application::Application& app, const M365BackupInputs& in) {
  return M365Family::Build(
      app,
      {.zdc = in.zdc,
       .drive_user = in.console.zdc.drive_user,
       .pools = in.storage ? in.storage->Pools().get() : nullptr,
       .pool_encryption = in.encryption ? in.encryption->PoolEncryption() : nullptr,
       .event_center = in.events ? in.events->SharedCenter().get() : nullptr,
       .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
       .console_backup = in.system_services ? in.system_services->ConsoleBackup().get() : nullptr,
       .service_paths = &in.console.service_paths},
      in.teardowns);
}

std::shared_ptr<sundrel::api::m365backupapi::M365BackupAPI> NewM365BackupAPI(orvane::application::Application& app,
                                                                             const M365BackupAPIInputs& in) {
  const auto* frame = in.http_api ? in.http_api->API() : nullptr;
  auto base = frame ? frame->Base() : nullptr;
  if (!base) return nullptr;
  const auto* api = frame ? &frame->Deps() : nullptr;
  // A console whose backup could not be built answers every route 503 with
  // the reason, never a placeholder.
  if (!in.m365) return sundrel::api::m365backupapi::NewUnavailable(base, M365UnavailableReason(app));
  // Onboarding's cloud sign-in knows the console by the device identity of
  // the console core's cloud status.
  sundrel::protect::m365backup::onboarding::CloudStatusFunc cloud_status =
      [account = std::weak_ptr(in.http_api ? in.http_api->SharedCloudAPI() : nullptr)](const vask::ctx::Context& ctx) {
        const auto cloud = account.lock();
        if (!cloud) throw vask::errors::Unavailable("the cloud API is not ready");
        const orvane::cloudapi::CloudStatus st = cloud->GetCloudStatus(ctx);
        return sundrel::protect::m365backup::onboarding::CloudStatus{st.enabled, st.connected, st.device_id,
                                                                     st.device_auth};
      };
  // The task guards ask the program's pool manager for a pool's state.
  auto provision_state = [pools = in.storage ? in.storage->Pools().get() : nullptr](const std::string& pool_id) -> int {
    if (!pools) throw vask::errors::Unavailable("no pool manager");
    return pools->GetStoragePool(pool_id).provision_state;
  };
  sundrel::api::m365backupapi::Deps d{.base = base,
                                      .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
                                      .events = in.events ? in.events->SharedCenter() : nullptr,
                                      .provision_state = std::move(provision_state),
                                      .cloud_auth_base_url = Section(app, "m365backup").Text("qxCloudAuthBaseUrl", ""),
                                      // The bytes below a path: the API's configuration daemon.
                                      .zdc = api ? api->zdc : nullptr,
                                      .cloud_status = std::move(cloud_status),
                                      // The console restore: every pool's service folder.
                                      .service_paths = [paths = &in.console.service_paths] {
                                        std::vector<std::string> out;
                                        for (const auto& p : paths->AllServicePaths()) out.push_back(p->String());
                                        return out;
                                      },
                                      // Cloud storage: the account client of the cloud information route.
                                      .cloud_api = in.ncs ? in.ncs->SharedAPI() : nullptr};
  // The directory's record of a user; without a directory client every read
  // is refused as unavailable.
  if (in.directory) {
    d.get_user = [directory = in.directory](const std::string& id) { return directory->GetUser(id); };
  }
  in.m365->Serve(d);
  return sundrel::api::m365backupapi::New(std::move(d));
}

}  // namespace sundrel::cmd
