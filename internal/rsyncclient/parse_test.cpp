#include "internal/rsyncclient/parse.h"

#include <gtest/gtest.h>

#include "internal/rsyncclient/client.h"
#include "internal/rsyncclient/hosts.h"

namespace sundrel::rsyncclient {
namespace {

std::string ValidationError(std::string_view host, std::string_view user, std::string_view pw,
                            std::string_view transport) {
  try {
    ValidateRemoteConfig(host, 0, user, pw, transport);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ValidateRemoteConfig, Table) {
  struct Case {
    const char* host;
    const char* user;
    const char* pw;
    const char* transport;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "u", "p", "", "host is required"},
      {"-oProxyCommand=x", "u", "p", "", R"(invalid host: "-oProxyCommand=x")"},
      {"-1", "u", "p", "", R"(invalid host: "-1")"},
      {"host name", "u", "p", "", R"(invalid host: "host name")"},
      {"nas_1", "u", "p", "", R"(invalid host: "nas_1")"},
      {"fe80::1", "u", "p", "", ""},
      {"10.0.0.1", "u", "p", "daemon", ""},
      {"nas.lan", "", "p", "", R"(invalid user: "")"},
      {"nas.lan", "-e/bin/echo", "p", "", R"(invalid user: "-e/bin/echo")"},
      {"nas.lan", "a b", "p", "", R"(invalid user: "a b")"},
      {"nas.lan", "u.s-e_r", "", "", "password is required"},
      {"nas.lan", "u", "p", "ftp", R"(invalid transport: "ftp")"},
      {"nas.lan", "u", "p", "sshPath", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidationError(c.host, c.user, c.pw, c.transport), c.want) << c.host;
}

TEST(Patterns, ModulesPathsAndDotDot) {
  EXPECT_TRUE(IsModuleName("Photos (2024) it's+more_x.y-z"));
  EXPECT_TRUE(IsModuleName("Fotos Überall 写真 ☀"));
  EXPECT_FALSE(IsModuleName("a/b"));
  EXPECT_FALSE(IsModuleName("a;b"));
  EXPECT_FALSE(IsModuleName(""));
  EXPECT_TRUE(IsSubPath("2024/Trip (1)/day 2"));
  EXPECT_FALSE(IsSubPath("a\tb"));
  EXPECT_FALSE(IsSubPath("a$b"));
  EXPECT_TRUE(ContainsDotDot("a/../b"));
  EXPECT_TRUE(ContainsDotDot(".."));
  EXPECT_FALSE(ContainsDotDot("a/..b/c.."));
  EXPECT_EQ(RsyncHost("fe80::1"), "[fe80::1]");
  EXPECT_EQ(RsyncHost("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(RsyncHost("nas.lan"), "nas.lan");
}

TEST(Listings, ModulesAndDirectoryLines) {
  const auto mods = ParseModuleList("media          \tMedia files\n  \nempty\n\t no name\nlocked   \t\n");
  ASSERT_EQ(mods.size(), 4u);
  EXPECT_EQ(mods[0].name, "media");
  EXPECT_EQ(mods[0].comment, "Media files");
  EXPECT_EQ(mods[1].name, "empty");
  EXPECT_EQ(mods[2].name, "no name");  // the line is trimmed before the split
  EXPECT_EQ(mods[3].name, "locked");
  EXPECT_EQ(mods[3].comment, "");

  const auto entries = ParseDirList(
      "drwxr-xr-x          4,096 2024/03/05 10:11:12 .\n"
      "drwxr-xr-x          4,096 2024/03/05 10:11:12 photos/\n"
      "-rw-r--r--      1,234,567 2023/12/31 23:59:59 a b.jpg\n"
      "lrwxrwxrwx              6 2024/01/01 00:00:00 link -> target\n"
      "garbage line\n"
      "drwxr-xr-x          4,096 2024/03/05 10:11:12 ..\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "photos");
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[0].size, 4096);
  EXPECT_EQ(entries[1].name, "a b.jpg");
  EXPECT_EQ(entries[1].path, "a b.jpg");
  EXPECT_EQ(entries[1].size, 1234567);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(entries[1].mod_time.time_since_epoch()).count(),
            1704067199);
  EXPECT_EQ(entries[2].name, "link");
  EXPECT_FALSE(entries[2].is_dir);
}

TEST(Progress, TokensSpeedsAndTimes) {
  auto p = ParseProgress("      1,234,567  45%   12.34MB/s    0:01:23");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes_transferred, 1234567);
  EXPECT_DOUBLE_EQ(p->progress, 0.45);
  EXPECT_EQ(p->speed, "12.34MB/s");
  EXPECT_DOUBLE_EQ(p->speed_bps, 12.34 * 1048576);
  EXPECT_EQ(p->eta, 83);
  p = ParseProgress("0  0%  0.00kB/s  0:00:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->progress, 0);
  EXPECT_EQ(p->speed_bps, 0);
  EXPECT_EQ(p->eta, 0);
  EXPECT_FALSE(ParseProgress("receiving incremental file list"));
  // A file name line, even one that holds a percent sign or a rate, is no
  // progress; a progress line keeps its counters after the time.
  EXPECT_FALSE(ParseProgress("d7/100% done.txt"));
  EXPECT_FALSE(ParseProgress("d7/speed 5MB/s 10% 0:00:01.txt"));
  p = ParseProgress("         24,576  12%   11.72kB/s    0:00:02 (xfr#6, ir-chk=1094/1201)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes_transferred, 24576);
  EXPECT_DOUBLE_EQ(p->progress, 0.12);
  EXPECT_EQ(p->eta, 2);
  EXPECT_DOUBLE_EQ(ParseSpeedBps("2.50GB/s"), 2.5 * 1073741824.0);
  EXPECT_DOUBLE_EQ(ParseSpeedBps("3TB/s"), 3 * 1099511627776.0);
  EXPECT_DOUBLE_EQ(ParseSpeedBps("512B/s"), 512);
  EXPECT_EQ(ParseSpeedBps("12xB/s"), 0);
  EXPECT_EQ(ParseSpeedBps(""), 0);
  EXPECT_EQ(ParseETA("1:02:03"), 3723);
  EXPECT_EQ(ParseETA("02:03"), 0);
  EXPECT_EQ(ParseETA("1:x:03"), 3603);
}

SyncParams Params(std::string module = "media") {
  SyncParams p;
  p.module = std::move(module);
  p.destination = "/data/dst";
  return p;
}

TEST(SyncArgs, OptionsAndRefusals) {
  RemoteConfig cfg{"nas.lan", 0, "u", "p", "daemon"};
  auto p = Params();
  EXPECT_EQ(SyncArgs(cfg, p),
            (std::vector<std::string>{"rsync", "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2",
                                      "--omit-dir-times", "--mkpath", "--", "u@nas.lan::media/", "/data/dst"}));
  p.bw_limit_kbps = 500;
  p.ignore_existing = p.partial = p.checksum = true;
  p.chown_group = "backup-users";
  p.chmod_dirs = "0770";
  p.chmod_files = "0660";
  p.sub_path = "2024/trip";
  EXPECT_EQ(SyncArgs(cfg, p),
            (std::vector<std::string>{"rsync", "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2",
                                      "--bwlimit=500", "--ignore-existing", "--partial", "--checksum",
                                      "--chown=:backup-users", "--chmod=D0770,F0660", "--omit-dir-times", "--mkpath",
                                      "--", "u@nas.lan::media/2024/trip/", "/data/dst"}));
  p = Params();
  p.bw_limit_kbps = -3;
  p.chmod_files = "0660";
  auto a = SyncArgs(cfg, p);
  EXPECT_EQ(std::count(a.begin(), a.end(), "--chmod=F0660"), 1);
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const std::string& s) { return s.rfind("--bwlimit", 0) == 0; }), 0);
  p = Params();
  p.chmod_dirs = "0770";
  a = SyncArgs(cfg, p);
  EXPECT_EQ(std::count(a.begin(), a.end(), "--chmod=D0770"), 1);

  RemoteConfig v6{"fe80::1", 0, "u", "p", "sshPath"};
  p = Params("");
  p.remote_path = "/srv/photos";
  EXPECT_EQ(SyncArgs(v6, p)[9], "u@[fe80::1]:/srv/photos/");

  struct Refusal {
    std::function<void(SyncParams&)> set;
    std::string transport;
    const char* want;
  };
  const std::vector<Refusal> refusals = {
      {[](SyncParams& s) { s.remote_path = "/"; }, "sshPath", R"(invalid remote path characters: "/")"},
      {[](SyncParams& s) { s.remote_path = "srv"; }, "sshPath", R"(invalid remote path: "srv")"},
      {[](SyncParams& s) { s.remote_path = "/srv/../etc"; }, "sshPath", R"(invalid remote path (contains ..): "/srv/../etc")"},
      {[](SyncParams& s) { s.module = ""; }, "ssh", R"(invalid rsync module name: "")"},
      {[](SyncParams& s) { s.module = ".."; }, "", R"(invalid rsync module name: "..")"},
      {[](SyncParams& s) { s.sub_path = "a/../../b"; }, "daemon", R"(invalid rsync sub path: "a/../../b")"},
      {[](SyncParams& s) { s.sub_path = "a;b"; }, "daemon", R"(invalid rsync sub path: "a;b")"},
      {[](SyncParams& s) { s.destination = "rel"; }, "daemon", R"(invalid destination: "rel")"},
      {[](SyncParams& s) { s.chown_group = "a:b"; }, "daemon", R"(invalid chown group: "a:b")"},
      {[](SyncParams& s) { s.chmod_dirs = "777777"; }, "daemon", R"(invalid chmod dirs: "777777")"},
      {[](SyncParams& s) { s.chmod_files = "0680"; }, "daemon", R"(invalid chmod files: "0680")"},
  };
  for (const auto& r : refusals) {
    auto sp = Params();
    sp.remote_path = "/srv";
    r.set(sp);
    RemoteConfig c{"nas.lan", 0, "u", "p", r.transport};
    try {
      SyncArgs(c, sp);
      ADD_FAILURE() << r.want;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), r.want);
    }
  }
}

TEST(BlockedHosts, AddressesAndNames) {
  struct Case {
    const char* ip;
    bool blocked;
    bool blocked_with_loopback_allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false},       {"127.0.0.2", true, false},   {"::1", true, false},
      {"::ffff:127.0.0.1", true, false}, {"0.0.0.0", true, true},     {"0.1.2.3", true, true},
      {"::", true, true},               {"169.254.169.254", true, true}, {"169.254.1.1", true, true},
      {"::ffff:169.254.169.254", true, true}, {"fe80::1", true, true}, {"224.0.0.251", true, true},
      {"ff02::1", true, true},          {"10.0.0.1", false, false},   {"192.168.1.2", false, false},
      {"8.8.8.8", false, false},        {"2001:db8::1", false, false}, {"224.0.1.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBlockedIP(c.ip), c.blocked) << c.ip;
    EXPECT_EQ(IsBlockedIP(c.ip, true), c.blocked_with_loopback_allowed) << c.ip;
  }
  EXPECT_THROW(CheckHostAllowed("localhost"), vask::errors::Error);
  EXPECT_NO_THROW(CheckHostAllowed("localhost", true));
  EXPECT_THROW(CheckHostAllowed("169.254.169.254", true), vask::errors::Error);
  try {
    CheckHostAllowed("::1");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), R"(invalid host: "::1")");
  }
  EXPECT_FALSE(ResolveProbeHost("127.0.0.1").has_value());
  EXPECT_EQ(ResolveProbeHost("127.0.0.1", true), "127.0.0.1");
  EXPECT_EQ(ResolveProbeHost("10.1.2.3"), "10.1.2.3");
}

}  // namespace
}  // namespace sundrel::rsyncclient
