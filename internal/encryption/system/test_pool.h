#pragma once

// A temporary volume folder with pools laid out on disk and its service
// paths, which the test hands to the code under test.

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/zdpath/service_path.h"

namespace sundrel::encryption::system::testing {

// A tmpfs of 64 KiB mounted on a folder and filled up, for writes that
// fail with "No space left on device"; unmounted when it goes. Mounting
// needs a mount namespace of the test's own (a sandboxed test binary).
class FullTmpfs {
 public:
  explicit FullTmpfs(std::string dir) : dir_(std::move(dir)) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) return;
    std::ofstream fill(dir_ + "/fill", std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill; ++i) fill << block;
  }
  ~FullTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class TestVolume {
 public:
  TestVolume() {
    // Pool ids are read from the path as the element below the volume
    // folder, which must itself be one element below "/".
    char tmpl[] = "/sundrel-encryption-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths(dir_.string()),
        [] { return std::string("p1"); }));
  }
  ~TestVolume() {
    // Give every folder its permissions back so that removal can enter it.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Srv(const std::string& pool) const { return (dir_ / pool / ".srv/.sundrel").string(); }
  // A pool with its homes and user-trash folders.
  std::string Pool(const std::string& pool) const {
    std::filesystem::create_directories(Srv(pool) + "/homes");
    std::filesystem::create_directories(Srv(pool) + "/.trashcan/homes");
    return Srv(pool);
  }
  // A drive folder with its three sub-folders.
  static std::string Drive(const std::string& path) {
    for (const char* sub : {".data", ".trashcan", ".uploads"}) std::filesystem::create_directories(path + "/" + sub);
    return path;
  }
  static void Write(const std::string& path, std::size_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  const std::filesystem::path& Dir() const { return dir_; }
  const zdpath::ServicePaths& Paths() const { return paths_; }

 private:
  std::filesystem::path dir_;
  zdpath::ServicePaths paths_;
};

}  // namespace sundrel::encryption::system::testing
