#pragma once

// A throwaway drive layout for the tests: a service folder in a temporary
// folder with the shared drives "d" and "e", and a folder outside of both.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/zdpath/service_path.h"

namespace sundrel::filebrowser::testing {

namespace fs = std::filesystem;

inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// No leftovers of clones, copy-moves or set-aside destinations.
inline bool NoTemporaries(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("Unconfirmed ")) return false;
  }
  return true;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filebrowser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    srv_ = base_ / "srv";
    data_ = srv_ / "d" / ".data";
    other_ = srv_ / "e" / ".data";
    outside_ = base_ / "outside";
    for (const auto& p : {data_, other_, outside_}) fs::create_directories(p);
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(srv_.string()),
        [] { return std::string("p1"); });
    paths_.Exchange(helper);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  static void Write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string D(const std::string& rel) const { return (data_ / rel).string(); }

  fs::path base_, srv_, data_, other_, outside_;
  // The service paths handed to the code under test.
  zdpath::ServicePaths paths_;
};

// Lowers, in the calling thread, the capabilities that let root pass every
// permission check, so that root meets the permission errors an ordinary
// account meets.
class PermissionChecksOn {
 public:
  PermissionChecksOn() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    on_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PermissionChecksOn() {
    if (on_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool on_ = false;
};

}  // namespace sundrel::filebrowser::testing
