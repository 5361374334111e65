/*
 * Runs the checker against real files in a temporary folder, so both the parsing and the moment of
 * reading are tested. The write helper replaces one fixed file, which lets a test change or remove
 * it between calls on the same checker and see whether the answer follows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/firmware/feature_checker.h"
#include "vask/errors/error.h"

namespace sundrel::firmware {
namespace {

class FeatureCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("m3b-fw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    auto p = dir_ / "config";
    // The unnamed stream closes at the end of this statement, so the text is flushed before the
    // path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(FeatureCheckerTest, KernelConfigValues) {
  struct {
    const char* text;
    bool want;
  } cases[] = {{"CONFIG_ECRYPT_FS=y\n", true},
               {"CONFIG_X=1\n  CONFIG_ECRYPT_FS = m \n", true},
               {"CONFIG_ECRYPT_FS=n\n", false},
               {"# CONFIG_ECRYPT_FS=y\n", false},
               {"CONFIG_ECRYPT_FS\n", false},
               {"", false}};
  for (const auto& c : cases) {
    auto checker = NewFeatureChecker(Write(c.text));
    EXPECT_EQ(checker->IsSupported(kFeatureEncryption), c.want) << c.text;
  }
}

TEST_F(FeatureCheckerTest, UnknownFeature) {
  auto checker = NewFeatureChecker(Write("CONFIG_ECRYPT_FS=y\n"));
  try {
    checker->IsSupported("dedup");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrUnknownFeature);
  }
}

TEST_F(FeatureCheckerTest, FailedFirstReadIsRetried) {
  std::string path = (dir_ / "config").string();
  // No file exists yet, so the constructor's read fails and parsed_ stays false for this checker's
  // lifetime.
  auto checker = NewFeatureChecker(path);
  EXPECT_THROW(checker->IsSupported(kFeatureEncryption), vask::errors::Error);
  Write("CONFIG_ECRYPT_FS=y\n");
  EXPECT_TRUE(checker->IsSupported(kFeatureEncryption));
  Write("CONFIG_ECRYPT_FS=n\n");
  EXPECT_FALSE(checker->IsSupported(kFeatureEncryption));  // read again on every call
}

TEST_F(FeatureCheckerTest, SuccessfulReadIsKept) {
  std::string path = Write("CONFIG_ECRYPT_FS=y\n");
  auto checker = NewFeatureChecker(path);
  // With the file gone a second read would throw, so a true answer must come from the stored map.
  std::filesystem::remove(path);
  EXPECT_TRUE(checker->IsSupported(kFeatureEncryption));
}

}  // namespace
}  // namespace sundrel::firmware
