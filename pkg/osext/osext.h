#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vask/errors/error.h"

namespace sundrel::osext {

using Time = std::chrono::system_clock::time_point;

// Error classes, judged by the system's message for the error number in the
// error's text, ignoring case. A null error belongs to no class.
bool IsQuotaExceededError(const std::exception* err);      // EDQUOT
bool IsNoSpaceLeftOnDevice(const std::exception* err);     // ENOSPC
bool IsFileNameTooLongError(const std::exception* err);    // ENAMETOOLONG
// Only link errors (of rename and link operations) count: a LinkError, found
// also when wrapped in other errors, or a std::filesystem::filesystem_error
// that names two paths. Any other error is false, whatever its text.
bool IsInvalidCrossDeviceLinkError(const std::exception* err);  // EXDEV

bool IsQuotaExceededError(const std::exception_ptr& err);
bool IsNoSpaceLeftOnDevice(const std::exception_ptr& err);
bool IsFileNameTooLongError(const std::exception_ptr& err);
bool IsInvalidCrossDeviceLinkError(const std::exception_ptr& err);

// The failure of an operation on two paths: "<op> <old> <new>: <cause>".
class LinkError : public vask::errors::Error {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, int err_no);
  const std::string& op() const noexcept { return op_; }
  const std::string& old_path() const noexcept { return old_path_; }
  const std::string& new_path() const noexcept { return new_path_; }
  int err_no() const noexcept { return err_no_; }

 private:
  std::string op_, old_path_, new_path_;
  int err_no_;
};

// An error for a failed system call on a path, "<op> <path>: <system
// message>", with a kind matching the error number and its symbolic name
// ("ENOENT") as code.
vask::errors::Error PathError(std::string_view op, std::string_view path, int err_no);

// One entry of a folder: its name and its dirent type (DT_DIR, DT_LNK, ...;
// DT_UNKNOWN where the file system does not tell).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};
// Every entry of the open folder `dir_fd` but "." and "..", in the order the
// file system gives them, read from its start. The handle stays the
// caller's (the reading goes through a duplicate). A failure throws
// PathError(op, path, errno).
std::vector<DirEntry> ReadDirEntries(int dir_fd, std::string_view op, std::string_view path);

// File information is the system status record; null stands for information
// that carries none.
using FileInfo = struct stat;

// The user name of the file's owner (symbolic links followed).
std::string GetOwner(const std::string& path);
std::string GetOwnerByFileInfo(const FileInfo* info);
std::uint32_t GetUIDByFileInfo(const FileInfo* info);
std::uint32_t GetGIDByFileInfo(const FileInfo* info);
std::string GetUIDStrByFileInfo(const FileInfo* info);
// The status-change time (symbolic links followed).
Time GetChangeTime(const std::string& path);
// The status-change time, or the zero time (the epoch) without a record.
Time GetChangeTimeFromFileInfo(const FileInfo* info);
std::uint64_t GetFileInodeNumber(const std::string& path);
// The system account's user id, as decimal text.
std::string GetUserID(const std::string& user_name);
// The user id as a number; a failed lookup or conversion throws its error.
int GetUserIDInt(const std::string& user_name);

// Replaces or creates the file so that readers see either the old or the
// complete new content, with exactly the given permission bits. The target is
// left as it was when any step before the rename fails, and no temporary
// file remains.
void AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm);
// The same for the entry `name` of the open folder `dir_fd`, which is
// never left through a link: a link named `name` is replaced, not followed.
// `shown` names the folder in errors.
void AtomicWriteFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t perm,
                       const std::string& shown);

// The mount points of this process's mount table (/proc/self/mountinfo),
// their octal escapes (\040 for a space) undone.
std::set<std::string> MountPoints();

}  // namespace sundrel::osext
