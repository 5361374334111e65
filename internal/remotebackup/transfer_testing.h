#pragma once

// Files for the transfer tests: written and read whole, small programs that
// stand in for rclone, and source folders of the test's own.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "internal/remotebackup/executor.h"

namespace sundrel::remotebackup::testing {

inline void WriteFile(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What f throws, as its text; "" when it returns.
inline std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// An executable shell script at dir/name; its path.
inline std::string StandIn(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  WriteFile(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// Source folders "/shared/<name>" as the folders root/<name>, each copied
// under its own name.
class FolderSources final : public SourceResolver {
 public:
  explicit FolderSources(std::filesystem::path root) : root_(std::move(root)) {}
  ResolvedSources Resolve(const std::vector<std::string>& dirs, const model::User&) override {
    ResolvedSources r;
    for (const auto& d : dirs) {
      const std::string name = std::filesystem::path(d).filename().string();
      r.sources.push_back(SyncSource{(root_ / name).string(), ""});
      r.drive_names.push_back(name);
    }
    return r;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace sundrel::remotebackup::testing
