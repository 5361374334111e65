#pragma once

// Enumerations of the Microsoft 365 backup, stored as plain integers or
// texts, and the mapping of failures onto the backup error codes shown to
// users.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "internal/model/m365_restoration.h"

namespace sundrel::protect::m365backup::model {

enum class EntityType : int { kUser = 1 };
std::string String(EntityType t);  // "user"; "unknown_%d" otherwise
std::string Plural(EntityType t);  // "users"; "unknown_%d" otherwise

enum class M365Service : int { kDrive = 1, kMailbox = 2, kSharepoint = 3, kTeams = 4 };
std::string String(M365Service s);  // "drive" ... ; "unknown(%d)" otherwise

// Status of a backup state, of a cloud copy entry and of the task-level
// cloud copy.
enum class Status : int {
  kIdle = 1,
  kInProgress = 2,
  kSucceeded = 3,
  kFailed = 4,
  kCancelled = 5,
  // A run a restart interrupted, queued again at priority 100; its claim
  // continues the existing version.
  kResumed = 6,
};
std::string String(Status s);  // 6 prints "in-progress" like 2

// The status the restoration rows store and the notifications report.
using RestorationStatus = sundrel::model::RestorationStatus;
std::string String(RestorationStatus s);  // as sundrel::model::RestorationStatusText

// Trigger priorities of the queues; 0 is not queued.
inline constexpr int kPriorityNone = 0;
inline constexpr int kPrioritySchedule = 1;
inline constexpr int kPriorityManual = 10;
inline constexpr int kPriorityResume = 100;

inline constexpr std::string_view kCredentialClientSecret = "client_secret";
inline constexpr std::string_view kCredentialCertificate = "certificate";

// Backup error codes (texts; empty: no error).
namespace codes {
inline constexpr std::string_view kMalwareDetected = "malwareDetected";
inline constexpr std::string_view kUnlicensed = "unlicensed";
inline constexpr std::string_view kUnauthorizedClient = "unauthorizedClient";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kThrottled = "throttled";
inline constexpr std::string_view kStorageFull = "storageFull";
inline constexpr std::string_view kStorageLocked = "storageLocked";
inline constexpr std::string_view kInternal = "internal";
}  // namespace codes

using BackupErrorCode = std::string;
bool IsAuthError(std::string_view code);
// The code of a failure: Graph and identity platform answers by their typed
// markers, a full volume by ENOSPC anywhere in the chain, "internal" for
// the rest.
BackupErrorCode GetBackupErrorCode(const std::exception& e);

}  // namespace sundrel::protect::m365backup::model
