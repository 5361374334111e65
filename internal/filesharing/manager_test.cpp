#include "internal/filesharing/manager.h"

#include <barrier>
#include <thread>

#include "internal/filesharing/manager_test_fixture.h"
#include "internal/shareddriveevent/event.h"

namespace sundrel::filesharing::testing {
namespace {

using model::FileSharing;

// Takes one link through its whole life. Alice creates it, Bob as an editor updates and deletes
// it, and Carol as a viewer is refused both.
TEST_F(ManagerTest, CreateReadUpdateDelete) {
  TeamFile("docs/a.txt");
  auto o = Public(alice_, "/shared/Team/docs/a.txt");
  o.password = "s3cret-pass";
  auto made = manager_->CreateFileSharing(o);
  const FileSharing link = *made.file_sharing;
  // The stored path is relative to the drive, so "/shared/Team/docs/a.txt" becomes "docs/a.txt"
  // and the drive is kept apart as an id.
  EXPECT_EQ(link.resource_path, "docs/a.txt");
  EXPECT_EQ(link.shared_drive_id, drive_id_);
  EXPECT_EQ(link.created_by, alice_.basic.id);
  ASSERT_TRUE(made.resource);
  // The password handed in has no colon, so finding one shows that the link does not hold the
  // clear text.
  EXPECT_NE(link.password.find(':'), std::string::npos);

  // The console token: 32 random bytes, without expiry 3650 days, 6 connections.
  const auto tokens = stand_in_->SharedTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].token, link.token);
  // Two characters for each of the 32 bytes.
  EXPECT_EQ(tokens[0].token.size(), 64u);
  EXPECT_EQ(tokens[0].ttl, kNoExpiryTokenTTL);
  EXPECT_EQ(tokens[0].max_connections, kTokenMaxConnections);

  auto got = manager_->GetFileSharing(alice_, {}, link.id, "", true);
  EXPECT_EQ(got.file_sharing->token, link.token);
  ASSERT_TRUE(got.resource);

  // A used-up, revoked link: an access-limit update by an editor resets the
  // count, clears the revocation and makes the editor the owner.
  db().Exec("UPDATE file_sharings SET access_limit = 1, accessed_times = 1, revoked_at = now() WHERE id = $1",
            {link.id.String()});
  // Only the limit is set. The other options stay absent, which must leave their columns alone, as
  // the password check below proves.
  UpdateOptions u;
  u.access_limit = 3;
  auto updated = manager_->UpdateFileSharing(bob_, {}, link.id, u);
  EXPECT_EQ(updated.file_sharing->access_limit, 3);
  EXPECT_EQ(updated.file_sharing->accessed_times, 0);
  EXPECT_EQ(updated.file_sharing->revoked_at, model::Time{});
  EXPECT_EQ(updated.file_sharing->created_by, bob_.basic.id);
  EXPECT_GT(updated.file_sharing->updated_at, link.updated_at);
  // Reads the row again, so the reset is shown to be stored and not just present in the returned
  // object.
  auto row = db().QueryRow("SELECT accessed_times, revoked_at IS NULL, created_by, password FROM file_sharings");
  EXPECT_EQ(row->Get<std::int64_t>(0), 0);
  EXPECT_TRUE(row->Get<bool>(1));
  EXPECT_EQ(row->Get<model::Uuid>(2), bob_.basic.id);
  EXPECT_EQ(row->Get<std::string>(3), link.password);  // absent password: unchanged

  // A viewer may neither update nor delete another user's link.
  EXPECT_EQ(ErrorOf([&] { manager_->UpdateFileSharing(carol_, {}, link.id, {}); }).code(), kErrNoPermission);
  // Bob's update made him the owner, so for Carol this is still another user's link.
  EXPECT_EQ(ErrorOf([&] { manager_->DeleteFileSharing(carol_, {}, link.id); }).code(), kErrNoPermission);

  std::vector<std::string> deleted;
  // The lambda holds the vector by reference. Locals are destroyed in reverse order, so the value
  // returned by AddDeleteHook goes before the vector does.
  auto on_delete = manager_->AddDeleteHook([&](const FileSharing& l) { deleted.push_back(l.id.String()); });
  manager_->DeleteFileSharing(bob_, {}, link.id);
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 0);
  EXPECT_EQ(deleted, std::vector<std::string>{link.id.String()});
  // The row is already gone here, but that says nothing about the token, so the test waits up to
  // 10 s for one revocation.
  ASSERT_TRUE(stand_in_->WaitRevoked(1, 10s));
  EXPECT_TRUE(Revoked(link.token));
  EXPECT_EQ(ErrorOf([&] { manager_->GetFileSharing(alice_, {}, link.id, "", false); }).code(),
            kErrFileSharingNotFound);
  // Neither the token nor the clear password may show up in the log, whichever of the steps above
  // wrote to it.
  ExpectNotLogged({link.token, "s3cret-pass"});
}

// Each case starts from a valid public link and spoils it, so the refusal can be put down to that
// edit. The first case spoils two things at once, profile and type, and so fixes which check comes
// first.
TEST_F(ManagerTest, CreationRefusesBadOptionsInOrder) {
  MyFile("alice", "a.txt");
  model::User no_profile = alice_;
  no_profile.applied_policy_id = model::Uuid();
  // The edit is applied to a fresh set of options. The code is then looked up in the error, and
  // the text must match in full.
  struct Case {
    std::string name;
    std::function<void(CreateOptions&)> edit;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing profile, before the type", [&](CreateOptions& o) { o.user = no_profile; o.type = "x"; },
       std::string(kErrMissingAppliedPolicyID), "invalid request: missing applied policy id"},
      {"public with recipients", [&](CreateOptions& o) { o.shared_with = {bob_.basic.id}; },
       std::string(kErrSharedWithShouldBeEmpty), "invalid request: sharedWith should be empty"},
      {"users-only without recipients", [](CreateOptions& o) { o.type = "users-only"; },
       std::string(kErrSharedWithShouldNotBeEmpty), "invalid request: sharedWith should not be empty"},
      {"users-only with a limit",
       [&](CreateOptions& o) { o.type = "users-only"; o.shared_with = {bob_.basic.id}; o.access_limit = 1; },
       std::string(kErrAccessLimitUnavailable), "invalid request: access limit is unavailable on type users-only"},
      {"users-only with a password",
       [&](CreateOptions& o) { o.type = "users-only"; o.shared_with = {bob_.basic.id}; o.password = "p"; },
       std::string(kErrPasswordUnavailable), "invalid request: password is unavailable on type users-only"},
      {"unknown type", [](CreateOptions& o) { o.type = "friends"; }, std::string(kErrUnknownType),
       "invalid request: unknown type"},
      {"drive root", [](CreateOptions& o) { o.path = "/mydrive"; }, std::string(kErrCannotShareRoot),
       "can not share root folder"},
      {"expiry 11 s past", [](CreateOptions& o) { o.expires_at = std::chrono::system_clock::now() - 11s; },
       std::string(kErrInvalidExpireDate), "invalid expire date"},
      {"another user's personal drive is the own one: missing item",
       [](CreateOptions& o) { o.path = "/mydrive/none.txt"; }, std::string(kErrResourceNotFound),
       "resource not found"},
  };
  for (const auto& c : cases) {
    auto o = Public(alice_, "/mydrive/a.txt");
    c.edit(o);
    auto err = ErrorOf([&] { manager_->CreateFileSharing(o); });
    // Has is used instead of code() because an error can carry several codes: a bad request has
    // its specific one and the general kErrInvalidRequest, which is tested below.
    EXPECT_TRUE(err.Has(c.code)) << c.name << ": " << err.what();
    EXPECT_EQ(std::string(err.what()), c.text) << c.name;
    // These three refusals have no "invalid request:" prefix in their text, so the general code is
    // not expected of them here.
    if (c.code != kErrResourceNotFound && c.code != kErrCannotShareRoot && c.code != kErrInvalidExpireDate) {
      EXPECT_TRUE(err.Has(kErrInvalidRequest)) << c.name;
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 0);
  EXPECT_TRUE(stand_in_->SharedTokens().empty());

  // 5 s past is within the grace: a token of 5 s (rounding may give 6).
  auto o = Public(alice_, "/mydrive/a.txt");
  // The table above has 11 s past refused, while 5 s past is accepted here, so the grace ends
  // somewhere between the two.
  o.expires_at = std::chrono::system_clock::now() - 5s;
  manager_->CreateFileSharing(o);
  ASSERT_EQ(stand_in_->SharedTokens().size(), 1u);
  // A range is checked because some time passes between computing the expiry and computing the
  // token's lifetime, and because of the rounding.
  EXPECT_GE(*stand_in_->SharedTokens()[0].ttl, 4);
  EXPECT_LE(*stand_in_->SharedTokens()[0].ttl, 6);
  // A second link on the item, by anyone.
  EXPECT_EQ(ErrorOf([&] { manager_->CreateFileSharing(Public(alice_, "/mydrive/a.txt")); }).code(),
            kErrDuplicatedFileSharing);
}

// Duplicates are judged by the item and not by who creates the link: Bob is refused because Alice
// already shares the same file.
TEST_F(ManagerTest, SecondLinkOnASharedDriveItemByAnotherMemberIsADuplicate) {
  TeamFile("plan.txt");
  manager_->CreateFileSharing(Public(alice_, "/shared/Team/plan.txt"));
  auto err = ErrorOf([&] { manager_->CreateFileSharing(Public(bob_, "/shared/Team/plan.txt")); });
  EXPECT_EQ(err.code(), kErrDuplicatedFileSharing);
  EXPECT_EQ(err.kind(), vask::errors::Kind::kForbidden);
  // A viewer has no upload permission and may not share at all.
  TeamFile("other.txt");
  // Uses a file without a link, so that the refusal comes from Carol's missing permission and
  // cannot be a duplicate error.
  EXPECT_EQ(ErrorOf([&] { manager_->CreateFileSharing(Public(carol_, "/shared/Team/other.txt")); }).code(),
            kErrNoPermission);
}

// Two members create a link on the same item at the same moment. One row must win, and the token
// already made for the loser must not stay usable.
TEST_F(ManagerTest, RacingCreationsLeaveTheLosersTokenRevoked) {
  TeamFile("race.txt");
  // Both pass the duplicate test before either stores its row.
  std::barrier both(2);
  // Runs in each creation just before its token is made and holds the first thread until the
  // second arrives. If one creation failed before this point, the other would wait here for ever.
  tokens_->before_create = [&] { both.arrive_and_wait(); };
  // Each thread writes only its own element, so no lock is needed. An element that stays empty
  // means the creation succeeded.
  std::vector<std::string> codes(2);
  {
    // A jthread joins when it is destroyed, so both creations have ended at the closing brace of
    // this block and the codes can be read after it.
    std::jthread a([&] {
      try {
        manager_->CreateFileSharing(Public(alice_, "/shared/Team/race.txt"));
      } catch (const vask::errors::Error& e) {
        codes[0] = e.code();
      }
    });
    std::jthread b([&] {
      try {
        manager_->CreateFileSharing(Public(bob_, "/shared/Team/race.txt"));
      } catch (const vask::errors::Error& e) {
        codes[1] = e.code();
      }
    });
  }
  // The hook refers to the local barrier, so it is cleared before the barrier goes out of scope.
  tokens_->before_create = nullptr;
  // Either thread may win. Sorting puts the empty code of the winner first and makes the
  // comparison independent of the outcome.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"", std::string(kErrDuplicatedFileSharing)}));
  const auto stored = db().QueryRow("SELECT token FROM file_sharings")->Get<std::string>(0);
  ASSERT_EQ(stand_in_->SharedTokens().size(), 2u);
  ASSERT_TRUE(stand_in_->WaitRevoked(1, 10s));
  // A token must be revoked exactly when it is not the stored one. This catches both a loser left
  // valid and a winner revoked by mistake.
  for (const auto& t : stand_in_->SharedTokens()) EXPECT_EQ(t.revoked, t.token != stored);
}

// With 250 links the batches come to 100, 100 and 50, so both full batches and a smaller last one
// are covered.
TEST_F(ManagerTest, DeleteAllRevokesEveryTokenInBatchesOfAHundred) {
  for (int i = 0; i < 250; ++i) {
    FileSharing l;
    l.token = fmt::format("tok-{:03}", i);
    l.type = "public";
    l.created_by = alice_.basic.id;
    l.storage_profile_id = alice_.applied_policy_id;
    l.resource_path = fmt::format("f{}", i);
    model::CreateFileSharing(db(), l);
  }
  int all_hooks = 0;
  auto on_delete_all = manager_->AddDeleteAllHook([&] { ++all_hooks; });
  manager_->DeleteAllFileSharings();
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 0);
  // The hook runs once for the whole deletion, not once per link.
  EXPECT_EQ(all_hooks, 1);
  ASSERT_TRUE(stand_in_->WaitRevoked(250, 60s));
  // A set counts distinct tokens, so one token revoked twice cannot hide another that was left
  // out.
  std::set<std::string> revoked;
  for (const auto& t : stand_in_->RevokedTokens()) revoked.insert(t);
  EXPECT_EQ(revoked.size(), 250u);
  // The line of the last, smaller batch is awaited before the log is read, or the list of batches
  // could come out short.
  ASSERT_TRUE(Eventually([&] { return log_.Count("revoking 50 shared token(s)") == 1; }, 10s));
  std::vector<std::string> batches;
  for (const auto& line : log_.Lines()) {
    // Cuts off whatever the logger puts before the message, so that only the message is compared.
    if (line.find("revoking ") != std::string::npos) batches.push_back(line.substr(line.find("revoking ")));
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"revoking 100 shared token(s)", "revoking 100 shared token(s)",
                                               "revoking 50 shared token(s)"}));
}

// The event is a pair of display name and user id. When the directory cannot supply the name, the
// id takes its place.
TEST_F(ManagerTest, RemoteAccessOffRemovesAllLinksAndNamesTheOwner) {
  MyFile("alice", "a.txt");
  manager_->CreateFileSharing(Public(alice_, "/mydrive/a.txt"));
  manager_->OnRemoteAccessDisabled(alice_.basic.id.String());
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 0);
  // From here the directory lookup fails, so the second event must carry the id in both fields.
  directory_->fail_get = true;
  manager_->OnRemoteAccessDisabled(alice_.basic.id.String());  // no link left: still reported
  ASSERT_EQ(removed_events_.size(), 2u);
  EXPECT_EQ(removed_events_[0].first, "First " + alice_.basic.id.String().substr(0, 4));
  EXPECT_EQ(removed_events_[1].first, alice_.basic.id.String());
  EXPECT_EQ(removed_events_[1].second, alice_.basic.id.String());
}

// The pool of a link's drive is the one the manager's own service paths
// name: here a pool no other paths know of.
TEST_F(ManagerTest, TheBrokenPoolIsTheOneOfTheServicePathsHandedIn) {
  MyFile("alice", "a.txt");
  manager_->CreateFileSharing(Public(alice_, "/mydrive/a.txt"));
  // The paths are exchanged after the link was created, so the manager has to ask them for the
  // drive's pool when it lists the link.
  paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(srv_.string()),
      [] { return std::string(kPool); }));
  const auto since = std::chrono::sys_days{std::chrono::year{2030} / 3 / 1} + 10h;
  // The row names the pool of the paths just handed in. A manager that still asked the former ones
  // would find no broken pool and show no capped expiry.
  db().Exec("INSERT INTO file_sharing_broken_storage_pool_times (storage_pool_id, since) VALUES ($1, $2)",
            {std::string("dummy-storage-pool-id"), model::Time(since)});
  SetNow(model::Time(since + 1h));
  auto all = manager_->GetAllFileSharings(alice_, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(model::FileSharingTimeText(all[0].file_sharing->expires_at), "2030-03-08T23:59:59Z");
}

// The cap is the earlier of the link's own expiry and the end of the retention. One link has no
// expiry and gets the cap, the other has an earlier expiry and keeps it.
TEST_F(ManagerTest, LinksOnABrokenPoolExpireAtTheEndOfTheDayTheRetentionEnds) {
  MyFile("alice", "a.txt");
  MyFile("alice", "b.txt");
  manager_->CreateFileSharing(Public(alice_, "/mydrive/a.txt"));
  auto early = Public(alice_, "/mydrive/b.txt");
  // The clock may give finer steps than the microseconds that come back from the database, which
  // is why the comparison below rounds this value down first.
  early.expires_at = std::chrono::system_clock::now() + 24h;
  manager_->CreateFileSharing(early);
  // Broken since 10:00 of a day well in the past: shown 23:59:59 seven days on.
  const auto since = std::chrono::sys_days{std::chrono::year{2030} / 3 / 1} + 10h;
  db().Exec("INSERT INTO file_sharing_broken_storage_pool_times (storage_pool_id, since) VALUES ($1, $2)",
            {std::string(kPool), model::Time(since)});
  SetNow(model::Time(since + 1h));
  // The checks below rely on the link without expiry, created first, being listed first.
  auto all = manager_->GetAllFileSharings(alice_, false);
  ASSERT_EQ(all.size(), 2u);
  // 1 March 10:00 plus seven days is 8 March 10:00, which is then moved to the last second of that
  // day.
  const auto deadline = std::chrono::sys_days{std::chrono::year{2030} / 3 / 8} + 23h + 59min + 59s;
  EXPECT_EQ(all[0].file_sharing->expires_at, model::Time(deadline));
  EXPECT_EQ(model::FileSharingTimeText(all[0].file_sharing->expires_at), "2030-03-08T23:59:59Z");
  // An earlier expiry stays.
  EXPECT_EQ(all[1].file_sharing->expires_at, std::chrono::floor<std::chrono::microseconds>(early.expires_at));
  const auto token = all[0].file_sharing->token;
  // A broken pool alone does not shut guests out: until the capped expiry the link is still found.
  EXPECT_NO_THROW(manager_->GetFileSharingPublic(token, "", false));
  // Once the capped expiry has passed, guests find no link.
  SetNow(model::Time(deadline + 1s));
  EXPECT_EQ(ErrorOf([&] { manager_->GetFileSharingPublic(token, "", false); }).code(), kErrFileSharingNotFound);
  EXPECT_EQ(ErrorOf([&] { manager_->Access(token, {}); }).code(), kErrFileSharingNotFound);
}

TEST_F(ManagerTest, SharedDriveChangesDeleteItsLinks) {
  // Creates one link, publishes the event and counts what is left: 0 means the event removed the
  // link, 1 means it was kept.
  auto count_after = [&](const shareddriveevent::Event& e) {
    // Clears a link kept by an earlier call. Without this, creating a link on the same file again
    // would be refused as a duplicate.
    db().Exec("DELETE FROM file_sharings");
    TeamFile("x.txt");
    manager_->CreateFileSharing(Public(alice_, "/shared/Team/x.txt"));
    // A new subject for every call, so that handlers from earlier calls do not receive this event
    // as well.
    shareddriveevent::ChangeSubject subject;
    OnSharedDriveChanged(manager_, subject);
    subject.Publish(e);
    // Counting straight after Publish relies on the handler having finished by the time Publish
    // returns.
    return Count("SELECT count(*) FROM file_sharings");
  };
  model::SharedDrive drive;
  drive.basic.id = drive_id_;
  drive.name = kDrive;
  using shareddriveevent::Action;
  using shareddriveevent::UpdateExtras;
  EXPECT_EQ(count_after({.action = Action::kDelete, .shared_drive = drive}), 0);
  auto deactivated = drive;
  // The drive carries its state after the change, while the extras carry the former value, here
  // "active".
  deactivated.status = std::string(model::kSharedDriveStatusDeactivated);
  EXPECT_EQ(count_after(shareddriveevent::NewUpdateEvent(deactivated, UpdateExtras{.update_status = {{"active"}}})),
            0);
  auto isolated = drive;
  isolated.nfs_isolated = true;
  EXPECT_EQ(count_after(shareddriveevent::NewUpdateEvent(isolated, UpdateExtras{.update_status = {{"active"}}})), 0);
  // A rename leaves the links alone, since a link refers to its drive by id.
  EXPECT_EQ(count_after(shareddriveevent::NewUpdateEvent(drive, UpdateExtras{.update_name = {{"Old"}}})), 1);
  // The status changed here too, but the drive is no longer deactivated. What counts is the new
  // state and not the mere fact of a status change.
  EXPECT_EQ(count_after(shareddriveevent::NewUpdateEvent(drive, UpdateExtras{.update_status = {{"deactivated"}}})),
            1);
}

// Four links with four fates: one expires, one is used up, one loses its file and one stays valid.
// The first two are marked as revoked and removed later, the third is removed in the first run.
TEST_F(ManagerTest, RevocationJobMarksThenRemovesAfterThePermanentDeleteTime) {
  MyFile("alice", "expiring.txt");
  MyFile("alice", "used.txt");
  MyFile("alice", "gone.txt");
  MyFile("alice", "fine.txt");
  const auto t0 = std::chrono::system_clock::now();
  auto expiring = Public(alice_, "/mydrive/expiring.txt");
  expiring.expires_at = t0 + 1h;
  const auto e = manager_->CreateFileSharing(expiring).file_sharing;
  auto used_opts = Public(alice_, "/mydrive/used.txt");
  used_opts.access_limit = 1;
  const auto used = manager_->CreateFileSharing(used_opts).file_sharing;
  // Spends the single access allowed, so the link is used up when the job runs.
  manager_->Access(used->token, {});
  const auto gone = manager_->CreateFileSharing(Public(alice_, "/mydrive/gone.txt")).file_sharing;
  const auto fine = manager_->CreateFileSharing(Public(alice_, "/mydrive/fine.txt")).file_sharing;
  // Removes the file directly on disk, so the manager learns of it only when the job looks for the
  // item.
  fs::remove(srv_ / "homes" / "alice" / ".data" / "gone.txt");

  // One hour after the first link's expiry. This is also the moment of marking from which the
  // waiting time below is counted.
  SetNow(t0 + 2h);
  manager_->RevokeInvalidFileSharings();
  // Reads the result without testing that a row was found, so it may only be asked about links
  // that still exist. That is why the removed link is checked by a count instead.
  auto revoked = [&](const model::Uuid& id) {
    return db().QueryRow("SELECT revoked_at IS NOT NULL FROM file_sharings WHERE id = $1", {id.String()})->Get<bool>(0);
  };
  EXPECT_TRUE(revoked(e->id));
  EXPECT_TRUE(revoked(used->id));
  EXPECT_FALSE(revoked(fine->id));
  // The missing item goes at once; the revoked links stay for now.
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings WHERE id = $1", {gone->id.String()}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 3);
  ASSERT_TRUE(stand_in_->WaitRevoked(1, 10s));
  EXPECT_TRUE(Revoked(gone->token));
  // Marking a link does not revoke its token. That happens when the link itself is removed.
  EXPECT_FALSE(Revoked(e->token));
  // A revoked link is refused to guests.
  EXPECT_EQ(ErrorOf([&] { manager_->GetFileSharingPublic(used->token, "", false); }).code(), kErrFileSharingNotFound);

  // 167 hours after marking, one short of the 168 hours of waiting time, so both marked links must
  // still be there.
  SetNow(t0 + 2h + 167h);
  manager_->RevokeInvalidFileSharings();
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 3);
  SetNow(t0 + 2h + 168h + 1min);
  manager_->RevokeInvalidFileSharings();
  // Only the valid link is left. The three revocations awaited next are the missing file's token
  // from the first run and the two marked links' tokens.
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 1);
  ASSERT_TRUE(stand_in_->WaitRevoked(3, 10s));
  EXPECT_TRUE(Revoked(e->token));
  EXPECT_TRUE(Revoked(used->token));
  EXPECT_FALSE(Revoked(fine->token));
}

TEST_F(ManagerTest, RevocationJobRemovesLinksOfPoolsBrokenLongerThanTheRetention) {
  MyFile("alice", "a.txt");
  const auto link = manager_->CreateFileSharing(Public(alice_, "/mydrive/a.txt")).file_sharing;
  const auto since = std::chrono::system_clock::now();
  db().Exec("INSERT INTO file_sharing_broken_storage_pool_times (storage_pool_id, since) VALUES ($1, $2)",
            {std::string(kPool), since});
  // The retention is 168 hours, counted from the time the pool broke: at 167 hours the link stays,
  // one second past 168 it goes.
  SetNow(since + 167h);
  manager_->RevokeInvalidFileSharings();
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 1);
  SetNow(since + 168h + 1s);
  manager_->RevokeInvalidFileSharings();
  // A single run removes the link, without the marking and waiting that an expired link goes
  // through.
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 0);
  ASSERT_TRUE(stand_in_->WaitRevoked(1, 10s));
  EXPECT_TRUE(Revoked(link->token));
}

// The names are picked to expose a careless path match. "ab" begins with "a" without lying below
// it, while "%" and "_" are wildcards in SQL LIKE: taken as such, "a%" would also match "ab", and
// "a_b" would also match "axb".
TEST_F(ManagerTest, TrashingAFolderRemovesTheLinksOnItAndBelowOnly) {
  for (const std::string p : {"a/", "a/b/", "ab/", "a%/", "a%/x/", "a_b/", "axb/"}) TeamFile(p);
  for (const std::string p : {"a", "a/b", "ab", "a%", "a%/x", "a_b", "axb"}) {
    manager_->CreateFileSharing(Public(alice_, "/shared/Team/" + p));
  }
  auto remaining = [&] {
    std::vector<std::string> out;
    // The expected lists below are in byte order, in which "%" comes before "_" and both come
    // before the small letters.
    for (const auto& row : db().Query("SELECT resource_path FROM file_sharings ORDER BY resource_path")) {
      out.push_back(row.Get<std::string>(0));
    }
    return out;
  };
  auto drive = zdpath::NewSharedDrivePathByName(paths_, kDrive);
  // The manager is given the path in the trash and has to find the links by the item's former
  // place in the drive. Here "a" and "a/b" go and five links stay.
  manager_->DeleteFileSharingsByDriveFilePath(drive->GetTrashPath("/a"));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"a%", "a%/x", "a_b", "ab", "axb"}));
  manager_->DeleteFileSharingsByDriveFilePath(drive->GetTrashPath("/a%"));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"a_b", "ab", "axb"}));
  manager_->DeleteFileSharingsByDriveFilePath(drive->GetTrashPath("/a_b"));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"ab", "axb"}));
  // The drive's root must match nothing. Treated as a folder like the others, it would take every
  // remaining link with it.
  manager_->DeleteFileSharingsByDriveFilePath(drive->GetTrashPath("/"));
  EXPECT_EQ(remaining().size(), 2u);
}

TEST_F(ManagerTest, DeletionsByDriveUserAndProfile) {
  MyFile("alice", "a.txt");
  MyFile("bob", "b.txt");
  TeamFile("t.txt");
  manager_->CreateFileSharing(Public(alice_, "/mydrive/a.txt"));
  manager_->CreateFileSharing(Public(bob_, "/mydrive/b.txt"));
  manager_->CreateFileSharing(Public(alice_, "/shared/Team/t.txt"));
  // Removes just the link in Alice's personal drive. The one she made on the shared drive stays,
  // which leaves two.
  manager_->DeletePDFileSharingsByUsername("alice");
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 2);
  // The list mixes two kinds of id: a personal drive is named by its user's applied policy id, a
  // shared drive by its own id.
  manager_->DeleteFileSharingByDriveIDs({bob_.applied_policy_id.String(), drive_id_.String()});
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 0);
  ASSERT_TRUE(stand_in_->WaitRevoked(3, 10s));
}

TEST_F(ManagerTest, ALockedDriveKeepsItsLinks) {
  TeamFile("x.txt");
  const auto link = manager_->CreateFileSharing(Public(alice_, "/shared/Team/x.txt")).file_sharing;
  // Locks are looked up by the drive's directory, so this one entry covers every item in the
  // drive.
  locks_->locked.insert((srv_ / kDrive).string());
  EXPECT_EQ(ErrorOf([&] { manager_->DeleteFileSharing(alice_, {}, link->id); }).code(), kErrDriveLocked);
  EXPECT_EQ(ErrorOf([&] { manager_->Access(link->token, {}); }).code(), kErrDriveLocked);
  // The job must get past a locked drive without throwing, as an exception here would fail the
  // test.
  manager_->RevokeInvalidFileSharings();
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 1);
  EXPECT_FALSE(Revoked(link->token));
}

// A lock check that fails counts as locked. The listing itself still succeeds, so one unreachable
// drive does not hide the user's links.
TEST_F(ManagerTest, AFailingLockCheckListsTheLinkLockedWithoutItsResource) {
  TeamFile("x.txt");
  manager_->CreateFileSharing(Public(alice_, "/shared/Team/x.txt"));
  auto listed = manager_->GetAllFileSharings(alice_, true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].file_sharing->drive_locked);
  EXPECT_NE(listed[0].resource, nullptr);
  locks_->fail = true;
  listed = manager_->GetAllFileSharings(alice_, true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].file_sharing->drive_locked);
  EXPECT_EQ(listed[0].resource, nullptr);
}

// --- guests

TEST_F(ManagerTest, AnExpiredPublicLinkIsRefused) {
  MyFile("alice", "a.txt");
  const auto t0 = std::chrono::system_clock::now();
  auto o = Public(alice_, "/mydrive/a.txt");
  o.expires_at = t0 + 5s;
  const auto link = manager_->CreateFileSharing(o).file_sharing;
  EXPECT_NO_THROW(manager_->VerifyAndAccess(link->token, {}, {}));
  // 30 s past the expiry. All three guest calls must refuse by themselves, and they report the
  // link as not found instead of naming the expiry.
  SetNow(t0 + 35s);
  EXPECT_EQ(ErrorOf([&] { manager_->GetFileSharingPublic(link->token, "", false); }).code(), kErrFileSharingNotFound);
  EXPECT_EQ(ErrorOf([&] { manager_->VerifyAndAccess(link->token, {}, {}); }).code(), kErrFileSharingNotFound);
  EXPECT_EQ(ErrorOf([&] { manager_->Access(link->token, {}); }).code(), kErrFileSharingNotFound);
}

TEST_F(ManagerTest, APasswordLinkWithoutLimitRefusesAWrongPassword) {
  MyFile("alice", "a.txt");
  auto o = Public(alice_, "/mydrive/a.txt");
  o.password = "right-pw-8z";
  const auto link = manager_->CreateFileSharing(o).file_sharing;
  // The first field is the user name, which a public link does not need, and the second is the
  // password.
  auto err = ErrorOf([&] { manager_->VerifyAndAccess(link->token, {"", "wrong-pw-3q"}, {}); });
  EXPECT_TRUE(err.Has(kErrChallengeFailed));
  EXPECT_EQ(std::string(err.what()), "password challenge failed");
  EXPECT_NO_THROW(manager_->VerifyAndAccess(link->token, {"", "right-pw-8z"}, {}));
  // An extra check that refuses ends the access too.
  EXPECT_EQ(ErrorOf([&] {
              // The password is right here, so the refusal can come only from the extra check.
              manager_->VerifyAndAccess(link->token, {"", "right-pw-8z"}, {[](const FileSharing&) { return false; }});
            }).code(),
            kErrAccessCheckFailed);
  ExpectNotLogged({link->token, "right-pw-8z", "wrong-pw-3q"});
}

TEST_F(ManagerTest, WithoutHashParametersAPasswordLinkStillRefusesAWrongPassword) {
  // Builds the manager from an empty configuration. It must log the lack of hash parameters once
  // and carry on with defaults that still protect links with a password.
  manager_ = NewManager(nlohmann::json::object());
  EXPECT_EQ(log_.Count("hashParameters"), 1);
  EXPECT_EQ(manager_->PermanentDeleteTime(), kDefaultPermanentDeleteTime);
  MyFile("alice", "a.txt");
  auto o = Public(alice_, "/mydrive/a.txt");
  o.password = "pw";
  const auto link = manager_->CreateFileSharing(o).file_sharing;
  EXPECT_TRUE(ErrorOf([&] { manager_->VerifyAndAccess(link->token, {"", "other"}, {}); }).Has(kErrChallengeFailed));
  // An empty password counts as a wrong one and not as a link without a password.
  EXPECT_TRUE(ErrorOf([&] { manager_->VerifyAndAccess(link->token, {"", ""}, {}); }).Has(kErrChallengeFailed));
  EXPECT_NO_THROW(manager_->VerifyAndAccess(link->token, {"", "pw"}, {}));
}

TEST_F(ManagerTest, AccessTokensEndWithEveryChangeOfTheLinkAndWithItsExpiry) {
  // The bucket of 100 leaves ample room for the few Issue calls below, so the rate limit does not
  // get in their way.
  auto tokens = AccessManager::New(
      vask::config::Section("fileSharing.accessToken",
                            {{"expiration", "1h"},
                             {"longExpiration", "24h"},
                             {"rate", {{"every", "1s"}, {"bucket", 100}}},
                             {"publicKey", (dir_ / "keys" / "public.pem").string()},
                             {"privateKey", (dir_ / "keys" / "private.pem").string()}}),
      log_.Logger(), manager_);
  MyFile("alice", "a.txt");
  const auto t0 = std::chrono::system_clock::now();
  auto o = Public(alice_, "/mydrive/a.txt");
  o.password = "pw-first-9x";
  o.expires_at = t0 + 1h;
  const auto link = manager_->CreateFileSharing(o).file_sharing;
  EXPECT_EQ(ErrorOf([&] { tokens->Issue(link->token, "", "wrong", false); }).code(), kErrChallengeFailed);
  const auto jwt = tokens->Issue(link->token, "", "pw-first-9x", false);
  EXPECT_NO_THROW(tokens->Validate(link->token, jwt));
  UpdateOptions u;
  u.password = "pw-second-7y";
  manager_->UpdateFileSharing(alice_, {}, link->id, u);
  // The link is still valid, but the token was issued before the password changed, so the token is
  // what gets refused.
  EXPECT_EQ(ErrorOf([&] { tokens->Validate(link->token, jwt); }).code(), kErrInvalidAccessToken);
  const auto renewed = tokens->Issue(link->token, "", "pw-second-7y", false);
  EXPECT_NO_THROW(tokens->Validate(link->token, renewed));
  // The link expired an hour ago, so the error now names the link and not the access token.
  SetNow(t0 + 2h);
  EXPECT_EQ(ErrorOf([&] { tokens->Validate(link->token, renewed); }).code(), kErrFileSharingNotFound);
  EXPECT_EQ(ErrorOf([&] { tokens->Issue(link->token, "", "pw-second-7y", false); }).code(), kErrFileSharingNotFound);
  ExpectNotLogged({link->token, jwt, renewed, "pw-first-9x", "pw-second-7y"});
}

TEST_F(ManagerTest, AUsersOnlyLinkAdmitsOnlyItsRecipients) {
  MyFile("alice", "a.txt");
  CreateOptions o;
  o.type = "users-only";
  o.user = alice_;
  o.path = "/mydrive/a.txt";
  o.shared_with = {bob_.basic.id};
  const auto link = manager_->CreateFileSharing(o).file_sharing;
  ASSERT_EQ(link->shared_with_users.size(), 1u);
  directory_->passwords = {{"bob", "bob-pw"}, {"carol", "carol-pw"}};
  // Carol's right directory password does not make her a recipient, and the
  // directory is not asked.
  EXPECT_EQ(ErrorOf([&] { manager_->VerifyAndAccess(link->token, {"carol", "carol-pw"}, {}); }).code(),
            kErrChallengeFailed);
  // Only Carol has tried so far. An empty list shows that she was turned away before any password
  // was verified.
  EXPECT_TRUE(directory_->verified.empty());
  // An unknown name, a user who is not a recipient and a wrong password all give the same code, so
  // a guest cannot tell them apart.
  EXPECT_EQ(ErrorOf([&] { manager_->VerifyAndAccess(link->token, {"nobody", "x"}, {}); }).code(), kErrChallengeFailed);
  EXPECT_EQ(ErrorOf([&] { manager_->VerifyAndAccess(link->token, {"bob", "wrong"}, {}); }).code(), kErrChallengeFailed);
  EXPECT_NO_THROW(manager_->VerifyAndAccess(link->token, {"bob", "bob-pw"}, {}));

  // Bob sees it among the links shared with him; without view permission on
  // a personal drive he does not see where it lies.
  auto shared = manager_->GetFileSharingsSharedWithUser(bob_, {}, false);
  ASSERT_EQ(shared.size(), 1u);
  // The link is listed, but with its path blanked.
  EXPECT_EQ(shared[0].file_sharing->resource_path, "");
  EXPECT_NO_THROW(manager_->GetFileSharing(bob_, {}, link->id, "", false));
  EXPECT_EQ(ErrorOf([&] { manager_->GetFileSharing(carol_, {}, link->id, "", false); }).code(), kErrNoPermission);

  // Recipients are replaced by the updating owner; an empty list is refused.
  UpdateOptions u;
  // The option is set but holds an empty list. That differs from leaving it unset, which would not
  // touch the recipients.
  u.shared_with = std::vector<model::Uuid>{};
  EXPECT_TRUE(ErrorOf([&] { manager_->UpdateFileSharing(alice_, {}, link->id, u); }).Has(kErrSharedWithShouldNotBeEmpty));
  u.shared_with = std::vector<model::Uuid>{carol_.basic.id};
  auto updated = manager_->UpdateFileSharing(alice_, {}, link->id, u);
  ASSERT_EQ(updated.file_sharing->shared_with_users.size(), 1u);
  EXPECT_EQ(updated.file_sharing->shared_with_users[0].basic.id, carol_.basic.id);
  UpdateOptions limit;
  // Setting the limit at all is refused for this type, even to 0, so presence decides and not the
  // value.
  limit.access_limit = 0;
  EXPECT_TRUE(ErrorOf([&] { manager_->UpdateFileSharing(alice_, {}, link->id, limit); }).Has(kErrAccessLimitUnavailable));
}

TEST_F(ManagerTest, ALinkLimitedToTwoAdmitsTwoAccesses) {
  MyFile("alice", "a.txt");
  auto o = Public(alice_, "/mydrive/a.txt");
  o.access_limit = 2;
  const auto link = manager_->CreateFileSharing(o).file_sharing;
  auto first = manager_->VerifyAndAccess(link->token, {}, {});
  EXPECT_EQ(first->accessed_times, 1);
  // An access counts as a change of the row, so the update time moves on as well.
  EXPECT_GT(first->updated_at, link->updated_at);
  EXPECT_EQ(manager_->VerifyAndAccess(link->token, {}, {})->accessed_times, 2);
  EXPECT_EQ(ErrorOf([&] { manager_->VerifyAndAccess(link->token, {}, {}); }).code(), kErrAccessLimitReached);
  // The refused third access must not be counted. Count reads the single number the query returns,
  // here the column of the only row.
  EXPECT_EQ(Count("SELECT accessed_times FROM file_sharings"), 2);
}

// Eight guests compete for three accesses. If testing the limit and raising the count were
// separate steps, several guests could pass on the same old count.
TEST_F(ManagerTest, ConcurrentAccessesNeverPassTheLimit) {
  MyFile("alice", "a.txt");
  auto o = Public(alice_, "/mydrive/a.txt");
  o.access_limit = 3;
  const auto link = manager_->CreateFileSharing(o).file_sharing;
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> guests;
    for (int i = 0; i < 8; ++i) {
      guests.emplace_back([&] {
        // Five of the guests are refused by an exception, which has to be caught here because one
        // leaving a thread's function ends the program.
        try {
          manager_->Access(link->token, {});
          ++admitted;
        } catch (const std::exception&) {
        }
      });
    }
  }
  // Both numbers are needed: the guests let in and the stored count must each be exactly 3.
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(Count("SELECT accessed_times FROM file_sharings"), 3);
}

TEST_F(ManagerTest, GuestPathsStayBeneathTheSharedFolder) {
  TeamFile("Photos/2024/a.jpg");
  TeamFile("Photos/x");
  TeamFile("Other/x");
  // Begins with the same letters as the shared folder but is a different one, so comparing text
  // prefixes alone would let it through.
  TeamFile("Photosx/y");
  const auto link = manager_->CreateFileSharing(Public(alice_, "/shared/Team/Photos")).file_sharing;
  struct Case {
    std::string sub;
    std::string resource;  // "" for a refusal
  };
  // A guest path starts with the shared folder's own name, and an empty path or "/" means the
  // folder itself. Dots are resolved before the name is compared: "/Photos/../Photos/x" becomes
  // "Photos/x" and passes, while "/Photos/../Other/x" becomes "Other/x" and is refused.
  const std::vector<Case> cases = {
      {"", "Photos"},
      {"/", "Photos"},
      {"/Photos", "Photos"},
      {"/Photos/2024/a.jpg", "Photos/2024/a.jpg"},
      {"/Photos/../Photos/x", "Photos/x"},
      {"Photos//2024/./a.jpg", "Photos/2024/a.jpg"},
      {"/Other/x", ""},
      {"/Photosx/y", ""},
      {"/../x", ""},
      {"/%2E%2E/x", ""},
      {"/Photos/../Other/x", ""},
  };
  for (const auto& c : cases) {
    if (c.resource.empty()) {
      auto err = ErrorOf([&] { manager_->GetFileSharingPublic(link->token, c.sub, true); });
      EXPECT_TRUE(err.Has(kErrResourcePathEscape)) << c.sub << ": " << err.what();
      EXPECT_EQ(err.kind(), vask::errors::Kind::kForbidden) << c.sub;
    } else {
      auto got = manager_->GetFileSharingPublic(link->token, c.sub, true);
      EXPECT_EQ(got.resource_ph->ResourcePath(), c.resource) << c.sub;
      EXPECT_TRUE(got.resource) << c.sub;
    }
  }
}

// Alice's personal drive holds a file of the same name on purpose. If an unknown shared drive were
// treated as no shared drive, the link would open that private file.
TEST_F(ManagerTest, ALinkWhoseSharedDriveIsGoneNeverResolvesInThePersonalDrive) {
  MyFile("alice", "x.txt");
  FileSharing l;
  l.token = "orphan-token";
  l.type = "public";
  l.created_by = alice_.basic.id;
  l.shared_drive_id = model::Uuid::NewRandom();
  l.resource_path = "x.txt";
  // Stored directly, because the drive id is random and names no existing drive.
  model::CreateFileSharing(db(), l);
  EXPECT_TRUE(ErrorOf([&] { manager_->GetFileSharingPublic("orphan-token", "", true); }).Has(kErrInvalidPath));
}

TEST_F(ManagerTest, ListingsShowWhatEachUserMaySee) {
  MyFile("alice", "mine.txt");
  MyFile("bob", "bobs.txt");
  TeamFile("team.txt");
  manager_->CreateFileSharing(Public(alice_, "/mydrive/mine.txt"));
  manager_->CreateFileSharing(Public(bob_, "/mydrive/bobs.txt"));
  manager_->CreateFileSharing(Public(bob_, "/shared/Team/team.txt"));
  auto paths = [](const std::vector<model::FileSharingWithResource>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.file_sharing->resource_path);
    return out;
  };
  // Alice sees Bob's link on the team drive, where she may upload, but not the one in his personal
  // drive.
  EXPECT_EQ(paths(manager_->GetAllFileSharings(alice_, true)), (std::vector<std::string>{"mine.txt", "team.txt"}));
  // Carol is only a viewer of the team drive: no upload permission, no links.
  EXPECT_TRUE(manager_->GetAllFileSharings(carol_, false).empty());
  // A manager sees every shared-drive link but no other user's personal one.
  model::GroupsUsers m{model::ManagerGroupID, carol_.basic.id, {}};
  // Joining the manager group is the only thing that changes between Carol's two listings.
  model::CreateGroupsUsers(db(), m);
  EXPECT_EQ(paths(manager_->GetAllFileSharings(carol_, false)), (std::vector<std::string>{"team.txt"}));
  EXPECT_EQ(manager_->GetFileSharingsByURLPath(bob_, {}, "/shared/Team/team.txt").size(), 1u);
  // "/mydrive" is the caller's own drive, so Bob's path looked up by Alice finds nothing and
  // raises no error.
  EXPECT_TRUE(manager_->GetFileSharingsByURLPath(alice_, {}, "/mydrive/bobs.txt").empty());
}

// The empty last argument leaves out the service paths. This has to fail when the manager is made
// and not at the first link that needs them.
TEST(ManagerMakingTest, NoManagerIsMadeWithoutTheServicePaths) {
  try {
    Manager::New(vask::config::Section("fileSharing", nlohmann::json::object()), vask::logger::Logger(), {});
    // Without this line the test would also pass if nothing were thrown.
    ADD_FAILURE() << "made without service paths";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kInternal) << e.what();
  }
}

TEST(JoinSubPathTest, ResolvesBelowTheItemByItsOwnName) {
  // Pure path logic: no service paths are read for a shared-drive helper's
  // resource path.
  const zdpath::ServicePaths paths;
  auto base = model::drivepath::NewPathHelperFromSharedDrive(paths, "Team", "Photos");
  // The guest path repeats the base name, which must appear once in the result: "Photos" joined
  // with "/Photos/a" gives "Photos/a" and not "Photos/Photos/a".
  EXPECT_EQ(Manager::JoinSubPath(base, "/Photos/a").ResourcePath(), "Photos/a");
  EXPECT_TRUE(ErrorOf([&] { Manager::JoinSubPath(base, "/Other/a"); }).Has(kErrResourcePathEscape));
  EXPECT_EQ(std::string(ErrorOf([&] { Manager::JoinSubPath(base, "/Other/a"); }).what()),
            "invalid resource path: missing base name");
}

}  // namespace
}  // namespace sundrel::filesharing::testing
