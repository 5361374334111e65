/*
 * A caller fills one of the data records with optional parameters and hands it, with a type name,
 * to NewSysEvent, which copies the present ones into the map of a SysEvent. That map is the common
 * form: Render reads it to fill a template, the JSON functions exchange it, and equality compares
 * it along with the type. The records hold no logic of their own. The JSON key given in Fields()
 * decides the name a value is found under later, so keys, stored events and template placeholders
 * have to agree. The trigger id lookups work from the type name alone.
 */
#pragma once

// Legacy system events: the event that components hand to the event center,
// its named display parameters, one data record per kind of event, and the
// table from event type to the trigger id of the console's alarm service.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

// The lower-camel-case name of a legacy event type ("storagePoolFailed").
using SysEventType = std::string;

// Kind of object a displayable value names.
using TextIDType = std::string;
// These constants are string_view while TextIDType is std::string. Assigning one to a type member
// works, but initializing a string from one with = does not compile, since that conversion is
// explicit; write std::string(...) there. The values go into the JSON as written, so a new
// spelling no longer matches events already stored.
inline constexpr std::string_view kTextIDTypePersonalDrive = "personalDrive";
inline constexpr std::string_view kTextIDTypeSharedDrive = "sharedDrive";
inline constexpr std::string_view kTextIDTypeSystemTrash = "systemTrash";
inline constexpr std::string_view kTextIDTypeM365Task = "m365Task";
inline constexpr std::string_view kTextIDTypeNFSClient = "nfsClient";

// An item of a list parameter. It has the id, text and type of a full parameter but no list of its
// own, so lists go one level deep.
struct SysEventDataTextID {
  std::string id;
  std::string text;
  TextIDType type;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataTextID;
    // The omitempty mark keeps empty members out of the JSON, so an item that only has the text
    // "disk 1" becomes {"text":"disk 1"}.
    return vask::meta::Record("SysEventDataTextID", F("ID", "id,omitempty", &R::id),
                              F("Text", "text,omitempty", &R::text), F("Type", "type,omitempty", &R::type));
  }
  // The comparison of SysEventDataParam rests on this one, and the comparison of SysEvent on that;
  // removing it breaks both.
  bool operator==(const SysEventDataTextID&) const = default;
};

// One named parameter of an event; a list parameter carries its items.
struct SysEventDataParam {
  std::string id;
  // The wording Render puts in place of the placeholder; id and type do not show up in the
  // rendered message.
  std::string text;
  TextIDType type;
  // The items sit beside the parameter's own text and do not replace it. Since Render works from
  // text, a list that should show in a message needs text filled as well.
  std::vector<SysEventDataTextID> sub_text_ids;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataParam;
    return vask::meta::Record("SysEventDataParam", F("ID", "id,omitempty", &R::id),
                              F("Text", "text,omitempty", &R::text), F("Type", "type,omitempty", &R::type),
                              F("SubTextIDs", "subTextIds,omitempty", &R::sub_text_ids));
  }
  // Items are compared position by position, so the same items in another order make two
  // parameters unequal.
  bool operator==(const SysEventDataParam&) const = default;
};

using OptParam = std::optional<SysEventDataParam>;

// Parameter name to parameter. A stored event may hold null parameters.
struct SysEventData {
  // A name that is absent and a name that holds null render alike, yet they are different map
  // contents: an event with {"quota": null} is not equal to one without quota. Code reading a
  // parameter has to check both that the name is found and that the optional holds a value.
  std::map<std::string, OptParam> params;

  // Replaces every "{name}" of the template by the text of the parameter of
  // that name; placeholders without a (non-null) parameter stay as written.
  std::string Render(std::string_view tmpl) const;
  bool operator==(const SysEventData&) const = default;
};

struct SysEvent {
  SysEventType type;
  SysEventData data;
  Time timestamp{};  // set by the reporter; not part of the JSON

  // Leaves timestamp out, so two reports with the same type and parameters are equal even when
  // made at different times. Code that must tell repeats apart has to compare timestamp itself.
  bool operator==(const SysEvent& o) const { return type == o.type && data == o.data; }
};

// {"type":..,"data":{name: param,...}}.
std::string MarshalSysEvent(const SysEvent& event);
// Throws kind invalid on text that is not such an object.
SysEvent UnmarshalSysEvent(std::string_view text);

// Builds the event of a data record: every present parameter that has a
// JSON name goes into the data under that name; absent ones are left out.
template <class Record>
SysEvent NewSysEvent(SysEventType type, const Record& record) {
  // The timestamp keeps its default value here; whoever reports the event has to set it
  // afterwards.
  SysEvent event;
  event.type = std::move(type);
  // Runs the lambda on the field descriptors of Record. The lambda is generic because descriptors
  // of different members can have different types, and the tests inside are made per descriptor
  // type.
  vask::meta::ForEachDesc<Record>([&](const auto& d) {
    // Decided at compile time: a descriptor without a JSON key and flag skips the body, which
    // would not compile for it.
    if constexpr (requires { d.json_key; d.in_json; }) {
      // This return ends the lambda for one field only, and the walk goes on with the next. The
      // key "-" marks a field kept out of the JSON.
      if (!d.in_json || d.json_key == "-") return;
      const auto& value = d.Get(record);
      // Only members of exactly the type OptParam are copied. A record member of another type,
      // such as a plain std::string, still compiles but is dropped without any message. The decay
      // strips the const reference that decltype reports for value.
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, OptParam>) {
        // Presence is the only test: omitempty is not looked at, and a present parameter with
        // empty text is copied too. With admin set and quota absent, SysEventDataAdmin gives
        // params with the single entry "admin". Should two fields share a key, emplace keeps the
        // first.
        if (value) event.data.params.emplace(std::string(d.json_key), value);
      }
    }
  });
  // An event built here holds no null parameters, because absent ones were skipped above. Nulls
  // can still arrive through UnmarshalSysEvent, so readers must allow for them.
  return event;
}

// ---------------------------------------------------------------------------
// Event data records, one per kind of event.

struct SysEventDataAdmin {
  // The records below follow this pattern. A member reaches the event only when it is also listed
  // in Fields(); one that is declared but not listed compiles, and its value is lost without
  // notice.
  OptParam admin;
  OptParam quota;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataAdmin;
    // The order of the F entries does not affect the event, since params is a map sorted by key.
    // The key strings do: renaming "quota" here would leave a "{quota}" placeholder unfilled.
    return vask::meta::Record("SysEventDataAdmin",
        F("Admin", "admin", &R::admin),
        F("Quota", "quota", &R::quota));
  }
};

// One of four usage records that share used, limit and action and differ in the subject: console
// here, and user, sharedDrive or pool in the others. A template written for one therefore leaves
// the subject placeholder of another unfilled.
struct SysEventDataConsoleStorageUsage {
  OptParam console;
  OptParam used;
  OptParam limit;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataConsoleStorageUsage;
    return vask::meta::Record("SysEventDataConsoleStorageUsage",
        F("Console", "console", &R::console),
        F("Used", "used", &R::used),
        F("Limit", "limit", &R::limit),
        F("Action", "action", &R::action));
  }
};

// For a single drive, under the key drive. The record for several drives uses drives instead, so
// the two need different templates.
struct SysEventDataDriveEncryption {
  OptParam admin;
  OptParam drive;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataDriveEncryption;
    return vask::meta::Record("SysEventDataDriveEncryption",
        F("Admin", "admin", &R::admin),
        F("Drive", "drive", &R::drive));
  }
};

// The drive encryption record with a count added under number. As in the other records, the count
// is a parameter with text, so the caller formats it.
struct SysEventDataDriveEncryptionFileNameError {
  OptParam admin;
  OptParam drive;
  OptParam number;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataDriveEncryptionFileNameError;
    return vask::meta::Record("SysEventDataDriveEncryptionFileNameError",
        F("Admin", "admin", &R::admin),
        F("Drive", "drive", &R::drive),
        F("Number", "number", &R::number));
  }
};

// Carries size where the file name error carries number; the two keys do not stand in for each
// other.
struct SysEventDataDriveEncryptionNotEnoughSpaceError {
  OptParam admin;
  OptParam drive;
  OptParam size;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataDriveEncryptionNotEnoughSpaceError;
    return vask::meta::Record("SysEventDataDriveEncryptionNotEnoughSpaceError",
        F("Admin", "admin", &R::admin),
        F("Drive", "drive", &R::drive),
        F("Size", "size", &R::size));
  }
};

// Here drives is one parameter for the whole list, with the single drives as its sub_text_ids if
// they are needed one by one.
struct SysEventDataDriveEncryptions {
  OptParam admin;
  OptParam drives;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataDriveEncryptions;
    return vask::meta::Record("SysEventDataDriveEncryptions",
        F("Admin", "admin", &R::admin),
        F("Drives", "drives", &R::drives));
  }
};

struct SysEventDataEmpty {
  // The type is passed to Record explicitly because there is no member pointer to deduce it from.
  // NewSysEvent on this record gives an event with empty params.
  static constexpr auto Fields() { return vask::meta::Record<SysEventDataEmpty>("SysEventDataEmpty"); }
};

// Has an action but no admin, while SysEventDataEncryptionAdmin has an admin but no action. Both
// name the pool under storagePool, unlike the storage records further down, which use pool.
struct SysEventDataEncryptionAction {
  OptParam storage_pool;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataEncryptionAction;
    return vask::meta::Record("SysEventDataEncryptionAction",
        F("StoragePool", "storagePool", &R::storage_pool),
        F("Action", "action", &R::action));
  }
};

struct SysEventDataEncryptionAdmin {
  OptParam admin;
  OptParam storage_pool;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataEncryptionAdmin;
    return vask::meta::Record("SysEventDataEncryptionAdmin",
        F("Admin", "admin", &R::admin),
        F("StoragePool", "storagePool", &R::storage_pool));
  }
};

// Shares the key hostGroup with SysEventDataISCSILUN, so the same placeholder works for both.
struct SysEventDataISCSIHostGroup {
  OptParam admin;
  OptParam host_group;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataISCSIHostGroup;
    return vask::meta::Record("SysEventDataISCSIHostGroup",
        F("Admin", "admin", &R::admin),
        F("HostGroup", "hostGroup", &R::host_group));
  }
};

struct SysEventDataISCSILUN {
  OptParam admin;
  OptParam lun;
  OptParam storage_pool;
  // The size is display text like the rest, not a number; unit and rounding are settled by whoever
  // fills the record.
  OptParam lun_size;
  OptParam host_group;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataISCSILUN;
    return vask::meta::Record("SysEventDataISCSILUN",
        F("Admin", "admin", &R::admin),
        F("Lun", "lun", &R::lun),
        F("StoragePool", "storagePool", &R::storage_pool),
        F("LunSize", "lunSize", &R::lun_size),
        F("HostGroup", "hostGroup", &R::host_group));
  }
};

struct SysEventDataM365BackupTask {
  OptParam task;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataM365BackupTask;
    return vask::meta::Record("SysEventDataM365BackupTask",
        F("Task", "task", &R::task));
  }
};

// For one task under task; the next record holds several under tasks. An event filled from the
// wrong one leaves its placeholder standing in the message.
struct SysEventDataM365TaskEncryption {
  OptParam admin;
  OptParam task;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataM365TaskEncryption;
    return vask::meta::Record("SysEventDataM365TaskEncryption",
        F("Admin", "admin", &R::admin),
        F("Task", "task", &R::task));
  }
};

struct SysEventDataM365TasksEncryption {
  OptParam admin;
  OptParam tasks;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataM365TasksEncryption;
    return vask::meta::Record("SysEventDataM365TasksEncryption",
        F("Admin", "admin", &R::admin),
        F("Tasks", "tasks", &R::tasks));
  }
};

struct SysEventDataMyDrive {
  OptParam admin;
  OptParam user;
  // With only after set, the event gets no before entry at all, so a template that mentions
  // "{before}" would show the placeholder as written. NewSysEvent would treat the two the same
  // without their omitempty mark.
  OptParam before;
  OptParam after;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataMyDrive;
    return vask::meta::Record("SysEventDataMyDrive",
        F("Admin", "admin", &R::admin),
        F("User", "user", &R::user),
        F("Before", "before,omitempty", &R::before),
        F("After", "after,omitempty", &R::after));
  }
};

struct SysEventDataMyDriveStorageUsage {
  OptParam user;
  OptParam used;
  OptParam limit;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataMyDriveStorageUsage;
    return vask::meta::Record("SysEventDataMyDriveStorageUsage",
        F("User", "user", &R::user),
        F("Used", "used", &R::used),
        F("Limit", "limit", &R::limit),
        F("Action", "action", &R::action));
  }
};

// Both clients and client exist and are independent: filling one does not fill the other, so the
// caller sets the one its template names.
struct SysEventDataNFSConnectivity {
  OptParam admin;
  OptParam clients;
  OptParam client;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataNFSConnectivity;
    return vask::meta::Record("SysEventDataNFSConnectivity",
        F("Admin", "admin", &R::admin),
        F("Clients", "clients", &R::clients),
        F("Client", "client", &R::client));
  }
};

struct SysEventDataNFSResolveHostnameFailed {
  OptParam hostname;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataNFSResolveHostnameFailed;
    return vask::meta::Record("SysEventDataNFSResolveHostnameFailed",
        F("Hostname", "hostname", &R::hostname));
  }
};

// The plural twin of the record above, with the key hostnames in place of hostname.
struct SysEventDataNFSResolveHostnamesFailed {
  OptParam hostnames;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataNFSResolveHostnamesFailed;
    return vask::meta::Record("SysEventDataNFSResolveHostnamesFailed",
        F("Hostnames", "hostnames", &R::hostnames));
  }
};

struct SysEventDataPersonalDriveSnapshot {
  OptParam admin;
  OptParam user;
  OptParam personal_drive;
  // A display parameter and not the time of the event. Unlike SysEvent::timestamp it goes into the
  // JSON and counts in equality.
  OptParam timestamp;
  OptParam number;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataPersonalDriveSnapshot;
    return vask::meta::Record("SysEventDataPersonalDriveSnapshot",
        F("Admin", "admin", &R::admin),
        F("User", "user", &R::user),
        F("PersonalDrive", "personalDrive", &R::personal_drive),
        F("Timestamp", "timestamp", &R::timestamp),
        F("Number", "number", &R::number));
  }
};

// Has no task, so it cannot say which task is meant; SysEventDataRemoteBackupTaskDstDirRename is
// the form that can.
struct SysEventDataRemoteBackupDstDirRename {
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRemoteBackupDstDirRename;
    return vask::meta::Record("SysEventDataRemoteBackupDstDirRename",
        F("Action", "action,omitempty", &R::action));
  }
};

struct SysEventDataRemoteBackupTask {
  OptParam admin;
  OptParam task;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRemoteBackupTask;
    return vask::meta::Record("SysEventDataRemoteBackupTask",
        F("Admin", "admin", &R::admin),
        F("Task", "task", &R::task));
  }
};

struct SysEventDataRemoteBackupTaskDstDirRename {
  OptParam task;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRemoteBackupTaskDstDirRename;
    return vask::meta::Record("SysEventDataRemoteBackupTaskDstDirRename",
        F("Task", "task,omitempty", &R::task),
        F("Action", "action,omitempty", &R::action));
  }
};

// Uses the same two keys as SysEventDataRemoteBackupTaskDstDirRename. Filled alike, both give
// equal event data through NewSysEvent, so only the event type tells them apart.
struct SysEventDataRemoteBackupTaskRun {
  OptParam task;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRemoteBackupTaskRun;
    return vask::meta::Record("SysEventDataRemoteBackupTaskRun",
        F("Task", "task", &R::task),
        F("Action", "action", &R::action));
  }
};

struct SysEventDataRemoteBackupTaskRunDrivesLocked {
  OptParam task;
  OptParam action;
  OptParam second_action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRemoteBackupTaskRunDrivesLocked;
    // The key second_action is in snake case, unlike most keys here. It has to stay that way to
    // match the placeholder "{second_action}"; the spelling secondAction would be a different
    // parameter.
    return vask::meta::Record("SysEventDataRemoteBackupTaskRunDrivesLocked",
        F("Task", "task", &R::task),
        F("Action", "action", &R::action),
        F("Second_action", "second_action", &R::second_action));
  }
};

struct SysEventDataRemoteBackupTaskRunInvalidServerCredentials {
  OptParam task;
  OptParam action;
  OptParam server_type;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRemoteBackupTaskRunInvalidServerCredentials;
    // The key server_type is in snake case too, and a lookup of serverType finds nothing.
    return vask::meta::Record("SysEventDataRemoteBackupTaskRunInvalidServerCredentials",
        F("Task", "task", &R::task),
        F("Action", "action", &R::action),
        F("Server_type", "server_type", &R::server_type));
  }
};

struct SysEventDataRemoteBackupTaskRunRsyncSrcServerInaccessible {
  OptParam task;
  OptParam action;
  OptParam source_server;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRemoteBackupTaskRunRsyncSrcServerInaccessible;
    // As with server_type, the name to look up is source_server and not sourceServer.
    return vask::meta::Record("SysEventDataRemoteBackupTaskRunRsyncSrcServerInaccessible",
        F("Task", "task", &R::task),
        F("Action", "action", &R::action),
        F("Source_server", "source_server", &R::source_server));
  }
};

// SysEventDataSMBConnectivity and SysEventDataTimeMachine have this same single parameter. The
// event itself does not keep the record name, so the type passed to NewSysEvent must say what
// happened.
struct SysEventDataRsyncAdmin {
  OptParam admin;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataRsyncAdmin;
    return vask::meta::Record("SysEventDataRsyncAdmin",
        F("Admin", "admin", &R::admin));
  }
};

// The client's address is under ip here, whereas SysEventDataWebAccess uses address.
struct SysEventDataSMBAccess {
  OptParam user;
  OptParam ip;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSMBAccess;
    return vask::meta::Record("SysEventDataSMBAccess",
        F("User", "user", &R::user),
        F("Ip", "ip", &R::ip));
  }
};

struct SysEventDataSMBConnectivity {
  OptParam admin;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSMBConnectivity;
    return vask::meta::Record("SysEventDataSMBConnectivity",
        F("Admin", "admin", &R::admin));
  }
};

// Mirrors SysEventDataMyDrive with sharedDrive as the subject in place of user; before and after
// can again be absent one by one.
struct SysEventDataSharedDrive {
  OptParam admin;
  OptParam shared_drive;
  OptParam before;
  OptParam after;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSharedDrive;
    return vask::meta::Record("SysEventDataSharedDrive",
        F("Admin", "admin", &R::admin),
        F("SharedDrive", "sharedDrive", &R::shared_drive),
        F("Before", "before,omitempty", &R::before),
        F("After", "after,omitempty", &R::after));
  }
};

struct SysEventDataSharedDrivePermission {
  OptParam admin;
  OptParam user;
  OptParam shared_drive;
  OptParam role;
  OptParam article;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSharedDrivePermission;
    return vask::meta::Record("SysEventDataSharedDrivePermission",
        F("Admin", "admin", &R::admin),
        F("User", "user", &R::user),
        F("SharedDrive", "sharedDrive", &R::shared_drive),
        F("Role", "role", &R::role),
        F("Article", "article", &R::article));
  }
};

struct SysEventDataSharedDriveSnapshot {
  OptParam admin;
  OptParam article;
  OptParam shared_drive;
  OptParam timestamp;
  OptParam number;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSharedDriveSnapshot;
    return vask::meta::Record("SysEventDataSharedDriveSnapshot",
        F("Admin", "admin", &R::admin),
        F("Article", "article", &R::article),
        F("SharedDrive", "sharedDrive", &R::shared_drive),
        F("Timestamp", "timestamp", &R::timestamp),
        F("Number", "number", &R::number),
        F("Action", "action", &R::action));
  }
};

struct SysEventDataSharedDriveStorageUsage {
  OptParam shared_drive;
  OptParam used;
  OptParam limit;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSharedDriveStorageUsage;
    return vask::meta::Record("SysEventDataSharedDriveStorageUsage",
        F("SharedDrive", "sharedDrive", &R::shared_drive),
        F("Used", "used", &R::used),
        F("Limit", "limit", &R::limit),
        F("Action", "action", &R::action));
  }
};

// The group counterpart of SysEventDataSharedDrivePermission: userGroup takes the place of user,
// and there is no article parameter.
struct SysEventDataSharedDriveUserGroupPermission {
  OptParam admin;
  OptParam shared_drive;
  OptParam user_group;
  OptParam role;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSharedDriveUserGroupPermission;
    return vask::meta::Record("SysEventDataSharedDriveUserGroupPermission",
        F("Admin", "admin", &R::admin),
        F("SharedDrive", "sharedDrive", &R::shared_drive),
        F("UserGroup", "userGroup", &R::user_group),
        F("Role", "role", &R::role));
  }
};

// Directory and file have separate keys, so a caller can fill just the one that applies; the other
// then stays out of the event.
struct SysEventDataSharedLink {
  OptParam resource_dir;
  OptParam resource_file;
  OptParam address;
  OptParam limit;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataSharedLink;
    return vask::meta::Record("SysEventDataSharedLink",
        F("ResourceDir", "resourceDir", &R::resource_dir),
        F("ResourceFile", "resourceFile", &R::resource_file),
        F("Address", "address", &R::address),
        F("Limit", "limit,omitempty", &R::limit));
  }
};

struct SysEventDataStorageCache {
  OptParam pool;
  OptParam mode;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataStorageCache;
    return vask::meta::Record("SysEventDataStorageCache",
        F("Pool", "pool", &R::pool),
        F("Mode", "mode", &R::mode),
        F("Action", "action", &R::action));
  }
};

struct SysEventDataStorageDiskEnclosure {
  OptParam disk_enclosure;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataStorageDiskEnclosure;
    return vask::meta::Record("SysEventDataStorageDiskEnclosure",
        F("DiskEnclosure", "diskEnclosure", &R::disk_enclosure));
  }
};

// The key is disk although the type name says drive.
struct SysEventDataStorageDrive {
  OptParam disk;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataStorageDrive;
    return vask::meta::Record("SysEventDataStorageDrive",
        F("Disk", "disk", &R::disk),
        F("Action", "action", &R::action));
  }
};

// disk and disks are separate parameters, and neither is derived from the other. Properties such
// as rpm that do not apply can be left unset.
struct SysEventDataStorageGlobalSpare {
  OptParam disk;
  OptParam pool;
  OptParam required_disk_type;
  OptParam required_disk_size;
  OptParam rpm;
  OptParam sector_format;
  OptParam disks;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataStorageGlobalSpare;
    return vask::meta::Record("SysEventDataStorageGlobalSpare",
        F("Disk", "disk", &R::disk),
        F("Pool", "pool", &R::pool),
        F("RequiredDiskType", "requiredDiskType", &R::required_disk_type),
        F("RequiredDiskSize", "requiredDiskSize", &R::required_disk_size),
        F("Rpm", "rpm", &R::rpm),
        F("SectorFormat", "sectorFormat", &R::sector_format),
        F("Disks", "disks", &R::disks));
  }
};

struct SysEventDataStoragePool {
  OptParam pool;
  OptParam raid;
  OptParam disks;
  OptParam action;
  // A parameter and not a bool. Setting it puts isPlural into the event whatever its text says, so
  // a present parameter with the text "false" is still present; leave it unset to keep it out.
  OptParam is_plural;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataStoragePool;
    return vask::meta::Record("SysEventDataStoragePool",
        F("Pool", "pool", &R::pool),
        F("Raid", "raid", &R::raid),
        F("Disks", "disks", &R::disks),
        F("Action", "action", &R::action),
        F("IsPlural", "isPlural,omitempty", &R::is_plural));
  }
};

struct SysEventDataStoragePoolUsage {
  OptParam pool;
  OptParam used;
  OptParam limit;
  OptParam action;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataStoragePoolUsage;
    return vask::meta::Record("SysEventDataStoragePoolUsage",
        F("Pool", "pool", &R::pool),
        F("Used", "used", &R::used),
        F("Limit", "limit", &R::limit),
        F("Action", "action", &R::action));
  }
};

struct SysEventDataTimeMachine {
  OptParam admin;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataTimeMachine;
    return vask::meta::Record("SysEventDataTimeMachine",
        F("Admin", "admin", &R::admin));
  }
};

// SysEventDataAdmin with user added; admin and quota keep the same keys.
struct SysEventDataUser {
  OptParam admin;
  OptParam user;
  OptParam quota;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataUser;
    return vask::meta::Record("SysEventDataUser",
        F("Admin", "admin", &R::admin),
        F("User", "user", &R::user),
        F("Quota", "quota", &R::quota));
  }
};

// The address is split over preposition, address and extraAddressInfo. These are independent, so a
// template that uses all three needs all three set, with empty text where there is nothing to
// show.
struct SysEventDataWebAccess {
  OptParam user;
  OptParam platform;
  OptParam preposition;
  OptParam address;
  OptParam extra_address_info;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SysEventDataWebAccess;
    return vask::meta::Record("SysEventDataWebAccess",
        F("User", "user", &R::user),
        F("Platform", "platform", &R::platform),
        F("Preposition", "preposition", &R::preposition),
        F("Address", "address", &R::address),
        F("ExtraAddressInfo", "extraAddressInfo", &R::extra_address_info));
  }
};

// ---------------------------------------------------------------------------
// Alarm trigger ids of the console's alarm service.

// The trigger id of an event type; empty when the type raises no alarm.
std::string ToAlarmEventID(std::string_view type);
// A copy of the whole table, free for the caller to change.
std::map<SysEventType, std::string> SysEventTypeToTriggerIDMap();
// The reverse table. Where two event types share a trigger id it holds one
// of them.
const std::map<std::string, SysEventType>& TriggerIDToSysEventType();
// The event type of a trigger id, or empty.
SysEventType SysEventTypeOfTriggerID(std::string_view trigger_id);

// ---------------------------------------------------------------------------
// Event types of the system event catalog that depend on optional hardware.

enum class SystemEventType { kUnknown, kUSBActivity, kSSDCache, kHotSpare, kISCSI, kDiskEnclosure };

// Holds its own strings, so a definition can be kept without regard to where it came from.
struct SystemEventTypeDefinition {
  std::string key;
  std::string name;
};

// The key and display name of a type; "unknown"/"Unknown" for any other.
SystemEventTypeDefinition GetDefinition(SystemEventType type);

}  // namespace sundrel::model
