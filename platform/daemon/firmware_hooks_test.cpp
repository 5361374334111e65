// The firmware's hook calls of the stand-in, received by a hook server of
// the test's own on a real socket.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/control/client.h"
#include "platform/control/extstorage.h"
#include "platform/testing/kind_of.h"
#include "platform/testing/platformd_env.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::platform::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a real HTTP server inside the test and makes it the target of the hooks. Each hook that
// reaches it is kept in order of arrival, so a test can drive the control API or the storage tool
// and then compare the paths and bodies with what it expects. The handler shares received_ and
// answer_ with the test body.
class FirmwareHooksTest : public PlatformdTest {
 protected:
  // The order matters: the base set-up comes first because control() is used here, then the
  // server, because its port goes into the target. Clearing the recorded calls last lets the tests
  // count from zero.
  void SetUp() override {
    PlatformdTest::SetUp();
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          int status = 200;
          {
            std::lock_guard lock(mu_);
            // Parsing with exceptions off turns a malformed body into a discarded value, so the
            // handler does not throw and the comparison in the test fails instead.
            received_.push_back({r.path, json::parse(r.body, nullptr, false)});
            status = answer_;
          }
          w.WriteHeader(status);
          w.Write("{}");
        });
    json target = {{"url", "http://127.0.0.1:" + std::to_string(server_->Port())}};
    control().Call("PUT", "/firmware-hooks/target", &target);
    control().Call("DELETE", "/firmware-hooks/calls");
  }
  void TearDown() override {
    // The handler writes to the fixture's members, so the server goes first, while they still
    // exist. A test may have reset it already; resetting an empty pointer does nothing.
    server_.reset();
    PlatformdTest::TearDown();
  }
  // Returns a copy made under the lock, so a test has to call it again after a further action to
  // see new hooks.
  std::vector<std::pair<std::string, json>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The first partition has a uuid and a file system, the second has neither, so attaching this
  // stick should give one mount and one hook.
  static json Stick(const std::string& uuid) {
    return {{"disk_info", {{"path", "/dev/sdu"}, {"vendor", "Acme"}, {"model", "Stick"}, {"serial", "S1"}}},
            {"children", json::array({{{"path", "/dev/sdu1"}, {"uuid", uuid}, {"fstype", "vfat"}},
                                      {{"path", "/dev/sdu2"}, {"uuid", ""}, {"fstype", ""}}})}};
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, json>> received_;
  // The status the server answers hooks with; a test sets it before the action that sends them.
  int answer_ = 200;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(FirmwareHooksTest, AnAttachedStickIsMountedAndAnnouncedAndAPullAnnouncesItsUnmountAroundIt) {
  json stick = Stick("1A2B-3C4D");
  json out = control().Call("POST", "/usb/attach", &stick);
  EXPECT_EQ(out["mounted"], json::array({"/usbvolume/1A2B-3C4D"}));
  EXPECT_TRUE(fs::is_directory(layout().fs_dir + "/usbvolume/1A2B-3C4D"));
  json listed = control::ReadExtStorage(layout().state_dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["children"][0]["mountpoint"], "/usbvolume/1A2B-3C4D");
  EXPECT_EQ(listed[0]["children"][1]["mountpoint"], "") << "a partition without a file system stays unmounted";
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "/firmware-hooks/usbvolume/mount-bottom");
  EXPECT_EQ(got[0].second, (json{{"volumes", {"/usbvolume/1A2B-3C4D"}}, {"media_type", "usb"}}));

  // Written through the mount point's folder, to show later that a pull leaves the stick's
  // contents alone.
  std::ofstream(layout().fs_dir + "/usbvolume/1A2B-3C4D/kept.txt") << "on the stick";
  json pull = {{"path", "/dev/sdu"}};
  control().Call("POST", "/usb/pull", &pull);
  got = Received();
  // One hook from the attach and two from the pull.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].first, "/firmware-hooks/usbvolume/umount-top");
  EXPECT_EQ(got[2].first, "/firmware-hooks/usbvolume/umount-bottom");
  EXPECT_EQ(control::ReadExtStorage(layout().state_dir), json::array());
  EXPECT_TRUE(fs::exists(layout().fs_dir + "/usbvolume/1A2B-3C4D/kept.txt")) << "the stick's files stay on it";

  // The first pull emptied the list, so the same path is now unknown.
  EXPECT_EQ(KindOf([&] { control().Call("POST", "/usb/pull", &pull); }), vask::errors::Kind::kNotFound);
}

TEST_F(FirmwareHooksTest, APoolUnmountSendsBothVolumeHooksAndARefusalIsRecorded) {
  // The server refuses the first hook with 404; the second must be sent all the same.
  answer_ = 404;
  json out = control().Call("POST", "/pools/0f3c-77/unmount");
  ASSERT_EQ(out["calls"].size(), 2u);
  EXPECT_EQ(out["calls"][0]["hook"], "/volume/umount-top");
  EXPECT_EQ(out["calls"][0]["status"], 404);
  EXPECT_EQ(out["calls"][1]["hook"], "/volume/umount-bottom");
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  // The whole body is compared, so this also proves that a pool's hook carries no "media_type",
  // unlike a USB one.
  EXPECT_EQ(got[0].second, (json{{"volumes", {"/volume/0f3c-77"}}}));
  EXPECT_EQ(control().Call("GET", "/firmware-hooks/calls")["calls"].size(), 2u);
}

// The external storage tool's own verbs are announced like the firmware's:
// an unmount between umount-top and umount-bottom, a new file system's mount
// after it, an eject's volumes once the disk has gone; a refused verb sends
// nothing.
TEST_F(FirmwareHooksTest, TheStorageToolsOwnUnmountMountAndEjectAreAnnounced) {
  json stick = Stick("1A2B-3C4D");
  control().Call("POST", "/usb/attach", &stick);
  ASSERT_EQ(Received().size(), 1u);

  // Unmounting clears the mount point but leaves the partition in the list, which is why it can
  // still be indexed below.
  ASSERT_EQ(RunProgram({"sudo", "zextstorage", "unmount", "/usbvolume/1A2B-3C4D"}).exit_code, 0);
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].first, "/firmware-hooks/usbvolume/umount-top");
  EXPECT_EQ(got[1].second, (json{{"volumes", {"/usbvolume/1A2B-3C4D"}}, {"media_type", "usb"}}));
  EXPECT_EQ(got[2].first, "/firmware-hooks/usbvolume/umount-bottom");
  EXPECT_EQ(control::ReadExtStorage(layout().state_dir)[0]["children"][0]["mountpoint"], "");

  // Two refusals: the volume is no longer mounted, and btrfs is not accepted for the stick.
  EXPECT_NE(RunProgram({"sudo", "zextstorage", "unmount", "/usbvolume/1A2B-3C4D"}).exit_code, 0);
  EXPECT_NE(RunProgram({"sudo", "zextstorage", "mkfs", "/dev/sdu1", "btrfs"}).exit_code, 0);
  EXPECT_EQ(Received().size(), 3u) << "a refused verb announces nothing";

  ASSERT_EQ(RunProgram({"sudo", "zextstorage", "mkfs", "/dev/sdu1", "exfat"}).exit_code, 0);
  // The new uuid is not known beforehand, so the mount point is read back from the list and used
  // for the later comparisons.
  const std::string point = control::ReadExtStorage(layout().state_dir)[0]["children"][0]["mountpoint"];
  ASSERT_TRUE(point.starts_with("/usbvolume/")) << point;
  EXPECT_NE(point, "/usbvolume/1A2B-3C4D") << "a new file system has a new uuid";
  got = Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].first, "/firmware-hooks/usbvolume/mount-bottom");
  EXPECT_EQ(got[3].second["volumes"], json::array({point}));

  ASSERT_EQ(RunProgram({"sudo", "zextstorage", "eject", "/dev/sdu"}).exit_code, 0);
  got = Received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4].first, "/firmware-hooks/usbvolume/umount-top");
  EXPECT_EQ(got[5].first, "/firmware-hooks/usbvolume/umount-bottom");
  EXPECT_EQ(got[5].second["volumes"], json::array({point}));
  EXPECT_EQ(control::ReadExtStorage(layout().state_dir), json::array());
  // One call from the attach, two from the unmount, one from mkfs and two from the eject: the
  // tool's own hooks are recorded along with the firmware's.
  EXPECT_EQ(control().Call("GET", "/firmware-hooks/calls")["calls"].size(), 6u);
}

// Names that would lead a mount point out of its folder are refused, and
// nothing is attached or sent.
TEST_F(FirmwareHooksTest, VolumeNamesOutsidePlainNamesAreRefused) {
  // These fail on dots, a slash and a space; the pool ids below fail on a dot and an underscore.
  for (const std::string uuid : {"../etc", "a/b", "x y"}) {
    json stick = Stick(uuid);
    EXPECT_EQ(KindOf([&] { control().Call("POST", "/usb/attach", &stick); }), vask::errors::Kind::kInvalid) << uuid;
  }
  for (const std::string id : {"x.y", "a_b"}) {
    EXPECT_EQ(KindOf([&] { control().Call("POST", "/pools/" + id + "/unmount"); }), vask::errors::Kind::kInvalid) << id;
  }
  EXPECT_EQ(control::ReadExtStorage(layout().state_dir), json::array());
  EXPECT_TRUE(Received().empty());
  EXPECT_FALSE(fs::exists(layout().fs_dir + "/etc/1A2B"));
}

TEST_F(FirmwareHooksTest, AHookServerThatIsNotThereIsRecordedAsAnErrorAndTheStickStillAttaches) {
  // The target still names the port of the server that has just gone, so the post gets no answer:
  // status stays 0 and the error text is filled.
  server_.reset();
  json stick = Stick("BEEF-0001");
  json out = control().Call("POST", "/usb/attach", &stick);
  ASSERT_EQ(out["calls"].size(), 1u);
  EXPECT_EQ(out["calls"][0]["status"], 0);
  EXPECT_NE(out["calls"][0]["error"], "");
  EXPECT_EQ(control::ReadExtStorage(layout().state_dir).size(), 1u);
}

}  // namespace
}  // namespace sundrel::platform::testing
