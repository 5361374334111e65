/*
 * Tests the listing end to end and the decoder on its own. The fixture writes a shell script under
 * the tool's name into a temporary directory and puts that directory first on PATH, so
 * ListExtStorage starts a real process whose output, exit status and duration each test chooses.
 * The last test calls ParseExtStorageList directly with malformed lists.
 */
#include "internal/usb/usb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::usb {
namespace {

namespace fs = std::filesystem;

// Covers both forms of a number field (bare and quoted), a null one, the largest unsigned 64-bit
// size, a label differing from "EFI" only in case, and a disk whose children are null.
constexpr const char* kList = R"([
  {"disk_info": {"path": "/dev/sdb", "model": "Flash", "vendor": "ACME", "size": 64000000000, "serial": "S1"},
   "children": [
     {"path": "/dev/sdb1", "size": 209715200, "partuuid": "p-1", "uuid": "AB12-CD34", "fstype": "vfat",
      "mountpoint": "", "fssize": 209715200, "fsused": 1024.5, "label": "EFI", "rw_status": "rw"},
     {"path": "/dev/sdb2", "size": 18446744073709551615, "uuid": "u-2", "fstype": "exfat",
      "fssize": "63000000000", "fsused": null, "label": "efi", "rw_status": "ro"}
   ]},
  {"disk_info": {"path": "/dev/sdc"}, "children": null}
])";

// A stand-in for the firmware tool, first on PATH.
class ExtStorageToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/usb-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change of the variable. PATH belongs to the whole process, so TearDown has to put it back.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Installs the script: it first records its arguments, one per line, for Args() and then runs
  // body. The temporary ofstream closes at the end of its statement, so the script is complete on
  // disk before it is made executable and started.
  void Tool(const std::string& body) {
    fs::path p = dir_ / "zextstorage";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir_ / "args").string() << "\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Args() const {
    std::ifstream in(dir_ / "args");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(ExtStorageToolTest, ListsTheToolOutput) {
  std::ofstream(dir_ / "list.json") << kList;
  Tool("cat " + (dir_ / "list.json").string());
  std::vector<ExtStorage> got = ListExtStorage();
  EXPECT_EQ(Args(), "list\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].disk_info.path, "/dev/sdb");
  EXPECT_EQ(got[0].disk_info.size, 64000000000);
  ASSERT_EQ(got[0].children.size(), 2u);
  const ExtStorageChild& efi = got[0].children[0];
  EXPECT_EQ(efi.uuid, "AB12-CD34");
  EXPECT_EQ(efi.fs_size, "209715200");
  EXPECT_EQ(efi.fs_used, "1024.5");
  EXPECT_TRUE(efi.IsEFI());
  const ExtStorageChild& data = got[0].children[1];
  EXPECT_EQ(data.size, 18446744073709551615ull);
  EXPECT_EQ(data.fs_size, "63000000000");
  EXPECT_EQ(data.fs_used, "");
  EXPECT_FALSE(data.IsEFI()) << "the label must be exactly EFI";
  EXPECT_TRUE(got[1].children.empty());
}

TEST_F(ExtStorageToolTest, FailingRunCarriesItsOutput) {
  Tool("echo 'no bus' >&2; exit 3");
  try {
    ListExtStorage();
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "list usb failed: exit status 3: no bus\n");
  }
}

TEST_F(ExtStorageToolTest, AHungToolEndsAtTheDeadline) {
  Tool("echo 'waiting for the bus' >&2; sleep 60");
  try {
    // The script would sleep for 60 seconds, so only the 300 ms limit can end the run in time. The
    // text echoed before the sleep must still reach the message.
    ListExtStorage(std::chrono::milliseconds(300));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "list usb failed: zextstorage timed out after 300ms: waiting for the bus\n");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
}

TEST_F(ExtStorageToolTest, UndecodableOutputIsAnError) {
  Tool("echo '[{\"disk_info\": '");
  try {
    ListExtStorage();
    FAIL();
  } catch (const vask::errors::Error& e) {
    // rfind from position 0 matches only a prefix; the rest is the JSON library's own wording and
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("unmarshal usb list result failed: ", 0), 0u) << e.what();
  }
}

// In order: an object in place of the list, a quoted size, a negative unsigned size, a text that
// is no number, a numeric label and empty input.
TEST(ParseExtStorageListTest, RefusesMistypedFields) {
  for (const char* bad : {R"({"disk_info":{}})", R"([{"disk_info":{"size":"12"}}])",
                          R"([{"children":[{"size":-1}]}])", R"([{"children":[{"fssize":"12abc"}]}])",
                          R"([{"children":[{"label":7}]}])", ""}) {
    EXPECT_THROW(ParseExtStorageList(bad), vask::errors::Error) << bad;
  }
  EXPECT_TRUE(ParseExtStorageList("null").empty());
  EXPECT_TRUE(ParseExtStorageList("[]").empty());
}

}  // namespace
}  // namespace sundrel::usb
