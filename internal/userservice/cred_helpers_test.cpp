#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/userservice/cred_removal.h"

namespace sundrel::userservice {
namespace {

namespace fs = std::filesystem;

TEST(ChangeOwner, ChangesALinkItselfNeverItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  char tmpl[] = "/tmp/chown-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "secret") << "x";
  fs::create_symlink(dir / "secret", dir / "link");

  ChangeOwner((dir / "link").string(), "nobody");
  struct stat target {}, link {};
  ASSERT_EQ(::stat((dir / "secret").c_str(), &target), 0);
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link), 0);
  EXPECT_EQ(target.st_uid, 0u);
  EXPECT_EQ(link.st_uid, nobody->pw_uid);

  ChangeOwner((dir / "secret").string(), "nobody");
  ASSERT_EQ(::stat((dir / "secret").c_str(), &target), 0);
  EXPECT_EQ(target.st_uid, nobody->pw_uid);
  fs::remove_all(dir);
}

TEST(ChangeOwner, Failures) {
  EXPECT_ANY_THROW(ChangeOwner("/tmp", "no-such-user-here"));
  EXPECT_ANY_THROW(ChangeOwner("/tmp/no/such/file", "root"));
}

}  // namespace
}  // namespace sundrel::userservice
