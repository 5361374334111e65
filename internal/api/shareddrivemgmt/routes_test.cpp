// The shared-drive management routes over real sockets (routes_testing.h).
#include "internal/api/shareddrivemgmt/routes_testing.h"

namespace sundrel::api::shareddrivemgmt {
namespace {

using namespace testing;  // NOLINT: the fixture's names

// The fixture's drive has ed as editor and vic as viewer, and one request is followed through each
// place it leaves a trace: the answer, the daemon's quota call, the share document on disk, and
// the stored and legacy events.
TEST_F(RoutesTest, CreationWithTwoMembersMakesTheDriveAndReportsIt) {
  auto r = Send("POST", "/api/v1/shared", boss_,
                CreateBody("team", 5, {Member(ed_, "editor"), Member(vic_, "viewer")}));
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["type"], "single");
  const json& data = body["data"];
  EXPECT_EQ(data["name"], "team");
  EXPECT_EQ(data["storagePoolId"], kPool);
  EXPECT_EQ(data["security"], "none");
  EXPECT_EQ(data["encryptionStatus"], "unencrypted");
  ASSERT_EQ(data["members"].size(), 2u) << data.dump();
  const std::string id = data["id"];

  // The quota in the request counts units of 10^9 bytes, not 2^30: 5 reaches the daemon as the
  // text "5000000000".
  auto quotas = Calls(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].drive_quota_set().limit(), "5000000000");

  std::ifstream doc_file(ShareDocument(id));
  ASSERT_TRUE(doc_file) << ShareDocument(id);
  const json doc = json::parse(doc_file)["share_drive"];
  // A value that is not an array counts as not holding the name, so a wrong document fails the
  // expectation and is printed.
  auto holds = [](const json& list, const std::string& name) {
    return list.is_array() && std::find(list.begin(), list.end(), name) != list.end();
  };
  EXPECT_TRUE(holds(doc["write_list"], "ed")) << doc.dump();
  EXPECT_FALSE(holds(doc["write_list"], "vic")) << doc.dump();
  EXPECT_TRUE(holds(doc["read_list"], "vic")) << doc.dump();
  // Exactly two entries are allowed, and the second starts with "qxshd-". As ed is in the list
  // too, ed must be the first, so a viewer slipping into the write list would break the size as
  // well as the check on vic.
  ASSERT_EQ(doc["write_list"].size(), 2u) << doc.dump();
  EXPECT_TRUE(doc["write_list"][1].get<std::string>().starts_with("qxshd-")) << doc.dump();
  EXPECT_EQ(doc["comment"], "");
  // The share document keeps quota 0 although the request asked for 5; the limit is set by the
  // daemon call checked above.
  EXPECT_EQ(doc["quota"], 0);

  // Events arrive after the answer, so the counts are waited for: one creation, and one permission
  // update for each of the two members.
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDriveCreatedV1") == 1 && Stored("SharedDrivePermissionUpdatedV1") == 2; },
                         std::chrono::seconds(10)));
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDriveAdded") == 1 && Legacy("sharedDrivePermissionAdded") == 2; }));
  // The waits above are satisfied as soon as the counts fit. The pause gives a surplus event time
  // to arrive, and the exact counts below would then show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Stored("SharedDriveCreatedV1"), 1);
  EXPECT_EQ(Stored("SharedDrivePermissionUpdatedV1"), 2);
}

// A quota of -1 means no limit. It must not go through the multiplication that turns 5 into
// 5000000000; the daemon gets the word "none" instead.
TEST_F(RoutesTest, QuotaMinusOneAsksForNoLimit) {
  auto drive = Create("open", json::array(), -1);
  EXPECT_TRUE(drive["members"].empty()) << drive.dump();
  // Without properties in the request the folder gets the default
  // compression and nothing else.
  auto made = Calls(pb::OP_DRIVE_CREATE);
  ASSERT_EQ(made.size(), 1u);
  const auto& prop = made[0].drive_create().prop();
  EXPECT_EQ(static_cast<int>(prop.compression()), static_cast<int>(client::PropCompression::kLz4));
  EXPECT_EQ(static_cast<int>(prop.sync()), 0);
  EXPECT_EQ(static_cast<int>(prop.recordsize()), 0);
  EXPECT_EQ(static_cast<int>(prop.dedup()), 0);
  auto quotas = Calls(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].drive_quota_set().limit(), "none");
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDriveAdded") == 1; }));
  // The drive has no members, so no permission event is expected and the first legacy event is the
  // creation. For -1 its size is a phrase, not a number.
  EXPECT_EQ(legacy_->All()[0].data.params.at("after")->text, "the same size as the console");
}

// Sends one faulty creation after another and checks at the end that no row and no folder came of
// them. As nothing is cleaned up between the cases, a single one that got through would show in
// the final counts.
TEST_F(RoutesTest, RefusedCreationsChangeNothing) {
  struct Case {
    const char* what;
    json body;
    model::Uuid as;
    std::string authorization;
    int status;
    // An empty text skips this check too. The two pool cases leave one of the texts empty because
    // their message is compared by fragment after the loop.
    std::string msg;    // err.msg
    std::string cause;  // err.metadata.error, "" to skip
  };
  // The body is taken by value, so base stays valid and a case differs from it in just the one key
  // that is replaced.
  auto with = [&](json b, const char* key, json value) {
    b[key] = std::move(value);
    return b;
  };
  const json base = CreateBody("team", 5, json::array());
  // The upper quota case is the first whole number whose bytes no longer fit a signed 64-bit
  // integer: 9223372037 * 10^9 is above 9223372036854775807, while 9223372036 * 10^9 still fits.
  // "no members" removes the key, which is refused, whereas the empty array in base is valid. The
  // encryption cases follow the order of the checks: a deputy with a token gets 403, the owner
  // without a token gets 403, and only the owner with a token gets as far as the 501.
  const Case cases[] = {
      {"quota 0", with(base, "quota", 0), boss_, "", 400, "Bad Request", "invalid request body"},
      {"quota -2", with(base, "quota", -2), boss_, "", 400, "Bad Request", "invalid request body"},
      {"a quota too large to be written in bytes", with(base, "quota", 9223372037LL), boss_, "", 400, "Bad Request",
       "invalid request body"},
      {"no members", [&] { json b = base; b.erase("members"); return b; }(), boss_, "", 400, "Bad Request",
       "invalid request body"},
      {"a manager as member", with(base, "members", json::array({Member(deputy_, "editor")})), boss_, "", 400,
       "Bad Request", "invalid request body"},
      {"a member who is no user", with(base, "members", json::array({Member(model::Uuid::NewRandom(), "editor")})),
       boss_, "", 400, "Bad Request", "invalid user id"},
      {"a member of a role that is none", with(base, "members", json::array({Member(ed_, "boss")})), boss_, "", 400,
       "Bad Request", "invalid request body"},
      {"unknown group", with(base, "groups", json::array({{{"id", model::Uuid::NewRandom().String()}, {"role", "viewer"}}})),
       boss_, "", 400, "Bad Request", "invalid group ids"},
      {"bad property", with(base, "recordSize", "3K"), boss_, "", 400, "Bad Request",
       "invalid property: unknown record size value: 3K"},
      {"hyphen", with(base, "name", "a-b"), boss_, "", 400, "Bad Request", "invalid name"},
      {"blacklisted", with(base, "name", "THUMBS.db"), boss_, "", 400, "Bad Request", "invalid name"},
      {"129 bytes", with(base, "name", std::string(129, 'n')), boss_, "", 400, "Bad Request", "invalid name"},
      {"unknown pool", with(base, "storagePoolId", "pool-x"), boss_, "", 400, "Bad Request", ""},
      {"pool not ready", with(base, "storagePoolId", kUnprovisionedPool), boss_, "", 403, "", ""},
      {"not a manager", base, other_, "", 403, "Forbidden", ""},
      {"encryption, not the owner", with(base, "security", "encryption"), deputy_, "Bearer t", 403, "Forbidden", ""},
      {"encryption, no token", with(base, "security", "encryption"), boss_, "", 403,
       "drive security: encryption; invalid encryption token", ""},
      {"encryption unavailable", with(base, "security", "encryption"), boss_, "Bearer t", 501,
       "drive encryption is not available", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send("POST", "/api/v1/shared", c.as, c.body, c.authorization);
    EXPECT_EQ(r.status, c.status) << r.body;
    // With exceptions switched off, a body that is not JSON parses to a discarded value. The
    // assertion below then prints the raw answer and ends the test, instead of an exception hiding
    // it.
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(body["err"]["msg"], c.msg) << r.body;
    }
    if (!c.cause.empty()) {
      EXPECT_EQ(body["err"]["metadata"]["error"], c.cause) << r.body;
    }
  }
  // The two pool cases are sent again because their texts are matched by a fragment and not as a
  // whole. The unknown pool has its reason in the metadata, the pool that is not ready has it in
  // the message.
  auto r = Send("POST", "/api/v1/shared", boss_, with(base, "storagePoolId", "pool-x"));
  EXPECT_NE(json::parse(r.body)["err"]["metadata"]["error"].get<std::string>().find("storage pool not found"),
            std::string::npos) << r.body;
  r = Send("POST", "/api/v1/shared", boss_, with(base, "storagePoolId", kUnprovisionedPool));
  EXPECT_NE(json::parse(r.body)["err"]["msg"].get<std::string>().find("storage pool not ready"), std::string::npos)
      << r.body;

  // No case cleared the daemon's record or the table, so these two checks cover all the requests
  // above together.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_TRUE(Calls(pb::OP_DRIVE_CREATE).empty());
}

// Drive encryption as a later subsystem will offer it: a token is valid
// when it reads "good"; the start of the encryption fails on request.
class FakeEncryption final : public PoolEncryption {
 public:
  // The token arrives here without its "Bearer " prefix: both "Bearer good" and a bare "good"
  // pass. The refusal carries the pool's id as a suffix.
  void VerifyAuth(const std::string& pool_id, const std::string& token) override {
    if (token != "good") throw frame::WrapSuffix(frame::ErrInvalidEncryptionToken(), pool_id);
  }
  void EncryptDrives(const vask::ctx::Context&, const model::NosUser&, const std::string&, const std::vector<Uuid>&,
                     const std::vector<Uuid>& shared_drive_ids) override {
    // The failure is thrown before the ids are appended, so a start that failed leaves no trace in
    // encrypted and the tests can count successful starts by its size.
    std::lock_guard lock(mu_);
    if (fail) throw vask::errors::Internal("encryption task queue full");
    encrypted.insert(encrypted.end(), shared_drive_ids.begin(), shared_drive_ids.end());
  }
  void DecryptDrives(const vask::ctx::Context&, const model::NosUser&, const std::string&, const std::vector<Uuid>&,
                     const std::vector<Uuid>& shared_drive_ids) override {
    std::lock_guard lock(mu_);
    decrypted.insert(decrypted.end(), shared_drive_ids.begin(), shared_drive_ids.end());
  }
  // Guards the two vectors while the calls append to them.
  std::mutex mu_;
  // Atomic because a test sets it without taking the lock, while EncryptDrives reads it when a
  // request comes in.
  std::atomic<bool> fail{false};
  std::vector<Uuid> encrypted;
  std::vector<Uuid> decrypted;
};

// Takes an encrypted creation through three stages: a bad token, a start of the encryption that
// fails, and a success. Whatever the stage, a drive whose encryption did not start must not
// remain.
TEST_F(RoutesTest, EncryptedCreationNeverLeavesAnUnencryptedDrive) {
  auto encryption = std::make_shared<FakeEncryption>();
  // The change is made on a copy of the dependencies, and Route() has to follow it for the
  // requests to meet the fake.
  Deps d = deps_;
  d.storage_encrypt_mgr = encryption;
  Route(d);
  json body = CreateBody("vault", 5, json::array());
  body["security"] = "encryption";

  auto r = Send("POST", "/api/v1/shared", boss_, body, "Bearer bad");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("invalid encryption token"), std::string::npos) << r.body;
  // The token is verified before the folder is made, so a bad one leaves nothing to undo.
  EXPECT_TRUE(Calls(pb::OP_DRIVE_CREATE).empty());

  // Now the token passes and the start itself fails, which happens after the folder was made. The
  // drive has to be taken back.
  encryption->fail = true;
  r = Send("POST", "/api/v1/shared", boss_, body, "good");  // a bare token is used whole
  EXPECT_EQ(r.status, 500) << r.body;
  // The text "encryption task queue full" is not handed out here; the metadata says just "internal
  // error".
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "internal error") << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  // The daemon's record was not cleared since the start of the test, so the one creation and the
  // one deletion both belong to the failed start.
  EXPECT_EQ(Calls(pb::OP_DRIVE_CREATE).size(), 1u);
  EXPECT_EQ(Calls(pb::OP_DRIVE_DELETE).size(), 1u);

  encryption->fail = false;
  r = Send("POST", "/api/v1/shared", boss_, body, "Bearer good");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = json::parse(r.body)["data"]["id"];
  // One entry and not two: the failed attempt threw before it was recorded, so the id is that of
  // the drive that now exists.
  ASSERT_EQ(encryption->encrypted.size(), 1u);
  EXPECT_EQ(encryption->encrypted[0].String(), id);
}

// A clean-up that removed the folder by its name would take the first drive's content with it. A
// file written into the first drive's real folder shows whether that happened.
TEST_F(RoutesTest, ASecondDriveOfATakenNameLeavesTheFirstAlone) {
  auto first = Create("team", json::array({Member(ed_, "editor")}));
  auto made = Calls(pb::OP_DRIVE_CREATE);
  ASSERT_EQ(made.size(), 1u);
  const fs::path data = fs::path(made[0].drive_create().path()) / "kept.txt";
  std::ofstream(data) << "kept";
  ASSERT_TRUE(fs::exists(data));
  // Forgets the calls of the first creation, so that the empty lists below speak for the second
  // request alone.
  daemon_->ClearRequests();

  auto r = Send("POST", "/api/v1/shared", boss_, CreateBody("team", 5, json::array()));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("name conflict"), std::string::npos) << r.body;
  // The conflict is found before the daemon is asked for anything: no folder is made, so none has
  // to be removed.
  EXPECT_TRUE(Calls(pb::OP_DRIVE_DELETE).empty());
  EXPECT_TRUE(Calls(pb::OP_DRIVE_CREATE).empty());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  EXPECT_TRUE(fs::exists(ShareDocument(first["id"])));
  std::ifstream kept(data);
  // Reading the file back, and not just testing for its folder, also catches a folder that was
  // deleted and made anew.
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "kept");
}

TEST_F(RoutesTest, AFailedCreationLeavesNothingAndRemovesOnlyItsOwnFolder) {
  // The quota step fails once: everything done before it is undone.
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, {.status = pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});
  // The fault is set to strike once, so it is used up by this request and the second creation
  // below gets past the quota step.
  auto r = Send("POST", "/api/v1/shared", boss_, CreateBody("team", 5, json::array({Member(ed_, "editor")})));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM groups_drives_roles"), 0);
  // Neither a share document nor another file may remain in the samba directory.
  EXPECT_TRUE(fs::is_empty(dir_ / "samba"));
  auto made = Calls(pb::OP_DRIVE_CREATE);
  auto removed = Calls(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(removed.size(), 1u);
  // The folder removed must be the very one this request made, compared by its full path, and it
  // is handed over for deferred deletion.
  EXPECT_EQ(removed[0].drive_delete().path(), made[0].drive_create().path());
  EXPECT_TRUE(removed[0].drive_delete().with_deferred_deletion());
  daemon_->ClearRequests();

  // A member listed twice breaks the rows' unique key after the folder was
  // made: only that new folder goes.
  r = Send("POST", "/api/v1/shared", boss_,
           CreateBody("twice", 5, json::array({Member(ed_, "editor"), Member(ed_, "viewer")})));
  // The broken unique key is answered like a taken name, 400 with "name conflict", although
  // "twice" was free and the repeated member is the cause.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("name conflict"), std::string::npos) << r.body;
  made = Calls(pb::OP_DRIVE_CREATE);
  removed = Calls(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].drive_delete().path(), made[0].drive_create().path());
  EXPECT_TRUE(removed[0].drive_delete().with_deferred_deletion());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
}

// Three drives with different members, one of them isolated, are listed and read by users of
// different standing.
TEST_F(RoutesTest, ListsAndReadsByDriveRoles) {
  Create("alpha", json::array({Member(ed_, "editor")}));
  auto beta = Create("beta", json::array({Member(vic_, "viewer")}));
  Create("gamma", json::array({Member(vic_, "viewer")}));
  // Set straight in the table, so that the listing is tested without the route that would isolate
  // a drive.
  handle_->Exec("UPDATE shared_drives SET nfs_isolated = true WHERE name = 'gamma'");

  struct List {
    const char* what;
    model::Uuid as;
    std::string query;
    std::vector<std::string> names;
  };
  // Isolated drives are left out unless the query value is exactly "true". "TRUE" is no error, it
  // just does not count: the manager then gets alpha and beta but not gamma. The flag widens a
  // list only within the user's own roles, so vic gets gamma but never alpha.
  const List lists[] = {
      {"editor member", ed_, "", {"alpha"}},
      {"viewer member", vic_, "", {"beta"}},
      {"viewer member with isolated", vic_, "?includeNFSIsolated=true", {"beta", "gamma"}},
      {"manager", boss_, "", {"alpha", "beta"}},
      {"manager, upper-case TRUE", boss_, "?includeNFSIsolated=TRUE", {"alpha", "beta"}},
      {"manager with isolated", boss_, "?includeNFSIsolated=true", {"alpha", "beta", "gamma"}},
      {"nobody", other_, "", {}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.what);
    auto r = Send("GET", "/api/v1/shared" + l.query, l.as);
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["type"], "collection");
    EXPECT_EQ(Names(body["data"]), l.names);
    // The total counts what this user is given, not the rows in the table: 2 for vic with isolated
    // drives, 0 for a user without roles.
    EXPECT_EQ(body["total"], l.names.size());
  }

  struct Read {
    const char* what;
    std::string name;
    model::Uuid as;
    int status;
  };
  // The permission is checked before the drive's existence is told. A user without roles gets 403
  // for a name that does not exist, the same as vic gets for alpha; the manager is told 404.
  const Read reads[] = {
      {"member", "alpha", ed_, 200},
      {"manager", "beta", boss_, 200},
      {"no role on it", "alpha", vic_, 403},
      {"unknown, no roles", "nowhere", other_, 403},
      {"unknown, manager", "nowhere", boss_, 404},
  };
  for (const auto& rd : reads) {
    SCOPED_TRACE(rd.what);
    auto r = Send("GET", "/api/v1/shared/" + rd.name, rd.as);
    EXPECT_EQ(r.status, rd.status) << r.body;
    auto body = json::parse(r.body);
    if (rd.status == 200) {
      EXPECT_EQ(body["data"]["name"], rd.name);
      // Only the presence of the usage is checked, not its value.
      EXPECT_TRUE(body["data"].contains("usage")) << r.body;
    }
    if (rd.status == 404) {
      EXPECT_EQ(body["err"]["msg"], "shared drive not found") << r.body;
    }
  }
  auto r = Send("GET", "/api/v1/shared/beta", boss_);
  EXPECT_EQ(json::parse(r.body)["data"]["id"], beta["id"]);
}

// Goes through the refusals first, then deactivates and deletes the drive, and checks that ed and
// vic each get one revocation.
TEST_F(RoutesTest, DeletionOfADeactivatedDriveRevokesEveryMember) {
  auto drive = Create("team", json::array({Member(ed_, "editor"), Member(vic_, "viewer")}));
  const std::string id = drive["id"];
  // Waits for the events of the creation, so that they are out before the deletion adds its own.
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDrivePermissionAdded") == 2; }));

  // An active drive is in a state that does not allow it: a conflict.
  auto r = Send("DELETE", "/api/v1/shared/team", boss_);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("shared drive is not deactivated"), std::string::npos) << r.body;
  // The same active drive gives this user 403 where the manager got 409, so the permission comes
  // before the state of the drive.
  r = Send("DELETE", "/api/v1/shared/team", other_);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);

  // Deactivates through the manager and not through a route. The share document goes at this step
  // already, before the deletion.
  auto op = manager_->OperateSharedDrives(model::kDriveBatchOpDeactivate, {"team"});
  ASSERT_FALSE(op.error) << op.error->what();
  EXPECT_FALSE(fs::exists(ShareDocument(id)));
  daemon_->ClearRequests();

  r = Send("DELETE", "/api/v1/shared/team", boss_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"], "OK");
  EXPECT_EQ(Calls(pb::OP_DRIVE_DELETE).size(), 1u);
  // The share is deleted at the daemon although its document was removed by the deactivation.
  EXPECT_EQ(Calls(pb::OP_SAMBA_SHAREDELETE).size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);

  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDrivePermissionDeleted") == 2 && Legacy("sharedDriveDeleted") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDrivePermissionRevokedV1") == 2 && Stored("SharedDriveDeletedV1") == 1; },
                         std::chrono::seconds(10)));
  // Gives a repeated revocation time to arrive before the events are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The set shows who was revoked but would swallow a duplicate. The count of 2 after it is what
  // rules out a member revoked twice.
  std::set<std::string> revoked;
  for (const auto& e : legacy_->All()) {
    if (e.type == "sharedDrivePermissionDeleted") revoked.insert(e.data.params.at("user")->id);
  }
  EXPECT_EQ(revoked, (std::set<std::string>{ed_.String(), vic_.String()}));
  EXPECT_EQ(Legacy("sharedDrivePermissionDeleted"), 2);

  // With the row gone, the manager's second deletion finds no drive and gets 404, not another
  // success.
  r = Send("DELETE", "/api/v1/shared/team", boss_);
  EXPECT_EQ(r.status, 404) << r.body;
}

// Covers the gap between taking the request and deleting the rows. A member list read when the
// request came in would hold ed alone, and vic would lose the role without an event.
TEST_F(RoutesTest, DeletionRevokesAMemberAddedJustBeforeIt) {
  auto drive = Create("team", json::array({Member(ed_, "editor")}));
  const std::string id = drive["id"];
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDrivePermissionAdded") == 1; }));
  auto op = manager_->OperateSharedDrives(model::kDriveBatchOpDeactivate, {"team"});
  ASSERT_FALSE(op.error) << op.error->what();

  // Another request makes vic a viewer, on its own connection, after the
  // handler took the deletion but before the manager runs it.
  Deps d = deps_;
  d.manager = std::make_shared<ManagerWithDeleteStep>(manager_, [&] {
    // The jthread joins when it goes out of scope at the end of the step, so the insert has
    // finished before the deletion goes on. Without the join the outcome would depend on timing.
    std::jthread other([&] {
      handle_->Exec(
          "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, created_at, updated_at) "
          "VALUES ($1, $2, $3, now(), now())",
          {id, vic_.String(), model::RoleViewerID.String()});
    });
  });
  Route(d);

  auto r = Send("DELETE", "/api/v1/shared/team", boss_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);

  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDriveDeleted") == 1; }));
  // The wait above is for the drive's own event only; the pause lets the revocations arrive as
  // well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::set<std::string> revoked;
  for (const auto& e : legacy_->All()) {
    if (e.type == "sharedDrivePermissionDeleted") revoked.insert(e.data.params.at("user")->id);
  }
  EXPECT_EQ(revoked, (std::set<std::string>{ed_.String(), vic_.String()}));
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDrivePermissionRevokedV1") == 2; }, std::chrono::seconds(10)));
}

// --- the edit --------------------------------------------------------------

// Records the change events of the manager's subject; shared with the
// subject, which may outlive a test's stack frame.
struct ChangeLog {
  // Held by the subscriber while it appends and by Of() while it reads.
  std::mutex mu;
  std::vector<shareddriveevent::Event> events;
  // Returns copies, so the caller can look at them after the lock is released. Events of other
  // actions and of other drives are left out, which lets a test count the edits of one drive.
  std::vector<shareddriveevent::Event> Of(const std::string& drive_id) {
    std::lock_guard lock(mu);
    std::vector<shareddriveevent::Event> out;
    for (const auto& e : events) {
      if (e.action == shareddriveevent::Action::kUpdate && e.shared_drive.basic.id.String() == drive_id) out.push_back(e);
    }
    return out;
  }
};

class EditTest : public RoutesTest {
 protected:
  // Registers a subscriber on the manager's subject that copies each event into the log.
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or a failed assertion in the base set-up returns from that function only. Without
    // this check the code would go on to use a manager that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    // The lambda captures the shared pointer and not the fixture, so an event that comes late
    // still has a log to write to.
    manager_->OnChanged().Register(vask::observer::subscriber::New([log = changes_](const std::any& v) {
      std::lock_guard lock(log->mu);
      log->events.push_back(std::any_cast<const shareddriveevent::Event&>(v));
    }));
  }

  // Sends the edit without an authorization and drains before returning, because the callers look
  // at the events and the log right afterwards. The status goes out through the pointer, which
  // must not be null.
  std::string Patch(const std::string& name, const json& body, const model::Uuid& as, int* status) {
    auto r = Send("PATCH", "/api/v1/shared/" + name, as, body);
    *status = r.status;
    Drain();
    return r.body;
  }
  // Whether the daemon holds a drive folder of this name.
  bool HasFolder(const std::string& name) const {
    // Looks at all depths below the root for an exact directory name, so a test must pick names
    // that no other folder there has.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_directory() && e.path().filename() == name) return true;
    }
    return false;
  }

  std::shared_ptr<ChangeLog> changes_ = std::make_shared<ChangeLog>();
};

// Checks the status, part of the answer, the roles and the number of change events for one edit
// after another, each on a drive of its own.
TEST_F(EditTest, RequestsAnsweredByTheTable) {
  // Some rows belong together. Security alone fails with 500 as there is no encryption manager,
  // but beside members it is passed over and the edit succeeds. A quota of 9 beside an unknown
  // user gives 400 with no change event, so the members are validated before the quota is applied.
  struct Case {
    std::string label;
    json body;
    int as;  // 0 boss (manager), 1 ed (editor)
    int status;
    // An empty text is found in any body, so such a row checks the status alone.
    std::string answer;  // part of the body
    int change_events;
  } cases[] = {
      {"an empty body changes nothing", json::object(), 0, 200, "", 0},
      {"quota below -1", {{"quota", -2}}, 0, 400, "", 0},
      {"a name of blanks", {{"name", "   "}}, 0, 400, "", 0},
      {"an unknown property", {{"dataSync", "fast"}}, 0, 400, "invalid property", 0},
      {"an editor may not change the quota", {{"quota", 9}}, 1, 403, "", 0},
      {"an editor leaving themselves out", {{"members", {Member(vic_, "viewer")}}}, 1, 403, "", 0},
      {"an editor demoting themselves", {{"members", {Member(ed_, "viewer"), Member(vic_, "viewer")}}}, 1, 403, "", 0},
      {"security without the encryption manager", {{"security", "encryption"}}, 0, 500,
       "failed to update shared drive security", 0},
      {"the recycle bin without its manager", {{"sambaRecycleEnabled", true}}, 0, 500,
       "failed to update shared drive samba recycle", 0},
      {"members with security change the members only",
       {{"members", {Member(ed_, "editor"), Member(other_, "viewer")}}, {"security", "encryption"}}, 0, 200, "", 1},
      {"properties", {{"recordSize", "1M"}, {"deduplication", "on"}}, 0, 200, "", 1},
      // After the rows the checks below name by their drive (edit9, edit10).
      {"a quota too large to be written in bytes", {{"quota", 9223372037LL}}, 0, 400, "out of range", 0},
      {"a member who is no user, beside a quota",
       {{"quota", 9}, {"members", {Member(ed_, "editor"), Member(model::Uuid::NewRandom(), "viewer")}}}, 0, 400,
       "invalid user id", 0},
      {"a member of a role that is none", {{"members", {Member(ed_, "boss")}}}, 0, 400, "invalid request body", 0},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // The drive is named after the position of its row, counted from 0, so a row put in before
    // edit9 or edit10 would shift the names the checks below rely on.
    const std::string name = "edit" + std::to_string(n++);
    const std::string id = Team(name);
    ASSERT_FALSE(id.empty());
    const auto before = Roles(id);
    int status = 0;
    const std::string body = Patch(name, tc.body, tc.as == 0 ? boss_ : ed_, &status);
    EXPECT_EQ(status, tc.status) << body;
    EXPECT_NE(body.find(tc.answer), std::string::npos) << body;
    EXPECT_EQ(changes_->Of(id).size(), static_cast<std::size_t>(tc.change_events));
    // A refused edit must leave all roles as they were; the rows that succeed are left to the
    // checks after the loop.
    if (tc.status != 200) {
      EXPECT_EQ(Roles(id), before);
    }
  }
  // The member change of the mixed body happened; the properties reached the
  // daemon and recorded that deduplication was on.
  const std::string mixed = handle_->MustQueryRow("SELECT id::text FROM shared_drives WHERE name = 'edit9'").Get<std::string>(0);
  EXPECT_EQ(Roles(mixed), (std::map<std::string, std::string>{{ed_.String(), "editor"}, {other_.String(), "viewer"}}));
  const std::string props = handle_->MustQueryRow("SELECT id::text FROM shared_drives WHERE name = 'edit10'").Get<std::string>(0);
  EXPECT_EQ(Column(props, "deduplication_ever_enabled"), "true");
  auto sets = Calls(pb::OP_DRIVE_PROP_SET);
  ASSERT_FALSE(sets.empty());
  // The last property call is that of the edit10 row, as the rows after it are refused.
  EXPECT_EQ(sets.back().drive_prop_set().prop().dedup(), pb::PROP_DEDUP_ON);
}

// The daemon is told "none" while the row stores -1, so the two are checked apart.
TEST_F(EditTest, QuotaMinusOneLiftsTheLimitAndReportsTheConsoleSize) {
  const std::string id = Team("sized");
  int status = 0;
  Patch("sized", {{"quota", -1}}, boss_, &status);
  EXPECT_EQ(status, 200);
  auto sets = Calls(pb::OP_DRIVE_QUOTA_SET);
  // The creation has set a quota too, so it is the last call that belongs to the edit.
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back().drive_quota_set().limit(), "none");
  EXPECT_EQ(Column(id, "quota"), "-1");
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDriveStorageSizeChangedV1") == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(Legacy("sharedDriveLimitChanged"), 1);
  const auto events = changes_->Of(id);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].extras && events[0].extras->update_quota);
  // The event carries the old quota in the request's unit, 5, and not in bytes.
  EXPECT_EQ(events[0].extras->update_quota->original_quota, 5);

  // The same quota again needs the permission yet changes and reports nothing.
  const auto calls = Calls(pb::OP_DRIVE_QUOTA_SET).size();
  Patch("sized", {{"quota", -1}}, boss_, &status);
  EXPECT_EQ(status, 200);
  // The call count is unchanged: an equal quota is noticed before the daemon is asked.
  EXPECT_EQ(Calls(pb::OP_DRIVE_QUOTA_SET).size(), calls);
  // An editor is refused even for the value already stored, so the permission is checked before
  // the quotas are compared.
  Patch("sized", {{"quota", -1}}, ed_, &status);
  EXPECT_EQ(status, 403);
}

// Unlike a creation, which answers a taken name with 400, the edit answers 500 and names the
// change that failed. Row and folder must agree afterwards: both still say "first", and no update
// is published.
TEST_F(EditTest, ATakenNameFailsAndTheDriveKeepsItsName) {
  const std::string first = Team("first");
  Team("second");
  int status = 0;
  const std::string body = Patch("first", {{"name", "second"}}, boss_, &status);
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find("failed to update shared drive name"), std::string::npos) << body;
  EXPECT_EQ(Column(first, "name"), "first");
  EXPECT_TRUE(HasFolder("first"));
  EXPECT_TRUE(HasFolder("second"));
  EXPECT_TRUE(changes_->Of(first).empty());
}

// An edit of several fields is not one transaction. The rename is carried out before the quota and
// stays when the quota fails, so it still has to be published.
TEST_F(EditTest, ARenameStaysWhenTheQuotaFailsAndIsPublished) {
  const std::string id = Team("before");
  handle_->Exec(
      "CREATE FUNCTION refuse_quota() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'quota refused'; END $$ "
      "LANGUAGE plpgsql",
      {});
  // The trigger fires for updates that set the quota column, so the rename goes through and only
  // the quota change fails.
  handle_->Exec("CREATE TRIGGER refuse_quota BEFORE UPDATE OF quota ON shared_drives FOR EACH ROW EXECUTE FUNCTION "
                "refuse_quota()",
                {});
  int status = 0;
  const std::string body = Patch("before", {{"name", "after"}, {"quota", 7}}, boss_, &status);
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find("failed to update shared drive quota"), std::string::npos) << body;
  EXPECT_EQ(Column(id, "name"), "after");
  EXPECT_TRUE(HasFolder("after"));
  EXPECT_FALSE(HasFolder("before"));
  // The daemon's quota was put back when the row refused the change.
  auto sets = Calls(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_GE(sets.size(), 2u);
  // The edit asked for 7, yet the last limit sent is 5000000000, the bytes of the old quota of 5.
  // Otherwise the daemon would allow more than the row says.
  EXPECT_EQ(sets.back().drive_quota_set().limit(), "5000000000");
  const auto events = changes_->Of(id);
  // One event covers the whole edit. It carries the new name, the old one in its extras, and also
  // the extras of the quota change that failed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].shared_drive.name, "after");
  ASSERT_TRUE(events[0].extras && events[0].extras->update_name && events[0].extras->update_quota);
  EXPECT_EQ(events[0].extras->update_name->original_name, "before");
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDriveRenamedV1") == 1; }, std::chrono::seconds(10)));
}

TEST_F(EditTest, ChangingTheAdminsNeedsTheAdminPermission) {
  const std::string id = Team("owned");
  // Ed owns the drive, and owners here may change members but not admins.
  handle_->Exec("UPDATE shared_drives_users_roles SET role_id = $1 WHERE user_id = $2",
                {model::RoleOwnerID.String(), ed_.String()});
  // Takes the permission from the owner role itself, so it is the role's rights and not ed's name
  // that decide below.
  handle_->Exec("DELETE FROM roles_permissions WHERE role_id = $1 AND permission_id = $2",
                {model::RoleOwnerID.String(), model::PermissionEditAdmins.id.String()});
  int status = 0;
  // Both requests change vic alone. Making vic an admin needs the missing permission and leaves
  // vic a viewer; making vic an editor does not touch the admins and passes.
  Patch("owned", {{"members", {Member(ed_, "owner"), Member(vic_, "admin")}}}, ed_, &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(Roles(id).at(vic_.String()), "viewer");
  Patch("owned", {{"members", {Member(ed_, "owner"), Member(vic_, "editor")}}}, ed_, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Roles(id).at(vic_.String()), "editor");
  // A manager is never stored as a member.
  Patch("owned", {{"members", {Member(ed_, "owner"), Member(deputy_, "editor")}}}, boss_, &status);
  EXPECT_EQ(status, 200);
  // The list in the request replaces the whole membership: vic is not in it and loses the role,
  // and the deputy is dropped without an error.
  EXPECT_EQ(Roles(id), (std::map<std::string, std::string>{{ed_.String(), "owner"}}));
}

// Even the manager gets 403 for a deactivated drive, while an unknown name gives 404, so the two
// can be told apart.
TEST_F(EditTest, ADeactivatedDriveIsNotEdited) {
  const std::string id = Team("asleep");
  handle_->Exec("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1", {id});
  int status = 0;
  Patch("asleep", {{"quota", 3}}, boss_, &status);
  EXPECT_EQ(status, 403);
  Patch("nowhere", {{"quota", 3}}, boss_, &status);
  EXPECT_EQ(status, 404);
}

// A recycle-bin manager whose change fails as the move of the bin's content
// does.
class FailingRecycleBin final : public RecycleBin {
 public:
  std::string SharedDriveStatus(const Uuid&) override { return "enabled"; }
  // The error carries kErrSambaRecycleMigrateFailed, which makes the edit answer with its own
  // code. The "disk full" text does not show in that answer, as AnswerBytes checks in full.
  void SetSharedDrive(const vask::ctx::Context&, const Uuid&, bool) override {
    throw vask::errors::Error(vask::errors::Kind::kInternal, "move recycle bin: disk full",
                              std::string(kErrSambaRecycleMigrateFailed));
  }
};

TEST_F(EditTest, SecurityGoesThroughTheEncryptionManagerAndARecycleMigrationFailureHasItsCode) {
  auto encryption = std::make_shared<FakeEncryption>();
  Deps d = deps_;
  d.storage_encrypt_mgr = encryption;
  d.recycle_mgr = std::make_shared<FailingRecycleBin>();
  Route(d);
  const std::string id = Team("vault");

  // A bad token is answered with 500 here, as a failed change of the edit, whereas a creation
  // answers it with 403.
  auto r = Send("PATCH", "/api/v1/shared/vault", boss_, {{"security", "encryption"}}, "Bearer bad");
  Drain();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("failed to update shared drive security"), std::string::npos) << r.body;
  EXPECT_TRUE(encryption->encrypted.empty());

  r = Send("PATCH", "/api/v1/shared/vault", boss_, {{"security", "encryption"}}, "Bearer good");
  Drain();
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(encryption->encrypted.size(), 1u);
  EXPECT_EQ(encryption->encrypted[0].String(), id);
  // "none" on a drive that is not encrypted starts nothing.
  r = Send("PATCH", "/api/v1/shared/vault", boss_, {{"security", "none"}}, "Bearer good");
  Drain();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(encryption->decrypted.empty());

  // A rename beside the failing recycle change stays; the answer carries the
  // migration's code in the v2 error object.
  r = Send("PATCH", "/api/v1/shared/vault", boss_, {{"name", "vault2"}, {"sambaRecycleEnabled", true}});
  Drain();
  EXPECT_EQ(r.status, 500) << r.body;
  const json answer = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.body;
  EXPECT_EQ(answer["err"]["code"], "E_SAMBA_RECYCLE_MIGRATE_FAILED") << r.body;
  EXPECT_EQ(answer["err"]["msg"], "failed to update shared drive samba recycle") << r.body;
  EXPECT_EQ(Column(id, "name"), "vault2");
  // This counts the update events of all edits in this test. The one event is the rename's, so the
  // security edits before it published none.
  EXPECT_EQ(changes_->Of(id).size(), 1u);
}

// The edit's answer to a failed recycle migration, byte for byte: the error
// object with its code, naming only the change that failed.
TEST_F(EditTest, AnswerBytes) {
  // Uses the failing recycle bin alone, since no case touches the encryption.
  Deps d = deps_;
  d.recycle_mgr = std::make_shared<FailingRecycleBin>();
  Route(d);
  struct Case {
    std::string label;
    json body;
    int status;
    std::string content_type, answer;
  };
  // The cases share one drive and both address it as "vault". The one that renames it has to come
  // last, because the rename stays although the request fails.
  const Case cases[] = {
      {"a failed recycle migration", {{"sambaRecycleEnabled", true}}, 500, "application/json; charset=utf-8",
       R"({"err":{"code":"E_SAMBA_RECYCLE_MIGRATE_FAILED","msg":"failed to update shared drive samba recycle"}})"},
      {"a rename beside it", {{"name", "vault2"}, {"sambaRecycleEnabled", true}}, 500,
       "application/json; charset=utf-8",
       R"({"err":{"code":"E_SAMBA_RECYCLE_MIGRATE_FAILED","msg":"failed to update shared drive samba recycle"}})"},
  };
  Team("vault");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto r = Send("PATCH", "/api/v1/shared/vault", boss_, tc.body);
    Drain();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), tc.content_type);
    // A comparison of the whole text also fixes the order of the keys and rules out extra fields,
    // such as metadata or a word about the rename that succeeded.
    EXPECT_EQ(r.body, tc.answer);
  }
}

}  // namespace
}  // namespace sundrel::api::shareddrivemgmt
