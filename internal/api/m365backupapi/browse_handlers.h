#pragma once

// The OneDrive browse handlers' shared pieces: the path parameters of the
// browse routes, the answer form of one backed-up item, the listing order
// and the page tokens. The content, archive and tenant-user handlers reuse
// them.
//
//   auto p = ParseOneDriveFileParams(c, *base);     // answered 400 when none
//   ordered_json f = ItemDetailToFileResponse(item);
//   auto cmp = ParseOneDriveFileOrder("size desc, name", logger);

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/protect/m365backup/onedrive/reader.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::frame {
struct ApiBase;
}

namespace sundrel::api::m365backupapi {

struct OneDriveParams {
  std::string task_id;
  std::string user_id;
  std::uint64_t version = 0;
  std::string item_id;
};

// The handlers' JSON answer: `value` encoded (invalid UTF-8 replaced) as
// "application/json; charset=utf-8".
void WriteOrderedJSON(vask::http::router::GroupContext& c, int status, const nlohmann::ordered_json& value);

// Each answers 400 and gives none on failure: "missing user id", then
// "invalid version", then "missing item id" or "invalid item id".
std::optional<OneDriveParams> ParseOneDriveTaskUserParams(vask::http::router::GroupContext& c,
                                                          const frame::ApiBase& base);
std::optional<OneDriveParams> ParseOneDriveVersionParams(vask::http::router::GroupContext& c,
                                                         const frame::ApiBase& base);
std::optional<OneDriveParams> ParseOneDriveFileParams(vask::http::router::GroupContext& c, const frame::ApiBase& base);

// An item id the backup may hold: [A-Za-z0-9!._-]{1,256}, neither "." nor "..".
bool ValidItemID(std::string_view id);
// Whether the error of a read at a version says that the version holds no
// such item (also a version without a local backup): what every item route
// answers 404 "item not found".
bool ItemNotHeld(const std::exception& e);
// A decimal unsigned 64-bit number and nothing else.
std::optional<std::uint64_t> ParseVersion(std::string_view text);

// Padded base64url of a value's self-describing binary form, and back;
// decoding throws on text that is not such a token.
std::string Gob64Encode(const nlohmann::json& value);
nlohmann::json Gob64Decode(std::string_view text);

// The part of a name after its last "." (not past a "/"), case kept.
std::string FileExtension(std::string_view name);
// The item's type name: its file category, else "folder" or "others".
std::string ItemType(const protect::m365backup::onedrive::ItemDetail& d);
// "/drive/root:/a" + name -> "/a/name"; empty without a parent path.
std::string ItemFullPath(const protect::m365backup::onedrive::ItemDetail& d);
nlohmann::ordered_json ItemDetailToFileResponse(const protect::m365backup::onedrive::ItemDetail& d);
// Children per type name.
std::map<std::string, std::int64_t> CalculateNumTypes(
    const std::vector<protect::m365backup::onedrive::ItemDetail>& items);

// The fields a listing sorts and pages by.
struct FileEntry {
  std::string name;
  std::string type;
  std::int64_t size = 0;
  bool is_dir = false;
  std::chrono::system_clock::time_point birth_time{};
  std::chrono::system_clock::time_point modify_time{};
};
FileEntry ToFileEntry(const protect::m365backup::onedrive::ItemDetail& d);
// Three-way comparison under an orderBy text ("size desc, name"): unknown
// fields are skipped with a warning; the names, ascending, decide last.
using FileCompare = std::function<int(const FileEntry&, const FileEntry&)>;
FileCompare ParseOneDriveFileOrder(const std::string& order_by, const vask::logger::Logger& log);

// At most this many steps up a breadcrumb.
inline constexpr int kMaxBreadcrumbSteps = 1024;
// From the top folder below the root down to the item; `parent_of` throws
// on failure, which ends the walk (logged); a cycle ends it too.
std::vector<std::string> BuildBreadcrumb(const std::string& item_id,
                                         const std::function<std::string(const std::string&)>& parent_of,
                                         const vask::logger::Logger& log);

}  // namespace sundrel::api::m365backupapi
