// The configuration that the dev run (scripts/run.sh) writes for sundrel.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dev-run-config.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(DevRunConfigTest, AnyPasswordGivesValidJsonReadableByTheOwnerOnly) {
  TempDir dir;
  const fs::path endpoints = dir.path / "endpoints.json";
  std::ofstream(endpoints) << R"({"services":{},"config":{"zdc":{"socket":"/run/zdcd.sock"},)"
                              R"("ncore":{"host":"127.0.0.1:4000"}}})";
  const fs::path out = dir.path / "config.json";
  // Quotes, backslashes, a shell expansion, a heredoc end and a new line.
  const std::string password = "p\"w'd\\n $HOME `id` $(id)\nEOC\n}";
  const std::string log_dir = (dir.path / "logs \"x\"").string();

  ::umask(022);
  const auto result = sundrel::osext::Run(
      {"env", "SUNDREL_SOURCE_ROOT=" SUNDREL_SOURCE_DIR, "SUNDREL_TEST_PG_HOST=127.0.0.1",
       "SUNDREL_TEST_PG_PORT=5433", "SUNDREL_TEST_PG_USER=postgres", "SUNDREL_TEST_PG_PASSWORD=" + password,
       "SUNDREL_TEST_PG_DB=sundrel_test", "bash", SUNDREL_SOURCE_DIR "/scripts/run-config.sh", out.string(), log_dir,
       "/x/blacklist", endpoints.string()});
  ASSERT_TRUE(result.Succeeded()) << result.err;

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  nlohmann::json config;
  ASSERT_NO_THROW(config = nlohmann::json::parse(std::ifstream(out)));
  EXPECT_EQ(config["database"]["password"], password);
  EXPECT_EQ(config["database"]["port"], 5433);
  EXPECT_EQ(config["log"]["folder"], log_dir);
  EXPECT_EQ(config["log"]["errorLog"], log_dir + "/error.log");
  EXPECT_EQ(config["nameBlacklist"]["path"], "/x/blacklist");
  EXPECT_TRUE(config["migration"]["version"].is_number_integer());
  // The stand-ins' sections go over the base, which keeps its other keys.
  EXPECT_EQ(config["zdc"]["socket"], "/run/zdcd.sock");
  EXPECT_EQ(config["ncore"]["host"], "127.0.0.1:4000");
  EXPECT_EQ(config["ncore"]["retryInterval"], "1s");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2) << "a temporary file was left";
}

}  // namespace
