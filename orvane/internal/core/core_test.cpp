/*
 * Checks the core that New builds from a JSON document or from a config file path: section lookup,
 * loading failures, process exit and the topic loggers. Each test works in a temporary directory
 * of its own, which holds the config file, the topic logs and the error log. The tests read the
 * log files back while the loggers are still alive, so they depend on a line being in its file
 * once the logging call returns.
 */
#include "orvane/internal/core/core.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "core-test-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the directory, so the path has to sit in a
    // writable string and is copied to dir_ afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A document New accepts: it needs "log", and the nested "http" gives the dotted lookup
  // something to find.
  json Config(const std::string& level = "info") const {
    return {{"log",
             {{"level", level},
              {"folder", (dir_ / "logs").string()},
              {"errorLog", (dir_ / "error.log").string()},
              {"maxSize", 1}}},
            {"ncore", {{"host", "127.0.0.1:1"}}},
            {"other", {{"x", 1}}},
            {"http", {{"public", {{"port", 443}}}}}};
  }
  std::string Write(const std::string& text) const {
    auto p = dir_ / "config.json";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(CoreTest, ConfigSections) {
  auto core = New(LoadConfig(Write(Config().dump())));
  // Given two names that both exist, the result is the first section alone, not a merge of the
  // two.
  EXPECT_EQ(core->Config("ncore", "other"), (json{{"host", "127.0.0.1:1"}}));
  EXPECT_EQ(core->Config("http.public"), (json{{"port", 443}}));
  EXPECT_EQ(core->Config(), Config());
  // Config answers null for an absent section, where Require throws.
  EXPECT_TRUE(core->Config("missing").is_null());
  EXPECT_EQ(core->Require("other"), (json{{"x", 1}}));
  try {
    core->Require("adoption");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrMissingSection);
    EXPECT_STREQ(e.what(), "configuration has no section \"adoption\"");
  }
}

TEST_F(CoreTest, ConfigWithoutLogSectionIsRefused) {
  EXPECT_THROW(New(json{{"ncore", json::object()}}), vask::errors::Error);
}

TEST_F(CoreTest, LoadConfigErrors) {
  // In order: an empty path, a file that does not exist, JSON cut off in the middle, and valid
  // JSON whose top level is an array instead of an object.
  EXPECT_THROW(LoadConfig(""), vask::errors::Error);
  EXPECT_THROW(LoadConfig((dir_ / "absent.json").string()), vask::errors::Error);
  EXPECT_THROW(LoadConfig(Write("{\"log\": ")), vask::errors::Error);
  EXPECT_THROW(LoadConfig(Write("[1]")), vask::errors::Error);
}

TEST_F(CoreTest, UnreadableConfigEndsTheProcess) {
  std::string missing = (dir_ / "absent.json").string();
  // Given a path, New prints the error and exits with 1 instead of throwing. EXPECT_EXIT runs it
  // in a child process and matches its standard error; the anchors demand that this line is all it
  // printed.
  EXPECT_EXIT(New(missing), ::testing::ExitedWithCode(1), "^core/loadConfig: \"open .*absent.json: cannot read the file\"\n$");
  std::string no_log = Write(R"({"ncore": {}})");
  // After C++ unescaping the pattern matches \"log\" with its backslashes, because the message is
  // printed as a quoted string.
  EXPECT_EXIT(New(no_log), ::testing::ExitedWithCode(1), "^core: \"configuration has no section \\\\\"log\\\\\"\"\n$");
}

TEST_F(CoreTest, SameTopicSameLoggerAndDebugGoesToStdout) {
  auto core = New(Config("debug"));
  auto first = core->Logger("ncore", false);
  auto second = core->Logger("ncore");  // the flag of a later call has no effect
  testing::internal::CaptureStdout();
  first.Debug("dial");
  second.Error("websocket failed to connect: refused");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" [debug] ncore - dial\n"), std::string::npos) << out;
  std::string file = Read(dir_ / "logs" / "ncore.log");
  EXPECT_NE(file.find(" [debug] ncore - dial\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" [error] ncore - websocket failed to connect: refused\n"), std::string::npos) << file;
  // Passes when the error log does not exist as well as when it lacks the line, since the first
  // request for "ncore" turned the hook off.
  EXPECT_FALSE(fs::exists(dir_ / "error.log") && Read(dir_ / "error.log").find("refused") != std::string::npos);

  // Without a flag the hook is on, so this topic's error must reach the error log.
  auto hooked = core->Logger("status");
  testing::internal::CaptureStdout();
  hooked.Error("send sd_notify failed: x");
  testing::internal::GetCapturedStdout();
  EXPECT_NE(Read(dir_ / "error.log").find(" [error] status - send sd_notify failed: x\n"), std::string::npos);
}

TEST_F(CoreTest, InfoLevelWritesTheFileOnly) {
  auto core = New(Config("info"));
  testing::internal::CaptureStdout();
  core->Logger("status").Info("sd_notify not supported");
  // The same call at level "debug" would also print; at "info" standard output has to stay empty.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(Read(dir_ / "logs" / "status.log").find(" [info] status - sd_notify not supported\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane::core
