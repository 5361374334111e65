#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/uuid/uuid.h"

namespace sundrel::fileops {

// Category name to its lower-case extensions (with the dot).
const std::map<std::string, std::vector<std::string>>& FileTypes();
// The category of a file name by the extension of its last element; empty
// when unknown.
std::string FileNameToFileType(std::string_view name);
// Whether an extension (".JPG") belongs to image, video, audio or pdf.
bool SupportsThumbnailPreview(std::string_view extension);

// A path that does not exist yet, not even as a dangling link:
// "<stem> (<n>)<ext>", the stem shortened (whole UTF-8 characters) while the
// name is 256 bytes or longer.
std::string AddVersionSuffix(const std::string& path, bool is_dir);
// A path whose last element matches no entry of its folder, ignoring case.
std::string AddVersionSuffixCaseInsensitive(const std::string& path, bool is_dir);

// The file-system view of the time functions: the OS file system, or one
// rooted at a base folder (paths relative to it, never leaving it).
struct FileSystem {
  std::optional<std::string> base_dir;
  static FileSystem OS() { return {}; }
  static FileSystem Base(std::string dir) { return {std::move(dir)}; }
};

using Time = std::chrono::system_clock::time_point;
struct FileTimes {
  Time access{};
  Time birth{};
  Time change{};
};

// Access, birth and change times by statx. A missing birth time is thrown as
// FileTimeError carrying the other two times.
FileTimes GetFileTime(const FileSystem& fs, const std::string& path);
FileTimes GetFileTimeNoFollow(const FileSystem& fs, const std::string& path);

// Copies the trash attributes user.sundrel.delete.from and .delete.by;
// both are always tried; failures are combined in one error ("; ").
void CopyTrashcanXattr(const std::string& src_path, const std::string& dst_path);

// Each segment escaped as a URL path segment and joined by the path-join rule.
std::string EscapeUrlPathSegments(std::string_view path);

// A daily cron specification (with seconds) between 00:01:00 and 00:10:00
// fixed per console id; "@daily" when the id is no UUID.
std::string ReplaceScheduleWithDelay(std::string_view application_id);

// The process attributes of a command about to be started.
struct SysProcAttr {
  std::vector<int> ambient_caps;
};
struct Command {
  std::vector<std::string> args;
  std::optional<SysProcAttr> sys_proc_attr;
};
// Gives the child CAP_SYS_RESOURCE as an ambient capability (writes past quotas).
void SetBypassQuotaCheck(Command& command);

// 1 when the folder holds an entry not beginning with ".", else 2.
int RemovedPersonalDriveVersion(const std::string& dir_path);

// Byte-wise order of ids, for sorting id lists.
using model::CompareUUID;

}  // namespace sundrel::fileops
