/*
 * Defines what clients learn about the console as a whole: versions, network and access flags,
 * model limits and the features on offer. SystemInfo is the root; it holds the other records by
 * value or as optionals, and ToBrief in system_info.cpp assembles the answer. The records below it
 * describe their keys through Fields() and are passed on whole. The small types at the end are
 * separate answers that write their own Views. Because members are held by value, a record must be
 * defined above the one that contains it.
 */
#pragma once

// What the console and its storage look like to the web front end and the
// apps: system information, setup and identity flags, storage status with
// disks and usage, io statistics, device information, and the stored
// storages row.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/system/errors.h"
#include "orvane/pkg/storage/storage.h"
#include "orvane/pkg/system/system.h"
#include "vask/database/db.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

// Versions are kept as text and nothing here checks that they are well formed or in order. A plain
// string comparison would put "10.0" before "9.0".
struct ClientVersionDetail {
  std::string min_version;
  std::string opt_version;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ClientVersionDetail;
    // An entry joins a name, the key clients see and the member it is read from. A member added to
    // the struct but not listed here is missing from the record.
    return vask::meta::Record("ClientVersionDetail", F("MinVersion", "minVersion", &R::min_version),
                              F("OptVersion", "optVersion", &R::opt_version));
  }
};

// Both platforms use the same version pair, so a key added to ClientVersionDetail appears here
// twice and in Desktop twice.
struct Mobile {
  ClientVersionDetail ios;
  ClientVersionDetail android;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Mobile", F("IOS", "ios", &Mobile::ios), F("Android", "android", &Mobile::android));
  }
};

// Same shape as Mobile with other platform keys; SystemInfo sends the two side by side as "mobile"
// and "desktop".
struct Desktop {
  ClientVersionDetail macos;
  ClientVersionDetail windows;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Desktop", F("MacOS", "macos", &Desktop::macos), F("Windows", "windows", &Desktop::windows));
  }
};

struct NIDBImages {
  // Not called "default" because that is a C++ keyword; the key sent to clients is still
  // "default".
  std::string default_image;
  std::string nopadding;
  std::string topology;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDBImages;
    return vask::meta::Record("NIDBImages", F("Default", "default", &R::default_image),
                              F("Nopadding", "nopadding", &R::nopadding), F("Topology", "topology", &R::topology));
  }
};

struct NIDBProduct {
  std::string abbreviation;
  std::string name;
  static constexpr auto Fields() {
    using vask::meta::F;
    // The key is the shorter "abbrev", not the member's name.
    return vask::meta::Record("NIDBProduct", F("Abbreviation", "abbrev", &NIDBProduct::abbreviation),
                              F("Name", "name", &NIDBProduct::name));
  }
};

// The device database entry of the console model.
struct NIDBInfo {
  // guid and id are separate identifiers, both kept as text, and neither is checked here.
  std::string guid;
  std::string id;
  NIDBImages images;
  NIDBProduct product;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("NIDBInfo", F("GUID", "guid", &NIDBInfo::guid), F("ID", "id", &NIDBInfo::id),
                              F("Images", "images", &NIDBInfo::images), F("Product", "product", &NIDBInfo::product));
  }
};

// Storage abilities and limits of a model. These are plain values with no reason attached; the
// switches that can say why something is unavailable are in StorageFeatures.
struct StorageSpecs {
  std::string file_system;
  bool multiple_pools = false;
  bool ssd_cache = false;
  bool ssd_disk = false;
  bool global_hot_spare = false;
  // Two independent lists: nothing here makes a preferred level appear among the displayable ones,
  // so whoever fills them has to keep them in step.
  std::vector<std::string> prefer_raid_levels;
  std::vector<std::string> displayable_raid_levels;
  // A missing entry is not the same as a limit of 0. Read it with find or at, because operator[]
  // on a missing key would insert a 0 that clients then see.
  std::map<std::string, int> raid_group_count_limit;
  int slot_count = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = StorageSpecs;
    return vask::meta::Record("StorageSpecs", F("FileSystem", "fileSystem", &R::file_system),
                              F("MultiplePools", "multiplePools", &R::multiple_pools),
                              F("SSDCache", "ssdCache", &R::ssd_cache), F("SSDDisk", "ssdDisk", &R::ssd_disk),
                              F("GlobalHotSpare", "globalHotSpare", &R::global_hot_spare),
                              F("PreferRaidLevels", "preferRaidLevels", &R::prefer_raid_levels),
                              F("DisplayableRaidLevels", "displayableRaidLevels", &R::displayable_raid_levels),
                              F("RaidGroupCountLimit", "raidGroupCountLimit", &R::raid_group_count_limit),
                              F("SlotCount", "slotCount", &R::slot_count));
  }
};

// Sent as "modelSpecs". Its encryption flag is a plain yes or no, apart from
// features.storageEncryption, which is a FeatureSupport.
struct ModelSpecs {
  StorageSpecs storage;
  bool encryption = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("ModelSpecs", F("Storage", "storage", &ModelSpecs::storage),
                              F("Encryption", "encryption", &ModelSpecs::encryption));
  }
};

// The front-panel layout of the model, built by the system handler.
struct DeviceLayout {
  // Preset, so a layout carries "v1" even if the builder sets only the data.
  std::string version = "v1";
  // Type-erased: this header does not fix the shape, so the version is what tells a reader how to
  // interpret it.
  vask::meta::Any data;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("DeviceLayout", F("Version", "version", &DeviceLayout::version),
                              F("Data", "data", &DeviceLayout::data));
  }
};

// Why a feature is not available.
using FeatureUnsupportedCode = std::string;

// One switch in the feature tree. The default is unsupported with no code, so a feature that
// nobody fills in is reported as unavailable without a reason.
struct FeatureSupport {
  bool supported = false;
  // Not linked to supported: code that turns a feature on after storing a reason has to clear the
  // reason itself. Being a plain string, it accepts other texts than the constants in errors.h.
  FeatureUnsupportedCode unsupported_code;
  static constexpr auto Fields() {
    using vask::meta::F;
    // Only the code has the omitempty option. supported is listed without it, because false is a
    // meaningful answer.
    return vask::meta::Record("FeatureSupport", F("Supported", "supported", &FeatureSupport::supported),
                              F("UnsupportedCode", "unsupportedCode,omitempty", &FeatureSupport::unsupported_code));
  }
};

// One switch per backup destination, so a single destination can be turned off with its own
// reason.
struct RemoteBackupFeatures {
  FeatureSupport google_drive;
  FeatureSupport one_drive;
  FeatureSupport dropbox;
  FeatureSupport s3;
  FeatureSupport wasabi;
  FeatureSupport b2;
  FeatureSupport ncs;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupFeatures;
    return vask::meta::Record("RemoteBackupFeatures",
        F("GoogleDrive", "googleDrive", &R::google_drive),
        F("OneDrive", "oneDrive", &R::one_drive),
        F("Dropbox", "dropbox", &R::dropbox),
        F("S3", "s3", &R::s3),
        F("Wasabi", "wasabi", &R::wasabi),
        F("B2", "b2", &R::b2),
        F("Ncs", "ncs", &R::ncs));
  }
};

// The member names are long because they repeat the client keys in snake case; renaming a member
// does not change the key, which is spelled out below.
struct NLPFeatures {
  FeatureSupport user_consolidation_via_global_func;
  FeatureSupport user_side_panel_rendered_by_nlp_go;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NLPFeatures;
    return vask::meta::Record("NLPFeatures",
        F("UserConsolidationViaGlobalFunc", "userConsolidationViaGlobalFunc", &R::user_consolidation_via_global_func),
        F("UserSidePanelRenderedByNlpGo", "userSidePanelRenderedByNlpGo", &R::user_side_panel_rendered_by_nlp_go));
  }
};

// Has a single switch today but is still an object, so another can be added without moving
// features.storageEncryption.firmware.
struct StorageEncryptionFeatures {
  FeatureSupport firmware;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = StorageEncryptionFeatures;
    return vask::meta::Record("StorageEncryptionFeatures",
        F("Firmware", "firmware", &R::firmware));
  }
};

// Appears as features.fileSharing, with userNotification as its only switch.
struct FileSharingFeatures {
  FeatureSupport user_notification;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = FileSharingFeatures;
    return vask::meta::Record("FileSharingFeatures",
        F("UserNotification", "userNotification", &R::user_notification));
  }
};

struct QVAAuthFeatures {
  FeatureSupport local_portal_auto_login;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = QVAAuthFeatures;
    return vask::meta::Record("QVAAuthFeatures",
        F("LocalPortalAutoLogin", "localPortalAutoLogin", &R::local_portal_auto_login));
  }
};

// Not to be confused with StorageSpecs: this one is sent as features.storage, the other as
// modelSpecs.storage.
struct StorageFeatures {
  FeatureSupport setup;
  FeatureSupport pool;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = StorageFeatures;
    return vask::meta::Record("StorageFeatures",
        F("Setup", "setup", &R::setup),
        F("Pool", "pool", &R::pool));
  }
};

struct UserGroupFeatures {
  // The two switches are independent; turning role management off does not turn the other one off.
  FeatureSupport drive_role_management;
  FeatureSupport drive_owner_can_remove_other_roles;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = UserGroupFeatures;
    return vask::meta::Record("UserGroupFeatures",
        F("DriveRoleManagement", "driveRoleManagement", &R::drive_role_management),
        F("DriveOwnerCanRemoveOtherRoles", "driveOwnerCanRemoveOtherRoles", &R::drive_owner_can_remove_other_roles));
  }
};

// The switches share names with per-drive settings such as record size and compression level, but
// say only whether the setting is available, not its value.
struct DriveFeatures {
  FeatureSupport data_sync;
  FeatureSupport record_size;
  FeatureSupport compression_level;
  FeatureSupport deduplication;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = DriveFeatures;
    return vask::meta::Record("DriveFeatures",
        F("DataSync", "dataSync", &R::data_sync),
        F("RecordSize", "recordSize", &R::record_size),
        F("CompressionLevel", "compressionLevel", &R::compression_level),
        F("Deduplication", "deduplication", &R::deduplication));
  }
};

struct M365Features {
  // Separate from the one_drive switch in RemoteBackupFeatures. Clients see m365.oneDrive and
  // remoteBackup.oneDrive, which can differ.
  FeatureSupport one_drive;
  FeatureSupport exchange;
  FeatureSupport delete_tenant;
  FeatureSupport ncs_backup;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = M365Features;
    return vask::meta::Record("M365Features",
        F("OneDrive", "oneDrive", &R::one_drive),
        F("Exchange", "exchange", &R::exchange),
        F("DeleteTenant", "deleteTenant", &R::delete_tenant),
        F("NcsBackup", "ncsBackup", &R::ncs_backup));
  }
};

struct ISCSIFeatures {
  FeatureSupport lun_and_host_group_management;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ISCSIFeatures;
    return vask::meta::Record("ISCSIFeatures",
        F("LunAndHostGroupManagement", "lunAndHostGroupManagement", &R::lun_and_host_group_management));
  }
};

// Two independent switches, sent as createDate and organize under features.photoBackup.
struct PhotoBackupFeatures {
  FeatureSupport create_date;
  FeatureSupport organize;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = PhotoBackupFeatures;
    return vask::meta::Record("PhotoBackupFeatures",
        F("CreateDate", "createDate", &R::create_date),
        F("Organize", "organize", &R::organize));
  }
};

struct ThumbnailFeatures {
  // The key keeps the capitals, "uploadHEVC", so it cannot be derived from the member name by
  // rule.
  FeatureSupport upload_hevc;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ThumbnailFeatures;
    return vask::meta::Record("ThumbnailFeatures",
        F("UploadHEVC", "uploadHEVC", &R::upload_hevc));
  }
};

// The root of the feature tree. A client reads, for example,
// features.drive.deduplication.supported. A new switch needs a member and a Fields() entry in its
// group, and a new group needs both here as well; SystemInfo::ToBrief stays as it is, since it
// passes the whole tree.
struct Features {
  RemoteBackupFeatures remote_backup;
  NLPFeatures nlp;
  StorageEncryptionFeatures storage_encryption;
  FileSharingFeatures file_sharing;
  QVAAuthFeatures qva_auth;
  StorageFeatures storage;
  UserGroupFeatures user_group;
  DriveFeatures drive;
  M365Features m365;
  ISCSIFeatures iscsi;
  PhotoBackupFeatures photo_backup;
  ThumbnailFeatures thumbnail;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = Features;
    return vask::meta::Record("Features",
        F("RemoteBackup", "remoteBackup", &R::remote_backup),
        F("Nlp", "nlp", &R::nlp),
        F("StorageEncryption", "storageEncryption", &R::storage_encryption),
        F("FileSharing", "fileSharing", &R::file_sharing),
        F("QvaAuth", "qvaAuth", &R::qva_auth),
        F("Storage", "storage", &R::storage),
        F("UserGroup", "userGroup", &R::user_group),
        F("Drive", "drive", &R::drive),
        F("M365", "m365", &R::m365),
        F("Iscsi", "iscsi", &R::iscsi),
        F("PhotoBackup", "photoBackup", &R::photo_backup),
        F("Thumbnail", "thumbnail", &R::thumbnail));
  }
};

// Has no Fields() table, so a new member stays invisible until ToBrief names it. The flat ui_ and
// console_ members are grouped into nested objects there.
struct SystemInfo {
  std::string firmware_version;
  std::string version;
  Mobile mobile;
  Desktop desktop;
  // The three flags start as false, so a value that was never filled in looks the same as one that
  // is off.
  bool has_internet = false;
  bool remote_access_enabled = false;
  bool ssh_enabled = false;
  std::string ui_dir;
  std::string ui_cdn;
  std::string ui_index;
  int ui_swai_version = 0;
  std::string ui_portal;
  // Empty when there is no entry for the model; clients then get null under "nidb".
  std::optional<NIDBInfo> nidb;
  std::string console_device_id;
  std::string console_name;
  std::string console_sys_id;
  std::string console_model;
  std::string console_timezone;
  ModelSpecs model_specs;
  Features features;
  // Also sent as null when empty, which differs from a layout present with unset data.
  std::optional<DeviceLayout> device_layout;

  View ToBrief() const;
  // Brief and detail are the same answer, so a key added to ToBrief shows up in both.
  View ToDetail() const { return ToBrief(); }
};

// Carries the setup flag alone, with none of the versions, ids or access flags of SystemInfo. Keys
// added here reach all readers of this smaller answer.
struct PublicSystemInfo {
  bool is_setup = false;
  View ToBrief() const { return {{"isSetup", is_setup}}; }
  View ToDetail() const { return ToBrief(); }
};

// Both flags start as false, so neither is reported as on until it is set.
struct IdentityInfo {
  bool file_access_enabled = false;
  bool auto_send_invitations = false;
  View ToBrief() const { return {{"fileAccessEnabled", file_access_enabled}, {"autoSendInvitations", auto_send_invitations}}; }
  View ToDetail() const { return ToBrief(); }
};

// adopted and ncs_adopted are set independently. An unset portal is sent as an empty string, not
// null or a missing key.
struct NidEnterpriseInfo {
  bool adopted = false;
  std::string admin_portal;
  bool ncs_adopted = false;
  View ToBrief() const { return {{"adopted", adopted}, {"adminPortal", admin_portal}, {"ncsAdopted", ncs_adopted}}; }
  View ToDetail() const { return ToBrief(); }
};

// Reports only whether file operations are busy, with no figure for how much.
struct FileOperationPerfStatus {
  bool busy = false;
  View ToBrief() const { return {{"busy", busy}}; }
  View ToDetail() const { return ToBrief(); }
};

}  // namespace sundrel::model
