/*
 * Runs DriveEditor against the manager fixture's database, daemon and share files, and checks each
 * edit in all the places it touches. Most tests create a drive named team through the manager,
 * edit it, then compare the in-memory drive with a fresh read, the recorded daemon requests or the
 * share document. Failures are provoked in the database, by a trigger or a conflicting row,
 * because the row update is the last step and so exercises the rollback of the earlier ones.
 */
#include "internal/shareddrive/edit.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/shareddrive/manager_test_fixture.h"
#include "internal/strchecker/strchecker.h"

namespace sundrel::shareddrive::testing {
namespace {

using nlohmann::json;

// Adds an editor to the base fixture, built on the same database service, daemon client, manager
// and paths, so both act on the same drives.
class DriveEditorTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the fixture's members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    editor_ = std::make_unique<DriveEditor>(
        log_.Logger(), EditDeps{.db = service_, .zdc = zdc_.get(), .manager = manager_,
                                .checkers = strchecker::NewCheckerFactory(nullptr),
                                .service_paths = paths_.get()});
  }
  void TearDown() override {
    // The editor holds plain pointers to the daemon client and the paths, so it is destroyed
    // before the base class tears down.
    editor_.reset();
    ManagerTest::TearDown();
  }

  // Reads the drive again through the manager, so assertions on the result cover the stored row
  // and not the object the editor changed.
  model::SharedDrive Fresh(const std::string& name) {
    return manager_->GetSharedDrive(name, {WithMembers()});
  }
  json Share(const model::SharedDrive& d) {
    std::ifstream in(ShareFile(d.basic.id));
    return json::parse(in).at("share_drive");
  }
  // The limit text of the latest quota request, or an empty string when none was recorded.
  std::string LastQuota() {
    auto q = RequestsOf(pb::OP_DRIVE_QUOTA_SET);
    return q.empty() ? std::string() : q.back().drive_quota_set().limit();
  }

  std::unique_ptr<DriveEditor> editor_;
};

TEST_F(DriveEditorTest, UpdateQuotaSetsDaemonAndRowAndSkipsTheSameQuota) {
  manager_->Create(Options("team"));
  model::SharedDrive d = Fresh("team");

  editor_->UpdateQuota(d, 12);
  EXPECT_EQ(d.settings.quota, 12);
  // Quotas are decimal gigabytes: 12 is sent as 12 times 1,000,000,000 bytes, and -1 below is sent
  // as the word none.
  EXPECT_EQ(LastQuota(), "12000000000");
  EXPECT_EQ(Fresh("team").settings.quota, 12);

  editor_->UpdateQuota(d, -1);
  EXPECT_EQ(LastQuota(), "none");
  EXPECT_EQ(Fresh("team").settings.quota, -1);

  // Earlier requests are cleared so that an empty list proves the repeated quota never reached the
  // daemon.
  daemon_->ClearRequests();
  editor_->UpdateQuota(d, -1);
  EXPECT_TRUE(RequestsOf(pb::OP_DRIVE_QUOTA_SET).empty());
}

TEST_F(DriveEditorTest, UpdateQuotaPutsTheDaemonQuotaBackWhenTheRowUpdateFails) {
  manager_->Create(Options("team"));
  model::SharedDrive d = Fresh("team");
  // The trigger refuses an update only if it changes the quota. It is installed after the drive is
  // created with quota 5, so the daemon accepts 20 and the row update then fails.
  db().Exec(
      "CREATE FUNCTION refuse_quota() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN IF NEW.quota <> OLD.quota THEN RAISE EXCEPTION 'quota refused'; END IF; RETURN NEW; END$$");
  db().Exec("CREATE TRIGGER refuse_quota BEFORE UPDATE ON shared_drives FOR EACH ROW EXECUTE FUNCTION refuse_quota()");
  daemon_->ClearRequests();

  EXPECT_THROW(editor_->UpdateQuota(d, 20), std::exception);

  auto sets = RequestsOf(pb::OP_DRIVE_QUOTA_SET);
  // Two requests are expected: the new quota of 20, then the old quota of 5 as the rollback.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].drive_quota_set().limit(), "20000000000");
  EXPECT_EQ(sets[1].drive_quota_set().limit(), "5000000000");
  EXPECT_EQ(d.settings.quota, 5);
  EXPECT_EQ(Fresh("team").settings.quota, 5);
}

TEST_F(DriveEditorTest, UpdateNameRenamesShareFolderAndRow) {
  manager_->Create(Options("team"));
  model::SharedDrive d = Fresh("team");

  editor_->UpdateName(d, "crew");
  EXPECT_EQ(d.name, "crew");
  EXPECT_TRUE(fs::is_directory(DriveDir("crew")));
  EXPECT_FALSE(fs::exists(DriveDir("team")));
  EXPECT_EQ(Share(d)["name"], "crew");
  EXPECT_EQ(Fresh("crew").basic.id, d.basic.id);

  // The empty name is refused by the checker before the share, folder or row is touched.
  EXPECT_TRUE(ErrorOf([&] { editor_->UpdateName(d, ""); }).Has(kErrInvalidString));
  EXPECT_EQ(d.name, "crew");
}

TEST_F(DriveEditorTest, UpdateNameToANameAnotherDriveHoldsRollsShareAndFolderBack) {
  manager_->Create(Options("team"));
  // A row without folder, so the daemon rename succeeds and the row update fails.
  model::SharedDrive other;
  other.basic.id = model::Uuid::NewRandom();
  other.name = "crew";
  other.settings.storage_pool_id = kPool;
  model::CreateSharedDrive(db(), other);
  model::SharedDrive d = Fresh("team");

  // Share and folder are already changed to crew when the row update hits the existing name, so
  // the checks below show both being put back.
  vask::errors::Error err = ErrorOf([&] { editor_->UpdateName(d, "crew"); });
  EXPECT_TRUE(err.Has(kErrNameExists)) << err.what();
  EXPECT_EQ(d.name, "team");
  EXPECT_TRUE(fs::is_directory(DriveDir("team")));
  EXPECT_FALSE(fs::exists(DriveDir("crew") / ".data"));
  EXPECT_EQ(Share(d)["name"], "team");
  EXPECT_EQ(Fresh("team").basic.id, d.basic.id);
}

TEST_F(DriveEditorTest, UpdateMembersReplacesRowsSkipsManagersAndRewritesTheShare) {
  model::User ann = AddUser("ann"), bob = AddUser("bob"), cat = AddUser("cat"), boss = AddUser("boss", true);
  manager_->Create(Options("team", {MemberOf(ann, "editor"), MemberOf(bob, "viewer")}));
  model::SharedDrive d = Fresh("team");

  // Three members are requested but two are stored: boss is a manager and is left out. Ann drops
  // from editor to viewer, cat joins and bob is removed.
  MembersChange c = editor_->UpdateMembers(d, {MemberOf(ann, "viewer"), MemberOf(cat, "editor"), MemberOf(boss, "admin")});

  ASSERT_EQ(c.old_members.size(), 2u);
  ASSERT_EQ(c.new_members.size(), 2u);
  std::map<std::string, std::string> now;
  for (const auto& m : *d.members) now[m.user.username] = m.role;
  EXPECT_EQ(now, (std::map<std::string, std::string>{{"ann", "viewer"}, {"cat", "editor"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles WHERE user_id = $1", {boss.basic.id.String()}), 0);
  json share = Share(d);
  // A list in the share document can be null, which is read as empty here so that the searches
  // below work either way.
  auto lists = [&](const char* key) { return share.at(key).is_null() ? json::array() : share.at(key); };
  auto has = [](const json& list, const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); };
  // Editors are expected in write_list and viewers in read_list, so ann must have moved from one
  // to the other and bob must be in neither.
  EXPECT_TRUE(has(lists("write_list"), "cat"));
  EXPECT_FALSE(has(lists("write_list"), "ann"));
  EXPECT_TRUE(has(lists("read_list"), "ann"));
  EXPECT_FALSE(has(lists("read_list"), "bob") || has(lists("write_list"), "bob"));

  // An empty request removes all members and leaves drive.members set to an empty list, not unset.
  editor_->UpdateMembers(d, {});
  EXPECT_TRUE(d.members->empty());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles WHERE shared_drive_id = $1", {d.basic.id.String()}),
            0);
}

TEST_F(DriveEditorTest, AdminChangeAndSelfEditRules) {
  model::User ann = AddUser("ann"), bob = AddUser("bob"), ed = AddUser("ed"), lead = AddUser("lead");
  manager_->Create(Options("team", {MemberOf(ann, "admin"), MemberOf(bob, "admin"), MemberOf(ed, "editor"),
                                    MemberOf(lead, "editor")}));
  const model::Uuid id = Fresh("team").basic.id;
  // Made a manager after joining: the role row stays.
  model::GroupsUsers promoted{model::ManagerGroupID, lead.basic.id, {}};
  model::CreateGroupsUsers(db(), promoted);

  // The drive's admins are ann and bob. Order and ed's change to viewer must not matter, while the
  // swap case keeps the count at two and is caught by id alone.
  struct AdminCase {
    const char* name;
    std::vector<model::Member> requested;
    bool changes;
  } admin_cases[] = {
      {"same admins other order", {MemberOf(bob, "admin"), MemberOf(ann, "admin"), MemberOf(ed, "viewer")}, false},
      {"an admin demoted", {MemberOf(ann, "admin"), MemberOf(bob, "editor")}, true},
      {"a new admin", {MemberOf(ann, "admin"), MemberOf(bob, "admin"), MemberOf(ed, "admin")}, true},
      {"admins swapped", {MemberOf(ann, "admin"), MemberOf(ed, "admin")}, true},
      {"nobody", {}, true},
  };
  for (const auto& c : admin_cases) EXPECT_EQ(editor_->ChangesAdmins(id, c.requested), c.changes) << c.name;

  // The last two cases leave the caller out of the list yet are allowed, for different reasons:
  // lead is a manager, and zed has no role on the drive to lose.
  struct SelfCase {
    const char* name;
    model::User caller;
    std::vector<model::Member> requested;
    bool refused;
  } self_cases[] = {
      {"editor leaves themselves out", ed, {MemberOf(ann, "admin")}, true},
      {"editor makes themselves viewer", ed, {MemberOf(ed, "viewer")}, true},
      {"editor keeps their role", ed, {MemberOf(ed, "editor"), MemberOf(bob, "viewer")}, false},
      {"empty list", ed, {}, false},
      {"manager leaves themselves out", lead, {MemberOf(ann, "admin")}, false},
      {"caller without role", AddUser("zed"), {MemberOf(ann, "admin")}, false},
  };
  for (const auto& c : self_cases) {
    EXPECT_EQ(editor_->CheckEditSelf(c.requested, id, c.caller.basic.id), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace sundrel::shareddrive::testing
