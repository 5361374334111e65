#pragma once

// One row of the file activity journal (table `file_activities`), its
// enumerations and payload accessors, and the options of the journal's
// queries.
//
//   for (const FileActivity& a : service->ListActivitiesForFile({.DriveID = id, .Ino = ino})) {
//     if (a.Action == ACTION_INFO && a.SubAction == Info::COPIED) show(a.GetInfoCopied().dst_path());
//   }
//
// The enumerations are those of proto/fileactivity/fileactivity.proto: their
// text forms (Action_Name, RootType_Name, Create::Action_Name, ...) are the
// names the drive files API shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/fileactivity/fileactivity.pb.h"
#include "vask/logger/logger.h"

namespace sundrel::fileactivity {

using Time = std::chrono::system_clock::time_point;

// The user of rows that no person caused (scheduled snapshots).
inline constexpr const char* kSystemUserID = "00000000-0000-0000-0000-000000000000";

struct FileActivity {
  std::int64_t ID = 0;  // assigned by the database on insert
  Time CreatedAt{};
  std::string UserID;
  fileactivity::Action Action = ACTION_UNSPECIFIED;
  std::int32_t SubAction = 0;  // the value of the action's own enumeration
  bool IsSharedDrive = false;
  std::string DriveID;
  fileactivity::RootType RootType = ROOT_TYPE_UNSPECIFIED;
  std::string Path;  // within the drive root
  bool IsDir = false;
  std::uint64_t Ino = 0;
  std::uint64_t DirIno = 0;
  std::optional<std::string> Data;  // payload in protobuf wire form
  std::optional<std::int32_t> PreviousRootType;
  std::optional<std::string> PreviousPath;
  std::optional<std::uint64_t> PreviousDirIno;

  // Never stored: the batch writer reports no system event for this row.
  bool ignoreSystemEvent = false;

  std::int32_t GetPreviousRootType() const { return PreviousRootType.value_or(0); }
  std::string GetPreviousPath() const { return PreviousPath.value_or(std::string()); }

  // Decode `Data` whatever the row's action; an absent payload is an empty
  // message. A payload that does not decode is logged at warning level on
  // the accessor logger and gives what could be read.
  Create::MoveFromOtherDrive GetCreateMoveFromOtherDrive() const;
  Create::Copy GetCreateCopy() const;
  Create::SnapshotRestore GetCreateSnapshotRestore() const;
  Delete::MoveToOtherDrive GetDeleteMoveToOtherDrive() const;
  Info::Copied GetInfoCopied() const;
  fileactivity::TakeSnapshot GetTakeSnapshot() const;
  fileactivity::RestoreSnapshot GetRestoreSnapshot() const;
};

// The logger of the payload accessors; a discarding one until set. The
// journal service installs its own logger when it is built.
void SetAccessorLogger(vask::logger::Logger logger);

// The per-item listing of the drive files API.
struct FileQueryOptions {
  std::string DriveID;
  bool IsDir = false;
  std::uint64_t Ino = 0;
  std::int64_t StartID = 0;  // 0: none; else only smaller ids
  int Limit = 0;             // 0: 100
  bool WithTakeSnapshot = false;
  bool WithRestoreSnapshot = false;
  std::optional<Time> After;  // none: no bound; else strictly later rows
};

// The file-activity view of the system log.
struct SysLogQueryOptions {
  std::string DriveID;       // empty: every shared drive
  std::int64_t StartID = 0;  // 0: none
  int Limit = 0;             // 0: 100
  std::optional<Time> Before;  // none: no bound
  std::optional<Time> After;   // none: no bound; else rows at or after it
};

inline constexpr int kDefaultQueryLimit = 100;

}  // namespace sundrel::fileactivity
