#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/filebrowser/client.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Answers "locked" for the paths below one folder, and records the asks.
class FolderLocks : public DriveLockChecker {
 public:
  explicit FolderLocks(std::string locked) : locked_(std::move(locked)) {}
  bool CheckIfResourceDriveLocked(const std::string& path) override {
    // Recorded before the throw below, so a failing check is still counted as an ask.
    asked.push_back(path);
    // Lets a row cover a checker that throws, which ErrToStatusCode treats as locked, giving 423.
    if (path == "/broken/drive/x") throw Error(Kind::kInternal, "parse drive path: no drive");
    // The prefix ends in a slash, so a sibling such as "/lockedx" would not match.
    return path.starts_with(locked_);
  }
  std::vector<std::string> asked;

 private:
  std::string locked_;
};

TEST(ErrToStatusTest, Table) {
  FolderLocks locks("/locked/");
  const Error enoent = osext::PathError("open", "/free/a", ENOENT);
  // Used both bare and wrapped: EACCES gives 403 only as the top error, and inside a context
  // phrase it gives 500.
  const Error eacces = osext::PathError("open", "/free/a", EACCES);
  struct Case {
    std::string name;
    // Held by pointer to the base so that each row keeps its real type; the mapping uses
    // dynamic_cast to tell Error, LinkError and filesystem_error apart.
    std::shared_ptr<std::exception> err;
    // Rows under "/locked/" expect 423 only for ENOENT and EACCES. For EEXIST and ENOTDIR the
    // checker is not asked, so they keep their usual 409 and 404.
    int status;
  } cases[] = {
      {"locked not-exist", std::make_shared<Error>("get resource failed", osext::PathError("stat", "/locked/a b", ENOENT)), 423},
      {"locked permission", std::make_shared<Error>(osext::PathError("open", "/locked/a", EACCES)), 423},
      {"locked but another errno", std::make_shared<Error>(osext::PathError("open", "/locked/a", EEXIST)), 409},
      {"lock check fails", std::make_shared<Error>(osext::PathError("open", "/broken/drive/x", ENOENT)), 423},
      {"bare permission", std::make_shared<Error>(eacces), 403},
      {"bare EPERM", std::make_shared<Error>(osext::PathError("chown", "/free/a", EPERM)), 403},
      {"wrapped permission", std::make_shared<Error>("get resource failed", eacces), 500},
      {"permission value", std::make_shared<Error>(Kind::kForbidden, "permission denied", "EACCES"), 403},
      {"link permission", std::make_shared<osext::LinkError>("rename", "/free/a", "/free/b", EACCES), 403},
      {"escape", std::make_shared<Error>(Kind::kForbidden, "path escapes its root: x", "path escapes its root"), 403},
      {"wrapped not-exist", std::make_shared<Error>("a", Error("b", enoent)), 404},
      {"wrapped link not-exist", std::make_shared<Error>("move", osext::LinkError("rename", "/a", "/b", ENOENT)), 404},
      {"exists", std::make_shared<Error>("mkdir failed", osext::PathError("mkdir", "/free/a", EEXIST)), 409},
      {"not empty", std::make_shared<Error>(osext::PathError("rmdir", "/free/a", ENOTEMPTY)), 409},
      {"quota", std::make_shared<Error>("write", osext::PathError("write", "/free/a", EDQUOT)), 403},
      {"no space", std::make_shared<Error>("write", osext::PathError("write", "/free/a", ENOSPC)), 507},
      {"link no space", std::make_shared<osext::LinkError>("rename", "/a", "/b", ENOSPC), 507},
      {"name too long", std::make_shared<Error>(osext::PathError("open", "/free/a", ENAMETOOLONG)), 403},
      {"filesystem error", std::make_shared<std::filesystem::filesystem_error>(
                               "stat", std::make_error_code(std::errc::no_such_file_or_directory)), 404},
      {"link loop", std::make_shared<Error>("get resource failed", osext::PathError("openat", "/free/loop", ELOOP)),
       403},
      {"link loop of a rename", std::make_shared<Error>("move", osext::LinkError("rename", "/a", "/loop/b", ELOOP)),
       403},
      {"through a file", std::make_shared<Error>("get resource failed", osext::PathError("stat", "/free/a/x", ENOTDIR)),
       404},
      {"folder into itself", std::make_shared<Error>("move", osext::LinkError("rename", "/a", "/a/b", EINVAL)), 400},
      {"locked through a file", std::make_shared<Error>(osext::PathError("stat", "/locked/a/x", ENOTDIR)), 404},
      {"other", std::make_shared<Error>(Kind::kNotFound, "Resource Not Found"), 500},
      {"plain exception", std::make_shared<std::runtime_error>("boom"), 500},
  };
  // The row name is printed on failure, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(ErrToStatusCode(c.err.get(), &locks), c.status) << c.name;
  // No error means 200, even with a checker present.
  EXPECT_EQ(ErrToStatusCode(nullptr, &locks), 200);
  // The path asked about is the path error's own path.
  EXPECT_EQ(locks.asked.front(), "/locked/a b");
  // Without a checker nothing is locked.
  Error locked_enoent = osext::PathError("stat", "/locked/a", ENOENT);
  // The same kind of error would give 423 with the checker above; without one, ENOENT decides.
  EXPECT_EQ(ErrToStatusCode(&locked_enoent), 404);
}

// Whole characters are removed from the end until the text fits. For a limit of 5, the 6-byte text
// loses its 3-byte last character and ends at 3 bytes, not 5.
TEST(TruncateUTF8StringTest, Table) {
  struct Case {
    std::size_t max;
    std::string in, out;
  } cases[] = {
      {4, "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9"},  // one, two and three bytes: the first two stay
      {6, "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC"},
      {5, "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9"},
      {0, "abc", ""},
      {2, "ab\xFF\xFF", "ab"},       // an invalid byte is one character
      {3, "ab\xE2\x82", "ab\xE2"},   // a cut character: one byte at a time
      {10, "short", "short"},
      {3, "\xF0\x9F\x98\x80", ""},
  };
  // The result may be shorter than the limit, even empty: a single 4-byte character with a limit
  // of 3 leaves nothing.
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8String(c.max, c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sundrel::filebrowser
