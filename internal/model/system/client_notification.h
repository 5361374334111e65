/*
 * Callers fill these structs and the encoder turns them into JSON, mostly by walking the table
 * that Fields() returns. Two types go another way: ResourceNotification merges a key into an
 * object whose keys are not known here, and ResourceAttachmentNotification builds a View. Members
 * marked omitempty vanish from the JSON when empty or zero, so a client has to read a missing
 * number as 0.
 */
#pragma once

// Bodies of the live notifications pushed to clients about files, storage
// usage and Microsoft 365 restores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/system/storage_info.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

// A resource that was created, changed, moved or renamed: the brief object
// of the resource with one more key, oldPath.
struct ResourceNotification {
  // Its keys end up at the top level and not under a "resource" key, which is why this type has
  // MarshalJSON instead of Fields(). With a brief form of {"path":"/b"} and the old path "/a" the
  // result holds "path":"/b" and "oldPath":"/a".
  vask::meta::Any resource;  // the resource's brief form
  std::string old_path;

  template <class Resource>
  static ResourceNotification Of(const Resource& r, std::string old_path = {}) {
    // Takes any type with a ToBrief() whose result converts implicitly to Any. Without a second
    // argument old_path is empty, and the JSON then has "oldPath":"".
    return {r.ToBrief(), std::move(old_path)};
  }
  // Throws when the brief form is not an object or cannot be encoded.
  std::string MarshalJSON() const;
};

struct ResourceDeletedNotification {
  std::string path;
  static constexpr auto Fields() {
    return vask::meta::Record("ResourceDeletedNotification",
                              vask::meta::F("Path", "path,omitempty", &ResourceDeletedNotification::path));
  }
};

struct ResourceTransferNotification {
  vask::meta::Any to_user;
  std::string path;
  std::string old_path;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ResourceTransferNotification;
    return vask::meta::Record("ResourceTransferNotification", F("ToUser", "toUser,omitempty", &R::to_user),
                              F("Path", "path,omitempty", &R::path), F("OldPath", "oldPath,omitempty", &R::old_path));
  }
};

using AttachmentType = std::string;

// Kind of drive in storage notifications.
using DriveType = std::string;
// These spellings differ from the TextIDType constants of system events: a shared drive is
// "shared" here and "sharedDrive" there, so the two sets cannot be exchanged.
inline constexpr std::string_view kDriveTypeMyDrive = "mydrive";
inline constexpr std::string_view kDriveTypeSharedDrive = "shared";
inline constexpr std::string_view kDriveTypeUSBDrive = "usb";
inline constexpr std::string_view kDriveTypeUsersTrashcan = "users-trashcan";
inline constexpr std::string_view kDriveTypeDummy = "dummy";

struct ResourceAttachmentNotification {
  std::string name;
  std::string path;
  AttachmentType type;
  // The default Time{} means unset, and ToView then leaves out modifyTime.
  Time modify_time{};
  std::string resource_path;
  DriveType resource_endpoint;
  // Every key left out when empty.
  View ToView() const;
};

// Code of the kind of resource notification that the user service sends.
using ResNotificationType = std::int64_t;

struct StorageNotification {
  std::int64_t total_quota = 0;
  // Has no omitempty, unlike the quota, so the usage key is written even when nothing is used.
  Usage usage;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("StorageNotification", F("TotalQuota", "totalQuota,omitempty", &StorageNotification::total_quota),
                              F("Usage", "usage", &StorageNotification::usage));
  }
};

struct MyDriveStorageNotification {
  std::int64_t usage = 0;
  std::int64_t uncompressed_usage = 0;
  // Being an Any, it accepts a profile form without tying this header to the profile's type.
  vask::meta::Any applied_storage_profile;  // the storage profile's form; left out when null
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = MyDriveStorageNotification;
    return vask::meta::Record("MyDriveStorageNotification", F("Usage", "usage,omitempty", &R::usage),
                              F("UncompressedUsage", "uncompressedUsage,omitempty", &R::uncompressed_usage),
                              F("AppliedStorageProfile", "appliedStorageProfile,omitempty", &R::applied_storage_profile));
  }
};

// The id and name are written even when empty, while a quota or usage of 0 is left out.
struct SharedDriveStorageNotification {
  Uuid id;
  std::string name;
  std::int64_t quota = 0;
  std::int64_t usage = 0;
  std::int64_t uncompressed_usage = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SharedDriveStorageNotification;
    return vask::meta::Record("SharedDriveStorageNotification", F("ID", "id", &R::id), F("Name", "name", &R::name),
                              F("Quota", "quota,omitempty", &R::quota), F("Usage", "usage,omitempty", &R::usage),
                              F("UncompressedUsage", "uncompressedUsage,omitempty", &R::uncompressed_usage));
  }
};

struct UsersTrashcanStorageNotification {
  std::int64_t usage = 0;
  static constexpr auto Fields() {
    return vask::meta::Record("UsersTrashcanStorageNotification",
                              vask::meta::F("Usage", "usage,omitempty", &UsersTrashcanStorageNotification::usage));
  }
};

// The shape shared by the OneDrive restore notifications of every state.
struct M365RestoreOneDriveNotif {
  // The state aliases below all name this one type, so overloads or templates cannot tell a failed
  // restore from a successful one; the sender has to convey the state separately.
  std::string id;
  std::string task_id;
  std::string type;
  std::string user_name;
  std::optional<std::string> file_name;  // the single file restored
  // Neither count has omitempty, so a restore that has not begun still reports 0 of its total,
  // such as 0 of 12.
  int restored_count = 0;
  int total_count = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = M365RestoreOneDriveNotif;
    return vask::meta::Record("M365RestoreOneDriveNotif", F("ID", "id", &R::id), F("TaskID", "taskId", &R::task_id),
                              F("Type", "type", &R::type), F("UserName", "userName", &R::user_name),
                              F("FileName", "fileName,omitempty", &R::file_name),
                              F("RestoredCount", "restoredCount", &R::restored_count),
                              F("TotalCount", "totalCount", &R::total_count));
  }
};
using M365RestoreOneDriveIdleNotif = M365RestoreOneDriveNotif;
using M365RestoreOneDriveInProgressNotif = M365RestoreOneDriveNotif;
using M365RestoreOneDriveSuccessfulNotif = M365RestoreOneDriveNotif;
using M365RestoreOneDrivePartiallySuccessfulNotif = M365RestoreOneDriveNotif;
using M365RestoreOneDriveFailedNotif = M365RestoreOneDriveNotif;
using M365RestoreOneDriveCancelledNotif = M365RestoreOneDriveNotif;

struct M365RestoreNCSNotif {
  std::string id;
  std::string task_id;
  std::string version;
  std::string user_id;
  std::string user_name;
  // Can hold several reasons; an empty list drops the key from the JSON.
  std::vector<std::string> reason;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = M365RestoreNCSNotif;
    return vask::meta::Record("M365RestoreNCSNotif", F("ID", "id", &R::id), F("TaskID", "taskId", &R::task_id),
                              F("Version", "version", &R::version), F("UserID", "userId", &R::user_id),
                              F("UserName", "userName", &R::user_name), F("Reason", "reason,omitempty", &R::reason));
  }
};

}  // namespace sundrel::model
