/*
 * Gives the engine tests a look-up object that answers from maps held in memory, and helpers that
 * read a file's bytes and a path's permission bits for comparison.
 */
#pragma once

// What the engine tests share: mode-list look-ups from fixed maps, and
// reading a file or a folder's mode.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/encryption/migration/mode/mode.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::system::testing {

// User names and storage profile names share the users_ map, so a test that needs both kinds puts
// both in it. The pool is p1 whatever id is asked for.
class FakeLookups final : public migration::mode::Lookups {
 public:
  using Uuid = migration::mode::Uuid;
  FakeLookups(std::map<std::string, Uuid> users, std::map<std::string, Uuid> shared)
      : users_(std::move(users)), shared_(std::move(shared)) {}
  Uuid StorageProfileIDOfUser(const std::string& u) override { return Find(users_, u); }
  Uuid StorageProfileIDByName(const std::string& n) override { return Find(users_, n); }
  Uuid SharedDriveIDByName(const std::string& n) override { return Find(shared_, n); }
  std::string PoolOfStorageProfile(const Uuid&) override { return "p1"; }
  std::string PoolOfSharedDrive(const Uuid&) override { return "p1"; }

 private:
  static Uuid Find(const std::map<std::string, Uuid>& m, const std::string& k) {
    auto it = m.find(k);
    // An unknown name throws the not-found kind instead of giving an empty id, so tests can reach
    // the code paths that handle a missing record.
    if (it == m.end()) throw vask::errors::NotFound("record not found");
    return it->second;
  }
  std::map<std::string, Uuid> users_, shared_;
};

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that can't be opened gives an empty string, the same as an empty file.
  return ss.str();
}

// The permission bits of a path, not following a link.
inline unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask keeps setuid, setgid and sticky besides the nine permission bits and drops the file
  // type. After a failed lstat the test is marked failed and the result is 0.
  return st.st_mode & 07777;
}

}  // namespace sundrel::encryption::system::testing
