#pragma once

#include <functional>
#include <string>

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

// Binds other implementations and gives the previous ones (tests).
Operations SetOperations(Operations ops);
// The Linux implementations bound at start.
Operations LinuxOperations();

}  // namespace sundrel::xattr
