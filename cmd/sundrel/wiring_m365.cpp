// The Microsoft 365 backup service of the start-up: built once the storage
// pool encryption manager exists (it asks it for pool keys), over the raw
// database handle and the pools' service folders; its pool hooks run after
// those registered before it, and its teardown stops its workers and closes
// every open task.
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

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
  PoolKeys(std::shared_ptr<sundrel::encryption::storage::Manager> mgr, std::shared_ptr<multipool::Manager> pools)
      : mgr_(std::move(mgr)), pools_(std::move(pools)) {}

  bool IsStoragePoolUnlocked(const std::string& pool_id) override {
    if (!pools_ || pools_->GetProvisionState(pool_id) != multipool::kProvisioned) return false;
    if (!mgr_->IsPasswordSet(vask::ctx::Background(), pool_id)) return true;
    return mgr_->InUnlockSet(pool_id);
  }

  // Encryption: a pool password left pending goes once nothing of the pool
  // is encrypted.
  void TryDeleteEncryptionKey(const std::string& pool_id) override { mgr_->TryDeleteEncryptionKey(pool_id); }

  std::string GetMasterKey(const std::string& pool_id) override {
    if (!IsStoragePoolUnlocked(pool_id)) throw vask::errors::Error(vask::errors::Kind::kForbidden, "storage locked");
    auto& passwords = mgr_->Passwords();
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
  std::shared_ptr<sundrel::encryption::storage::Manager> mgr_;
  std::shared_ptr<multipool::Manager> pools_;
};

class Events : public m365::service::EventCenter {
 public:
  explicit Events(std::shared_ptr<sundrel::eventcenter::EventCenter> center) : center_(std::move(center)) {}
  void ProcessAndReportNewEvent(const m365::service::LegacyTaskEvent& event,
                                std::unique_ptr<google::protobuf::Message> message) override {
    sundrel::model::SysEvent legacy;
    legacy.type = event.name;
    legacy.data.params["task"] = sundrel::model::SysEventDataParam{event.task_id, event.task_name, "", {}};
    center_->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
  }
  void ReportNewEventOnly(std::unique_ptr<google::protobuf::Message> message) override {
    center_->ReportNewEventOnly(std::move(message));
  }

 private:
  std::shared_ptr<sundrel::eventcenter::EventCenter> center_;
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

void WireM365Backup(orvane::application::Application& app, Sundrel& s) {
  auto logger = app.Logger("m365backup");
  const auto section = Section(app, "m365backup");
  // Without the key that seals the tenants' credentials nothing of the
  // backup can run; the loader has logged why.
  const std::string key_file =
      section.Text(m365::model::kCredentialKeyFileSetting, std::string(m365::model::kDefaultCredentialKeyFile));
  std::optional<m365::model::CredentialKey> key = m365::model::LoadCredentialKey(key_file, logger);
  if (!key) return;

  m365::service::Service::Deps d;
  try {
    d.graph_settings = sundrel::protect::msgraph::ParseSettings(section.Raw().dump());
  } catch (const std::exception& e) {
    logger.Errorf("microsoft 365 backup not started: {}", e.what());
    return;
  }
  d.credential_key = std::make_shared<const m365::model::CredentialKey>(*key);
  d.db = app.RawDB();
  d.resolve_pool_path = [](const std::string& pool_id) {
    return sundrel::zdpath::GetServicePathByStoragePoolID(pool_id)->String();
  };
  d.pool_ready = [pools = s.pools](const std::string& pool_id) {
    return pools && pools->GetProvisionState(pool_id) == multipool::kProvisioned;
  };
  if (s.pool_encryption) d.storage_enc_mgr = std::make_shared<PoolKeys>(s.pool_encryption, s.pools);
  d.logger = logger;
  // Media: the thumbnail maker and the streaming manager use the media
  // tools of section "ffmpeg".
  const auto ffmpeg_section = Section(app, "ffmpeg");
  const sundrel::ffmpeg::Tools media_tools{.ffmpeg = ffmpeg_section.Text("path", sundrel::ffmpeg::Tools{}.ffmpeg),
                                           .ffprobe = ffmpeg_section.Text("ffprobePath", sundrel::ffmpeg::Tools{}.ffprobe)};
  d.thumbnail_gen = std::make_shared<const sundrel::thumbnail::Generator>(sundrel::thumbnail::GeneratorTools{.media = media_tools});
  auto svc = std::make_shared<m365::service::Service>(std::move(d));

  // Missing keys read as 0 and so give the caps.
  svc->SetConcurrency(static_cast<int>(section.Integer("itemWorkerConcurrency", 0)),
                      static_cast<int>(section.Integer("taskBackupConcurrency", 0)),
                      static_cast<int>(section.Integer("taskRestoreConcurrency", 0)));
  // Media (step 4): the HLS cache, in a folder of the service root, over the
  // configured transcoder and probe.
  svc->InitStreamingManager(media_tools.ffmpeg, media_tools.ffprobe,
                            section.Text(std::string(m365::media::kHLSCacheDirSetting),
                                         std::string(m365::media::kDefaultHLSCacheDir)));
  if (s.zdc) {
    svc->RegisterCreatePathFunc([zdc = s.zdc.get(), user = s.console.zdc.drive_user](const std::string& path) {
      zdc->DriveCreate(path, user, user);
    });
    svc->RegisterDeletePathFunc([zdc = s.zdc.get()](const std::string& path) {
      zdc->DriveDelete(path, {sundrel::client::WithDeferredDeletion()});
    });
  }
  if (s.event_center) svc->RegisterEventCenter(std::make_shared<Events>(s.event_center));
  // Restorations (step 8): status changes become client notifications.
  WireM365Restorations(s, *svc);
  // Encryption (step 7): the pool encryption manager's Microsoft 365 handler.
  WireM365Encryption(s, svc);
  svc->Start();
  s.teardowns.Add("stopping m365backup service...", [svc] { svc->Stop(); });

  if (s.pools) {
    s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
        [svc, fn = svc->OnStoragePoolReady()](const multipool::Context&, const multipool::StoragePoolReadyData& data) {
          fn(data.id);
        }));
    s.hook_registrations.Adopt(s.pools->AddOnStoragePoolNotReadyCallback(
        [svc, fn = svc->OnStoragePoolNotReady()](const multipool::Context&,
                                                 const multipool::StoragePoolNotReadyData& data) { fn(data.id); }));
    s.hook_registrations.Adopt(s.pools->AddOnStoragePoolRemovedCallback(
        [svc, fn = svc->OnStoragePoolRemoved()](const multipool::Context&,
                                                const multipool::StoragePoolNotReadyData& data) { fn(data.id); }));
  }
  // A restored console resyncs every tenant once its pools are back.
  if (s.console_backup) s.console_backup->AppendPostRestore({[svc] { svc->TriggerAllUserSyncs(); }});
  s.m365backup = svc;
  // Archives.
  WireM365Archives(app, s);
}

std::shared_ptr<sundrel::api::m365backupapi::M365BackupAPI> NewM365BackupAPI(orvane::application::Application& app,
                                                                             Sundrel& s) {
  if (!s.api) return nullptr;
  // A console whose backup could not be built answers every route 503 with
  // the reason, never a placeholder.
  if (!s.m365backup) return sundrel::api::m365backupapi::NewUnavailable(s.api->Base(), M365UnavailableReason(app));
  // Onboarding's cloud sign-in knows the console by the device identity of
  // the console core's cloud status.
  sundrel::protect::m365backup::onboarding::CloudStatusFunc cloud_status =
      [cloud = s.cloud_api](const vask::ctx::Context& ctx) {
        if (!cloud) throw vask::errors::Unavailable("the cloud API is not ready");
        const orvane::cloudapi::CloudStatus st = cloud->GetCloudStatus(ctx);
        return sundrel::protect::m365backup::onboarding::CloudStatus{st.enabled, st.connected, st.device_id,
                                                                     st.device_auth};
      };
  // The task guards ask the program's pool manager for a pool's state.
  auto provision_state = [pools = s.pools](const std::string& pool_id) -> int {
    if (!pools) throw vask::errors::Unavailable("no pool manager");
    return pools->GetStoragePool(pool_id).provision_state;
  };
  return sundrel::api::m365backupapi::New(
      {.base = s.api->Base(),
       .service = s.m365backup,
       .provision_state = std::move(provision_state),
       .cloud_auth_base_url = Section(app, "m365backup").Text("qxCloudAuthBaseUrl", ""),
       .cloud_status = std::move(cloud_status),
       .archives = [archives = s.m365_archives]() -> sundrel::protect::m365backup::archive::ArchiveManager& {
         return archives->Manager();
       },
       // Cloud storage: the account client of the cloud information route.
       .cloud_api = s.ncs_api});
}

}  // namespace sundrel::cmd
