#include "internal/encryption/migration/mode/mode.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/system/test_pool.h"
#include "pkg/osext/osext.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::migration::mode {
namespace {

namespace fs = std::filesystem;

const Uuid kAlice = Uuid::MustParse("11111111-1111-4111-8111-111111111111");  // alice's storage profile
const Uuid kBob = Uuid::MustParse("22222222-2222-4222-8222-222222222222");
const Uuid kTeam = Uuid::MustParse("33333333-3333-4333-8333-333333333333");
const Uuid kAliceUser = Uuid::MustParse("55555555-5555-4555-8555-555555555555");
const Uuid kSnap1 = Uuid::MustParse("0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e51");
const Uuid kSnap2 = Uuid::MustParse("0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e52");

class FakeLookups final : public Lookups {
 public:
  Uuid StorageProfileIDOfUser(const std::string& u) override { return Find(users, u); }
  Uuid StorageProfileIDByName(const std::string& n) override { return Find(profiles, n); }
  Uuid SharedDriveIDByName(const std::string& n) override { return Find(drives, n); }
  std::string PoolOfStorageProfile(const Uuid&) override { return "p1"; }
  std::string PoolOfSharedDrive(const Uuid&) override { return "p1"; }
  std::map<std::string, Uuid> users{{"alice", kAlice}, {"bob", kBob}}, profiles, drives{{"Team", kTeam}};

 private:
  static Uuid Find(const std::map<std::string, Uuid>& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end()) throw vask::errors::NotFound("record not found");
    return it->second;
  }
};

bool Has(const std::optional<vask::errors::Error>& e, std::string_view code) { return e && e->Has(code); }

std::string CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vask::errors::Error& e) {
    return e.what();
  }
  return "";
}

class ModeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lookups_ = std::make_shared<FakeLookups>();
    m_ = Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", lookups_, log_.Logger());
  }
  std::string Alice() const { return srv_ + "/homes/alice"; }
  std::string Bob() const { return srv_ + "/homes/bob"; }
  std::string Team() const { return srv_ + "/Team"; }
  std::string TeamSnap(const Uuid& id) const { return srv_ + "/.snapshot/Team/" + id.String(); }
  void InitWithAliceHybrid() {
    m_->Init("p1", {kAlice}, {kTeam}, {{kAliceUser, kSnap1}, {Uuid::MustParse("66666666-6666-4666-8666-666666666666"), kSnap2}},
             {{kAliceUser, kAlice}}, {{kTeam, kSnap1}});
  }
  nlohmann::json File() {
    std::ifstream in(m_->ListFile("p1"));
    return nlohmann::json::parse(in);
  }

  system::testing::TestVolume vol_;
  std::string srv_ = vol_.Pool("p1");
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<FakeLookups> lookups_;
  std::shared_ptr<Manager> m_;
};

TEST_F(ModeListTest, ListPathMustStayInsideThePool) {
  for (const char* bad : {"", "/config/mode_list.json", "../mode_list.json", "a/../../b"}) {
    EXPECT_THROW(Manager::New(vol_.Paths(), bad, lookups_, log_.Logger()), vask::errors::Error) << bad;
  }
}

TEST_F(ModeListTest, InitWritesTheListAndItSurvivesARestart) {
  EXPECT_TRUE(Has(m_->GetDriveEncryptionMode(Alice()).error, kErrNotInit));
  InitWithAliceHybrid();
  struct stat st {};
  ASSERT_EQ(::stat(m_->ListFile("p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(m_->ListFile("p1")).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  nlohmann::json j = File();
  EXPECT_TRUE(j["HybridModeDrives"]["Personal"].contains(kAlice.String()));
  EXPECT_TRUE(j["HybridModeSnapshots"]["Personal"][Uuid{}.String()].contains(kSnap2.String()));  // user not in the map

  ModeAnswer a = m_->GetDriveEncryptionMode(Alice());
  EXPECT_EQ(a.mode, Mode::kHybrid);
  EXPECT_FALSE(a.error);
  EXPECT_EQ(m_->GetDriveEncryptionMode(Bob()).mode, Mode::kPassphrase);
  EXPECT_EQ(m_->GetDriveEncryptionMode(TeamSnap(kSnap1)).mode, Mode::kHybrid);
  EXPECT_EQ(m_->GetDriveEncryptionMode(TeamSnap(kSnap2)).mode, Mode::kPassphrase);
  EXPECT_EQ(m_->GetPersonalDriveSnapshotEncryptionMode(kAlice, kSnap1).mode, Mode::kHybrid);

  // A new process reads the stored list and ignores Init's arguments.
  auto again = Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", lookups_, log_.Logger());
  again->Init("p1", {}, {}, {}, {}, {});
  EXPECT_EQ(again->GetDriveEncryptionMode(Alice()).mode, Mode::kHybrid);
  EXPECT_TRUE(log_.Contains("mode list of storage pool p1 already exists, no need to init one"));
  EXPECT_EQ(again->GetHybridModeDrives(), (DriveIDMap{{kAlice}, {kTeam}}));
  EXPECT_TRUE(Has(again->GetDriveEncryptionMode(srv_ + "/.hidden").error, kErrInvalidDrive));

  // Not JSON: not set, and Init writes a new one.
  std::ofstream(m_->ListFile("p1")) << "{broken";
  auto third = Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", lookups_, log_.Logger());
  EXPECT_EQ(CodeOf([&] { third->IsMigrationCompleted("p1"); }), std::string(kErrListNotSet));
  third->Init("p1", {}, {}, {}, {}, {});
  EXPECT_TRUE(third->IsMigrationCompleted("p1"));
}

TEST_F(ModeListTest, Unsetting) {
  EXPECT_EQ(CodeOf([&] { m_->UnsetHybridModeForPersonalDrive("p1", kAlice); }), std::string(kErrNotInit));
  EXPECT_EQ(CodeOf([&] { m_->GetStoragePoolHybridModeDrives("p9"); }), std::string(kErrNotInit));
  InitWithAliceHybrid();
  m_->UnsetHybridModeForPersonalDrive("p1", kBob);  // not listed: still written
  m_->UnsetHybridMode(Alice());
  EXPECT_EQ(m_->GetDriveEncryptionMode(Alice()).mode, Mode::kPassphrase);
  m_->UnsetHybridModeForDelPersonalDrive(kBob);  // listed nowhere
  m_->UnsetHybridModeForSharedDriveSnapshot("p1", kBob, kSnap1);  // no set: no write
  EXPECT_FALSE(m_->IsMigrationCompleted("p1"));                  // the shared drive is left
  m_->UnsetHybridModeForSharedDrive("p1", kTeam);
  EXPECT_TRUE(m_->IsMigrationCompleted("p1"));  // snapshots may remain
  m_->UnsetHybridMode(TeamSnap(kSnap1));
  EXPECT_TRUE(File()["HybridModeSnapshots"]["Shared"][kTeam.String()].empty());  // kept as an empty set

  // A failing write leaves memory as it was.
  m_->Init("p1", {}, {}, {}, {}, {});
  fs::remove_all(fs::path(m_->ListFile("p1")).parent_path());
  vol_.Write(fs::path(m_->ListFile("p1")).parent_path().string(), 1);  // a file where the folder goes
  auto fresh = Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", lookups_, log_.Logger());
  EXPECT_NE(CodeOf([&] { fresh->Init("p1", {kAlice}, {}, {}, {}, {}); }), "");

  m_->OnStoragePoolRemoved("p1");
  EXPECT_TRUE(Has(m_->GetDriveEncryptionMode(Alice()).error, kErrNotInit));
}

TEST_F(ModeListTest, OperationCenter) {
  EXPECT_EQ(CodeOf([&] { m_->RegisterOp(Team(), kOpEncryption); }), std::string(kErrNotStarted));
  EXPECT_EQ(CodeOf([&] { m_->RegisterTakeDriveSnapshot(Team(), kSnap2); }), std::string(kErrNotStarted));
  EXPECT_NE(CodeOf([&] { m_->RegisterOp("/elsewhere/x", kOpEncryption); }).find("new drive: parse service path"),
            std::string::npos);
  InitWithAliceHybrid();
  m_->Start("p1", {ProhibitedOperationOption({std::string(kOpEncryptionMigration)})});
  EXPECT_EQ(CodeOf([&] { m_->RegisterOp(Bob(), kOpEncryptionMigration); }), std::string(kErrProhibited));
  m_->RegisterOp(Bob(), kOpEncryption);
  EXPECT_EQ(CodeOf([&] { m_->RegisterOp(Bob(), kOpEncryption); }), std::string(kErrDriveBusy));
  EXPECT_TRUE(log_.Contains("drive " + Bob() + " is busy for encryption, not available for encryption"));
  m_->Stop("p1");
  EXPECT_EQ(CodeOf([&] { m_->GetOp(Bob()); }), std::string(kErrNotStarted));
  m_->UnregisterOp(Bob());
  m_->UnregisterOp(Bob());  // free: nothing
  m_->Start("p1");
  EXPECT_EQ(CodeOf([&] { m_->GetOp(Bob()); }), std::string(kErrDriveNotFound));

  // A take of a hybrid drive lists its snapshot; a second take is refused.
  Release release = m_->RegisterTakeDriveSnapshot(Team(), kSnap2);
  EXPECT_EQ(m_->GetOp(Team()).op, kOpSnapshotTaking);
  try {
    m_->RegisterTakeDriveSnapshot(Team(), kSnap2);
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "drive is busy: taking snapshot");
    EXPECT_TRUE(e.Has(kErrDriveBusy));
  }
  release();
  EXPECT_TRUE(File()["HybridModeSnapshots"]["Shared"][kTeam.String()].contains(kSnap2.String()));
  m_->RegisterTakeDriveSnapshot(Bob(), kSnap2)();  // passphrase: no list change
  EXPECT_FALSE(File()["HybridModeSnapshots"]["Personal"].contains(kBob.String()));

  // A hybrid snapshot cannot go into a drive migrated meanwhile.
  m_->UnsetHybridModeForSharedDrive("p1", kTeam);
  EXPECT_EQ(CodeOf([&] { m_->RegisterRestoreFromSnapshot(Team(), kSnap1); }),
            std::string(kErrHybridSnapshotToPassphrase));
  EXPECT_THROW(m_->GetOp(Team()), vask::errors::Error);  // freed
  m_->RegisterRestoreFromSnapshot(Alice(), kSnap2)();   // passphrase snapshot into a hybrid drive
  Release late = m_->RegisterRestoreFromSnapshot(Bob(), kSnap2);
  m_.reset();
  late();  // the manager is gone: nothing happens
}

TEST_F(ModeListTest, FullDiskLeavesThePoolHybridAndUnset) {
  std::string srv2 = vol_.Pool("p2");
  system::testing::FullTmpfs full(srv2);
  if (!full.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  try {
    m_->Init("p2", {kAlice}, {}, {}, {}, {});
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrListNotSet));
    EXPECT_TRUE(osext::IsNoSpaceLeftOnDevice(&e)) << e.what();
  }
  EXPECT_TRUE(log_.Contains("write mode list of storage pool p2"));
  // Every drive of the pool now reads hybrid, with the error.
  struct P2 final : Lookups {
    Uuid StorageProfileIDOfUser(const std::string&) override { return kAlice; }
    Uuid StorageProfileIDByName(const std::string&) override { return kAlice; }
    Uuid SharedDriveIDByName(const std::string&) override { return kTeam; }
    std::string PoolOfStorageProfile(const Uuid&) override { return "p2"; }
    std::string PoolOfSharedDrive(const Uuid&) override { return "p2"; }
  };
  auto m2 = Manager::New(vol_.Paths(), ".encryption_migration/mode_list.json", std::make_shared<P2>(), log_.Logger());
  EXPECT_THROW(m2->Init("p2", {}, {}, {}, {}, {}), vask::errors::Error);
  ModeAnswer a = m2->GetDriveEncryptionMode(srv2 + "/homes/alice");
  EXPECT_EQ(a.mode, Mode::kHybrid);
  EXPECT_TRUE(Has(a.error, kErrListNotSet));
  EXPECT_EQ(m2->GetSharedDriveSnapshotEncryptionMode(kTeam, kSnap1).mode, Mode::kHybrid);
}

}  // namespace
}  // namespace sundrel::encryption::migration::mode
