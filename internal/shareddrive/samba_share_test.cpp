#include "internal/shareddrive/samba_share.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/group/helper.h"
#include "internal/model/store.h"
#include "internal/model/user.h"
#include "internal/shareddrive/manager_test_fixture.h"

namespace sundrel::shareddrive {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
namespace pb = ::sundrel::zdc;
using nlohmann::json;

// A missing or empty file makes parse throw, so a document that was not installed fails the test
// at this point.
json ReadJSON(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Lists one level only. With the error code a folder that does not exist gives an empty list
// instead of an exception.
std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// The share operations over the manager fixture's database and daemon
// stand-in, with the groups the helper would list set by the test.
class SambaShareTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, and dir_ may not
    // be usable then.
    if (IsSkipped() || HasFatalFailure()) return;
    // The share documents' temporary folders land here, so that a folder
    // left behind is seen.
    tmp_ = dir_ / "tmp";
    // The folder has to exist before TMPDIR names it, because temporary folders are made inside
    // it.
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    // Copied into a string, since the pointer from getenv may not survive the setenv that follows.
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void TearDown() override {
    // A variable that was not set before is removed again, which is different from setting it to
    // an empty value.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // The base goes last, after the environment has stopped pointing into its folder.
    ManagerTest::TearDown();
  }

  // Each call gives a new object over the same database and daemon. The groups are read through
  // `this` when they are asked for, so a group added after this call is still seen. With
  // test_groups false the function stays empty, and the constructor puts in a look-up that finds
  // none.
  SambaShares Shares(std::function<std::vector<model::SharedDrive>()> list = {}, bool test_groups = true) {
    std::function<std::vector<model::Group>()> groups;
    if (test_groups) groups = [this] { return groups_; };
    return SambaShares({.logger = log_.Logger(),
                        .raw_db = handle(),
                        .zdc = zdc_.get(),
                        .list_drives = std::move(list),
                        .service_path =
                            [this](const std::string& pool) {
                              return paths_->GetServicePathByStoragePoolID(pool)->String();
                            },
                        .all_groups = std::move(groups),
                        .filesystem = [this] { return filesystem_; },
                        .config_dir = ConfigDir().string()});
  }

  fs::path ConfigDir() const { return dir_ / "samba"; }

  // Stores only the row; no share is installed until a test calls Ensure or Update. The returned
  // record carries the id that the other helpers need.
  model::SharedDrive Drive(const std::string& name, const std::string& type = "shared") {
    model::SharedDrive d;
    d.name = name;
    d.type.value = type;
    d.settings.storage_pool_id = kPool;
    d.settings.quota = -1;
    model::CreateSharedDrive(db(), d);
    return d;
  }

  void Member(const model::SharedDrive& d, const model::User& u, const std::string& role) {
    // The role is found by name within the insert, so a name missing from the roles table adds no
    // row and raises no error.
    db().Exec(
        "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
        "SELECT $1, $2, id FROM roles WHERE name = $3",
        {d.basic.id.String(), u.basic.id.String(), role});
  }

  // A directory group (as the group helper lists it) holding a role on the drive.
  void Group(const model::SharedDrive& d, const std::string& role, const std::vector<model::Uuid>& users) {
    model::Group g;
    g.name = "group-" + std::to_string(groups_.size());
    g.type = "nos";
    model::CreateGroup(db(), g);
    // The user ids live only in groups_, which plays the group look-up, while the role goes to the
    // database; a group counts for a share only when both agree on its id. The copy is therefore
    // taken after CreateGroup.
    g.user_ids = users;
    groups_.push_back(g);
    db().Exec(
        "INSERT INTO groups_drives_roles (group_id, drive_id, role_id) SELECT $1, $2, id FROM roles WHERE name = $3",
        {g.basic.id.String(), d.basic.id.String(), role});
  }

  json Installed(const model::SharedDrive& d) { return ReadJSON(ShareFile(d.basic.id)); }
  bool IsInstalled(const model::SharedDrive& d) { return fs::exists(ShareFile(d.basic.id)); }

  static pb::Status Failed() { return pb::STATUS_INTERNAL_SERVER_ERROR; }

  // Receives the temporary folders of the documents; it has to be empty again after each Ensure.
  fs::path tmp_;
  // Holds no value when TMPDIR was not set.
  std::optional<std::string> old_tmpdir_;
  std::vector<model::Group> groups_;
  // Empty by default, which leaves the "filesystem" key out of the document.
  std::string filesystem_;
};

// user name -> "read" or "write"; every listed name must be followed by the
// shadow name of the same user.
std::map<std::string, std::string> Access(const json& share, const std::map<std::string, model::Uuid>& ids) {
  std::map<std::string, std::string> out;
  for (const char* key : {"write_list", "read_list"}) {
    const json& list = share.at(key);
    // Null is how a list without users is written.
    if (list.is_null()) continue;
    EXPECT_EQ(list.size() % 2, 0u) << key;
    // Steps by pairs; the bound i + 1 keeps the shadow name within the list even if its length is
    // odd.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      std::string name = list[i].get<std::string>();
      // ids.at throws for a name the case did not create, so an unexpected user fails the test
      // too.
      EXPECT_EQ(list[i + 1], model::GenShadowUsername(ids.at(name))) << name;
      // `out` is shared by both lists, so this also catches a user who is listed for writing and
      // for reading.
      EXPECT_FALSE(out.contains(name)) << name << " listed twice";
      out[name] = key == std::string("write_list") ? "write" : "read";
    }
  }
  return out;
}

TEST_F(SambaShareTest, ListRulesWriteAccessWinsWhateverItsSource) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;  // user, role
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // role, users ("ghost": no users row)
    std::map<std::string, std::string> want;
  };
  // In the case with two groups ann is in the viewer and the owner group and bob only in the
  // viewer group, so ann is expected with "write" and bob with "read". In the last case "ghost" is
  // in both groups but has no users row, which leaves bob alone in the read list and no write
  // list.
  const std::vector<Case> cases = {
      {"no members and no groups", {}, {}, {}},
      {"members by role", {{"ann", "viewer"}, {"bob", "editor"}, {"cid", "owner"}}, {},
       {{"ann", "read"}, {"bob", "write"}, {"cid", "write"}}},
      {"viewer member in an editor group", {{"ann", "viewer"}}, {{"editor", {"ann"}}}, {{"ann", "write"}}},
      {"admin member in a viewer group", {{"ann", "admin"}}, {{"viewer", {"ann"}}}, {{"ann", "write"}}},
      {"in a viewer and a writer group", {}, {{"viewer", {"ann", "bob"}}, {"owner", {"ann"}}},
       {{"ann", "write"}, {"bob", "read"}}},
      {"group members without a users row are left out", {}, {{"viewer", {"ghost", "bob"}}, {"editor", {"ghost"}}},
       {{"bob", "read"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the groups of the case before, so the look-up knows only those of this one.
    groups_.clear();
    // User names are unique per case.
    auto stored = [n = &c - cases.data()](const std::string& name) { return fmt::format("{}-{}", name, n); };
    model::SharedDrive d = Drive(stored("drive"));
    std::map<std::string, model::Uuid> ids;  // by stored name
    // Creates a user at the first mention and gives back the same id afterwards, so ann as a
    // member and ann in a group are one person. "ghost" gets a new random id each time and never a
    // row.
    auto id_of = [&](const std::string& name) {
      if (name == "ghost") return model::Uuid::NewRandom();
      if (!ids.contains(stored(name))) ids[stored(name)] = AddUser(stored(name)).basic.id;
      return ids[stored(name)];
    };
    for (const auto& [user, role] : c.members) {
      // Member reads only the id, so the rest of the record can stay empty.
      model::User u;
      u.basic.id = id_of(user);
      Member(d, u, role);
    }
    for (const auto& [role, users] : c.groups) {
      std::vector<model::Uuid> uids;
      for (const auto& u : users) uids.push_back(id_of(u));
      Group(d, role, uids);
    }
    // Without a handle the rows are read through raw_db.
    Shares().Ensure(nullptr, d);
    json doc = Installed(d);
    const json& share = doc.at("share_drive");
    std::map<std::string, std::string> want;
    for (const auto& [name, access] : c.want) want[stored(name)] = access;
    EXPECT_EQ(Access(share, ids), want);
    // Access skips null lists and returns the same empty map for empty ones, so that the lists are
    // really null needs its own check.
    if (c.want.empty()) {
      EXPECT_TRUE(share.at("write_list").is_null());
      EXPECT_TRUE(share.at("read_list").is_null());
    }
    EXPECT_EQ(share.at("comment"), "");
    EXPECT_EQ(share.at("quota"), 0);
    EXPECT_EQ(share.at("name"), d.name);
    EXPECT_EQ(share.at("uuid"), d.basic.id.String());
    EXPECT_EQ(share.at("root_path"), (root_ / "volume" / kPool / ".srv/.sundrel").string());
    // False flags and an empty file system name are left out of the document, not written as false
    // or "".
    EXPECT_FALSE(share.contains("encrypted"));
    EXPECT_FALSE(share.contains("samba_recycle_enabled"));
    EXPECT_FALSE(share.contains("filesystem"));
    EXPECT_GT(doc.at("timestamp").get<std::int64_t>(), 1700000000);
  }
}

// The group helper as start-up sets it, listing fixed groups.
class FixedGroups final : public group::GroupHelper {
 public:
  explicit FixedGroups(std::vector<model::Group> groups) : groups_(std::move(groups)) {}
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const vask::ctx::Context&, const std::string&,
                                                       const std::vector<std::string>& ids) override {
    // Hands the ids back without adding group members. Apart from GetAllGroups, the overrides give
    // fixed answers that do not depend on groups_.
    return ids;
  }
  std::vector<model::Group> GetAllGroups(const vask::ctx::Context&) override { return groups_; }
  model::Group GetGroup(const vask::ctx::Context&, const model::Uuid&) override { throw vask::errors::NotFound("group"); }
  std::vector<std::string> GetGroupIDsByUserID(const vask::ctx::Context&, const std::string&) override { return {}; }
  group::UserGroupMap GetUserGroupMap(const vask::ctx::Context&, const std::vector<std::string>&) override { return {}; }
  std::vector<std::string> GetUserIDsByGroupIDs(const vask::ctx::Context&, const std::vector<std::string>&) override {
    return {};
  }

 private:
  std::vector<model::Group> groups_;
};

TEST_F(SambaShareTest, GroupRolesComeFromTheProcessWideGroupHelper) {
  // Goes through manager_ instead of Shares(), so it is the manager's own group look-up that is
  // tested and not the one of the fixture.
  model::SharedDrive d = Drive("team");
  model::User ann = AddUser("ann");
  Group(d, "editor", {ann.basic.id});
  // The manager's shares ask the manager's group look-ups; before start-up
  // has set the helper no group resolves.
  ASSERT_EQ(group_slot_.Get(), nullptr);
  manager_->UpdateSharedDriveSambaConfig(nullptr, d);
  // The editor group has its role in the database already, but nothing lists its members yet, so
  // the share is installed without ann.
  EXPECT_TRUE(Installed(d).at("share_drive").at("write_list").is_null());

  group_slot_.Set(std::make_shared<FixedGroups>(groups_));
  manager_->UpdateSharedDriveSambaConfig(nullptr, d);
  // Emptied before the last check, so the slot does not keep this helper when the test ends.
  group_slot_.Set(nullptr);
  EXPECT_EQ(Installed(d).at("share_drive").at("write_list"), json({"ann", model::GenShadowUsername(ann.basic.id)}));
}

TEST_F(SambaShareTest, EncryptionRecycleBinAndFileSystemFlags) {
  struct Case {
    const char* encryption;  // nullptr: no record
    bool recycle;
    bool want_encrypted;
  };
  // The recycle setting varies apart from the encryption status, so a mix-up of the two flags
  // would show. A missing record, "unencrypted" and "unknown" all have to leave the encrypted flag
  // out.
  const std::vector<Case> cases = {
      {nullptr, true, false},       {"unencrypted", false, false}, {"encrypting", false, true},
      {"encrypted", true, true},    {"decrypting", false, true},   {"unknown", false, false},
  };
  filesystem_ = "Btrfs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encryption ? c.encryption : "no record");
    model::SharedDrive d = Drive(fmt::format("flags-{}", &c - cases.data()));
    if (c.recycle) db().Exec("UPDATE shared_drives SET samba_recycle_enabled = true WHERE id = $1", {d.basic.id.String()});
    if (c.encryption != nullptr) {
      db().Exec("INSERT INTO shared_drive_encryptions (id, status, shared_drive_id) VALUES (gen_random_uuid(), $1, $2)",
                {std::string(c.encryption), d.basic.id.String()});
    }
    // The record handed in is stale on purpose: the flags come from the rows.
    Shares().Ensure(nullptr, d);
    const json share = Installed(d).at("share_drive");
    // A false flag shows as a missing key, so presence is checked first and the value only where
    // the key is expected.
    EXPECT_EQ(share.contains("encrypted"), c.want_encrypted);
    if (c.want_encrypted) {
      EXPECT_EQ(share.at("encrypted"), true);
    }
    EXPECT_EQ(share.contains("samba_recycle_enabled"), c.recycle);
    if (c.recycle) {
      EXPECT_EQ(share.at("samba_recycle_enabled"), true);
    }
    EXPECT_EQ(share.at("filesystem"), "Btrfs");
  }
}

TEST_F(SambaShareTest, TheDocumentIsWrittenPrivatelyAndItsFolderAlwaysRemoved) {
  model::SharedDrive d = Drive("team");
  Member(d, AddUser("ann"), "editor");

  // Held up by the daemon, the document can be looked at in its folder.
  daemon_->SetFault(pb::OP_SAMBA_SHAREUPDATE, {.delay = std::chrono::milliseconds(600), .times = 1});
  // Written by the thread and read only after join, so no lock is needed.
  std::optional<fs::perms> dir_mode, file_mode;
  std::thread looker([&] {
    // Up to 300 rounds with 5 ms of sleep give at least 1500 ms, well over the 600 ms for which
    // the daemon holds the request. The loop ends early once the file has been seen.
    for (int i = 0; i < 300 && !file_mode; ++i) {
      for (const auto& folder : Entries(tmp_)) {
        if (!folder.filename().string().starts_with("shared-drive-samba-config_")) continue;
        fs::path file = folder / (d.basic.id.String() + ".json");
        std::error_code ec;
        auto st = fs::status(file, ec);
        // The folder may be there before its file, or both may vanish in between; such a round is
        // simply tried again.
        if (ec || !fs::exists(st)) continue;
        // Set before file_mode, so the one check that file_mode has a value covers both.
        dir_mode = fs::status(folder).permissions();
        file_mode = st.permissions();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Shares().Ensure(nullptr, d);
  // Has to come before the first ASSERT: leaving the test with a thread that can still be joined
  // would end the whole program.
  looker.join();
  ASSERT_TRUE(file_mode.has_value());
  EXPECT_EQ(*file_mode, fs::perms(0640));
  EXPECT_EQ(*dir_mode, fs::perms(0700));
  // Ensure has returned, so the folder it made must be gone again.
  EXPECT_TRUE(Entries(tmp_).empty());
  EXPECT_TRUE(IsInstalled(d));

  // A refused update keeps the share the daemon had and leaves no folder.
  daemon_->SetFault(pb::OP_SAMBA_SHAREUPDATE, {.status = Failed(), .times = 1});
  try {
    Shares().Ensure(nullptr, d);
    // Reached only if Ensure did not throw; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("zdc samba share update err: ")) << e.what();
  }
  EXPECT_TRUE(Entries(tmp_).empty());
  // Still there from the first Ensure, because the refused request replaced nothing.
  EXPECT_TRUE(IsInstalled(d));
}

TEST_F(SambaShareTest, TheUndoStepRemovesTheShare) {
  model::SharedDrive d = Drive("team");
  // The object that Shares() returns is gone after this line, so the undo step has to work from
  // its own copies.
  rollback::Fn undo = Shares().Ensure(nullptr, d);
  ASSERT_TRUE(IsInstalled(d));
  undo();
  EXPECT_FALSE(IsInstalled(d));
  ASSERT_EQ(RequestsOf(pb::OP_SAMBA_SHAREDELETE).size(), 1u);
  EXPECT_EQ(RequestsOf(pb::OP_SAMBA_SHAREDELETE)[0].samba_share_delete().uuid(), d.basic.id.String());

  daemon_->SetFault(pb::OP_SAMBA_SHAREDELETE, {.status = Failed(), .times = 1});
  try {
    // The step can be run again and sends a new delete; this time it is refused, and the error has
    // to reach the caller instead of the log.
    undo();
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("zdc samba share delete err: ")) << e.what();
  }
}

TEST_F(SambaShareTest, UpdateFollowsTheDriveState) {
  SambaShares shares = Shares();
  model::SharedDrive d = Drive("team");
  shares.Update(nullptr, d);
  EXPECT_TRUE(IsInstalled(d));

  // Only the record in memory changes, not the row: Update decides by the record it is handed.
  model::SharedDrive off = d;
  off.status = std::string(model::kSharedDriveStatusDeactivated);
  shares.Update(nullptr, off);
  EXPECT_FALSE(IsInstalled(d));
  daemon_->SetFault(pb::OP_SAMBA_SHAREDELETE, {.status = Failed(), .times = 1});
  // The share is gone already, yet the delete is sent again, which is what lets the fault turn
  // into an error.
  EXPECT_THROW(shares.Update(nullptr, off), vask::errors::Error);

  // An NFS-isolated drive loses its share even while active; a refusal is
  // only logged.
  shares.Update(nullptr, d);
  model::SharedDrive isolated = d;
  isolated.nfs_isolated = true;
  daemon_->SetFault(pb::OP_SAMBA_SHAREDELETE, {.status = Failed(), .times = 1});
  EXPECT_NO_THROW(shares.Update(nullptr, isolated));
  EXPECT_TRUE(log_.Contains("failed to delete SMB share for NFS isolated drive team"));
  // The fault was spent by the call before, so this delete goes through and the share disappears.
  shares.Update(nullptr, isolated);
  EXPECT_FALSE(IsInstalled(d));
}

TEST_F(SambaShareTest, ADriveThatIsNotSharedGetsNoShare) {
  SambaShares shares = Shares();
  model::SharedDrive usb = Drive("stick", "usb");
  // Cleared after the drive is made, so the last check sees only requests of the share operations.
  daemon_->ClearRequests();
  rollback::Fn undo = shares.Ensure(nullptr, usb);
  // Has to be callable although nothing was installed, and must send nothing.
  undo();
  shares.Update(nullptr, usb);
  model::SharedDrive off = usb;
  off.status = std::string(model::kSharedDriveStatusDeactivated);
  shares.Update(nullptr, off);
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(SambaShareTest, TheDocumentSeesTheCallersTransaction) {
  model::SharedDrive d = Drive("team");
  model::User ann = AddUser("ann");
  // A type of its own, so the catch below takes only this deliberate exit and any real error still
  // fails the test.
  struct Abort {};
  try {
    db().Transaction([&](db::Executor& tx) {
      tx.Exec(
          "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
          "SELECT $1, $2, id FROM roles WHERE name = 'editor'",
          {d.basic.id.String(), ann.basic.id.String()});
      // Reads through the open transaction; through raw_db the membership would not be visible
      // before the commit.
      Shares().Ensure(&tx, d);
      throw Abort{};
    });
  } catch (const Abort&) {
  }
  // The membership was rolled back, yet the document below still lists ann: an installed share is
  // not part of the transaction, and only the undo step takes it back.
  EXPECT_FALSE(db().QueryRow("SELECT 1 FROM shared_drives_users_roles WHERE shared_drive_id = $1", {d.basic.id.String()}));
  EXPECT_EQ(Installed(d).at("share_drive").at("write_list"), json({"ann", model::GenShadowUsername(ann.basic.id)}));
}

TEST_F(SambaShareTest, RegenAllRewritesEveryDriveAndAsksForARegeneration) {
  model::SharedDrive active = Drive("active");
  model::SharedDrive off = Drive("off");
  off.status = std::string(model::kSharedDriveStatusDeactivated);
  model::SharedDrive later = Drive("later");
  // The order counts, since the fault is meant for the first update and that one belongs to
  // "active". "off" leads to a delete and so does not use it up.
  SambaShares shares = Shares([&] { return std::vector<model::SharedDrive>{active, off, later}; });
  // The first drive's update is refused; the others still get theirs.
  daemon_->SetFault(pb::OP_SAMBA_SHAREUPDATE, {.status = Failed(), .times = 1});
  shares.RegenAll();
  EXPECT_TRUE(log_.Contains("failed to regen samba config for shared drive active: zdc samba share update err"));
  EXPECT_FALSE(IsInstalled(active));
  EXPECT_TRUE(IsInstalled(later));
  // Only the deactivated drive leads to a delete; the refused update of "active" sends none.
  ASSERT_EQ(RequestsOf(pb::OP_SAMBA_SHAREDELETE).size(), 1u);
  EXPECT_EQ(RequestsOf(pb::OP_SAMBA_SHAREDELETE)[0].samba_share_delete().uuid(), off.basic.id.String());
  // With the fault used up, the second run makes good what the first one missed.
  shares.RegenAll();
  EXPECT_TRUE(IsInstalled(active));
  // One request per run, so the refused drive did not keep the first run from asking for it.
  EXPECT_EQ(RequestsOf(pb::OP_SAMBA_SHAREREGEN).size(), 2u);
  // Both runs report 3, the number of drives listed, although one update failed in the first.
  EXPECT_EQ(log_.Count("regenerated samba config for 3 shared drives"), 2);

  daemon_->SetFault(pb::OP_SAMBA_SHAREREGEN, {.status = Failed(), .times = 1});
  shares.RegenAll();
  EXPECT_TRUE(log_.Contains("failed to regen all shared drive samba config: "));

  daemon_->ClearRequests();
  SambaShares failing = Shares([]() -> std::vector<model::SharedDrive> { throw vask::errors::Internal("db down"); });
  // Must return normally; if the error left RegenAll, the test would end here.
  failing.RegenAll();
  EXPECT_TRUE(log_.Contains("failed to get shared drives for samba config regen: db down"));
  // Without a list of drives the daemon is not asked to regenerate either.
  EXPECT_TRUE(RequestsOf(pb::OP_SAMBA_SHAREREGEN).empty());
}

TEST_F(SambaShareTest, RemoveInvalidDeletesOnlySharesOfDrivesThatAreGone) {
  model::SharedDrive kept = Drive("kept");
  model::SharedDrive off = Drive("off");
  // Neither the status nor the isolation makes a drive invalid here, so its document has to stay.
  db().Exec("UPDATE shared_drives SET status = 'deactivated', nfs_isolated = true WHERE id = $1", {off.basic.id.String()});
  model::SharedDrive usb = Drive("stick", "usb");
  model::Uuid gone = model::Uuid::NewRandom();
  fs::path cd = ConfigDir();
  // Has a valid name but is a folder, so it must be passed over.
  fs::create_directories(cd / (model::Uuid::NewRandom().String() + ".json"));  // a folder
  // Four documents with valid names: two belong to drives of type "shared", one to a drive of type
  // "usb" and one to no row at all. Only the last two are to be deleted.
  for (const auto& id : {kept.basic.id, off.basic.id, usb.basic.id, gone}) std::ofstream(cd / (id.String() + ".json")) << "{}";
  std::ofstream(cd / "notes.txt") << "x";
  std::ofstream(cd / "not-a-uuid.json") << "{}";
  // The link leads to a regular file, and a type check that follows links would accept it; only
  // the separate check for links keeps it out.
  fs::create_symlink(cd / "notes.txt", cd / (model::Uuid::NewRandom().String() + ".json"));

  Shares().RemoveInvalid();
  std::set<std::string> deleted;
  for (const auto& r : RequestsOf(pb::OP_SAMBA_SHAREDELETE)) deleted.insert(r.samba_share_delete().uuid());
  EXPECT_EQ(deleted, (std::set<std::string>{gone.String(), usb.basic.id.String()}));
  EXPECT_TRUE(log_.Contains("parse drive ID from config file name 'not-a-uuid.json' failed"));
  EXPECT_TRUE(fs::exists(cd / "notes.txt"));
  EXPECT_TRUE(fs::exists(cd / (off.basic.id.String() + ".json")));

  // A refused delete is logged and the walk goes on.
  daemon_->SetFault(pb::OP_SAMBA_SHAREDELETE, {.status = Failed(), .times = 1});
  // A new document without a drive makes sure that there is a delete for the fault to refuse.
  std::ofstream(cd / (model::Uuid::NewRandom().String() + ".json")) << "{}";
  EXPECT_NO_THROW(Shares().RemoveInvalid());
  EXPECT_TRUE(log_.Contains("failed to delete samba share "));

  // A folder that cannot be read is an error for the caller, unlike a refused delete, which is
  // only logged.
  fs::remove_all(cd);
  try {
    Shares().RemoveInvalid();
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("read samba config dir err: ")) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::shareddrive
