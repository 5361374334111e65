// The media side of the Microsoft 365 backup through the start-up wiring:
// the streaming manager is made from section "ffmpeg", with its cache below
// the temporary folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "pkg/osext/osext.h"
#include "internal/protect/m365backup/media/streaming.h"
#include "internal/protect/m365backup/service/service.h"
#include "pkg/sealedbox/sealedbox.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;

class M365MediaWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"m365backup", {{"credentialKeyFile", (dir_ / "m365_credential.key").string()},
                            {"hlsCacheDir", (dir_ / "hls-cache").string()}}},
            {"ffmpeg", {{"path", "/usr/bin/ffmpeg"}, {"ffprobePath", kProbe}}}};
  }
  void Start() {
    sundrel::osext::AtomicWriteFile((dir_ / "m365_credential.key").string(),
                                    sundrel::sealedbox::Box::GenerateKeyText(), 0600);
    InitApplication(*app_, *s_);
  }
  static constexpr const char* kProbe = "/nonexistent/probe-tool";
};

TEST_F(M365MediaWiringTest, TheStreamingManagerUsesTheConfiguredProbe) {
  if (!Ready()) return;
  Start();
  ASSERT_NE(s_->m365, nullptr) << Logs();
  auto* hls = s_->m365->Backup().Streaming();
  ASSERT_NE(hls, nullptr);
  EXPECT_EQ(hls->CacheDir(), (dir_ / "hls-cache").string());
  EXPECT_TRUE(fs::is_directory(hls->CacheDir()));
  std::ofstream(dir_ / "clip.mp4") << "not really a clip";
  try {
    hls->IsHLSSupported(vask::ctx::Background(), (dir_ / "clip.mp4").string());
    FAIL() << "probed";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/probe-tool"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::cmd
