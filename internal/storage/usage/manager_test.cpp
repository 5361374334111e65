#include "internal/storage/usage/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/eventcenter/center.h"
#include "internal/model/shared_drive.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/events.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "proto/sysevent/storage_storagePool.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::storage::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPool = "pool";

// The system event service, up from the start: it keeps what it is given.
class Recorder final : public eventcenter::EventService, public eventcenter::EventHandler {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(message->GetTypeName() + " " + message->ShortDebugString());
  }
  void HandleEvents(const std::vector<model::SysEvent>& events) override {
    std::lock_guard lock(mu_);
    for (const auto& e : events) legacy_.push_back(model::MarshalSysEvent(e));
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> Legacy() {
    std::lock_guard lock(mu_);
    return legacy_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
    legacy_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> legacy_;
};

class UsageTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/usage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_ / "volume");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = root_.string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string(); }));
    recorder_ = std::make_shared<Recorder>();
    center_ = std::make_shared<eventcenter::EventCenter>(recorder_);
    recorder_handle_ = center_->Attach(recorder_);
    manager_ = std::make_unique<UsageManager>(log_.Logger(), handle(), *zdc_, paths_, center_,
                                              [this](const std::string& id) {
                                                if (id != user_id_) throw std::runtime_error("no such user");
                                                model::NosUser u;
                                                u.id = model::Uuid::MustParse(id);
                                                u.first_name = "Ann";
                                                return u;
                                              });
  }
  void TearDown() override {
    manager_.reset();
    zdc_.reset();
    daemon_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    DatabaseTest::TearDown();
  }

  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const auto& row : db().Query("SELECT key FROM ongoing_alerts ORDER BY key"))
      out.push_back(row.Get<std::string>(0));
    return out;
  }

  // A drive folder holding `bytes` (a sparse file) with the quota `limit`
  // ("none" for no quota).
  void Drive(zdpath::DriveType type, const std::string& name, std::int64_t bytes, const std::string& limit) {
    auto srv = paths_.GetServicePathByStoragePoolID(std::string(kPool));
    const std::string path = zdpath::DrivePath(srv, type, name).String();
    fs::create_directories(fs::path(path) / ".data");
    int fd = ::open((fs::path(path) / ".data" / "blob").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    zdc_->DriveQuotaSet(path, limit);
  }

  std::string SharedDrive(const std::string& name) {
    model::SharedDrive d;
    d.name = name;
    d.settings.storage_pool_id = std::string(kPool);
    model::CreateSharedDrive(db(), d);
    return d.basic.id.String();
  }

  void PersonalDrive(const std::string& username) {
    user_id_ = model::Uuid::NewRandom().String();
    policy_id_ = model::Uuid::NewRandom().String();
    db().Exec("INSERT INTO policies (id, name, storage_pool_id, enable) VALUES ($1, 'p', $2, true)",
              {policy_id_, std::string(kPool)});
    db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, $2, $3)",
              {user_id_, username, policy_id_});
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_, root_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle recorder_handle_;
  std::unique_ptr<UsageManager> manager_;
  std::string user_id_, policy_id_;
};

TEST(UsageTexts, FillLevelAndSizes) {
  EXPECT_EQ(FillLevel(0, 0), 0.0f);
  EXPECT_GE(FillLevel(1, 0), 100.0f);
  EXPECT_EQ(FillLevel(90, 99), 90.0f);
  EXPECT_EQ(UsedText(1'234'567'890), "1.23 GB");
  EXPECT_EQ(UsedText(999), "999 B");
  EXPECT_EQ(UsedText(1000), "1 KB");
  EXPECT_EQ(AlertKey("storagePoolUsageLimitReached", ""), "storagePoolUsageLimitReached");
  EXPECT_EQ(AlertKey("storagePoolUsageLimitReached", "P"), "storagePoolUsageLimitReached:P");
}

// One pool through a sequence of fill levels: what each check raises and
// which keys stay.
TEST_F(UsageTest, PoolAlertsFireOncePerCrossing) {
  if (!manager_) return;
  db().Exec("INSERT INTO ongoing_alerts (key) VALUES ('ad-smb-setup-notified')");
  const std::string A = "storagePoolUsageApproachingLimit:P1";
  const std::string R = "storagePoolUsageLimitReached:P1";
  const std::string ad = "ad-smb-setup-notified";
  struct Step {
    const char* what;
    std::int64_t usage, limit;
    const char* message;  // type name of the raised message, or empty
    std::vector<std::string> keys;
  };
  const Step steps[] = {
      {"91 %", 91, 99, "sundrel.sysevent.StoragePoolAlmostFullV1", {ad, A}},
      {"still 95 %: nothing again", 95, 99, "", {ad, A}},
      {"exactly 90 clears both", 90, 99, "", {ad}},
      {"straight to full marks both", 100, 99, "sundrel.sysevent.StoragePoolFullV1", {ad, A, R}},
      {"95 after reached re-arms only reached", 95, 99, "", {ad, A}},
      {"full again", 100, 99, "sundrel.sysevent.StoragePoolFullV1", {ad, A, R}},
      {"capacity and usage 0 clear both", 0, 0, "", {ad}},
      {"99.9 in single precision approaches", 999, 999, "sundrel.sysevent.StoragePoolAlmostFullV1", {ad, A}},
      {"limit 0 with data is reached", 1, 0, "sundrel.sysevent.StoragePoolFullV1", {ad, A, R}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    recorder_->Clear();
    manager_->CheckPoolUsage(3, "P1", s.usage, s.limit);
    auto got = recorder_->Messages();
    if (*s.message == '\0') {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rfind(s.message, 0), 0u) << got[0];
      EXPECT_NE(got[0].find("storagePool: \"Storage Pool 3\""), std::string::npos) << got[0];
      EXPECT_NE(got[0].find("id: \"P1\""), std::string::npos) << got[0];
    }
    EXPECT_EQ(Keys(), s.keys);
  }
}

TEST_F(UsageTest, ApproachingPoolEventCarriesUsedAndLimitTexts) {
  if (!manager_) return;
  manager_->CheckPoolUsage(1, "P1", 460'000'000'000, 500'000'000'000);
  ASSERT_EQ(recorder_->Messages(),
            (std::vector<std::string>{"sundrel.sysevent.StoragePoolAlmostFullV1 data { storagePool: \"Storage Pool "
                                      "1\" used: \"460 GB\" total: \"500 GB\" } panel_data { storagePool { id: "
                                      "\"P1\" } }"}));
  ASSERT_TRUE(platform::testing::Eventually([&] { return !recorder_->Legacy().empty(); }));
  const std::string legacy = recorder_->Legacy()[0];
  EXPECT_NE(legacy.find("\"type\":\"storagePoolUsageApproachingLimit\""), std::string::npos) << legacy;
  EXPECT_NE(legacy.find("Manage Storage"), std::string::npos) << legacy;
}

TEST_F(UsageTest, PoolUsageEventsOfTheObservableAreChecked) {
  if (!manager_) return;
  auto subject = std::make_shared<vask::observer::subject::Subject>();
  manager_->OnPoolUsageChanged(subject);
  subject->Update(storage::PoolUsageChangedEvent{2, "P2", 99, 100});
  EXPECT_EQ(Keys(),
            (std::vector<std::string>{"storagePoolUsageApproachingLimit:P2", "storagePoolUsageLimitReached:P2"}));
  manager_.reset();  // ends the subscription
  subject->Update(storage::PoolUsageChangedEvent{2, "P2", 100, 0});
  EXPECT_EQ(Keys().size(), 2u);
}

TEST_F(UsageTest, SharedDriveAlmostFullIsRaisedOnce) {
  if (!manager_) return;
  const std::string id = SharedDrive("team");
  Drive(zdpath::DriveType::kShared, "team", 950'000'000, "1000000000");
  manager_->Run();
  manager_->Run();
  auto got = recorder_->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "sundrel.sysevent.SharedDriveAlmostFullV1 data { sharedDrive: \"team\" used: \"950 MB\" total: "
            "\"1 GB\" } panel_data { sharedDrive { id: \"" +
                id + "\" } }");
  EXPECT_EQ(Keys(), std::vector<std::string>{"sharedDriveStorageUsageApproachingLimit:" + id});
  ASSERT_TRUE(platform::testing::Eventually([&] { return !recorder_->Legacy().empty(); }));
  EXPECT_NE(recorder_->Legacy()[0].find("\"type\":\"sharedDriveStorageUsageApproachingLimit\""), std::string::npos);
}

TEST_F(UsageTest, DrivesWithoutLimitRaiseNothingAndLoseTheirKeys) {
  if (!manager_) return;
  PersonalDrive("ann");
  Drive(zdpath::DriveType::kPersonal, "ann", 5000, "none");
  const std::string id = SharedDrive("open");
  Drive(zdpath::DriveType::kShared, "open", 5000, "none");
  db().Exec("INSERT INTO ongoing_alerts (key) VALUES ($1), ($2)",
            {"myDriveStorageUsageLimitReached:" + user_id_, "sharedDriveStorageUsageApproachingLimit:" + id});
  manager_->Run();
  EXPECT_TRUE(recorder_->Messages().empty());
  EXPECT_TRUE(Keys().empty());
}

TEST_F(UsageTest, FullPersonalDriveNamesTheDirectoryUser) {
  if (!manager_) return;
  PersonalDrive("ann");
  Drive(zdpath::DriveType::kPersonal, "ann", 2'000'000'000, "2000000000");
  manager_->Run();
  EXPECT_EQ(recorder_->Messages(),
            std::vector<std::string>{"sundrel.sysevent.PersonalDriveFullV1 data { user: \"Ann\" total: \"2 GB\" } "
                                     "panel_data { targetUser { id: \"" +
                                     user_id_ + "\" } personalDrive { id: \"" + policy_id_ + "\" } }"});
  EXPECT_EQ(Keys(), (std::vector<std::string>{"myDriveStorageUsageApproachingLimit:" + user_id_,
                                              "myDriveStorageUsageLimitReached:" + user_id_}));
}

TEST_F(UsageTest, SubjectsThatCannotBeReadAreSkippedWithoutChanges) {
  if (!manager_) return;
  PersonalDrive("ann");
  Drive(zdpath::DriveType::kPersonal, "ann", 5000, "5000");
  user_id_ = "00000000-0000-0000-0000-000000000000";  // the directory no longer knows ann
  SharedDrive("nowhere");                             // no folder: the daemon answers an error
  db().Exec("INSERT INTO ongoing_alerts (key) VALUES ('myDriveStorageUsageApproachingLimit:x')");
  manager_->Run();
  EXPECT_TRUE(recorder_->Messages().empty());
  EXPECT_EQ(Keys(), std::vector<std::string>{"myDriveStorageUsageApproachingLimit:x"});
  EXPECT_TRUE(log_.Contains("get user from nlp-go err"));
  EXPECT_TRUE(log_.Contains("failed to get shared drive nowhere quota info"));
}

TEST_F(UsageTest, PoolFullnessFromTheGlobalQuotaGroup) {
  if (!manager_) return;
  auto srv = paths_.GetServicePathByStoragePoolID(std::string(kPool))->String();
  fs::create_directories(srv);
  zdc_->DriveQuotaSet(srv, "1000");
  EXPECT_FALSE(IsStoragePoolFull(*zdc_, paths_, std::string(kPool)));
  Drive(zdpath::DriveType::kShared, "big", 2000, "none");
  EXPECT_TRUE(IsStoragePoolFull(*zdc_, paths_, std::string(kPool)));
  EXPECT_THROW(IsStoragePoolFull(*zdc_, paths_, "missing"), std::exception);
}

}  // namespace
}  // namespace sundrel::storage::usage
