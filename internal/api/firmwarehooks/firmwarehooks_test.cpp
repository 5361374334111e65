// The hooks behind the frame's real hook server: USB synchronisations and
// their notices, the delayed announcement of unreadable drives, the volume
// checks, and the wait for descriptors held below a pool's volume on real
// files.
#include "internal/api/firmwarehooks/firmwarehooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/iscsi/errors.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::firmwarehooks {
namespace {

using namespace std::chrono_literals;
namespace srv = vask::http::server;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

drives::Drive USB(const std::string& id, const std::string& name, std::string_view status = "active") {
  drives::Drive d;
  d.id = id;
  d.type = std::string(drives::kDriveTypeUSB);
  d.name = name;
  d.status = std::string(status);
  return d;
}

constexpr const char* kStick = "5f0c2a4e-0000-5000-8000-000000000001";
constexpr const char* kOdd = "5f0c2a4e-0000-5000-8000-000000000002";
constexpr const char* kPulled = "5f0c2a4e-0000-5000-8000-000000000003";

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = std::filesystem::temp_directory_path() / ("hooks-volume-" + std::to_string(::getpid()));
    std::filesystem::remove_all(volume_);
    std::filesystem::create_directories(volume_ / "p1" / "data");
    rows_ = {USB(kStick, "STICK"), USB(kOdd, "ODD", drives::kUSBDriveStatusNotRecognized), USB(kPulled, "PULLED")};
  }
  void TearDown() override {
    api_.reset();
    hooks_.reset();
    std::filesystem::remove_all(volume_);
  }

  Deps MakeDeps() {
    Deps d;
    d.log = log_.Logger();
    d.sync_usb = [this] {
      ++syncs_;
      return sync_;
    };
    d.query_drives = [this](const std::vector<std::string>& ids) {
      std::lock_guard lock(mu_);
      if (query_fails_) throw vask::errors::Internal("database gone");
      std::vector<drives::Drive> out;
      for (const auto& r : rows_) {
        if (std::find(ids.begin(), ids.end(), r.id) != ids.end()) out.push_back(r);
      }
      return out;
    };
    d.list_drive_user_ids = [](const std::string& id) {
      return id == kPulled ? std::vector<std::string>{} : std::vector<std::string>{"u1", "u2"};
    };
    d.notify_clients = [this](const notification::event::Events& events) {
      std::lock_guard lock(mu_);
      for (const auto& e : events) notices_.push_back(e);
    };
    d.report_event = [this](model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
      std::lock_guard lock(mu_);
      system_events_.push_back(e.type + " " + model::MarshalSysEvent(e) + " " + m->GetTypeName() + " " +
                               m->ShortDebugString());
    };
    d.sync_usb_drive_admins = [this] { ++admin_syncs_; };
    d.on_usb_drive_ejected = [this](const vask::ctx::Context&, const std::vector<std::string>& ids) {
      std::lock_guard lock(mu_);
      ejected_.push_back(ids);
    };
    d.unmount_luns = [this](const vask::ctx::Context&, const std::string& pool) {
      if (lun_error_) throw *lun_error_;
      lun_pools_.push_back(pool);
    };
    d.ensure_services_state = [this] { ++ensures_; };
    d.volume_dir = volume_.string();
    d.not_recognized_delay = 200ms;
    d.fd_wait_limit = 300ms;
    return d;
  }

  void Serve(Deps d) {
    hooks_ = std::make_shared<Hooks>(std::move(d));
    frame::Collaborators c;
    c.api_logger = log_.Logger();
    c.hook_addr = "127.0.0.1:0";
    c.firmware_hooks = hooks_;
    c.known_pool_volume = KnownPoolVolume([] { return std::vector<std::string>{"p1"}; });
    c.known_usb_volume = KnownUSBVolume([](const std::string& uuid) { return uuid == "ABCD-1234"; });
    api_ = frame::New(std::move(c));
    frame::RegisterV2Handlers(*api_, nullptr, nlohmann::json::object(), {});
    ASSERT_NE(api_->HookServer(), nullptr);
  }
  int Post(std::string_view path, const std::string& body) {
    if (!api_) Serve(MakeDeps());
    return srv::testing::Do(api_->HookServer()->Port(), "POST", std::string("/firmware-hooks") + std::string(path), {},
                            body)
        .status;
  }
  std::vector<notification::event::Event> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::string> SystemEvents() {
    std::lock_guard lock(mu_);
    return system_events_;
  }

  std::filesystem::path volume_;
  vask::logger::testing::LogCapture log_;
  std::mutex mu_;
  drives::SyncUSBDriveStatusResult sync_;
  std::vector<drives::Drive> rows_;
  bool query_fails_ = false;
  std::atomic<int> syncs_{0}, admin_syncs_{0}, ensures_{0};
  std::vector<notification::event::Event> notices_;
  std::vector<std::string> system_events_;
  std::vector<std::vector<std::string>> ejected_;
  std::optional<vask::errors::Error> lun_error_;
  std::vector<std::string> lun_pools_;
  std::shared_ptr<Hooks> hooks_;
  std::unique_ptr<frame::API> api_;
};

const std::string kUSBBody = R"({"volumes":["/usbvolume/ABCD-1234"],"media_type":"usb","mount_opts":["ro"]})";

TEST_F(HooksTest, AMountedStickIsAnnouncedToItsUsersAndInTheEventLog) {
  EXPECT_EQ(Post("/usbvolume/mount-bottom", R"({"volumes":["/usbvolume/ABCD-1234"],"media_type":"disk"})"), 200);
  EXPECT_EQ(syncs_.load(), 0) << "media other than usb touch no drive";

  sync_.injected = {kStick};
  sync_.ejected_unsafely = {kPulled};
  EXPECT_EQ(Post("/usbvolume/mount-bottom", kUSBBody), 200);
  ASSERT_TRUE(Eventually([&] { return admin_syncs_ == 1; }));
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u) << "the pulled drive has no users";
  EXPECT_EQ(notices[0].name, "DRIVE_INJECTED");
  EXPECT_FALSE(notices[0].to_all);
  EXPECT_EQ(notices[0].to, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(nlohmann::json::parse(notices[0].body), (nlohmann::json{{"id", kStick}}));
  const auto events = SystemEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("usbDriveMounted"), std::string::npos);
  EXPECT_NE(events[0].find("STICK"), std::string::npos);
  EXPECT_NE(events[0].find("UsbDriveMountedV1"), std::string::npos);
  EXPECT_NE(events[0].find(kStick), std::string::npos);
  EXPECT_NE(events[1].find("usbDriveRemovedUnsafely"), std::string::npos);
  EXPECT_NE(events[1].find("UsbDriveRemovedUnsafelyV1"), std::string::npos);
  EXPECT_TRUE(log_.Contains("got usbvolume mount-bottom firmware hook: {Volumes:[/usbvolume/ABCD-1234] MediaType:usb "
                            "MountOpts:[ro]}"));
}

TEST_F(HooksTest, AnUnreadableStickIsAnnouncedOnceAfterTheDelayOnlyWhenStillUnreadable) {
  sync_.not_recognized = {kOdd, kStick};  // the stick turns readable within the delay
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("/usbvolume/mount-bottom", kUSBBody), 200);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Notices().empty()) << "nothing before the delay";
  EXPECT_TRUE(SystemEvents().empty());
  ASSERT_TRUE(Eventually([&] { return !SystemEvents().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  ASSERT_TRUE(Eventually([&] { return admin_syncs_ == 1; }));
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, "DRIVE_NOT_RECOGNIZED");
  EXPECT_EQ(nlohmann::json::parse(notices[0].body), (nlohmann::json{{"id", kOdd}}));
  const auto events = SystemEvents();
  ASSERT_EQ(events.size(), 1u) << "one event for the whole group";
  EXPECT_NE(events[0].find("usbDriveNotRecognized"), std::string::npos);
  EXPECT_TRUE(log_.Contains("Got NotRecognized usb drives in mount hook"));
}

TEST_F(HooksTest, AFailedSyncAnswers500AfterStartingTheNoticesOfWhatItFound) {
  sync_.injected = {kStick};
  sync_.error = vask::errors::Internal("list usb storage failed");
  EXPECT_EQ(Post("/usbvolume/mount-bottom", kUSBBody), 500);
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  EXPECT_EQ(Post("/usbvolume/umount-bottom", kUSBBody), 500);
  EXPECT_EQ(syncs_.load(), 2);
  // The notices of both syncs run apart from their answers: each ends with
  // the system event of the stick it found, before the query below may fail.
  ASSERT_TRUE(Eventually([&] { return SystemEvents().size() == 2; })) << SystemEvents().size();
  // The system events need the drives: a failed query sends none.
  query_fails_ = true;
  sync_.error.reset();
  const auto before = SystemEvents().size();
  EXPECT_EQ(Post("/usbvolume/umount-bottom", kUSBBody), 200);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("query drives for sending usb drive system logs failed"); }));
  EXPECT_EQ(SystemEvents().size(), before);
}

TEST_F(HooksTest, WithoutANotificationManagerEachListIsSkippedWithOneLine) {
  Deps d = MakeDeps();
  d.notify_clients = nullptr;
  Serve(std::move(d));
  sync_.injected = {kStick};
  EXPECT_EQ(Post("/usbvolume/mount-bottom", kUSBBody), 200);
  ASSERT_TRUE(Eventually([&] { return admin_syncs_ == 1; }));
  EXPECT_EQ(log_.Count("skipping DRIVE_INJECTED notices"), 1);
  EXPECT_EQ(SystemEvents().size(), 1u) << "the event log still hears of it";
}

TEST_F(HooksTest, UmountTopStopsBackupsOntoKnownUSBVolumesOnly) {
  EXPECT_EQ(Post("/usbvolume/umount-top", kUSBBody), 200);
  for (const char* body : {R"({"volumes":["/usbvolume/"],"media_type":"usb"})",
                           R"({"volumes":["/usbvolume/.."],"media_type":"usb"})",
                           R"({"volumes":["/usbvolume/OTHER"],"media_type":"usb"})",
                           R"({"volumes":["/volume/p1"],"media_type":"usb"})"}) {
    EXPECT_EQ(Post("/usbvolume/umount-top", body), 404) << body;
  }
  EXPECT_EQ(Post("/usbvolume/umount-top", R"({"volumes":"x"})"), 400);
  std::lock_guard lock(mu_);
  ASSERT_EQ(ejected_.size(), 1u) << "no drive was asked about for the refused volumes";
  EXPECT_EQ(ejected_[0], std::vector<std::string>{drives::USBVolumeUUIDToDriveID("ABCD-1234").String()});
}

TEST_F(HooksTest, VolumeUmountTopWaitsForTheProgramsOwnDescriptors) {
  for (const char* body : {R"({"volumes":["/volume/../x"]})", R"({"volumes":["/volume/p2"]})",
                           R"({"volumes":["/volume/"]})", R"({"volumes":["/volume/p1","/volume/p2"]})"}) {
    EXPECT_EQ(Post("/volume/umount-top", body), 404) << body;
  }
  EXPECT_TRUE(lun_pools_.empty());
  EXPECT_EQ(Post("/volume/umount-top", R"({"volumes":[]})"), 200);

  const std::string held = (volume_ / "p1" / "data" / "open.txt").string();
  { std::ofstream(held) << "x"; }
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("/volume/umount-top", R"({"volumes":["/volume/p1/data","/volume/p2"]})"), 404)
      << "every volume must be known";
  EXPECT_EQ(Post("/volume/umount-top", R"({"volumes":["/volume/p1/data"]})"), 500);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  ::close(fd);
  EXPECT_EQ(Post("/volume/umount-top", R"({"volumes":["/volume/p1/data"]})"), 200);
  EXPECT_EQ(lun_pools_, (std::vector<std::string>{"p1", "p1"}));
  EXPECT_TRUE(log_.Contains("skipping Microsoft 365 unmount for pool p1"));
}

TEST_F(HooksTest, VolumeUmountTopSkipsMissingISCSISupportAndFailsOnOtherLUNErrors) {
  lun_error_ = iscsi::ErrISCSINotSupported();
  EXPECT_EQ(Post("/volume/umount-top", R"({"volumes":["/volume/p1"]})"), 200);
  EXPECT_TRUE(log_.Contains("skipping iSCSI unmount for pool p1"));
  lun_error_ = vask::errors::Error("unmount lun", vask::errors::Internal("target busy"));
  EXPECT_EQ(Post("/volume/umount-top", R"({"volumes":["/volume/p1"]})"), 500);
}

TEST_F(HooksTest, VolumeUmountBottomReappliesTheServicesState) {
  EXPECT_EQ(Post("/volume/umount-bottom", R"({"volumes":["/volume/p1"]})"), 200);
  EXPECT_EQ(ensures_.load(), 1);
}

TEST_F(HooksTest, TheDestructorStopsAPendingRecheck) {
  Deps d = MakeDeps();
  d.not_recognized_delay = std::chrono::hours(1);
  Serve(std::move(d));
  sync_.not_recognized = {kOdd};
  EXPECT_EQ(Post("/usbvolume/mount-bottom", kUSBBody), 200);
  auto done = std::async(std::launch::async, [&] {
    api_.reset();
    hooks_.reset();
  });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Notices().empty());
}

TEST(VolumeNamesTest, PoolIDsAndUSBVolumeUUIDs) {
  struct Case {
    std::string volume, pool, usb;
  } cases[] = {
      {"/volume/p1", "p1", ""},
      {"/volume/p1/sub/dir", "p1", ""},
      {"p1/x", "p1", ""},
      {"/volume/", "", ""},
      {"/volume/..", "", ""},
      {"/volume/../x", "", ""},
      {"/volume/./x", "", ""},
      {"/usbvolume/ABCD-1234", "", "ABCD-1234"},
      {"/usbvolume/", "", ""},
      {"/usbvolume/..", "", ""},
      {"/usbvolume/a/b", "", ""},
      {"/usbvolumeX", "", ""},
  };
  for (const auto& c : cases) {
    if (c.volume.rfind("/usbvolume", 0) != 0) {
      EXPECT_EQ(PoolIDOfVolume(c.volume), c.pool) << c.volume;
    }
    EXPECT_EQ(USBVolumeUUIDOf(c.volume), c.usb) << c.volume;
  }
}

}  // namespace
}  // namespace sundrel::api::firmwarehooks
