#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/network/ports.h"
#include "internal/network/source_testing.h"

namespace sundrel::network {
namespace {

orvane::network::Interface Addr(std::string family, std::string address, std::string mac = "aa:bb") {
  orvane::network::Interface i;
  i.family = std::move(family);
  i.address = std::move(address);
  i.mac = std::move(mac);
  return i;
}

TEST(NetworkInterfaces, LayoutWithLinkSpeeds) {
  FakeSource net;
  net.network = orvane::network::Network{};
  // The IPv6 entry stands first, so the search has to go past it to find the IPv4 one.
  net.network->interfaces["eth1"] = {Addr("IPv6", "fe80::1"), Addr("IPv4", "10.0.0.5", "00:11")};
  net.network->interfaces["eth2"] = {Addr("IPv6", "fe80::2")};
  // eth2 has a speed here but no IPv4 address, so its empty link_speed below shows that speeds are
  // filled in for connected ports only.
  net.clients = {{"eth1", "", true, 25000}, {"eth2", "", true, 10000}};
  // Id 500 is not in the default table; a result for it proves that the table passed in is the one
  // used.
  std::map<int, int> table{{500, 5}};
  auto list = GetNetworkInterfaces(500, &net, table);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].interface_name, "eth0");
  EXPECT_FALSE(list[0].connected);
  EXPECT_TRUE(list[1].connected);
  EXPECT_EQ(list[1].interface, "sfp28");
  EXPECT_EQ(list[1].max_speed, "25 GbE");
  EXPECT_EQ(list[1].link_speed, "25 GbE");
  EXPECT_EQ(list[1].address, "10.0.0.5");
  EXPECT_EQ(list[1].mac, "00:11");
  // Only IPv6 entries: not connected, no link speed.
  EXPECT_FALSE(list[2].connected);
  EXPECT_EQ(list[2].address, "");
  EXPECT_EQ(list[2].link_speed, "");
  EXPECT_EQ(list[3].interface, "aggregate-sfp28");

  EXPECT_TRUE(GetNetworkInterfaces(501, &net, table).empty());
  EXPECT_TRUE(GetNetworkInterfaces(500, nullptr, table).empty());
  // Without a network description the four ports are still listed, and the client records alone do
  // not make eth1 connected.
  net.network.reset();
  auto unknown = GetNetworkInterfaces(500, &net, table);
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_FALSE(unknown[1].connected);
}

TEST(NetworkInterfaces, DefaultTableCoversNineModels) {
  EXPECT_EQ(DefaultPortLayoutBySysID().size(), 9u);
  int layout3 = 0;
  for (const auto& [id, layout] : DefaultPortLayoutBySysID()) layout3 += layout == 3;
  EXPECT_EQ(layout3, 4);
}

TEST(NetworkInterfaces, LinkSpeedNames) {
  struct {
    int mbps;
    const char* name;
  } cases[] = {{10, "MbE"}, {100, "FE"}, {1000, "GbE"}, {2500, "2.5 GbE"}, {5000, "5 GbE"},
               {10000, "10 GbE"}, {25000, "25 GbE"}, {100000, "100 GbE"}, {1200, ""}, {0, ""}};
  for (const auto& c : cases) EXPECT_EQ(LinkSpeedName(c.mbps), c.name) << c.mbps;
}

TEST(Validation, IPs) {
  for (const char* ok : {"::1", "10.0.0.1", "fe80::1", "::ffff:10.0.0.1", "2001:db8::8a2e:370:7334"}) {
    EXPECT_TRUE(IsValidIP(ok)) << ok;
  }
  for (const char* bad : {"10.0.0.1/24", "10.0.0.256", "[::1]", "fe80::1%eth0", "", "1.2.3", "host"}) {
    EXPECT_FALSE(IsValidIP(bad)) << bad;
  }
}

TEST(Validation, Hostnames) {
  // "x.123" passes because only the first label needs a letter. "Bücher.example" passes in its
  // encoded, lower-case form.
  for (const char* ok : {"nas-01.local", "NAS", "Bücher.example", "a", "1a.example", "x.123"}) {
    EXPECT_TRUE(IsValidHostname(ok)) << ok;
  }
  // "nas." and "nas..local" fail on an empty label, "123" only on the missing letter.
  for (const char* bad : {"192.168.1.10", "-nas", "nas.", "nas..local", "", "nas-.local", "na_s", "123"}) {
    EXPECT_FALSE(IsValidHostname(bad)) << bad;
  }
  // One character over the limit of 255, and otherwise well formed, so only the length can reject
  // it.
  EXPECT_FALSE(IsValidHostname(std::string(256, 'a')));
  EXPECT_FALSE(IsValidHostname("\xff\xfe"));
}

TEST(Validation, Punycode) {
  // The capital B survives: ToASCII does not change case, IsValidHostname lowers it afterwards.
  EXPECT_EQ(ToASCII("Bücher.example"), "xn--Bcher-kva.example");
  EXPECT_EQ(ToASCII("münchen"), "xn--mnchen-3ya");
  EXPECT_EQ(ToASCII("日本"), "xn--wgv71a");
  EXPECT_EQ(ToASCII("plain.host"), "plain.host");
  // 0xC3 announces a two-byte sequence, but the text ends after it.
  EXPECT_FALSE(ToASCII("bad\xc3"));
}

TEST(Versions, Compare) {
  struct {
    const char *l, *r;
    int want;
  } cases[] = {{"2.1.75", "2.1.75.0", 0}, {"2.1.80", "2.1.75", 1}, {"2.10", "2.9", 1}, {"2.1.74", "2.1.75", -1},
               {"2.1.75a", "2.1.75", 1}, {"2.1", "2.1.75a", -1}, {"2.1.75a", "2.1", 1}, {"3", "2.9.9", 1}};
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.l, c.r), c.want) << c.l << " vs " << c.r;
  EXPECT_EQ(UpstreamVersion("1:2.1.75-3"), "2.1.75");
  EXPECT_EQ(UpstreamVersion("2.1.75-3+deb12-1"), "2.1.75-3+deb12");
  EXPECT_EQ(UpstreamVersion("2.1.75"), "2.1.75");
}

// Stand-in tools on PATH that print what a test sets.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("m3b-tools-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // Writes an executable script, replacing an earlier one of the same name, so a test can change
  // the answer between two checks. The output goes between single quotes in the script and must
  // not contain one itself.
  void Tool(const std::string& name, const std::string& out, int code) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of the statement, so the script is complete before
    // its mode is set and it is run.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' '" << out << "'\nexit " << code << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(FakeTools, KernelModuleByExitStatus) {
  Tool("modinfo", "filename: x", 0);
  EXPECT_TRUE(CheckKernelModule("target_core_mod"));
  Tool("modinfo", "", 1);
  EXPECT_FALSE(CheckKernelModule("target_core_mod"));
}

TEST_F(FakeTools, PackageStatusAndVersion) {
  Tool("dpkg-query", "install ok installed 1:2.1.75-3", 0);
  EXPECT_TRUE(CheckDebianPackageVersion("python3-rtslib-fb", "2.1.75"));
  EXPECT_FALSE(CheckDebianPackageVersion("python3-rtslib-fb", "2.1.76"));
  // The version is above the minimum, so only the status words can make this fail.
  Tool("dpkg-query", "deinstall ok config-files 2.1.80", 0);
  EXPECT_FALSE(CheckDebianPackageVersion("python3-rtslib-fb", "2.1.75"));
  // With no version the output has three fields: too few for the version check, but just what the
  // installed check expects.
  Tool("dpkg-query", "install ok installed", 0);
  EXPECT_FALSE(CheckDebianPackageVersion("python3-rtslib-fb", "2.1.75"));
  EXPECT_TRUE(CheckDebianPackageInstalled("targetcli-fb"));
  // The right text with a failing exit status still counts as not installed.
  Tool("dpkg-query", "install ok installed", 1);
  EXPECT_FALSE(CheckDebianPackageInstalled("targetcli-fb"));
  Tool("dpkg-query", "install ok half-installed", 0);
  EXPECT_FALSE(CheckDebianPackageInstalled("targetcli-fb"));
}

TEST(RealTools, MissingCommandAndRealPackage) {
  // The real dpkg database: the compiler is installed here, a made-up name is not.
  EXPECT_TRUE(CheckDebianPackageInstalled("g++"));
  EXPECT_TRUE(CheckDebianPackageVersion("g++", "4.0"));
  EXPECT_FALSE(CheckDebianPackageVersion("g++", "999"));
  EXPECT_FALSE(CheckDebianPackageInstalled("no-such-package-m3b"));
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string old = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  // With no directory to search, neither command can be started, and the checks answer false
  // instead of throwing.
  EXPECT_FALSE(CheckKernelModule("x"));
  EXPECT_FALSE(CheckDebianPackageInstalled("g++"));
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace sundrel::network
