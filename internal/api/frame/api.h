#pragma once

// The one HTTP API object: the handler base, every collaborator a handler
// needs, the v2 engine mounted under "/api" and the firmware hook server.
//
//   auto api = frame::New(std::move(collaborators));
//   frame::RegisterV2Handlers(*api, mount, root_config, registrars);
//   auto paths = api->AllRoutePaths();

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/frame/base.h"
#include "vask/http/router/group.h"
#include "vask/http/server/server.h"

namespace vask::http::router {
class DocRouter;
}  // namespace vask::http::router

namespace sundrel::api::frame {

// Gives the database handle, or null when there is none.
using RawDBFn = std::function<std::shared_ptr<vask::database::DB>()>;

inline constexpr std::string_view kHookServerAddr = "127.0.0.1:16081";

// The body of every firmware hook.
struct HookRequest {
  std::vector<std::string> volumes;
  std::string media_type;
  std::vector<std::string> mount_opts;
};

// What the firmware reports around mounts; each call returns once done and
// throws on failure.
class FirmwareHooks {
 public:
  virtual ~FirmwareHooks() = default;
  virtual void USBMountBottom(const HookRequest& req) = 0;
  virtual void USBUmountTop(const HookRequest& req) = 0;
  virtual void USBUmountBottom(const HookRequest& req) = 0;
  virtual void VolUmountTop(const HookRequest& req) = 0;
  virtual void VolUmountBottom(const HookRequest& req) = 0;
};

// Whether a hook's volume names a known pool (volume hooks) or USB volume
// (usbvolume hooks).
using KnownVolumeFn = std::function<bool(std::string_view volume)>;

// A configuration section handed to the handler objects as it stands; null
// when it was not set.
class ConfigSection {
 public:
  ConfigSection();
  ConfigSection(const nlohmann::json& value);  // NOLINT: a section converts as it stands
  ConfigSection(nlohmann::json&& value);       // NOLINT
  const nlohmann::json& Json() const;

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

// Everything New takes, each under the interface its users need. An absent
// one is null.
struct Collaborators {
  // The handler base's logger.
  vask::logger::Logger api_logger;  // topic "api"
  vask::logger::Logger rpc_logger;  // topic "rpc"
  std::shared_ptr<vask::database::Service> db_service;
  RawDBFn raw_db;
  std::shared_ptr<const features::HardwareManager> hardware_manager;
  ::sundrel::client::Daemon* zdc = nullptr;  // outlives the API
  std::shared_ptr<::sundrel::nlpgo::Client> nlpgo;
  std::shared_ptr<tus::DataStore> upload_store_composer;
  std::shared_ptr<const strchecker::CheckerFactory> str_checker_factory;
  std::shared_ptr<storage::multipool::Manager> storage_mgr;
  std::shared_ptr<eventcenter::EventCenter> sys_event_center;
  std::shared_ptr<userservice::UserService> user_service;
  std::shared_ptr<fswatcher::Watcher> fs_watcher;
  std::shared_ptr<::sundrel::photobackup::Manager> photo_backup_mgr;
  // Configuration sections.
  ConfigSection manifest_config, mobile_config, desktop_config, blacklist, cloud_storage_config;
  // The managers of the API record.
  std::shared_ptr<streaming::Manager> streaming_manager;
  std::shared_ptr<cleanup::Manager> cleanup_manager;
  std::shared_ptr<archive::Manager> archive_manager;
  std::shared_ptr<onlineusers::Manager> online_users_manager;
  std::shared_ptr<iostat::Manager> iostat_manager;
  std::shared_ptr<email::Sender> email_manager;
  std::shared_ptr<orvane::internal::system::Manager> system_manager;
  std::shared_ptr<orvane::internal::consolestatus::Manager> console_status_manager;
  std::shared_ptr<auth::Service> auth_svc;
  std::shared_ptr<snapshot::Manager> snapshot_manager;
  std::shared_ptr<filesharing::AccessManager> file_sharing_access;
  std::shared_ptr<filesharing::AttemptGuard> file_sharing_attempt;
  std::shared_ptr<service::Manager> service_manager;
  std::shared_ptr<usernotification::Manager> user_notif_manager;
  std::shared_ptr<userstate::Manager> user_state_manager;
  std::shared_ptr<systemlog::LogQueryEngine> sys_log_query_engine;
  std::shared_ptr<shareddrive::Manager> sd_manager;
  std::shared_ptr<remotebackup::TaskManager> remote_backup_task_manager;
  std::shared_ptr<remotebackup::AccountManager> remote_backup_account_mgr;
  std::shared_ptr<remotebackup::SMBServerManager> smb_server_manager;
  std::shared_ptr<remotebackup::KelvoCommManager> kelvo_comm_manager;
  std::shared_ptr<remotebackup::OAuth2ServerManagerProvider> oauth2_serv_mgr_provider;
  std::shared_ptr<remotebackup::S3Provider> s3_provider;
  std::shared_ptr<remotebackup::DirOperator> dir_operator;
  std::shared_ptr<remotebackup::RemoteStorageManager> remote_storage_mgr;
  std::shared_ptr<orvane::cloudapi::Manager> cloud_api_manager;
  std::shared_ptr<storage::encryption::Manager> storage_encrypt_mgr;
  std::shared_ptr<firmware::FeatureChecker> fw_feature_checker;
  std::shared_ptr<shadowuser::Manager> shadow_user_mgr;
  std::shared_ptr<niddrivelist::Manager> nid_drive_list_mgr;
  std::shared_ptr<storage::encryption::EncryptedDriveMigrator> encryption_migrator;
  std::shared_ptr<storage::encryption::mode::Manager> encrypt_mode_mgr;
  std::shared_ptr<subvol::Cleaner> subvol_cleaner;
  std::shared_ptr<iscsi::ISCSIService> iscsi_service;
  // The hook server.
  std::shared_ptr<FirmwareHooks> firmware_hooks;
  KnownVolumeFn known_pool_volume;  // null: no pool is known
  KnownVolumeFn known_usb_volume;   // null: no USB volume is known
  std::string hook_addr = std::string(kHookServerAddr);
};

class API {
 public:
  explicit API(Collaborators c);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  const std::shared_ptr<ApiBase>& Base() const { return base_; }
  const Collaborators& Deps() const { return deps_; }
  // The v2 engine (serves once RegisterV2Handlers ran): the API's own, or
  // the internal router's once the v2 routes were registered there.
  vask::http::router::GroupEngine& Engine() { return *engine_; }
  vask::http::router::GroupEngine& HookEngine() { return *hook_engine_; }
  // The hook server when it started, else null.
  vask::http::server::Server* HookServer() { return hook_server_.get(); }

  // Normalised route paths, v1 first, then v2.
  std::vector<std::string> AllRoutePaths() const;
  void AppendRoutePaths(const std::vector<std::string>& paths);

 private:
  friend void RegisterV2Handlers(API&, const std::function<void(std::string_view, vask::http::server::Handler)>&,
                                      const nlohmann::json&, const struct RouteRegistrars&);
  friend void RegisterV2Handlers(API&, vask::http::router::DocRouter&, const nlohmann::json&,
                                 const struct RouteRegistrars&);
  std::shared_ptr<ApiBase> base_;
  Collaborators deps_;
  std::unique_ptr<vask::http::router::GroupEngine> own_engine_;
  vask::http::router::GroupEngine* engine_ = nullptr;
  std::unique_ptr<vask::http::router::GroupEngine> hook_engine_;
  std::unique_ptr<vask::http::server::Server> hook_server_;
  mutable std::mutex mu_;
  std::vector<std::string> route_paths_;
};

std::unique_ptr<API> New(Collaborators c);

// The route groups of the subsystems, each registering on the root group
// "/api"; an absent one registers nothing.
struct RouteRegistrars {
  using Fn = std::function<void(API&, vask::http::router::RouteGroup& root)>;
  Fn testing;              // only when the root key "testing" is true
  std::vector<Fn> groups;  // in their order
  Fn zfs;                  // only when the file-system type is "ZFS"
  Fn iscsi;                // last
  std::string file_system_type;
};

// Mounts the v2 engine under "/api" through `mount` (the internal server's
// prefix route), registers the routes, builds the hook engine and starts the
// hook server on its address. A hook server that cannot listen is logged
// once ("firmware hook server on %s run failed: %v") and the rest goes on.
void RegisterV2Handlers(API& api, const std::function<void(std::string_view, vask::http::server::Handler)>& mount,
                             const nlohmann::json& root_config, const RouteRegistrars& registrars);
// The same, the routes registered in the engine of `internal` (the internal
// server's router, prefix "/api"), which then serves them in the same
// matching pass as its own routes (DocRouter::ServeGroupRoutes); Engine()
// is that engine from then on. Register the router's own routes first.
void RegisterV2Handlers(API& api, vask::http::router::DocRouter& internal, const nlohmann::json& root_config,
                        const RouteRegistrars& registrars);

}  // namespace sundrel::api::frame
