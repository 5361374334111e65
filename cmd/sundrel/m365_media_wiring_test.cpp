// The media side of the Microsoft 365 backup through the start-up wiring:
// the streaming manager is made from section "ffmpeg", with its cache below
// the temporary folder and its transcoder behind the low-priority wrapper.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "pkg/ffmpeg/ffmpeg.h"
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
            {"ffmpeg", {{"path", "/usr/bin/ffmpeg"}, {"ffprobePath", kProbe}, {"nicewrapPath", kWrapper}}}};
  }
  void Start() {
    sundrel::osext::AtomicWriteFile((dir_ / "m365_credential.key").string(),
                                    sundrel::sealedbox::Box::GenerateKeyText(), 0600);
    InitApplication(*app_, *s_);
  }
  static constexpr const char* kProbe = "/nonexistent/probe-tool";
  // Any program that can be started stands for the wrapper here.
  static constexpr const char* kWrapper = "/bin/true";
};

TEST_F(M365MediaWiringTest, TheStreamingManagerUsesTheConfiguredProbe) {
  if (!Ready()) return;
  Start();
  ASSERT_NE(s_->m365, nullptr) << Logs();
  auto* hls = s_->m365->Backup().Streaming();
  ASSERT_NE(hls, nullptr);
  EXPECT_EQ(hls->CacheDir(), (dir_ / "hls-cache").string());
  EXPECT_TRUE(fs::is_directory(hls->CacheDir()));
  // The streams of backed-up videos are made at the transcoder's low
  // priority, as the drives' are.
  const auto command = sundrel::ffmpeg::TranscoderCommand(hls->Tools());
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command.front(), kWrapper);
  EXPECT_EQ(command.back(), "/usr/bin/ffmpeg");
  EXPECT_EQ(command, sundrel::ffmpeg::TranscoderCommand(MediaTools(*app_)));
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
