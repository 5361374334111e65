#include "internal/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/log/keys.h"
#include "orvane/auth/user.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::log {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vask::logger::Entry;
using vask::logger::Level;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "slog-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every line of a log file, parsed.
  std::vector<json> Lines(const fs::path& p) const {
    std::ifstream in(p);
    std::vector<json> out;
    std::string line;
    while (std::getline(in, line)) {
      out.push_back(json::parse(line));
    }
    return out;
  }
  json Section(json extra = json::object()) const {
    json s = {{"level", "info"}, {"folder", dir_.string()}, {"maxSize", 1}, {"maxBackups", 2}, {"maxAge", 3}};
    s.update(extra);
    return s;
  }

  fs::path dir_;
};

Entry MakeEntry(std::string message, vask::logger::Fields fields = {}) {
  Entry e;
  e.time = std::chrono::system_clock::from_time_t(1714551630) + std::chrono::microseconds(1500);
  e.level = Level::kWarn;
  e.message = std::move(message);
  e.fields = std::move(fields);
  return e;
}

json Format(CustomJSONFormatter& f, Entry& e) {
  std::string line = f.Format(e);
  EXPECT_TRUE(line.ends_with("\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per entry";
  return json::parse(line);
}

TEST(CustomJSONFormatter, StandardKeysFieldsAndTime) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  CustomJSONFormatter f;
  Entry e = MakeEntry("get drive failed: boom",
                      {{"topic", std::string("shttp")}, {"status", std::int64_t{500}}, {"ok", false},
                       {"ratio", 0.5}, {"none", nullptr}});
  json got = Format(f, e);
  EXPECT_EQ(got, (json{{"topic", "shttp"},
                       {"status", 500},
                       {"ok", false},
                       {"ratio", 0.5},
                       {"none", nullptr},
                       {"time", "2024-05-01T08:20:30.0015Z"},
                       {"msg", "get drive failed: boom"},
                       {"level", "warning"}}));
}

TEST(CustomJSONFormatter, KeysInByteOrderAndHTMLEscaped) {
  CustomJSONFormatter f;
  Entry e = MakeEntry("a<b>&c", {{"Zeta", std::int64_t{1}}, {"alpha", std::string("<x>")}});
  std::string line = f.Format(e);
  EXPECT_NE(line.find(R"("msg":"a\u003cb\u003e\u0026c")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("alpha":"\u003cx\u003e")"), std::string::npos) << line;
  auto Pos = [&](const std::string& k) { return line.find("\"" + k + "\":"); };
  EXPECT_LT(Pos("Zeta"), Pos("alpha"));
  EXPECT_LT(Pos("alpha"), Pos("level"));
  EXPECT_LT(Pos("level"), Pos("msg"));
  EXPECT_LT(Pos("msg"), Pos("time"));
}

TEST(CustomJSONFormatter, CollidingFieldsArePrefixed) {
  CustomJSONFormatter f;
  Entry e = MakeEntry("m", {{"time", std::string("t")}, {"level", std::string("l")}, {"msg", std::string("x")}});
  json got = Format(f, e);
  EXPECT_EQ(got["fields.time"], "t");
  EXPECT_EQ(got["fields.level"], "l");
  EXPECT_EQ(got["fields.msg"], "x");
  EXPECT_EQ(got["msg"], "m");
  EXPECT_EQ(got["level"], "warning");
}

TEST(CustomJSONFormatter, FieldMapRenamesAndCollidesWithNewName) {
  CustomJSONFormatter f({{"msg", "path"}, {"time", "ts"}});
  Entry e = MakeEntry("/api/v1/shared", {{"path", std::string("field")}, {"status", std::int64_t{200}}});
  json got = Format(f, e);
  EXPECT_EQ(got["path"], "/api/v1/shared");
  EXPECT_EQ(got["fields.path"], "field");
  EXPECT_TRUE(got.contains("ts"));
  EXPECT_FALSE(got.contains("msg"));
  EXPECT_FALSE(got.contains("time"));
}

TEST(CustomJSONFormatter, EmptyMessageDropsMsgField) {
  CustomJSONFormatter f;
  Entry e = MakeEntry("", {{"msg", std::string("from field")}});
  json got = Format(f, e);
  EXPECT_EQ(got["msg"], "");
  EXPECT_FALSE(got.contains("fields.msg"));
  EXPECT_FALSE(e.fields.contains("msg"));
}

TEST(CustomJSONFormatter, RequestAndUserFromContext) {
  orvane::auth::User user;
  user.unique_id = "u-123";
  const std::string id_text = "req-ptr";
  struct Case {
    const char* name;
    vask::ctx::Context ctx;
    vask::logger::Fields fields;
    std::optional<std::string> want_request;
    std::optional<std::string> want_user;
  };
  auto bg = vask::ctx::Background();
  const Case cases[] = {
      {"text and user", bg.WithValue(std::string(kRequestIDKey), std::string("req-1"))
                            .WithValue(std::string(orvane::auth::kUserKey), user),
       {}, "req-1", "u-123"},
      {"pointer to text", bg.WithValue(std::string(kRequestIDKey), &id_text), {}, "req-ptr", std::nullopt},
      {"null pointer", bg.WithValue(std::string(kRequestIDKey), static_cast<const std::string*>(nullptr)), {},
       std::nullopt, std::nullopt},
      {"not a text", bg.WithValue(std::string(kRequestIDKey), 42), {}, std::nullopt, std::nullopt},
      {"shared user", bg.WithValue(std::string(orvane::auth::kUserKey), std::make_shared<const orvane::auth::User>(user)),
       {}, std::nullopt, "u-123"},
      {"own values kept",
       bg.WithValue(std::string(kRequestIDKey), std::string("req-1")).WithValue(std::string(orvane::auth::kUserKey), user),
       {{"requestID", std::string("mine")}, {"userID", std::string("me")}}, "mine", "me"},
  };
  CustomJSONFormatter f;
  for (const Case& c : cases) {
    Entry e = MakeEntry("m", c.fields);
    e.context = c.ctx;
    json got = Format(f, e);
    if (c.want_request) {
      EXPECT_EQ(got.value("requestID", ""), *c.want_request) << c.name;
      EXPECT_EQ(std::get<std::string>(e.fields.at("requestID")), *c.want_request) << "added to the entry: " << c.name;
    } else {
      EXPECT_FALSE(got.contains("requestID")) << c.name;
    }
    if (c.want_user) {
      EXPECT_EQ(got.value("userID", ""), *c.want_user) << c.name;
    } else {
      EXPECT_FALSE(got.contains("userID")) << c.name;
    }
  }
}

TEST_F(TempDir, FactoryWritesOneJSONFilePerTopic) {
  auto factory = NewStructuredLogger(Section());
  auto http = factory->Logger("shttp", {WithFieldMap({{"msg", "path"}})});
  auto ctx = vask::ctx::Background().WithValue(std::string(kRequestIDKey), std::string("r-9"));
  http.WithContext(ctx).WithField("status", std::int64_t{200}).Info("/api/v1/shared");
  http.Debug("not at info");
  factory->Logger("other").Warn("w");

  auto lines = Lines(dir_ / "shttp.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/api/v1/shared");
  EXPECT_FALSE(lines[0].contains("msg"));
  EXPECT_EQ(lines[0]["topic"], "shttp");
  EXPECT_EQ(lines[0]["requestID"], "r-9");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["level"], "info");

  auto other = Lines(dir_ / "other.log");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["msg"], "w");
  EXPECT_EQ(other[0]["level"], "warning");
}

TEST_F(TempDir, SecondRequestGivesFirstLoggerAndIgnoresOptions) {
  auto factory = NewStructuredLogger(Section());
  auto first = factory->Logger("shttp", {WithFieldMap({{"msg", "path"}})});
  auto second = factory->Logger("shttp", {WithFieldMap({{"msg", "other"}})});
  EXPECT_EQ(first.Output(), second.Output());
  second.Info("x");
  auto lines = Lines(dir_ / "shttp.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "x");
}

TEST_F(TempDir, ConcurrentFirstRequestsMakeOneLogger) {
  auto factory = NewStructuredLogger(Section());
  std::vector<std::shared_ptr<vask::logger::Writer>> outputs(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { outputs[i] = factory->Logger("race").Output(); });
    }
  }
  for (const auto& o : outputs) EXPECT_EQ(o, outputs[0]);
}

TEST_F(TempDir, MissingLevelWritesOnlyPanic) {
  auto factory = NewStructuredLogger(json{{"folder", dir_.string()}});
  auto log = factory->Logger("quiet");
  log.Error("no");
  EXPECT_FALSE(fs::exists(dir_ / "quiet.log"));
  log.Log(Level::kPanic, "yes");
  auto lines = Lines(dir_ / "quiet.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "panic");
}

TEST_F(TempDir, MissingFolderWritesInWorkingDirectory) {
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto factory = NewStructuredLogger(json{{"level", "info"}});
  factory->Logger("relative").Info("here");
  fs::current_path(cwd);
  EXPECT_EQ(Lines(dir_ / "relative.log").size(), 1u);
}

TEST_F(TempDir, GenWriterUsesRotationSettings) {
  Config config{.level = "info", .file_path = (dir_ / "g.log").string(), .max_size = 1};
  auto w = config.GenWriter();
  EXPECT_THROW(w->Write(std::string(1024 * 1024 + 1, 'x')), vask::errors::Error);
  w->Write("ok\n");
  EXPECT_TRUE(fs::exists(dir_ / "g.log"));
}

TEST_F(TempDir, DebugLevelAlsoWritesToStandardOutput) {
  auto factory = NewStructuredLogger(Section({{"level", "debug"}}));
  auto log = factory->Logger("dbg");
  std::fflush(stdout);
  std::string path = (dir_ / "stdout.txt").string();
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
  log.Debug("to both");
  ::dup2(saved, 1);
  ::close(saved);
  auto printed = Lines(path);
  auto filed = Lines(dir_ / "dbg.log");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed, filed);
  EXPECT_EQ(printed[0]["msg"], "to both");
}

}  // namespace
}  // namespace sundrel::log
