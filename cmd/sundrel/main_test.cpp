// The command line of the program.
#include <gtest/gtest.h>

#include "platform/testing/sandbox_env.h"

namespace {

using sundrel::platform::testing::RunProgram;

TEST(CommandLine, HelpListsTheConfigOptionWithItsDefault) {
  auto r = RunProgram({SUNDREL_BINARY, "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("-c,--config"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("./configs/config.json"), std::string::npos) << r.out;
}

TEST(CommandLine, MissingConfigurationFileExitsWithAMessage) {
  auto r = RunProgram({SUNDREL_BINARY, "--config", "/nonexistent/sundrel/config.json"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("/nonexistent/sundrel/config.json"), std::string::npos) << r.err;
}

TEST(CommandLine, ConfigurationWithoutLogSectionExitsWithAMessage) {
  std::string path = ::testing::TempDir() + "/sundrel-nolog.json";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{\"database\": {}}", f);
  std::fclose(f);
  auto r = RunProgram({SUNDREL_BINARY, "-c", path});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("log"), std::string::npos) << r.err;
}

}  // namespace
