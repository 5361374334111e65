// Task remotes, kind detection and remote space against a real rclone daemon.

#include "internal/remotebackup/remote_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "pkg/rclone/configs.h"
#include "pkg/rclone/daemon_testing.h"

namespace sundrel::remotebackup {
namespace {

using rclone::RawConfig;
using rclone::testing::RcloneDaemon;
using namespace std::chrono_literals;

// Runs on in-memory parameter maps, so no daemon is involved. A row expects either a kind or an
// error value, and the loop picks its branch from which one is set.
TEST(RemoteTypeOf, TellsTheKindFromTheParameters) {
  struct Case {
    RawConfig raw;
    std::string kind;            // expected kind, or
    std::string_view error = {};  // the expected error value
  };
  // For type s3 the provider decides: AWS gives s3, Wasabi gives wasabi, and a missing or other
  // provider is the same error. The device id key turns smb into kelvo. A map without a type is
  // "not found", while a type that is the number 3 instead of a string is "invalid".
  const std::vector<Case> cases = {
      {{{"type", "b2"}}, "b2"},
      {{{"type", "s3"}, {"provider", "AWS"}}, "s3"},
      {{{"type", "s3"}, {"provider", "Wasabi"}}, "wasabi"},
      {{{"type", "s3"}}, "", kProviderNotSupported},
      {{{"type", "s3"}, {"provider", "Ceph"}}, "", kProviderNotSupported},
      {{{"type", "smb"}}, "smb"},
      {{{"type", "smb"}, {"__sundrel_norvi-device-id", ""}}, "kelvo"},
      {{{"type", "drive"}}, "googleDrive"},
      {{{"type", "local"}}, "local"},
      {{{"type", "dropbox"}}, "dropbox"},
      {{{"type", "onedrive"}}, "oneDrive"},
      {{{"type", "ftp"}}, "", kTypeNotSupported},
      {{{"host", "x"}}, "", kTypeNotFound},
      {{{"type", 3}}, "", kInvalidType},
  };
  for (const auto& c : cases) {
    // Rows have no names, so the dumped parameters identify the failing one. They are built before
    // the call so that the catch block can print them too.
    const std::string shown = nlohmann::json(c.raw).dump();
    if (c.error.empty()) {
      EXPECT_EQ(RemoteTypeOf(c.raw), c.kind) << shown;
      continue;
    }
    try {
      RemoteTypeOf(c.raw);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the
      // remaining rows still run.
      ADD_FAILURE() << shown;
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, c.error)) << shown << ": " << e.what();
    }
  }
}

TEST(LocalServerConfigFromRclone, NeedsAValidUser) {
  const auto user = model::Uuid::NewRandom();
  EXPECT_EQ(LocalServerConfigFromRclone("r", {{"type", "local"}, {"__sundrel_user", user.String()}}).user, user);
  try {
    LocalServerConfigFromRclone("r", {{"type", "local"}});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kInvalidLocalServerConfig)) << e.what();
  }
  try {
    LocalServerConfigFromRclone("r", {{"type", "local"}, {"__sundrel_user", "nobody"}});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // rfind with position 0 equals 0 only when the message starts with the prefix; the parser's
    // own wording after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("parse local server config user: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(LocalServerConfigFromRclone("r", {{"type", "smb"}}), std::exception);
}

// Local configurations whose next creation under a chosen name fails once.
class FailingCreate final : public LocalServerConfigs {
 public:
  explicit FailingCreate(std::shared_ptr<LocalServerConfigs> inner) : inner_(std::move(inner)) {}
  model::LocalServerConfig GetConfig(const Ctx& ctx, const std::string& name) override {
    return inner_->GetConfig(ctx, name);
  }
  // Fails one time per arming. The name is cleared before the throw, so a second creation under
  // that name goes through; a manager that puts the old remote back after the failure depends on
  // this.
  void CreateConfig(const Ctx& ctx, const model::LocalServerConfig& cfg) override {
    if (!fail_name.empty() && cfg.name == fail_name) {
      fail_name.clear();
      throw vask::errors::Error(vask::errors::Kind::kInternal, "disk full");
    }
    inner_->CreateConfig(ctx, cfg);
  }
  void DeleteConfig(const Ctx& ctx, const std::string& name) override { inner_->DeleteConfig(ctx, name); }
  std::string fail_name;

 private:
  std::shared_ptr<LocalServerConfigs> inner_;
};

// A destination that is not an rclone remote.
class RsyncLike final : public CredentialProvider {
 public:
  // A prefix test: "rsync-tmp-7" matches, "task-<id>" does not, so task remotes still go through
  // kind detection.
  bool MatchesConfig(const std::string& name) const override { return name.rfind("rsync-tmp-", 0) == 0; }
  std::pair<model::RemoteBackupRemote, UndoFn> CreateStaticRemote(const Ctx&, const model::Uuid& task_id,
                                                                  const std::string&) override {
    model::RemoteBackupRemote r;
    r.type = "rsync";
    r.id = TaskRemoteName(task_id);
    // A callable step that does nothing, unlike the empty function DeleteRemote returns, so
    // callers may run it without testing it first.
    return {r, [] {}};
  }
  model::RemoteBackupRemote GetRemote(const Ctx&, const std::string& name) override {
    model::RemoteBackupRemote r;
    r.type = "rsync";
    r.id = name;
    return r;
  }
  UndoFn DeleteRemote(const Ctx&, const std::string&) override { return {}; }
};

class RemoteConfigTest : public RcloneDaemon {
 protected:
  void SetUp() override {
    RcloneDaemon::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on to use a client that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The code under test takes over the fixture's client, and the fixture gets a second one on
    // the same socket for checking results. The release must come first: assigning to client_
    // while it still owned the old client would destroy it.
    rc_ = std::shared_ptr<rclone::RcloneClient>(client_.release());
    client_ = rclone::NewRcloneClient(sock_.string(), 2s);
    local_ = std::make_shared<FailingCreate>(std::make_shared<LocalRemoteConfigs>(rc_, 5s, vask::logger::Logger()));
    // The smb, OAuth2 and S3 managers are left out on purpose: the "not supported" test needs
    // those kinds unserved. local_ is shared with the manager, so a test can arm a failure after
    // this point.
    mgr_ = std::make_unique<RemoteConfigManager>(
        NewRemoteTypeDetector(rc_),
        DestinationManagers{.local = local_, .credential_providers = {std::make_shared<RsyncLike>()}});
  }
  RawConfig Stored(const std::string& name) { return client_->GetConfig(ctx_, name); }
  // Looks the name up in the full listing, so a missing remote is a plain false and not an
  // exception.
  bool Exists(const std::string& name) { return client_->GetAllConfigs(ctx_).contains(name); }

  std::shared_ptr<rclone::RcloneClient> rc_;
  std::shared_ptr<FailingCreate> local_;
  std::unique_ptr<RemoteConfigManager> mgr_;
  model::Uuid task_ = model::Uuid::NewRandom(), alice_ = model::Uuid::NewRandom(), bob_ = model::Uuid::NewRandom();
};

TEST_F(RemoteConfigTest, LocalTaskRemoteIsMadeDescribedAndUndone) {
  auto [remote, undo] = mgr_->CreateStaticLocalRemote(ctx_, task_, alice_);
  const std::string name = "task-" + task_.String();
  EXPECT_EQ(remote.type, "local");
  EXPECT_EQ(remote.id, name);
  // Compares the whole map, so an extra key stored by the manager would fail here as well.
  EXPECT_EQ(Stored(name), (RawConfig{{"type", "local"}, {"__sundrel_user", alice_.String()}}));

  const auto got = mgr_->GetRemote(ctx_, name);
  EXPECT_EQ(got.type, "local");
  EXPECT_EQ(got.id, name);
  EXPECT_FALSE(got.root_path.has_value());
  EXPECT_FALSE(got.norvi_device_id.has_value());

  ASSERT_TRUE(undo);
  undo();
  EXPECT_FALSE(Exists(name));
}

TEST_F(RemoteConfigTest, DeleteGivesAStepThatRecreatesTheRemote) {
  const std::string name = "task-" + task_.String();
  // The returned undo step is dropped without being called, which leaves the remote in place.
  mgr_->CreateStaticLocalRemote(ctx_, task_, alice_);
  const UndoFn undo = mgr_->DeleteRemote(ctx_, name);
  EXPECT_FALSE(Exists(name));
  ASSERT_TRUE(undo);
  undo();
  EXPECT_EQ(Stored(name), (RawConfig{{"type", "local"}, {"__sundrel_user", alice_.String()}}));
}

TEST_F(RemoteConfigTest, MissingRemote) {
  // An empty step converts to false. Deleting a missing remote is no error, whereas reading one
  // below is.
  EXPECT_FALSE(mgr_->DeleteRemote(ctx_, "task-none"));
  try {
    mgr_->GetRemote(ctx_, "task-none");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(rclone::IsConfigNotFound(e)) << e.what();
  }
}

TEST_F(RemoteConfigTest, CopiesATemporaryRemoteUnderTheTaskName) {
  client_->CreateConfig(ctx_, "tmp-1", RawConfig{{"type", "local"}, {"__sundrel_user", bob_.String()}});
  auto [remote, undo] = mgr_->CreateStaticRemote(ctx_, task_, "tmp-1");
  const std::string name = "task-" + task_.String();
  EXPECT_EQ(remote.id, name);
  EXPECT_EQ(Stored(name), (RawConfig{{"type", "local"}, {"__sundrel_user", bob_.String()}}));
  // The temporary remote is copied, not renamed, and the undo step removes the copy alone.
  EXPECT_TRUE(Exists("tmp-1"));
  undo();
  EXPECT_FALSE(Exists(name));
  EXPECT_TRUE(Exists("tmp-1"));
}

TEST_F(RemoteConfigTest, KindsWithoutTheirManagerAreNotSupported) {
  client_->CreateConfig(ctx_, "nas", RawConfig{{"type", "smb"}, {"host", "127.0.0.1"}, {"user", "u"}});
  // Setting up a drive remote normally involves questions to the user; the non-interactive option
  // lets the creation return without waiting for answers.
  client_->CreateConfig(ctx_, "gd", RawConfig{{"type", "drive"}, {"token", "{}"}},
                        {rclone::WithCreateConfigNonInteractive()});
  try {
    mgr_->GetRemote(ctx_, "nas");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kTypeNotSupported)) << e.what();
  }
  try {
    mgr_->CreateStaticRemote(ctx_, task_, "gd");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // smb is a single manager slot and yields the plain type error above. OAuth2 kinds are looked
    // up by name in a provider, so this error also carries the kind.
    EXPECT_TRUE(Is(e, kNotSupported)) << e.what();
    EXPECT_NE(std::string(e.what()).find("remote type googleDrive"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(Exists("task-" + task_.String()));
}

TEST_F(RemoteConfigTest, ProviderNamesNeverReachTheDaemon) {
  // A detector whose daemon is not there: any question to it would fail.
  RemoteConfigManager offline(NewRemoteTypeDetector(rclone::NewRcloneClient((dir_ / "none.sock").string(), 200ms)),
                              DestinationManagers{.credential_providers = {std::make_shared<RsyncLike>()}});
  // The provider is matched by name before the detector is asked; otherwise the absent socket
  // would make this call throw.
  const auto [remote, undo] = offline.CreateStaticRemote(ctx_, task_, "rsync-tmp-7");
  EXPECT_EQ(remote.type, "rsync");
  EXPECT_EQ(remote.id, "task-" + task_.String());
  EXPECT_EQ(offline.GetRemote(ctx_, "rsync-tmp-7").type, "rsync");
  // The task's remote does not exist and the new destination is no remote.
  EXPECT_NO_THROW(mgr_->UpdateRemote(ctx_, "task-" + task_.String(), "rsync-tmp-7")());
  // The step returned by the update has already been run above, so neither the update nor its undo
  // made an rclone remote.
  EXPECT_FALSE(Exists("task-" + task_.String()));
}

TEST_F(RemoteConfigTest, UpdateReplacesTheRemoteAndItsUndoPutsTheOldOneBack) {
  const std::string name = "task-" + task_.String();
  mgr_->CreateStaticLocalRemote(ctx_, task_, alice_);
  client_->CreateConfig(ctx_, "tmp-2", RawConfig{{"type", "local"}, {"__sundrel_user", bob_.String()}});
  const UndoFn undo = mgr_->UpdateRemote(ctx_, name, "tmp-2");
  EXPECT_EQ(Stored(name).at("__sundrel_user"), bob_.String());
  EXPECT_TRUE(Exists("tmp-2"));
  // Undoing has to remove bob's copy and write back alice's configuration, both under the same
  // name.
  undo();
  EXPECT_EQ(Stored(name).at("__sundrel_user"), alice_.String());
}

TEST_F(RemoteConfigTest, FailedUpdateLeavesTheOldRemote) {
  const std::string name = "task-" + task_.String();
  mgr_->CreateStaticLocalRemote(ctx_, task_, alice_);
  struct Case {
    std::string temp;
    bool fail_create;
    std::string prefix;
  };
  client_->CreateConfig(ctx_, "tmp-3", RawConfig{{"type", "local"}, {"__sundrel_user", bob_.String()}});
  // The two rows fail at different stages. With "tmp-gone" the lookup of the temporary remote
  // fails; with "tmp-3" the creation fails after the old remote was deleted, so it has to be put
  // back.
  for (const auto& c : std::vector<Case>{{"tmp-gone", false, "get temp remote type err: "},
                                         {"tmp-3", true, "create remote config err: "}}) {
    // Armed with the task remote's name, not the temporary one, because the copy is created under
    // that name. An empty name disarms the failure.
    local_->fail_name = c.fail_create ? name : "";
    try {
      mgr_->UpdateRemote(ctx_, name, c.temp);
      ADD_FAILURE() << c.temp;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
    // Checked after each row, which also guarantees that the next row starts with alice's remote
    // in place.
    EXPECT_EQ(Stored(name), (RawConfig{{"type", "local"}, {"__sundrel_user", alice_.String()}})) << c.temp;
  }
}

TEST_F(RemoteConfigTest, StorageUsageOfALocalRemote) {
  client_->CreateConfig(ctx_, "loc", RawConfig{{"type", "local"}});
  RemoteStorageManager storage(rc_, 5s, vask::logger::Logger());
  const auto u = storage.GetStorageUsage(ctx_, "loc");
  // The figures come from the disk of the machine running the test, so only their bounds can be
  // checked.
  EXPECT_GT(u.total, 0);
  EXPECT_GT(u.free, 0);
  EXPECT_LE(u.used, u.total);

  // A zero limit means expired at once, not unlimited, and shows up as a timeout error.
  RemoteStorageManager unset(rc_, 0ms, vask::logger::Logger());
  try {
    unset.GetStorageUsage(ctx_, "loc");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout) << e.what();
  }
}

TEST_F(RemoteConfigTest, RecreateMakesTheTaskRemoteForItsUser) {
  LocalRemoteConfigs configs(rc_, 5s, vask::logger::Logger());
  model::RemoteBackupTask task;
  task.basic.id = task_;
  task.user_id = bob_;
  // The delete that comes first finds no remote, and its failure must not stop the creation.
  configs.RecreateConfig(ctx_, task);  // nothing there before
  mgr_->DeleteRemote(ctx_, "task-" + task_.String());
  // Puts a remote owned by alice under the task's name, so that the second call has something to
  // replace; reading back bob proves that it did.
  client_->CreateConfig(ctx_, "task-" + task_.String(), RawConfig{{"type", "local"}, {"__sundrel_user", alice_.String()}});
  configs.RecreateConfig(ctx_, task);
  EXPECT_EQ(configs.GetConfig(ctx_, "task-" + task_.String()).user, bob_);
}

}  // namespace
}  // namespace sundrel::remotebackup
