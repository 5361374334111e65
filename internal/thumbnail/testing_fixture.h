#pragma once

// A pool's service folder in a temporary folder, with one shared drive
// "docs", for the tests of the media caches.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::thumbnail::testing {

class DriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("media-cache-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    srv_ = (root_ / "srv").string();
    // The caches ask the slot handed to them.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(zdpath::NewDummyServicePathDB(),
                                                                zdpath::NewConstantVolumeServicePaths(srv_),
                                                                [] { return std::string("pool-1"); }));
    drive_ = std::make_shared<zdpath::DrivePath>(std::make_shared<zdpath::ServicePath>(srv_),
                                                 zdpath::DriveType::kShared, "docs");
    std::filesystem::create_directories(Data(""));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The OS path of a file of the drive.
  std::string Data(const std::string& rel) const { return srv_ + "/docs/.data/" + rel; }
  zdpath::DriveFilePath File(const std::string& rel) const { return drive_->GetDataPath(rel); }
  void Write(const std::string& rel, const std::string& body) const {
    std::filesystem::create_directories(std::filesystem::path(Data(rel)).parent_path());
    std::ofstream(Data(rel), std::ios::binary | std::ios::trunc) << body;
  }

  std::filesystem::path root_;
  std::string srv_;
  zdpath::DrivePathPtr drive_;
  zdpath::ServicePaths paths_;
};

}  // namespace sundrel::thumbnail::testing
