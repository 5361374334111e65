// Which drives become modules, under which names, and the file written.

#include "internal/remotebackup/rsyncd/config.h"

#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup::rsyncd {
namespace {

const std::string kBox = "\xE2\x98\x90";

model::SharedDrive Drive(std::string name, std::string status = "active", std::string pool = "p1",
                         bool isolated = false) {
  model::SharedDrive d;
  d.name = std::move(name);
  d.status = std::move(status);
  d.settings.storage_pool_id = std::move(pool);
  d.nfs_isolated = isolated;
  return d;
}

class CollectTest : public ::testing::Test {
 protected:
  std::vector<ModuleInfo> Collect() {
    ModuleSources s;
    s.shared_drives = [this] { return shared_; };
    s.personal_drives = [this] { return personal_; };
    s.shared_data_path = [](const std::string& pool, const std::string& name) {
      return "/volume/" + pool + "/.srv/.sundrel/" + name + "/.data";
    };
    return CollectModules(s, log_.Logger());
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& m : Collect()) out.push_back(m.name);
    return out;
  }
  std::vector<model::SharedDrive> shared_;
  std::vector<PersonalDriveInfo> personal_;
  vask::logger::testing::LogCapture log_;
};

TEST(ModuleNameTest, DisallowedCharactersBecomeABallotBox) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Photos/2024", "Photos" + kBox + "2024"},
      {"a\nb", "a" + kBox + "b"},
      {"[x]#@\\", kBox + "x" + kBox + kBox + kBox + kBox},
      {"Ann's (old) +.-_ 2", "Ann's (old) +.-_ 2"},
      {"Fotos \xC3\xA9t\xC3\xA9 \xE2\x98\x80", "Fotos \xC3\xA9t\xC3\xA9 \xE2\x98\x80"},  // letters and a symbol
      {"tab\there", "tab" + kBox + "here"},
      {"bad\xFFutf8", "bad" + kBox + "utf8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanModuleName(in), want) << in;
}

TEST(ModuleNameTest, ValidationAndDeduplication) {
  EXPECT_NO_THROW(ValidateModuleInfo({"ok", "/volume/a", "c"}));
  const std::vector<std::pair<ModuleInfo, std::string>> bad = {
      {{"", "/a", ""}, "rsyncd module name must not be empty"},
      {{"a/b", "/a", ""}, "rsyncd module name contains forbidden characters: \"a/b\""},
      {{"a", "relative", ""}, "invalid rsyncd module path: \"relative\""},
      {{"a", "/x/a..b", ""}, "invalid rsyncd module path: \"/x/a..b\""},
      {{"a", "/x\n", ""}, "invalid rsyncd module path: \"/x\\n\""},
      {{"a", "/x", "c\rd"}, "rsyncd module comment contains forbidden characters: \"c\\rd\""},
  };
  for (const auto& [m, want] : bad) {
    try {
      ValidateModuleInfo(m);
      ADD_FAILURE() << m.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
  std::set<std::string> taken = {"P", "P_2"};
  EXPECT_EQ(DeduplicateModuleName("P", taken), "P_3");
  for (int i = 2; i <= 100; ++i) taken.insert("P_" + std::to_string(i));
  EXPECT_EQ(DeduplicateModuleName("P", taken), "P");
}

TEST_F(CollectTest, UsableDrivesBecomeModules) {
  shared_ = {Drive("Team"), Drive("Off", "deactivated"), Drive("Iso", "active", "p1", true), Drive("Nowhere", "active", "")};
  personal_ = {{"ann", "ann@example.com", "ann", "/volume/p1/.srv/.sundrel/ann/.data"}};
  const auto got = Collect();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ModuleInfo{"Team", "/volume/p1/.srv/.sundrel/Team/.data", "norvi:shared", false}));
  EXPECT_EQ(got[1], (ModuleInfo{"ann", "/volume/p1/.srv/.sundrel/ann/.data", "norvi:personal", false}));
}

TEST_F(CollectTest, SharedAndPersonalNamesThatClash) {
  shared_ = {Drive("Photos")};
  personal_ = {{"Photos", "ann@example.com", "ann", "/v/ann"}, {"Photos", "", "bob", "/v/bob"}};
  EXPECT_EQ(Names(), (std::vector<std::string>{"Photos (Shared Drive)", "Photos (ann" + kBox + "example.com)",
                                               "Photos (bob)"}));
  shared_ = {Drive("Photos"), Drive("Photos/")};
  personal_ = {{"Photos" + kBox, "", "x", "/v/x"}};
  // "Photos/" and the display name both clean to the same name.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Photos", "Photos" + kBox + " (Shared Drive)", "Photos" + kBox + " (x)"}));
  shared_ = {Drive("Photos (Shared Drive)"), Drive("Photos"), Drive("Photos")};
  personal_ = {};
  EXPECT_EQ(Names(), (std::vector<std::string>{"Photos (Shared Drive)", "Photos (Shared Drive)_2",
                                               "Photos (Shared Drive)_3"}));
}

TEST_F(CollectTest, BadPathsAreSkippedAndReadFailures) {
  personal_ = {{"a..b", "", "x", "/v/a..b"}, {"ok", "", "y", "/v/ok"}};
  EXPECT_EQ(Names(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(log_.Contains("skipping module \"a..b\": invalid rsyncd module path: \"/v/a..b\""));

  ModuleSources s;
  s.shared_drives = []() -> std::vector<model::SharedDrive> { throw vask::errors::Internal("db down"); };
  try {
    CollectModules(s, log_.Logger());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "get shared drives: db down");
  }
  s.shared_drives = [] { return std::vector<model::SharedDrive>{Drive("T")}; };
  s.shared_data_path = [](const std::string&, const std::string& n) { return "/v/" + n; };
  s.personal_drives = []() -> std::vector<PersonalDriveInfo> { throw vask::errors::Internal("users down"); };
  EXPECT_EQ(CollectModules(s, log_.Logger()).size(), 1u);
  EXPECT_TRUE(log_.Contains("failed to list personal drives for rsync config: users down"));
}

TEST(RenderTest, TheFileAdmitsOnlyTheAccount) {
  ConfigSettings settings{"/etc/rsyncd.secrets"};
  const std::string globals =
      "# Auto-generated by sundrel. Do not edit.\n"
      "log file = /data/sundrel/logs/rsyncd.log\n"
      "transfer logging = yes\n"
      "gid = sundrel\n"
      "strict modes = yes\n"
      "secrets file = /etc/rsyncd.secrets\n";
  EXPECT_EQ(RenderConfig({}, "alice", settings), globals + "\n");
  const std::vector<ModuleInfo> modules = {{"Team", "/v/Team", "norvi:shared"}, {"ann", "/v/ann", "norvi:personal"}};
  // No account: nobody could log in, and no module is open to anyone.
  EXPECT_EQ(RenderConfig(modules, "", settings), globals + "\n");
  EXPECT_EQ(RenderConfig(modules, "alice", settings),
            globals +
                "\n[Team]\n    path = /v/Team\n    comment = norvi:shared\n    read only = false\n"
                "    use chroot = no\n    munge symlinks = yes\n    auth users = alice\n"
                "\n[ann]\n    path = /v/ann\n    comment = norvi:personal\n    read only = false\n"
                "    use chroot = no\n    munge symlinks = yes\n    auth users = alice\n"
                "\n");
}

}  // namespace
}  // namespace sundrel::remotebackup::rsyncd
