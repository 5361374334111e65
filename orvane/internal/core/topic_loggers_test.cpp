/*
 * Runs TopicLoggers against real files in a temporary directory and reads them back. Covered are
 * the split between topic files and the shared error log, the reuse of a topic's logger, rotation,
 * and the behaviour with missing settings or an unusable folder.
 */
#include "orvane/internal/core/topic_loggers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "app-log-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts newline characters, so a last line without one is left out: "a\nb" gives 1.
  static int Lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }
  // The error log gets a folder apart from the topic files, so the rotation test can count its
  // files without meeting others.
  json Section(const std::string& level = "info") const {
    return {{"level", level},
            {"folder", (dir_ / "logs").string()},
            {"errorLog", (dir_ / "err" / "error.log").string()},
            {"maxSize", 1},
            {"maxBackups", 3},
            {"maxAge", 7}};
  }

  fs::path dir_;
};

TEST_F(TempDir, TopicFilesAndErrorLog) {
  TopicLoggers loggers(Section());
  auto app = loggers.Logger("app");
  auto db = loggers.Logger("database", true);
  auto quiet = loggers.Logger("migrator", false);

  app.Info("started");
  app.Error("check manager in db err: boom");
  db.Warn("slow query");
  db.Log(vask::logger::Level::kFatal, "fatal line");
  db.Log(vask::logger::Level::kPanic, "panic line");
  quiet.Error("migrator error");

  std::string app_text = Read(dir_ / "logs" / "app.log");
  EXPECT_NE(app_text.find(" [info] app - started\n"), std::string::npos) << app_text;
  EXPECT_NE(app_text.find(" [error] app - check manager in db err: boom\n"), std::string::npos) << app_text;
  // Warn, fatal and panic make three lines; logging at the fatal or panic level through Log does
  // not end the process.
  EXPECT_EQ(Lines(Read(dir_ / "logs" / "database.log")), 3);
  EXPECT_NE(Read(dir_ / "logs" / "migrator.log").find("migrator error"), std::string::npos);

  std::string errors = Read(dir_ / "err" / "error.log");
  // One error from "app" plus the fatal and panic lines of "database". Info and warn stay below
  // the hook, and "migrator" was made without it.
  EXPECT_EQ(Lines(errors), 3) << errors;
  EXPECT_NE(errors.find(" [error] app - check manager in db err: boom\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find(" [fatal] database - fatal line\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find(" [panic] database - panic line\n"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("migrator"), std::string::npos) << errors;
}

TEST_F(TempDir, SameTopicGivesSameLogger) {
  TopicLoggers loggers(Section());
  auto first = loggers.Logger("app", false);
  auto second = loggers.Logger("app", true);
  // Loggers are returned by value, so sameness is checked through the output they share.
  EXPECT_EQ(first.Output(), second.Output());
  second.Error("e");
  EXPECT_FALSE(fs::exists(dir_ / "err" / "error.log")) << "the first request fixed the hook choice";
  EXPECT_EQ(loggers.Container().Logger("app").Output(), first.Output());
}

TEST_F(TempDir, ErrorLogRotatesWithSectionSettings) {
  TopicLoggers loggers(Section());
  ASSERT_NE(loggers.ErrorHook(), nullptr);
  auto app = loggers.Logger("app");
  // One line of 700 KiB fits under the maxSize of 1, but two need over 1,433,600 bytes, so the
  // second write rotates the file once.
  std::string big(700 * 1024, 'x');
  app.Error(big);
  app.Error(big);
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "err")) {
    // The comparison adds 0 or 1. The live "error.log" has a dot after "error", so it is not
    // counted as a backup.
    rotated += e.path().filename().string().starts_with("error-");
  }
  EXPECT_EQ(rotated, 1);
}

TEST_F(TempDir, MissingKeysStillGiveWorkingLoggers) {
  auto cwd = fs::current_path();
  // With no "folder" key the topic file lands in the working directory, so the test moves into its
  // own. The working directory belongs to the whole process and is put back before TearDown
  // deletes this one.
  fs::current_path(dir_);
  {
    // The inner scope destroys the loggers before the directory changes back, so no relative path
    // is used from the wrong place.
    TopicLoggers loggers(json::object());
    EXPECT_EQ(loggers.ErrorHook(), nullptr);
    auto app = loggers.Logger("app");
    app.Error("not written: the level defaults to panic");
    EXPECT_FALSE(fs::exists(dir_ / "app.log"));
    app.Log(vask::logger::Level::kPanic, "written");
  }
  fs::current_path(cwd);
  EXPECT_NE(Read(dir_ / "app.log").find("[panic] app - written"), std::string::npos);
}

TEST_F(TempDir, UnwritableFolderDoesNotThrow) {
  // A regular file stands where a parent directory is needed, so creating the folder fails
  // whatever rights the test runs with.
  std::ofstream(dir_ / "file") << "x";
  json section = Section();
  section["folder"] = (dir_ / "file" / "sub").string();
  TopicLoggers loggers(section);
  auto app = loggers.Logger("app");
  EXPECT_NO_THROW(app.Info("lost, reported on standard error"));
}

}  // namespace
}  // namespace orvane::core
