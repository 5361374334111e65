#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vask/files/fd.h"

namespace sundrel::xattr {

// The program's own facts about files live in "user." attributes.
inline constexpr const char* kDeleteBy = "user.sundrel.delete.by";
inline constexpr const char* kDeleteFrom = "user.sundrel.delete.from";

// The tool run when the system call refuses an attribute.
inline constexpr const char* kSetfattrTool = "/usr/bin/setfattr";

using GetFn = std::function<std::string(const std::string& path, const std::string& name)>;
using SetFn = std::function<void(const std::string& path, const std::string& name, const std::string& value)>;
using RemoveFn = std::function<void(const std::string& path, const std::string& name)>;

struct Operations {
  GetFn get;
  SetFn set;
  RemoveFn remove;
};

// The three replaceable operations; callers always go through these. They
// follow symbolic links, as the system calls of their names do.
std::string Get(const std::string& path, const std::string& name);
void Set(const std::string& path, const std::string& name, const std::string& value);
void Remove(const std::string& path, const std::string& name);

// The handle forms: the entry `name` of the open folder `dir`, opened with
// OpenEntry, is the very file they act on, whatever its path leads to by
// then. The attribute calls need a handle that is not O_PATH.
//
// Opens the entry for them without following it: a link, a device, a pipe
// or a socket (which carry none of this program's marks, and a device may
// act on being opened) gives an invalid handle; so does an entry swapped
// for another between the look and the open. Other failures, ENOENT among
// them, are thrown as path errors naming `shown`; a name that is not one
// path element is refused (kind invalid).
vask::files::UniqueFd OpenEntry(int dir, const std::string& name, const std::string& shown);
// The attribute's value; none when it is not set.
std::optional<std::string> GetAt(int fd, const std::string& attr, const std::string& shown);
// The tool fallback of Set for a refused quota reaches the file through this
// process's handle of it.
void SetAt(int fd, const std::string& attr, const std::string& value, const std::string& shown);
// An attribute that is not set is no failure.
void RemoveAt(int fd, const std::string& attr, const std::string& shown);

// Binds other implementations and gives the previous ones (tests).
Operations SetOperations(Operations ops);
// The Linux implementations bound at start.
Operations LinuxOperations();

}  // namespace sundrel::xattr
