/*
 * Checks how archive paths are built, which path texts from outside the manager accepts, and which
 * code an error is reported under. No daemon or real directory is needed, because the path work is
 * done on text alone.
 */
#include "internal/archive/archive_path.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/archive/errors.h"
#include "internal/archive/manager.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::archive {
namespace {

constexpr const char* kId = "0b0e3a52-1bb4-4d1e-9f47-6f1f1c2b7a10";

std::shared_ptr<Manager> ManagerAt(const std::string& dir) {
  // Static because the manager is handed a pointer to it and is still used after this function
  // returns.
  static const zdpath::ServicePaths paths;
  return Manager::New({}, vask::config::Section("archive", {{"dir", dir}, {"encryptedDir", dir + "-enc"}}), nullptr,
                      nullptr, {.service_paths = &paths});
}

TEST(ArchivePathTest, PathsBelowTheServicePathAndOutsideItLieInTheArchiveDirectory) {
  auto inside = MakeArchivePath("/srv/.sundrel/archives", kId, "a.zip");
  EXPECT_EQ(inside.base, "/archives");
  EXPECT_EQ(inside.DirFullPath(), std::string("/srv/.sundrel/archives/") + kId);
  EXPECT_EQ(inside.ArchiveFullPath(), std::string("/srv/.sundrel/archives/") + kId + "/a.zip");
  EXPECT_EQ(inside.MetadataFullPath(), std::string("/srv/.sundrel/archives/") + kId + "/.metadata");
  EXPECT_EQ(inside.RelativePath(), std::string(kId) + "/a.zip");
  // This directory lies outside the service path, so its base climbs with "..". The full path must
  // still come out where the directory is, without the trailing slash.
  auto outside = MakeArchivePath("/var/tmp/archives/", kId, "a.zip");
  EXPECT_EQ(outside.DirFullPath(), std::string("/var/tmp/archives/") + kId);
  EXPECT_THROW(MakeArchivePath("relative", kId, "a.zip"), vask::errors::Error);
}

TEST(ArchivePathTest, VerifyAcceptsAnIdAndANameOnly) {
  auto m = ManagerAt("/srv/.sundrel/archives");
  std::string id = kId;
  // The text is cleaned before it is judged: "folder/../a.zip" shrinks to "a.zip" and passes,
  // while "a/b.zip" keeps two segments after the id and is refused. A UUID in capitals without
  // dashes counts and is kept as written.
  struct Case {
    std::string text;
    std::string want;  // relative path, or empty for a refusal
  } cases[] = {
      {id + "/a.zip", id + "/a.zip"},
      {"/" + id + "/a.zip", id + "/a.zip"},
      {id + "/folder/../a.zip", id + "/a.zip"},
      {id + "//./a.zip", id + "/a.zip"},
      {"//" + id + "/a.zip", ""},  // only one leading slash is dropped
      {"0B0E3A521BB44D1E9F476F1F1C2B7A10/a.zip", "0B0E3A521BB44D1E9F476F1F1C2B7A10/a.zip"},
      {id, ""},
      {id + "/a/b.zip", ""},
      {"not-a-uuid/a.zip", ""},
      {"x/../../y", ""},
      {"../" + id + "/a.zip", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      try {
        m->VerifyArchivePath(c.text);
        ADD_FAILURE() << c.text << " accepted";
      } catch (const vask::errors::Error& e) {
        // Every refusal has the same code and kind, so a caller can't tell from them which part
        // was wrong.
        EXPECT_EQ(e.code(), kErrInvalidResourcePath) << c.text;
        EXPECT_EQ(e.kind(), vask::errors::Kind::kForbidden) << c.text;
      }
      continue;
    }
    EXPECT_EQ(m->VerifyArchivePath(c.text).RelativePath(), c.want) << c.text;
  }
}

// The archive's own errors and foreign exceptions alike map to one code; a null pointer, meaning
// success, maps to an empty text.
TEST(ArchivePathTest, ErrCodeIsInternalForEveryError) {
  EXPECT_EQ(ToErrCode(nullptr), "");
  auto err = ErrArchiveUnavailable();
  EXPECT_EQ(ToErrCode(&err), "E_INTERNAL");
  std::runtime_error other("x");
  EXPECT_EQ(ToErrCode(&other), "E_INTERNAL");
}

}  // namespace
}  // namespace sundrel::archive
