#pragma once

// The zip archive handlers' pieces: the create body, checked in the order
// its answers are given, and the name an archive gets when none is asked.
//
//   auto body = ParseCreateOneDriveArchiveBody(c.Req().body);
//   if (!body.error.empty()) return AbortWithError(c, 400, body.error, nullptr);

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::api::m365backupapi {

struct CreateOneDriveArchiveBody {
  std::vector<std::string> item_ids;
  bool archive_root = false;
  std::string archive_name;  // empty: none asked
  std::string algo;
  // The 400 message when the body is refused, else empty: "invalid request
  // body", the selection's two messages, the algorithm's, "invalid item id",
  // "invalid archive name".
  std::string error;
};
CreateOneDriveArchiveBody ParseCreateOneDriveArchiveBody(std::string_view text);

// "OneDrive_Backup_v<version>" for a whole drive, else
// "OneDrive_Archive_<YYYYMMDD_HHMMSS>" in local time.
std::string DefaultArchiveName(bool whole_drive, std::uint64_t version, std::chrono::system_clock::time_point now);

}  // namespace sundrel::api::m365backupapi
