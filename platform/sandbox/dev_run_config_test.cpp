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

// A folder of its own for each test, removed with everything in it when the test ends, also when
// an ASSERT leaves early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "dev-run-config.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs the real script with awkward values, then reads its output back with a JSON parser.
// Comparing parsed values checks the escaping without fixing how the script writes it.
TEST(DevRunConfigTest, AnyPasswordGivesValidJsonReadableByTheOwnerOnly) {
  TempDir dir;
  const fs::path endpoints = dir.path / "endpoints.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(endpoints) << R"({"services":{},"config":{"zdc":{"socket":"/run/zdcd.sock"},)"
                              R"("ncore":{"host":"127.0.0.1:4000"}}})";
  const fs::path out = dir.path / "config.json";
  // Quotes, backslashes, a shell expansion, a heredoc end and a new line.
  const std::string password = "p\"w'd\\n $HOME `id` $(id)\nEOC\n}";
  // The quotes make the log folder need escaping as well, since it ends up in two of the JSON
  // strings.
  const std::string log_dir = (dir.path / "logs \"x\"").string();

  ::umask(022);
  // `env` sets the NAME=VALUE arguments and then starts bash. The script takes its arguments by
  // position: the output file, the log folder, the blacklist path and the endpoints file.
  const auto result = sundrel::osext::Run(
      {"env", "SUNDREL_SOURCE_ROOT=" SUNDREL_SOURCE_DIR, "SUNDREL_TEST_PG_HOST=127.0.0.1",
       "SUNDREL_TEST_PG_PORT=5433", "SUNDREL_TEST_PG_USER=postgres", "SUNDREL_TEST_PG_PASSWORD=" + password,
       "SUNDREL_TEST_PG_DB=sundrel_test", "bash", SUNDREL_SOURCE_DIR "/scripts/run-config.sh", out.string(), log_dir,
       "/x/blacklist", endpoints.string()});
  ASSERT_TRUE(result.Succeeded()) << result.err;

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Under the umask 022 set above, a file created in the ordinary way would get 0644 (0666 without
  // 022). Finding 0600 shows that the script restricts the file itself.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  nlohmann::json config;
  // Stops the test here on invalid JSON, before the lookups below use the result.
  ASSERT_NO_THROW(config = nlohmann::json::parse(std::ifstream(out)));
  EXPECT_EQ(config["database"]["password"], password);
  // The port went in as the text "5433" and must come out as a JSON number.
  EXPECT_EQ(config["database"]["port"], 5433);
  EXPECT_EQ(config["log"]["folder"], log_dir);
  EXPECT_EQ(config["log"]["errorLog"], log_dir + "/error.log");
  EXPECT_EQ(config["nameBlacklist"]["path"], "/x/blacklist");
  // Only the type is checked, so a new migration does not break the test.
  EXPECT_TRUE(config["migration"]["version"].is_number_integer());
  // The stand-ins' sections go over the base, which keeps its other keys.
  EXPECT_EQ(config["zdc"]["socket"], "/run/zdcd.sock");
  EXPECT_EQ(config["ncore"]["host"], "127.0.0.1:4000");
  // The endpoints file gives only "host" for this section, so this value can come only from the
  // base. It would be missing if sections were replaced whole.
  EXPECT_EQ(config["ncore"]["retryInterval"], "1s");
  // The two are endpoints.json and config.json. Folders are not counted.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2) << "a temporary file was left";
}

// With the stand-ins of the Microsoft 365 backup running, the backup talks
// to them and seals credentials with the run's own key; without them the
// section keeps the program's defaults.
TEST(DevRunConfigTest, TheMicrosoft365BackupUsesTheRunsKeyAndTheStandIns) {
  TempDir dir;
  const fs::path endpoints = dir.path / "endpoints.json";
  // "config" is empty here, so the addresses checked below can come only from "services": "graph"
  // and "identity" of msgraph, and "url" of ncscloud.
  std::ofstream(endpoints) << R"({"services":{"msgraph":{"graph":"http://127.0.0.1:7001","identity":"http://127.0.0.1:7002"},)"
                              R"("ncscloud":{"url":"http://127.0.0.1:7003"}},"config":{}})";
  const fs::path bare = dir.path / "bare.json";
  std::ofstream(bare) << R"({"services":{},"config":{}})";
  // Runs the script with everything fixed but the endpoints file, the key file and the output. An
  // empty `key_file` still sets the variable, to an empty value.
  const auto write = [&](const fs::path& endpoints_file, const std::string& key_file, const fs::path& out) {
    return sundrel::osext::Run({"env", "SUNDREL_SOURCE_ROOT=" SUNDREL_SOURCE_DIR, "SUNDREL_TEST_PG_HOST=127.0.0.1",
                                "SUNDREL_TEST_PG_PORT=5433", "SUNDREL_TEST_PG_USER=postgres",
                                "SUNDREL_TEST_PG_PASSWORD=x", "SUNDREL_TEST_PG_DB=sundrel_test",
                                "SUNDREL_M365_CREDENTIAL_KEY_FILE=" + key_file, "bash",
                                SUNDREL_SOURCE_DIR "/scripts/run-config.sh", out.string(), dir.path.string(),
                                "/x/blacklist", endpoints_file.string()});
  };

  const fs::path out = dir.path / "config.json";
  // The space in the path checks that the script keeps it as one value.
  const auto result = write(endpoints, "/run/key file", out);
  ASSERT_TRUE(result.Succeeded()) << result.err;
  // `auto` copies the section out of the parsed document, which is a temporary gone after this
  // statement.
  const auto m365 = nlohmann::json::parse(std::ifstream(out))["m365backup"];
  EXPECT_EQ(m365["credentialKeyFile"], "/run/key file");
  EXPECT_EQ(m365["graphBaseUrl"], "http://127.0.0.1:7001");
  EXPECT_EQ(m365["loginBaseUrl"], "http://127.0.0.1:7002");
  EXPECT_EQ(m365["allowPlainHttp"], true);
  EXPECT_EQ(m365["qxCloudAuthBaseUrl"], "http://127.0.0.1:7003");

  // A separate output file, so that nothing from the first run can be mistaken for this one's
  // result.
  const fs::path plain = dir.path / "plain.json";
  const auto bare_result = write(bare, "", plain);
  ASSERT_TRUE(bare_result.Succeeded()) << bare_result.err;
  // The section must be absent altogether, not present with empty values.
  EXPECT_FALSE(nlohmann::json::parse(std::ifstream(plain)).contains("m365backup"));
}

// With the family cloud stand-in running the program has the cloud storage,
// its account API the stand-in over plain HTTP; without the stand-in, or with
// SUNDREL_NCS_CLOUD=0, the section keeps the program's defaults (no cloud).
TEST(DevRunConfigTest, TheFamilyCloudStorageIsTheStandInUnlessLeftOut) {
  TempDir dir;
  const fs::path endpoints = dir.path / "endpoints.json";
  std::ofstream(endpoints) << R"({"services":{"ncscloud":{"url":"http://127.0.0.1:7003"}},"config":{}})";
  const fs::path bare = dir.path / "bare.json";
  std::ofstream(bare) << R"({"services":{},"config":{}})";
  // Returns the "ncs" section the script wrote, or null when there is none. Each call writes to
  // the same config.json, so the later cases also need the script to replace the earlier result.
  const auto ncs = [&](const fs::path& endpoints_file, const std::string& switch_value) {
    const fs::path out = dir.path / "config.json";
    const auto result = sundrel::osext::Run(
        {"env", "SUNDREL_SOURCE_ROOT=" SUNDREL_SOURCE_DIR, "SUNDREL_TEST_PG_HOST=127.0.0.1",
         "SUNDREL_TEST_PG_PORT=5433", "SUNDREL_TEST_PG_USER=postgres", "SUNDREL_TEST_PG_PASSWORD=x",
         "SUNDREL_TEST_PG_DB=sundrel_test", "SUNDREL_NCS_CLOUD=" + switch_value, "bash",
         SUNDREL_SOURCE_DIR "/scripts/run-config.sh", out.string(), dir.path.string(), "/x/blacklist",
         endpoints_file.string()});
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a lambda with a
    // result cannot do.
    EXPECT_TRUE(result.Succeeded()) << result.err;
    return nlohmann::json::parse(std::ifstream(out)).value("ncs", nlohmann::json());
  };
  // The whole section is compared, so an unexpected extra key fails too. An empty switch counts as
  // not set and leaves the cloud on.
  EXPECT_EQ(ncs(endpoints, ""), (nlohmann::json{{"apiBaseUrl", "http://127.0.0.1:7003"}, {"allowPlainHttp", true}}));
  EXPECT_EQ(ncs(endpoints, "1"), (nlohmann::json{{"apiBaseUrl", "http://127.0.0.1:7003"}, {"allowPlainHttp", true}}));
  EXPECT_TRUE(ncs(endpoints, "0").is_null());
  EXPECT_TRUE(ncs(bare, "").is_null());
}

}  // namespace
