// The directory operator over local destinations on a real drive registry;
// the remote kinds and stored configurations come from small stand-ins.

#include "internal/remotebackup/dir_operator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/errors.h"

namespace sundrel::remotebackup {
namespace {

// Plays the detector from a table of names. An unlisted name throws, which shows whether a
// detector error passes through DirOperator unchanged.
class KindsByName final : public RemoteTypeDetector {
 public:
  std::map<std::string, std::string> kinds;
  std::string GetRemoteType(const Ctx&, const std::string& name) override {
    const auto it = kinds.find(name);
    if (it == kinds.end()) throw ErrTypeNotSupported();
    return it->second;
  }
};

// Keeps configurations in memory. GetConfig uses at(), so an unknown name throws
// std::out_of_range, which Fails does not catch.
class StoredLocal final : public LocalServerConfigs {
 public:
  std::map<std::string, model::LocalServerConfig> stored;
  model::LocalServerConfig GetConfig(const Ctx&, const std::string& name) override { return stored.at(name); }
  void CreateConfig(const Ctx&, const model::LocalServerConfig& cfg) override { stored[cfg.name] = cfg; }
  void DeleteConfig(const Ctx&, const std::string& name) override { stored.erase(name); }
};

class DirOperatorTest : public testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function; without this
    // check the code below would go on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    registry_ = std::make_unique<drives::Drives>(handle());
    kinds_ = std::make_shared<KindsByName>();
    // One name for each route: local, SMB, S3, and "ftp", which no branch knows. "gone", used
    // below, has no entry.
    kinds_->kinds = {{"task-1", "local"}, {"nas", "smb"}, {"bucket", "s3"}, {"odd", "ftp"}};
    configs_ = std::make_shared<StoredLocal>();
    // ListDir compares a given user with this owner.
    configs_->stored["task-1"] = {"task-1", owner_.basic.id};
    op_ = std::make_unique<DirOperator>(
        kinds_, configs_,
        std::make_shared<LocalDestinations>(*registry_, service_paths_, nullptr, [](const std::string&) { return true; }, Paths()));
  }
  // Folds the outcome into one string: "" for success, otherwise the text plus a tag for either of
  // two codes. One comparison thus checks text and code together; an error with another code shows
  // its text alone.
  std::string Fails(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const vask::errors::Error& e) {
      return std::string(e.what()) + (Is(e, kInvalidRemote) ? " [invalid remote]" : "") +
             (Is(e, kInsufficientAccess) ? " [insufficient access]" : "");
    }
  }
  // Members are destroyed in reverse order, so op_ goes before the registry its local destinations
  // were built on.
  std::unique_ptr<drives::Drives> registry_;
  std::shared_ptr<KindsByName> kinds_;
  std::shared_ptr<StoredLocal> configs_;
  std::unique_ptr<DirOperator> op_;
  Ctx ctx_;
};

TEST_F(DirOperatorTest, LocalRemotesListAndMove) {
  const std::string team = team_.basic.id.String();
  std::filesystem::create_directories(dir_ / team / "backups" / "A");
  // With no user given, the stored owner is used. The path begins with the drive's id, and the
  // returned entry keeps that form.
  const auto entries = op_->ListDir(ctx_, {std::string("task-1"), {}}, team + "/backups");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, team + "/backups/A");
  EXPECT_EQ(op_->ListDir(ctx_, {std::string("task-1"), owner_.basic.id}, team + "/backups").size(), 1u);
  // A configuration passed directly skips the detector, so "tmp" needs no entry in kinds_.
  EXPECT_EQ(op_->ListDir(ctx_, {model::LocalServerConfig{"tmp", owner_.basic.id}, {}}, team + "/backups").size(), 1u);
  // A fresh random id cannot be expected to equal the owner's, so the user comparison refuses it
  // before anything is listed.
  EXPECT_EQ(Fails([&] { op_->ListDir(ctx_, {std::string("task-1"), model::Uuid::NewRandom()}, team); }),
            "insufficient access: user not match [insufficient access]");

  op_->MoveDir(ctx_, {std::string("task-1"), {}}, team + "/backups/A", team + "/backups/B");
  EXPECT_TRUE(std::filesystem::exists(dir_ / team / "backups" / "B"));
}

TEST_F(DirOperatorTest, Refusals) {
  const std::string team = team_.basic.id.String();
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  // "bucket" is recognised as S3 and fails in Find for want of a manager, while "nas" is turned
  // away earlier because Mkdir takes S3 kinds alone.
  const std::vector<Case> cases = {
      {[&] { op_->ListDir(ctx_, {}, ""); }, "invalid remote [invalid remote]"},
      {[&] { op_->MoveDir(ctx_, {model::SMBServerConfig{}, {}}, "a", "b"); }, "invalid remote [invalid remote]"},
      {[&] { op_->Mkdir(ctx_, "nas", "x"); }, "invalid remote: unrecognized remote server type: smb [invalid remote]"},
      {[&] { op_->Mkdir(ctx_, "bucket", "x"); },
       "invalid remote: remote type s3: not supported [invalid remote]"},
      {[&] { op_->ListDir(ctx_, {model::OAuth2ServerConfig{"t", "oneDrive"}, {}}, ""); },
       "invalid remote: unrecognized oauth2 server type: oneDrive [invalid remote]"},
      {[&] { op_->ListDir(ctx_, {std::string("odd"), {}}, ""); },
       "invalid remote: unrecognized remote server type: ftp [invalid remote]"},
      // The detector's own error comes back as it is.
      {[&] { op_->ListDir(ctx_, {std::string("gone"), {}}, ""); }, "type not supported"},
  };
  // The row's index is printed on failure, as the cases carry no names.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Fails(cases[i].call), cases[i].want) << i;
}

}  // namespace
}  // namespace sundrel::remotebackup
