#pragma once

// The one HTTP API object: the handler base, every collaborator a handler
// needs, the v2 engine mounted under "/api" and the firmware hook server.
//
//   auto api = frame::New(std::move(collaborators));
//   frame::RegisterGinHTTPHandlers(*api, mount, root_config, registrars);
//   auto paths = api->AllRoutePaths();

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "vask/http/router/group.h"
#include "vask/http/server/server.h"

namespace sundrel::api::frame {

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

// Everything New takes. Handles of subsystems not built yet are opaque; an
// absent one is null.
struct Collaborators {
  using Opaque = ApiBase::Opaque;
  // For the handler base.
  vask::logger::Logger api_logger;  // topic "api"
  vask::logger::Logger rpc_logger;  // topic "rpc"
  std::shared_ptr<vask::database::Service> db_service;
  ApiBase::RawDBFn raw_db;
  Opaque settings, network_manager, hardware_manager, client, zdc, nlpgo, notification_manager, file_activities,
      upload_store_composer, str_checker_factory, storage_mgr, sys_event_center, analytics_manager, user_service,
      m365_backup_service, ncs_cloud_api, file_sharing_manager, fs_watcher, group_service, photo_backup_mgr;
  FeatureFirmwareDep feature_fw_dep;
  // Configuration sections.
  nlohmann::json manifest_config, mobile_config, desktop_config, blacklist, cloud_storage_config;
  // The managers of the API record.
  Opaque streaming_manager, cleanup_manager, archive_manager, thumbnail_manager, online_users_manager,
      iostat_manager, email_manager, system_manager, console_status_manager, auth_svc, snapshot_manager,
      file_sharing_access, file_sharing_attempt, service_manager, user_notif_manager, user_state_manager,
      sys_log_query_engine, sd_manager, remote_backup_task_manager, remote_backup_account_mgr, smb_server_manager,
      kelvo_comm_manager, oauth2_serv_mgr_provider, s3_provider, dir_operator, remote_storage_mgr,
      cloud_api_manager, storage_encrypt_mgr, fw_feature_checker, shadow_user_mgr, nid_drive_list_mgr,
      encryption_migrator, encrypt_mode_mgr, subvol_cleaner, iscsi_service;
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
  // The v2 engine (serves once RegisterGinHTTPHandlers ran).
  vask::http::router::GroupEngine& Engine() { return *engine_; }
  vask::http::router::GroupEngine& HookEngine() { return *hook_engine_; }
  // The hook server when it started, else null.
  vask::http::server::Server* HookServer() { return hook_server_.get(); }

  // Normalised route paths, v1 first, then v2.
  std::vector<std::string> AllRoutePaths() const;
  void AppendRoutePaths(const std::vector<std::string>& paths);

 private:
  friend void RegisterGinHTTPHandlers(API&, const std::function<void(std::string_view, vask::http::server::Handler)>&,
                                      const nlohmann::json&, const struct RouteRegistrars&);
  std::shared_ptr<ApiBase> base_;
  Collaborators deps_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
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
void RegisterGinHTTPHandlers(API& api, const std::function<void(std::string_view, vask::http::server::Handler)>& mount,
                             const nlohmann::json& root_config, const RouteRegistrars& registrars);

}  // namespace sundrel::api::frame
