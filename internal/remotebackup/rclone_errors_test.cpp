// rclone's own error answers, from a real daemon, mapped onto the remote
// backup's values.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "pkg/rclone/daemon_testing.h"

namespace sundrel::remotebackup {
namespace {

using rclone::testing::RcloneDaemon;

TEST_F(RcloneDaemon, RealAnswersMapOntoValues) {
  // An SMB remote whose port nobody listens on.
  const int closed = rclone::testing::FreePort();
  client_->CreateConfig(ctx_, "nas",
                        rclone::RawConfig{{"type", "smb"}, {"host", "127.0.0.1"}, {"port", closed}, {"user", "u"},
                                          {"pass", client_->Obscure(ctx_, "p")}});
  try {
    client_->List(ctx_, "nas:share", "");
    FAIL();
  } catch (const vask::errors::Error& e) {
    const auto mapped = ParseRcloneError(e);
    EXPECT_TRUE(Is(mapped, kSMBConnect)) << e.what() << " -> " << mapped.what();
  }
  // A local folder that is not there.
  client_->CreateConfig(ctx_, "loc", rclone::RawConfig{{"type", "local"}});
  try {
    client_->List(ctx_, "loc:" + (dir_ / "nowhere").string(), "");
    FAIL();
  } catch (const vask::errors::Error& e) {
    const auto mapped = ParseRcloneError(e);
    EXPECT_TRUE(Is(mapped, kDirectoryNotFound)) << e.what() << " -> " << mapped.what();
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
