// The command line of the program.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// What a configuration leaves out runs on the defaults, but a value of the
// wrong type stops the program before it touches the database, naming the
// section and the key.
TEST(CommandLine, ConfigurationWithAValueOfTheWrongTypeExitsNamingTheKey) {
  const std::string log_dir = ::testing::TempDir() + "/sundrel-sections-log";
  const std::string log = "\"log\": {\"level\": \"info\", \"folder\": \"" + log_dir + "\"}";
  struct Case {
    const char* name;
    std::string config;
    const char* named;
  };
  const Case cases[] = {
      {"port", "{" + log + ", \"database\": {\"hostname\": \"127.0.0.1\", \"port\": \"many\"}}", "database.port"},
      {"root", "{" + log + ", \"paths\": {\"stateRoot\": 7}}", "paths.stateRoot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ::testing::TempDir() + "/sundrel-" + c.name + ".json";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.config.c_str(), f);
    std::fclose(f);
    auto r = RunProgram({SUNDREL_BINARY, "-c", path});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

// The shipped configuration migrates to the newest schema: a migration added
// without raising it would never run on a console.
TEST(ShippedConfiguration, AsksForTheNewestMigration) {
  const std::filesystem::path root = SUNDREL_SOURCE_ROOT;
  long newest = 0;
  const std::regex up(R"(^(\d+)_.*\.up\.sql$)");
  for (const auto& entry : std::filesystem::directory_iterator(root / "migrations")) {
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, m, up)) newest = std::max(newest, std::stol(m[1]));
  }
  ASSERT_GT(newest, 0);
  std::ifstream in(root / "configs" / "config.json");
  ASSERT_TRUE(in);
  auto config = nlohmann::json::parse(in);
  EXPECT_EQ(config.at("migration").at("version").get<long>(), newest);
}

}  // namespace
