/*
 * Sets up a throwaway pool through the same ServicePaths and SetMetadataDir calls that real code
 * uses, and deletes its folder on destruction. The database answers "pool" for whatever name is
 * asked, so tests need not register drives.
 */
#pragma once

// For tests: one storage pool "pool" below a fresh temporary folder, holding
// every drive, served by Paths() for the life of the object, with
// ".snapshot_metadata" as metadata folder name.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "internal/snapshot/path/path.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::snapshot::path::testing {

class TempPool {
 public:
  TempPool() {
    char tmpl[] = "/tmp/snapshot-pool-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = std::filesystem::canonical(tmpl);
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        std::make_shared<OnePoolDB>(), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string("pool"); }));
    // This name belongs to the process, not to the object: it replaces one set earlier and stays
    // after destruction.
    SetMetadataDir(".snapshot_metadata");
  }
  ~TempPool() {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would share root_, and the first one destroyed would delete the folder under the other.
  TempPool(const TempPool&) = delete;
  TempPool& operator=(const TempPool&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path ServicePath() const { return root_ / "volume/pool/.srv/.sundrel"; }
  const zdpath::ServicePaths& Paths() const { return paths_; }

 private:
  class OnePoolDB : public zdpath::ServicePathDB {
   public:
    std::string GetStoragePoolIDByPersonalDriveUsername(const std::string&) override { return "pool"; }
    std::string GetStoragePoolIDByPolicyName(const std::string&) override { return "pool"; }
    std::string GetStoragePoolIDBySharedDriveName(const std::string&) override { return "pool"; }
  };

  std::filesystem::path root_;
  zdpath::ServicePaths paths_;
};

}  // namespace sundrel::snapshot::path::testing
