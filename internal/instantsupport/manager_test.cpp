/*
 * Runs the support manager against a temporary folder tree and checks what lands on disk, what
 * List reports and which error kind a refused call throws. The fixture supplies settings, a
 * configuration with planted secrets, a clock that advances by itself and a callback that records
 * announced keys. A typical test adjusts settings_, calls Make, starts a collection with Collect
 * and then polls through Settled, because collecting goes on after Collect has returned. Where the
 * order of events matters, promises tell the test how far a collection has come or hold it there.
 */
#include "internal/instantsupport/manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/archive/jobs/staged_file.h"
#include "vask/errors/error.h"

namespace sundrel::instantsupport {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// These three values are planted in the configuration and in the log files. The archive test then
// searches the whole archive for them, so they must be distinctive enough not to turn up in it by
// chance.
constexpr const char* kDbPassword = "pg-Sup3r-s3cret-77";
constexpr const char* kCloudToken = "tok-9b1d7e52aa";
constexpr const char* kClientSecret = "cs-4f0e11c2b3";

// The entries of a zip, read back with libarchive's reader.
std::map<std::string, std::string> ReadZip(const fs::path& path) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // An EXPECT is used because the ASSERT macros return without a value and so can't stand in a
  // function that returns a map. If the open fails, the header loop ends at once and the caller
  // gets an empty map.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    // archive_read_data gives 0 at the end of an entry and a negative value on an error. Both end
    // the loop, so a damaged entry comes back shortened.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    out[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  return out;
}

class InstantSupportTest : public ::testing::Test {
 protected:
  // The process id and test name keep the trees of parallel test processes apart, and the first
  // remove_all clears what an earlier run with the same id may have left. The support folder
  // itself is not created here, so the manager has to make it, parent included.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("instantsupport-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "logs");
    settings_.dir = (root_ / "state" / "support").string();
  }
  void TearDown() override {
    // The manager goes first, while the folder and the members its callbacks use still exist. Left
    // to the implicit destructor, it would outlive mu_, ready_cv_, ready_ and ticks_, which are
    // declared after it and so are destroyed before it.
    manager_.reset();
    fs::remove_all(root_);
  }

  // Places the secrets at different depths: two in objects one level down, and one inside an
  // object within an array element, so redaction has to descend through arrays as well.
  json Config() const {
    return json{{"database", {{"hostname", "127.0.0.1"}, {"user", "sundrel"}, {"password", kDbPassword}}},
                {"cloud", {{"accessToken", kCloudToken}, {"baseUrl", "https://cloud.example"}}},
                {"remotes", json::array({{{"name", "gd"}, {"oauth", {{"clientSecret", kClientSecret}}}}})},
                {"log", {{"folder", (root_ / "logs").string()}}}};
  }

  // Builds a manager from the present settings_, so a test must change those before the call. A
  // second call replaces the manager and leaves references from the first one dangling. The tick
  // counter is not reset, so issues of the new manager are still dated later than the old ones.
  Manager& Make(std::vector<Source> sources = {}) {
    Deps deps;
    deps.log_folder = (root_ / "logs").string();
    deps.config = [this] { return Config(); };
    deps.sources = std::move(sources);
    deps.on_ready = [this](const Issue& issue) {
      // The callback may run on another thread than the test's, so ready_ is changed under the
      // mutex that ToldOf holds while reading it.
      std::lock_guard lock(mu_);
      ready_.push_back(issue.key);
      ready_cv_.notify_all();
    };
    // Each collection a millisecond apart, whatever the machine's speed.
    deps.clock = [this] { return std::chrono::system_clock::time_point(1798810000000ms) + (ticks_++) * 1ms; };
    manager_ = std::make_unique<Manager>(settings_, std::move(deps));
    return *manager_;
  }

  // Waits until the issue has left "collecting".
  Issue Settled(const std::string& key) {
    // Polls every 10 ms for up to 20 s, on the steady clock so that a change of the system time
    // can't shorten or stretch the wait.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      for (const auto& issue : manager_->List()) {
        // A failed collection ends the wait just as a finished one does, so callers that need an
        // archive must check the state themselves.
        if (issue.key == key && issue.state != kStateCollecting) return issue;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The failure is recorded without ending the test, and the caller goes on with a default
    // Issue.
    ADD_FAILURE() << "collection " << key << " did not end";
    return {};
  }

  // The keys whose administrators were told, once `key` is among them: the
  // collection tells them after it has ended.
  std::vector<std::string> ToldOf(const std::string& key) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so a notice that came earlier is not missed.
    // After a time-out the list is returned as it stands, and the caller's comparison fails.
    ready_cv_.wait_for(lock, 20s, [&] { return std::find(ready_.begin(), ready_.end(), key) != ready_.end(); });
    return ready_;
  }

  void WriteLog(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // collection can read it.
    std::ofstream(root_ / "logs" / name) << text;
  }

  fs::path root_;
  Settings settings_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::vector<std::string> ready_;
  std::atomic<int> ticks_{0};
};

// Plants the secrets in the shapes logs tend to carry: a JSON payload, a query parameter,
// key=value pairs, the password part of a URL and a bearer header. Each must vanish while the
// harmless text around it stays.
TEST_F(InstantSupportTest, ArchiveHoldsLogsConfigAndSourcesWithoutSecrets) {
  WriteLog("app.log", std::string("2027-01-01T10:00:00Z [info] app - started marker-line-1\n") +
                          "2027-01-01T10:00:01Z [info] database - connect with payload: {\"user\":\"sundrel\",\"password\":\"" +
                          kDbPassword + "\"}\n" + "2027-01-01T10:00:02Z [info] http - GET /api/x?access_token=" +
                          kCloudToken + "&page=2\n" + "2027-01-01T10:00:03Z [warning] rclone - remote set token=" +
                          kCloudToken + " client_secret=" + kClientSecret + "\n" +
                          "2027-01-01T10:00:04Z [error] database - dial postgres://sundrel:" + kDbPassword +
                          "@127.0.0.1/sundrel failed\n");
  WriteLog("shttp.log", std::string("{\"level\":\"info\",\"msg\":\"/api/v1/x\",\"headers\":{\"Authorization\":\"Bearer ") +
                            kCloudToken + "\"},\"status\":200}\n");
  // Not a log, and a link out of the folder: neither is read.
  WriteLog("notes.txt", std::string("password ") + kDbPassword + "\n");
  std::ofstream(root_ / "elsewhere.log") << "outside-marker\n";
  fs::create_symlink(root_ / "elsewhere.log", root_ / "logs" / "linked.log");

  // One source answers and the other throws. The throwing one must not fail the collection: its
  // entry holds the exception's text under "error" instead.
  auto& m = Make({{"status", [] { return json{{"controllerStatus", "READY"}, {"version", "1.2.3"}}; }},
                  {"pools", []() -> json { throw std::runtime_error("pools unreadable"); }}});
  const std::string key = m.Collect();
  const Issue issue = Settled(key);
  ASSERT_EQ(issue.state, kStateReady) << issue.error;
  EXPECT_GT(issue.size, 0);

  const auto entries = ReadZip(fs::path(settings_.dir) / (key + ".zip"));
  // This has to be an ASSERT, since the at() calls below would throw for a missing entry.
  ASSERT_TRUE(entries.count("config.json") && entries.count("status.json") && entries.count("pools.json") &&
              entries.count("logs/app.log") && entries.count("logs/shttp.log"));
  EXPECT_FALSE(entries.count("logs/notes.txt") || entries.count("logs/linked.log"));
  std::string all;
  // Entry names are joined in along with the contents, so a secret used in a file name would be
  // found too.
  for (const auto& [name, data] : entries) all += name + "\n" + data + "\n";
  for (const char* secret : {kDbPassword, kCloudToken, kClientSecret}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in the archive:\n" << all;
  }
  EXPECT_EQ(all.find("outside-marker"), std::string::npos);
  // What is not secret stays readable.
  EXPECT_NE(entries.at("logs/app.log").find("marker-line-1"), std::string::npos);
  // This parameter directly follows the token in the same query string, which shows that redaction
  // stops at the "&" instead of eating the rest of the line.
  EXPECT_NE(entries.at("logs/app.log").find("page=2"), std::string::npos);
  const json config = json::parse(entries.at("config.json"));
  EXPECT_EQ(config["database"]["password"], "REDACTED");
  EXPECT_EQ(config["database"]["hostname"], "127.0.0.1");
  EXPECT_EQ(config["remotes"][0]["oauth"]["clientSecret"], "REDACTED");
  EXPECT_EQ(json::parse(entries.at("status.json"))["controllerStatus"], "READY");
  EXPECT_EQ(json::parse(entries.at("pools.json"))["error"], "pools unreadable");

  EXPECT_EQ(ToldOf(key), std::vector<std::string>{key});
}

TEST_F(InstantSupportTest, ListsAndDeletesIssues) {
  auto& m = Make();
  const std::string first = m.Collect();
  Settled(first);
  const std::string second = m.Collect();
  Settled(second);
  auto issues = m.List();
  ASSERT_EQ(issues.size(), 2u);
  // The order is certain because the fixture's clock gives a later time at each call, so the
  // second issue can't share the first one's millisecond.
  EXPECT_EQ(issues[0].key, second);  // newest first
  EXPECT_EQ(issues[1].key, first);
  EXPECT_EQ(issues[0].state, kStateReady);
  EXPECT_LT(issues[1].created_at, issues[0].created_at);
  const json j = ToJSON(issues[0]);
  EXPECT_EQ(j["key"], second);
  EXPECT_EQ(j["state"], "ready");
  EXPECT_EQ(j["size"], issues[0].size);
  EXPECT_TRUE(j["createdAt"].get<std::string>().ends_with("Z"));

  m.Delete(first);
  EXPECT_FALSE(fs::exists(fs::path(settings_.dir) / (first + ".zip")));
  issues = m.List();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].key, second);
  try {
    m.Delete(first);
    // FAIL returns from the test and throws nothing, so the catch below can't swallow it.
    FAIL() << "a deleted issue was deleted again";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
}

TEST_F(InstantSupportTest, KeysThatNameNoIssueAreRefused) {
  auto& m = Make();
  const std::string key = m.Collect();
  Settled(key);
  // Files beside and above the folder that a crafted key might reach.
  std::ofstream(fs::path(settings_.dir).parent_path() / "victim.zip") << "x";
  // This file lies in the support folder itself, but its name lacks the form of a key. Delete must
  // refuse it as invalid although the file exists, and List must not show it.
  std::ofstream(fs::path(settings_.dir) / "other.zip") << "x";
  // Malformed keys must give kInvalid, and a well-formed key without an issue kNotFound. The key
  // with an embedded NUL needs its explicit length of 28, the length of a proper key, or the
  // string would end after 24 characters. The last case changes the final character of the real
  // key, a 0 to 1 and anything else to 0, so it always differs.
  const struct {
    std::string key;
    vask::errors::Kind kind;
  } cases[] = {
      {"..", vask::errors::Kind::kInvalid},
      {"../victim", vask::errors::Kind::kInvalid},
      {key + "/..", vask::errors::Kind::kInvalid},
      {"a/b", vask::errors::Kind::kInvalid},
      {std::string("20270101T133506123Z-0a1b\0c3d", 28), vask::errors::Kind::kInvalid},
      {"other", vask::errors::Kind::kInvalid},
      {"", vask::errors::Kind::kInvalid},
      {key.substr(0, key.size() - 1) + (key.back() == '0' ? "1" : "0"), vask::errors::Kind::kNotFound},
  };
  for (const auto& c : cases) {
    try {
      m.Delete(c.key);
      ADD_FAILURE() << "key \"" << c.key << "\" was accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.key << ": " << e.what();
    }
  }
  EXPECT_TRUE(fs::exists(fs::path(settings_.dir).parent_path() / "victim.zip"));
  EXPECT_TRUE(fs::exists(fs::path(settings_.dir) / "other.zip"));
  ASSERT_EQ(m.List().size(), 1u);
}

TEST_F(InstantSupportTest, OldestIssuesGoPastTheBounds) {
  // Three collections against a limit of two: the third pushes out keys[0], both from the list and
  // from the disk.
  settings_.max_issues = 2;
  auto& m = Make();
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(m.Collect());
    Settled(keys.back());
  }
  auto issues = m.List();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].key, keys[2]);
  EXPECT_EQ(issues[1].key, keys[1]);
  EXPECT_FALSE(fs::exists(fs::path(settings_.dir) / (keys[0] + ".zip")));

  // A size bound below two archives keeps the newest alone.
  settings_.max_issues = 10;
  // One byte less than the two present archives together, so those two can't both stay. The count
  // limit was raised just above so that it plays no part.
  settings_.max_total_bytes = issues[0].size + issues[1].size - 1;
  auto& bounded = Make();
  const std::string newest = bounded.Collect();
  Settled(newest);
  issues = bounded.List();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].key, newest);
}

TEST_F(InstantSupportTest, ARequestWhileOneRunsGetsTheRunningKey) {
  std::promise<void> release;
  // A shared future can be copied along with the lambda that captures it, which a plain future
  // can't.
  auto released = release.get_future().share();
  auto& m = Make({{"slow", [released] {
                     released.wait();
                     return json::object();
                   }}});
  const std::string key = m.Collect();
  // The source is still blocked, so the first collection can't have ended, and the second call
  // joins it instead of starting another.
  EXPECT_EQ(m.Collect(), key);
  auto issues = m.List();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].state, kStateCollecting);
  try {
    m.Delete(key);
    ADD_FAILURE() << "the running collection was deleted";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kConflict);
  }
  // Lets the source finish. If an assertion above returns early, the promise's destructor makes
  // the future ready too, so the source is not left waiting.
  release.set_value();
  EXPECT_EQ(Settled(key).state, kStateReady);
  EXPECT_NE(m.Collect(), key);
}

// Telling the administrators may take the mailer's whole time-out; the next
// collection need not wait for it.
TEST_F(InstantSupportTest, ANewCollectionStartsWhileTheLastIsBeingMailed) {
  std::promise<void> mailing, release;
  auto released = release.get_future().share();
  Deps deps;
  deps.on_ready = [&mailing, released, first = true](const Issue&) mutable {
    // Only the first notice signals and blocks. The second must return at once, since setting the
    // same promise twice throws.
    if (!std::exchange(first, false)) return;
    mailing.set_value();
    released.wait();
  };
  manager_ = std::make_unique<Manager>(settings_, std::move(deps));
  const std::string first = manager_->Collect();
  // Waits until the first collection is inside its callback, so the next Collect surely comes
  // while the notice is held up.
  mailing.get_future().wait();
  const std::string second = manager_->Collect();
  EXPECT_NE(second, first);
  EXPECT_EQ(Settled(second).state, kStateReady);
  EXPECT_EQ(Settled(first).state, kStateReady);
  // Lets the held callback return before TearDown destroys the manager.
  release.set_value();
}

TEST_F(InstantSupportTest, StoppedCollectionEndsFailed) {
  std::promise<void> entered;
  auto& m = Make({{"first", [&entered] {
                     entered.set_value();
                     // Keeps the source busy after it has signalled, so Stop arrives while the
                     // collection is still under way.
                     std::this_thread::sleep_for(200ms);
                     return json::object();
                   }},
                  {"second", [] { return json::object(); }}});
  const std::string key = m.Collect();
  entered.get_future().wait();
  m.Stop();
  // The list is read straight after Stop, without Settled, so Stop must return only once the
  // collection has ended.
  const auto issues = m.List();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].state, kStateFailed);
  EXPECT_NE(issues[0].error.find("stopped"), std::string::npos) << issues[0].error;
  EXPECT_FALSE(fs::exists(fs::path(settings_.dir) / (key + ".zip")));
  EXPECT_FALSE(fs::exists(fs::path(settings_.dir) / std::string(archive::jobs::kPartialName)));
  // A stopped manager takes no new collections, yet the failed issue can still be deleted although
  // it has no archive.
  EXPECT_THROW(m.Collect(), vask::errors::Error);
  m.Delete(key);
  EXPECT_TRUE(m.List().empty());
}

TEST_F(InstantSupportTest, FolderIsTheProgramsOwn) {
  auto& m = Make();
  Settled(m.Collect());
  struct stat st{};
  ASSERT_EQ(::stat(settings_.dir.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // would fail the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A folder made wider is narrowed again.
  fs::permissions(settings_.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Listing alone must restore the mode; no new collection is needed.
  m.List();
  ASSERT_EQ(::stat(settings_.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link in the folder's place is refused by every operation, and nothing
  // is written where it points.
  fs::create_directories(root_ / "target");
  fs::rename(settings_.dir, root_ / "moved");
  fs::create_directory_symlink(root_ / "target", settings_.dir);
  // The key given to Delete is well formed, so kForbidden can only come from the folder and not
  // from a check of the key.
  for (const auto& call : std::vector<std::function<void()>>{[&] { m.Collect(); }, [&] { m.List(); },
                                                             [&] { m.Delete("20270101T133506123Z-0a1b2c3d"); }}) {
    try {
      call();
      ADD_FAILURE() << "the linked folder was used";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kForbidden) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(root_ / "target"));
}

TEST(InstantSupportSettings, DefaultsAndRefusals) {
  const Settings defaults = ReadSettings(json());
  EXPECT_EQ(defaults.dir, "/volume1/.srv/.sundrel/support");
  EXPECT_EQ(defaults.max_issues, 5);
  const Settings s = ReadSettings(json{{"dir", "/x"}, {"maxIssues", 3}});
  EXPECT_EQ(s.dir, "/x");
  EXPECT_EQ(s.max_issues, 3);
  EXPECT_EQ(s.max_total_bytes, defaults.max_total_bytes);
  // Covers a wrong type, a number below the allowed range, text in place of a number, and settings
  // that are not an object.
  for (const json& bad : {json{{"dir", 1}}, json{{"maxIssues", 0}}, json{{"maxLogBytes", "big"}}, json(3)}) {
    EXPECT_THROW(ReadSettings(bad), vask::errors::Error) << bad.dump();
  }
}

}  // namespace
}  // namespace sundrel::instantsupport
