#pragma once

// Text helpers of the legacy events: sizes, snapshot times and labels, and
// the kind of drive a path names.
//
//   GetHumanReadableSizeForLimit(1'500'000'000) == "1.50 GB";
//   GetSnapshotTimestampText(t, "Europe/Berlin") == "2024-03-05 14:07:09.5 +0100 CET";
//
// All of them are pure and never fail.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/drivepath/path.h"
#include "internal/model/basic.h"
#include "internal/model/size_text.h"
#include "internal/model/sys_event.h"

namespace sundrel::systemevent {

// The size text of a limit (the records' own, shared with the storage
// managers): "5 GB", "1.50 GB", "2 TB".
using model::GetHumanReadableSizeForLimit;

// "2024-03-05 14:07:09.5 +0100 CET": date, time of day with the fraction of
// the second (trailing zeros dropped, none when zero), offset and zone
// abbreviation. The time is shown in the named zone, or in the console's own
// zone when no name is given; a zone that cannot be found shows as UTC. The
// zero time point is year 1 in UTC: "0001-01-01 00:00:00 +0000 UTC".
std::string GetSnapshotTimestampText(model::Time t, std::string_view zone = {});

// The label of a snapshot: its name when it has one; otherwise on a ZFS
// console (file_system_type "ZFS") the time as "2024-03-05_14-07" (in the
// zone, as above), and on any other console GetSnapshotTimestampText.
std::string GetSnapshotTimestampTextFromTimeAndName(std::string_view file_system_type, model::Time t,
                                                    std::string_view name, std::string_view zone = {});

// "<name>'s personal drive".
std::string GetPersonalDriveText(std::string_view user_name);

// "personalDrive", "systemTrash" or "sharedDrive" by what the path names,
// else the empty text.
model::TextIDType GetTextIDType(const model::drivepath::PathHelper& path);

}  // namespace sundrel::systemevent
