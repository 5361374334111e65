/*
 * Exercises the client over a UNIX socket against a daemon object running in the same process,
 * whose root, state and samba directories sit in a temporary directory made afresh for each
 * fixture test. Calls go in through the client, and their effect is then checked in the reply, in
 * the files on disk, or in the list of requests the daemon recorded. Faults set on the daemon per
 * operation produce failing statuses, delays and dropped connections, which cover redialling,
 * closing and the matching of replies to concurrent callers. The last test does without the daemon
 * and puts a bare socket peer in its place, since it needs a malformed reply.
 */
#include "client/client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/frame.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/codes.h"

namespace sundrel::client {
namespace {

namespace codes = vask::errors::codes;

namespace fs = std::filesystem;
namespace zdcd = platform::zdcd;

// Creates missing parent folders and replaces old content, so a test can write "sub/b" directly or
// shrink a file by writing it again. Only the size matters to the callers: they compare byte
// counts.
void WriteFile(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(bytes, 'x');
}

// A file that cannot be opened reads as an empty string, so a check for a size of 100 also proves
// that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces are a default-constructed iterator, which marks the end of the stream.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own directory tree, a started daemon and a client for its socket. Tests that
// restart or reconfigure the daemon therefore cannot disturb one another.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zdc-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root");
    // canonical needs an existing path, hence the creation just before. The result has no symbolic
    // links, so drive paths built from it contain none unless a test adds one.
    root_ = fs::canonical(dir_ / "root");
    sp_ = root_ / "volume/p1/.srv/.sundrel";
    fs::create_directories(sp_);
    // A sibling of "root", so it lies beyond the daemon's root while still being removed with the
    // rest of the tree.
    fs::create_directories(dir_ / "outside");
    opts_.socket_path = (dir_ / "zdc.sock").string();
    opts_.root = root_.string();
    opts_.state_dir = (dir_ / "state").string();
    opts_.samba_config_dir = (dir_ / "samba-config.d").string();
    daemon_ = std::make_unique<zdcd::Daemon>(opts_);
    // The daemon is started before the client exists, and both use the same socket path, so the
    // first request finds a listener.
    daemon_->Start();
    client_ = std::make_unique<Client>(opts_.socket_path);
  }

  void TearDown() override {
    // The client goes first, while its peer is still there; the daemon goes before the directory
    // that holds its socket and state.
    client_.reset();
    daemon_.reset();
    // With an error_code, remove_all reports a failed removal there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Joins the name as it is, without normalising it. A name with ".." parts therefore reaches the
  // daemon unchanged, which the hostile path test relies on.
  std::string Drive(const std::string& name) const { return (sp_ / name).string(); }

  fs::path dir_, root_, sp_;
  // Kept after SetUp so that a test can build a second daemon on the same socket, root and state
  // directory.
  zdcd::Options opts_;
  std::unique_ptr<zdcd::Daemon> daemon_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, DriveCreateMakesDataAndTrashFolders) {
  Prop prop;
  prop.compression = PropCompression::kLz4;
  client_->DriveCreate(Drive("docs"), "root", "root", {WithProperties(prop)});
  EXPECT_TRUE(fs::is_directory(sp_ / "docs/.data"));
  EXPECT_TRUE(fs::is_directory(sp_ / "docs/.trashcan"));

  // Reads the property back through a separate request, so the value comes from the daemon and not
  // from what the caller passed in.
  auto got = client_->DrivePropGet(Drive("docs"), {WithFieldMask({"compression"})});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->compression, PropCompression::kLz4);

  auto requests = daemon_->Requests();
  // One create and one property read. The count also shows that neither call was sent twice.
  ASSERT_EQ(requests.size(), 2u);
  const pb::Request& req = requests[0];
  EXPECT_EQ(req.op(), pb::OP_DRIVE_CREATE);
  EXPECT_EQ(req.drive_create().path(), Drive("docs"));
  EXPECT_EQ(req.drive_create().user(), "root");

  // A second create of the same path is a conflict and leaves the drive alone.
  WriteFile(sp_ / "docs/.data/keep", 3);
  // Caught by hand instead of with EXPECT_THROW, because both the message and the status value are
  // examined.
  try {
    client_->DriveCreate(Drive("docs"), "root", "root");
    FAIL() << "second create succeeded";
  } catch (const StatusError& e) {
    EXPECT_STREQ(e.what(), "STATUS_CONFLICT");
    EXPECT_EQ(e.status(), Status::kConflict);
  }
  EXPECT_TRUE(fs::exists(sp_ / "docs/.data/keep"));
}

TEST_F(ClientTest, QuotaSetGetAndNone) {
  client_->DriveCreate(Drive("docs"), "root", "root");
  WriteFile(sp_ / "docs/.data/a", 300);
  // Lies in a subfolder, so the expected usage of 300 + 200 = 500 holds only if the count descends
  // into folders.
  WriteFile(sp_ / "docs/.data/sub/b", 200);

  client_->DriveQuotaSet(Drive("docs"), "1000");
  auto q = client_->DriveQuotaGet(Drive("docs"), true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, 1000);
  EXPECT_EQ(q->usage, 500);
  // The limit less the usage: 1000 - 500.
  EXPECT_EQ(q->avail, 500);

  client_->DriveQuotaSet(Drive("docs"), "none");
  q = client_->DriveQuotaGet(Drive("docs"), false);
  ASSERT_TRUE(q);
  // "none" reads back as a limit of 0, which means no limit: the available space stays above 0
  // although 500 bytes are in use.
  EXPECT_EQ(q->limit, 0);
  EXPECT_EQ(q->usage, 500);
  EXPECT_GT(q->avail, 0);

  for (const char* bad : {"-5", "12abc", "", "1e3"}) {
    EXPECT_THROW(client_->DriveQuotaSet(Drive("docs"), bad), StatusError) << bad;
  }
  EXPECT_THROW(client_->DriveQuotaGet(Drive("missing"), false), StatusError);
}

// A drive under "homes" counts as personal and one directly in the workspace as shared. The global
// group covers both, so 100 and 40 give 140.
TEST_F(ClientTest, QuotaGroupsSumTheirDrives) {
  client_->DriveWorkspaceInit(sp_.string(), "root", "root");
  client_->DriveCreate((sp_ / "homes/u1").string(), "root", "root");
  client_->DriveCreate(Drive("docs"), "root", "root");
  WriteFile(sp_ / "homes/u1/.data/a", 100);
  WriteFile(sp_ / "docs/.data/b", 40);

  auto personal = client_->DriveQuotaGroupGet(sp_.string(), QuotaGroup::kPersonalDrive, true);
  auto shared = client_->DriveQuotaGroupGet(sp_.string(), QuotaGroup::kShareDrive, true);
  auto global = client_->DriveQuotaGroupGet(sp_.string(), QuotaGroup::kGlobal, true);
  // Has to be fatal: the lines below dereference all three optionals.
  ASSERT_TRUE(personal && shared && global);
  EXPECT_EQ(personal->usage, 100);
  EXPECT_EQ(shared->usage, 40);
  EXPECT_EQ(global->usage, 140);
  EXPECT_GT(global->limit, global->usage);
}

TEST_F(ClientTest, PropSetKeepsWhatItDoesNotCarry) {
  client_->DriveCreate(Drive("docs"), "root", "root");
  Prop first;
  first.sync = PropSync::kAlways;
  first.reservation = 4096;
  client_->DrivePropSet(Drive("docs"), first);
  Prop second;
  // An explicit false is different from an absent value. It must be sent and stored, and it is the
  // only thing this second request sets.
  second.readonly = false;
  client_->DrivePropSet(Drive("docs"), second);
  WriteFile(sp_ / "docs/.data/a", 10);

  auto all = client_->DrivePropGet(Drive("docs"));
  ASSERT_TRUE(all);
  // Set by the first request and left out of the second, so they survive only if the daemon merges
  // properties instead of replacing the whole set.
  EXPECT_EQ(all->sync, PropSync::kAlways);
  EXPECT_EQ(all->reservation, 4096u);
  ASSERT_TRUE(all->readonly.has_value());
  EXPECT_FALSE(*all->readonly);
  EXPECT_EQ(all->used, 10u);

  auto masked = client_->DrivePropGet(Drive("docs"), {WithFieldMask({"used"})});
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->used, 10u);
  // A field outside the mask comes back unset, although the daemon holds kAlways and 4096 for
  // these two.
  EXPECT_EQ(masked->sync, PropSync::kUnspecified);
  EXPECT_FALSE(masked->reservation.has_value());
  // The mask travels as given: an empty one is still a mask.
  client_->DrivePropGet(Drive("docs"), {WithFieldMask()});
  EXPECT_TRUE(daemon_->Requests().back().drive_prop_get().has_field_mask());
}

TEST_F(ClientTest, SnapshotIsACopyLaterWritesDoNotChange) {
  client_->DriveCreate(Drive("docs"), "root", "root");
  WriteFile(sp_ / "docs/.data/a", 100);
  fs::path snap = sp_ / ".snapshot/docs/7";
  client_->DriveSnapshotTake(Drive("docs"), "7", {WithCustomDestination(snap.string())});

  // Changes one file and adds another after the snapshot, so a snapshot that merely pointed at the
  // live folder would show 250 bytes and the new file.
  WriteFile(sp_ / "docs/.data/a", 250);
  WriteFile(sp_ / "docs/.data/new", 5);
  EXPECT_EQ(ReadFile(snap / ".data/a").size(), 100u);
  EXPECT_FALSE(fs::exists(snap / ".data/new"));
  auto prop = client_->DrivePropGet(snap.string(), {WithFieldMask({"readonly"})});
  // Tests the reply and then the field inside it, since the next line dereferences both.
  ASSERT_TRUE(prop && prop->readonly.has_value());
  EXPECT_TRUE(*prop->readonly);

  // Restore puts the snapshot's content back and keeps the replaced drive for the cleaner.
  client_->DriveSnapshotRestore(snap.string(), Drive("docs"), {WithDeferredDeletion()});
  EXPECT_EQ(ReadFile(sp_ / "docs/.data/a").size(), 100u);
  EXPECT_FALSE(fs::exists(sp_ / "docs/.data/new"));
  // A default-constructed directory_iterator is the end, so the distance is the number of entries:
  // just the replaced drive.
  EXPECT_EQ(std::distance(fs::directory_iterator(sp_ / ".deleted"), fs::directory_iterator()), 1);
}

TEST_F(ClientTest, SnapshotCoverageOneEntryPerPathInOrder) {
  for (const char* d : {"a", "b", "c"}) client_->DriveCreate(Drive(d), "root", "root");
  WriteFile(sp_ / "a/.data/f", 100);
  WriteFile(sp_ / "b/.data/f", 30);
  client_->DriveSnapshotTake(Drive("a"), "1");
  // Separates the snapshot from the rewrite in time, so that the two do not fall on the same file
  // timestamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteFile(sp_ / "a/.data/f", 60);  // the snapshot now holds the old 100 bytes alone

  // Asks in an order other than that of creation, so c, a, b in the reply can only follow the
  // request.
  auto cov = client_->DriveSnapshotCoverageGet({Drive("c"), Drive("a"), Drive("b")});
  ASSERT_EQ(cov.size(), 3u);
  EXPECT_EQ(cov[0].protected_space_bytes, 0);
  EXPECT_EQ(cov[0].unprotected_space_bytes, 0);
  // Drive a has 100 bytes held by the snapshot and 60 written since. Drive b has no snapshot, so
  // its 30 bytes are all unprotected, and the empty drive c reports 0 for both.
  EXPECT_EQ(cov[1].protected_space_bytes, 100);
  EXPECT_EQ(cov[1].unprotected_space_bytes, 60);
  EXPECT_EQ(cov[2].protected_space_bytes, 0);
  EXPECT_EQ(cov[2].unprotected_space_bytes, 30);
}

// A deferred delete moves the snapshot into ".deleted" under the caller's name, content included.
// The commit then removes it for good, taking that same name as its id.
TEST_F(ClientTest, DeferredSnapshotDeleteThenCommit) {
  client_->DriveCreate(Drive("docs"), "root", "root");
  WriteFile(sp_ / "docs/.data/a", 10);
  fs::path snap = sp_ / ".snapshot/docs/3";
  client_->DriveSnapshotTake(Drive("docs"), "3", {WithCustomDestination(snap.string())});

  const std::string name = "p_sd_3b0c1a52-6a34-4a5e-9d3c-3f4a3b2a1c0d_8e7f6a5b-4c3d-4b2a-9f1e-0d9c8b7a6f5e";
  client_->DriveSnapshotDelete(snap.string(), {WithDeferredDeletion(), WithCustomDeferredDeletionName(name)});
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_TRUE(fs::exists(sp_ / ".deleted" / name / ".data/a"));

  client_->DriveCommitDeletion(name, {WithRootPath(sp_.string())});
  EXPECT_FALSE(fs::exists(sp_ / ".deleted" / name));
  // The entry is already gone, so repeating a commit is an error and not a silent success.
  EXPECT_THROW(client_->DriveCommitDeletion(name, {WithRootPath(sp_.string())}), StatusError);
  // Seen from ".deleted", this id would lead to the live drive "docs". The check after it shows
  // that the drive's file is still there.
  EXPECT_THROW(client_->DriveCommitDeletion("../docs", {WithRootPath(sp_.string())}), StatusError);
  EXPECT_TRUE(fs::exists(sp_ / "docs/.data/a"));
}

TEST_F(ClientTest, DeleteRenameAndTrash) {
  client_->DriveCreate(Drive("docs"), "root", "root");
  client_->DriveQuotaSet(Drive("docs"), "5000");
  client_->DriveRename(Drive("docs"), Drive("papers"));
  EXPECT_TRUE(fs::is_directory(sp_ / "papers/.data"));
  // The limit was set under the old name, so it has to move along with the drive.
  EXPECT_EQ(client_->DriveQuotaGet(Drive("papers"), false)->limit, 5000);

  // Moving to the trash and emptying it are two requests; the path given as the target here is the
  // one the second call takes.
  client_->DriveMoveToTrash(Drive("papers"), (sp_ / ".trashcan/papers").string(), {WithDeferredDeletion()});
  client_->DriveEmptyTrash((sp_ / ".trashcan/papers").string());
  EXPECT_FALSE(fs::exists(sp_ / ".trashcan/papers"));

  client_->DriveCreate(Drive("gone"), "root", "root");
  client_->DriveDelete(Drive("gone"), {WithDeferredDeletion()});
  EXPECT_FALSE(fs::exists(sp_ / "gone"));
  client_->DriveCreate(Drive("now"), "root", "root");
  client_->DriveDelete(Drive("now"));
  EXPECT_FALSE(fs::exists(sp_ / "now"));
  // Deleting a drive that no longer exists fails, so callers cannot count on repeated deletes
  // being accepted.
  EXPECT_THROW(client_->DriveDelete(Drive("now")), StatusError);
}

TEST_F(ClientTest, EncryptionStateAndMounts) {
  client_->DriveCreate(Drive("secret"), "root", "root", {WithEncryptionPassword("pw1")});
  auto prop = client_->DrivePropGet(Drive("secret"), {WithFieldMask({"encryption"})});
  ASSERT_TRUE(prop);
  // Compares by enumeration order: any value above kOff passes, so the test does not depend on
  // which cipher the daemon picks.
  EXPECT_GT(prop->encryption, PropEncryption::kOff);
  client_->DriveEncryptionLock(Drive("secret"));
  // The refused attempt must leave the drive able to be unlocked, which the correct password then
  // shows.
  EXPECT_THROW(client_->DriveEncryptionUnlock("wrong", Drive("secret")), StatusError);
  client_->DriveEncryptionUnlock("pw1", Drive("secret"));

  client_->DriveCreate(Drive("lower"), "root", "root");
  client_->DriveEcryptfsMount("pass", Drive("lower"), Drive("upper"), {WithMountType(EcryptfsMountType::kPassphrase)});
  // The mount point is a new one, but the directory is already mounted with another password, and
  // the request is refused.
  EXPECT_THROW(client_->DriveEcryptfsMount("other", Drive("lower"), Drive("upper2")), StatusError);
  client_->DriveBindMount(Drive("lower"), Drive("bound"));
  auto mounts = client_->DriveEcryptfsMountFind();
  // One entry, not two: the bind mount of the same directory is not listed among the ecryptfs
  // mounts.
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].source, Drive("lower"));
  EXPECT_EQ(mounts[0].target, Drive("upper"));
  // The bind mount is released through the same call as the ecryptfs mount; there is no separate
  // one for it.
  client_->DriveEcryptfsUnmount(Drive("bound"));
  client_->DriveEcryptfsUnmount(Drive("upper"));
  EXPECT_TRUE(client_->DriveEcryptfsMountFind().empty());
}

TEST_F(ClientTest, FailedStatusIsTheEnumerationName) {
  zdcd::Fault fault;
  fault.status = pb::STATUS_INTERNAL_SERVER_ERROR;
  // Faults are set per operation. The drive "x" was not created, yet the status that comes back is
  // the configured one.
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, fault);
  try {
    client_->DriveQuotaSet(Drive("x"), "1");
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_STREQ(e.what(), "STATUS_INTERNAL_SERVER_ERROR");
    EXPECT_EQ(e.code(), "STATUS_INTERNAL_SERVER_ERROR");
  }
  // Statuses this build has no name for still fail, and keep their number.
  fault.status = static_cast<pb::Status>(418);
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, fault);
  try {
    client_->DriveQuotaSet(Drive("x"), "1");
    FAIL() << "no error";
  } catch (const StatusError& e) {
    // Without a name to use, the text is built from the number: 418 becomes "STATUS_418".
    EXPECT_STREQ(e.what(), "STATUS_418");
    EXPECT_EQ(static_cast<int>(e.status()), 418);
  }
}

// Each call's request as the daemon received it, field for field (presence
// of optional fields included), against the message written out by hand.
TEST_F(ClientTest, RequestsCarryEveryField) {
  Prop full;
  full.sync = PropSync::kDisabled;
  full.recordsize = PropRecordsize::k1M;
  full.compression = PropCompression::kZstd19;
  full.dedup = PropDedup::kSha512Verify;
  full.encryption = PropEncryption::kAes256Gcm;
  full.readonly = true;
  full.reservation = 7;
  full.refquota = 0;  // present though zero
  NFSExportClient host;
  host.hostname = "10.0.0.0/24";
  host.readonly = true;
  host.no_subtree_check = true;
  host.crossmnt = true;
  host.all_squash = true;
  host.anon_uid = 0;  // present though zero; anon_gid absent
  host.async = true;
  host.no_root_squash = true;
  NFSExportConfig exp{NFSExportDriveType::kShared, "id1", "docs", {host}, "/volume/p1"};

  // One call and the request it must produce, written in protobuf text format. The name only
  // labels failures.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* want;
  };
  // The lambdas capture by reference, so the property set and the export above must outlive the
  // loop that runs them, as they do here. Plain fields that are false or zero are left out of the
  // expected text: user "b" shows only has_personal_drive.
  const std::vector<Case> cases = {
      {"drive create", [&] { client_->DriveCreate("/p/d", "u", "g", {WithDataChecksum(), WithEncryptionPassword("pw"), WithProperties(full)}); },
       R"(op: OP_DRIVE_CREATE drive_create { path: "/p/d" user: "u" group: "g" with_data_checksum: true
          with_encryption_password: "<erased>" prop { sync: PROP_SYNC_DISABLED recordsize: PROP_RECORDSIZE_1M
          compression: PROP_COMPRESSION_ZSTD_19 dedup: PROP_DEDUP_SHA512_VERIFY encryption: PROP_ENCRYPTION_AES_256_GCM
          readonly: true reservation: 7 refquota: 0 } })"},
      {"prop set without optionals", [&] { client_->DrivePropSet("/p/d", Prop{}); },
       R"(op: OP_DRIVE_PROP_SET drive_prop_set { path: "/p/d" prop { } })"},
      {"quota group", [&] { client_->DriveQuotaGroupGet("/p", QuotaGroup::kShareDrive, true); },
       R"(op: OP_DRIVE_QUOTA_GROUP_GET drive_quota_group_get { path: "/p" with_writes_uncommitted: true
          group: QUOTA_GROUP_SHARE_DRIVE })"},
      {"unlock", [&] { client_->DriveEncryptionUnlock("pw", "/p", {WithMountType(EcryptfsMountType::kHybrid)}); },
       R"(op: OP_DRIVE_ENCRYPTION_UNLOCK drive_encryption_unlock { password: "<erased>" path: "/p"
          mount_type: ECRYPTFS_MOUNT_TYPE_HYBRID })"},
      {"user share", [&] { client_->SambaUserShareUpdate("u", {WithRootPath("/r"), WithEncrypted(true), WithFilesystem(SambaShareFilesystem::kBtrfs)}); },
       R"(op: OP_SAMBA_USER_SHARE_UPDATE samba_user_share { username: "u" root_path: "/r" is_encrypted: true
          filesystem: SAMBA_SHARE_FILESYSTEM_BTRFS })"},
      {"permissions", [&] { client_->SambaUserPermissionSync({{"a", true, false, true}, {"b", false, true, false}}); },
       R"(op: OP_SAMBA_USER_PERMISSION_SYNC samba_user_permission_list {
          samba_user_permissions { username: "a" has_samba_access: true is_admin: true }
          samba_user_permissions { username: "b" has_personal_drive: true } })"},
      {"username map", [&] { client_->SambaADUpdateUsernameMap({{"alice", "CORP\\alice"}}); },
       R"(op: OP_SAMBA_AD_UPDATE_USERNAME_MAP samba_ad_username_map { entries { unix_name: "alice" client_name: "CORP\\alice" } })"},
      {"nfs replace", [&] { client_->NFSExportConfigReplaceAll({exp}); },
       R"(op: OP_NFS_EXPORT_CONFIG_REPLACE_ALL replace_all_nfs_export_configs { configs { type: NFS_EXPORT_DRIVE_TYPE_SHARED
          id: "id1" name: "docs" root_path: "/volume/p1" clients { hostname: "10.0.0.0/24" readonly: true
          no_subtree_check: true crossmnt: true all_squash: true anon_uid: 0 async: true no_root_squash: true } } })"},
      {"nfs delete", [&] { client_->NFSExportConfigDelete(NFSExportDriveType::kPersonal, "id2"); },
       R"(op: OP_NFS_EXPORT_CONFIG_DELETE nfs_export_config { type: NFS_EXPORT_DRIVE_TYPE_PERSONAL id: "id2" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the recorded list empty, so that entry 0 below belongs to this case.
    daemon_->ClearRequests();
    try {
      c.call();
    } catch (const StatusError&) {
      // Only what was sent matters here.
    }
    // The daemon keeps requests with their secrets erased: a secret field
    // that was sent reads "<erased>", one that was not stays empty.
    auto requests = daemon_->Requests();
    // Also holds for calls that end in a failing status: such a reply is an answer, so the request
    // is not sent again.
    ASSERT_EQ(requests.size(), 1u);
    pb::Request got = requests[0];
    // The client numbers requests from a running counter, so the id depends on the position of the
    // case and cannot be part of the expected text.
    got.clear_id();
    pb::Request want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, &want));
    // Equals tells an optional field set to zero from an absent one, so dropping "refquota: 0" or
    // "anon_uid: 0" would fail here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
        << "got: " << got.ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
}

TEST_F(ClientTest, RepliesBecomePlainValues) {
  pb::SambaADTestResult test;
  // Neighbouring fields get different states, so a conversion that shifts them by one place would
  // be noticed.
  test.set_winbind_installed(pb::SAMBA_AD_CONFIG_STATUS_ENABLED);
  test.set_winbind_active(pb::SAMBA_AD_CONFIG_STATUS_DISABLED);
  test.set_hosts_config(pb::SAMBA_AD_CONFIG_STATUS_ERROR);
  test.set_krb5_config(pb::SAMBA_AD_CONFIG_STATUS_ENABLED);
  test.set_samba_config(pb::SAMBA_AD_CONFIG_STATUS_DISABLED);
  test.set_test_join(true);
  test.set_winbind_ping(true);
  test.set_domain("corp.example");
  test.set_workgroup("CORP");
  daemon_->SetADTestResult(test);
  SambaADTestResult want{SambaADConfigStatus::kEnabled, SambaADConfigStatus::kDisabled, SambaADConfigStatus::kError,
                         SambaADConfigStatus::kEnabled, SambaADConfigStatus::kDisabled, true, true, "corp.example", "CORP"};
  // Compares an optional with a plain value; an empty optional is unequal, so no separate presence
  // check is needed.
  EXPECT_EQ(client_->SambaADTest(), want);

  // A result that travels with success.
  pb::SambaADEnableResult partial;
  partial.set_error_code(pb::SAMBA_AD_ERROR_CODE_NO_PERMISSION_TO_JOIN);
  partial.set_message("join refused");
  // With STATUS_OK the call returns normally even though the result carries an error code. Callers
  // must look at error_code and not rely on an exception alone.
  daemon_->SetADEnableAnswer(pb::STATUS_OK, partial);
  auto enabled = client_->SambaADEnable("corp.example", "CORP", "10.0.0.2", "admin", "pw");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->error_code, SambaADErrorCode::kNoPermissionToJoin);
  EXPECT_EQ(enabled->message, "join refused");

  client_->DriveCreate(Drive("docs"), "root", "root");
  client_->DriveQuotaSet(Drive("docs"), "1000");
  Daemon& zdc = *client_;  // what managers hold
  // An empty drive has its whole limit available: 1000, 1000 and a usage of 0. The parentheses
  // keep the preprocessor from splitting the macro argument at the commas in the braces. The
  // options left out of the call come from the declaration in Daemon, because default arguments
  // follow the static type.
  EXPECT_EQ(zdc.DriveQuotaGet(Drive("docs"), false), (QuotaInfo{1000, 1000, 0}));
}

TEST_F(ClientTest, AccountRsyncAndNFSFileEffectsAreCarriedOut) {
  EXPECT_NO_THROW(client_->CreateLocalUser("alice", "pw", true, {WithRootPath(sp_.string())}));
  EXPECT_NO_THROW(client_->RsyncConfigReplaceAll("x"));
  EXPECT_NO_THROW(client_->NFSExportConfigReplaceAll({}));
  EXPECT_NO_THROW(client_->UserDel("alice"));
  // The second delete must answer "not found", which shows that the first one really removed the
  // account.
  try {
    client_->UserDel("alice");
    FAIL() << "a second delete of the account succeeded";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status(), Status::kNotFound);
  }
}

TEST_F(ClientTest, RecordedServiceRequests) {
  EXPECT_EQ(client_->ServiceState("zstorage-import.service"), "active");
  EXPECT_EQ(client_->ServiceState("nfs-server"), "inactive");
  client_->NFSActivate();
  // The state changes only through the activate and deactivate calls around it: inactive, active,
  // inactive.
  EXPECT_EQ(client_->ServiceState("nfs-server"), "active");
  client_->NFSDeactivate();
  EXPECT_EQ(client_->ServiceState("nfs-server"), "inactive");

  client_->SambaShadowShareUpdate("s1", "u1", "m1", {WithRootPath("/volume/p1"), WithEncrypted(true),
                                                      WithFilesystem(SambaShareFilesystem::kZfs)});
  auto shares = client_->SambaShadowShareList();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].map_to_user, "m1");
  EXPECT_TRUE(shares[0].is_encrypted);
  EXPECT_EQ(shares[0].filesystem, SambaShareFilesystem::kZfs);
  client_->SambaShadowShareDelete("s1");
  EXPECT_TRUE(client_->SambaShadowShareList().empty());

  client_->SambaDriveOn("u1", {WithAdditionalUsernamesForSMBSessionKill({"u1-shadow"})});
  client_->SambaAdminAdd("u1");
  // This operation has no method of its own on the client and needs no payload, so it goes out
  // through the overload that takes the operation alone.
  client_->Send(pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE);
  auto state = daemon_->State();
  // A missing entry fails the test as well: indexing makes it a JSON null, and get<bool>() throws
  // on null.
  EXPECT_TRUE(state["samba"]["drives_on"]["u1"].get<bool>());
  EXPECT_TRUE(state["samba"]["admins"]["u1"].get<bool>());
  EXPECT_TRUE(state["samba"]["recycle_personal_drive"].get<bool>());
  // The extra user name passed with SambaDriveOn arrives as a session to end.
  EXPECT_EQ(state["samba"]["session_kills"][0], "u1-shadow");

  pb::SambaADEnableResult denied;
  denied.set_error_code(pb::SAMBA_AD_ERROR_CODE_NO_PERMISSION_TO_JOIN);
  // The same kind of result as one sent with STATUS_OK, but under a failing status: now the call
  // throws, and the result is reached through the exception's response().
  daemon_->SetADEnableAnswer(pb::STATUS_FORBIDDEN, denied);
  try {
    client_->SambaADEnable("corp.example", "CORP", "10.0.0.2", "admin", "pw");
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_STREQ(e.what(), "STATUS_FORBIDDEN");
    EXPECT_EQ(e.response().samba_ad_enable_result().error_code(), pb::SAMBA_AD_ERROR_CODE_NO_PERMISSION_TO_JOIN);
  }
  EXPECT_TRUE(client_->SambaADTest().has_value());
}

TEST_F(ClientTest, SambaShareDocumentIsCopiedByUUID) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::path doc = dir_ / "share.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the daemon is asked to copy it.
  std::ofstream(doc) << R"({"share_drive":{"name":"docs"},"timestamp":1})";
  client_->SambaShareUpdate(id, doc.string());
  EXPECT_EQ(ReadFile(dir_ / "samba-config.d" / (id + ".json")), ReadFile(doc));
  // The id becomes the file name in the samba directory, so one that contains path separators is
  // refused.
  EXPECT_THROW(client_->SambaShareUpdate("../../evil", doc.string()), StatusError);
  client_->SambaShareDelete(id);
  EXPECT_FALSE(fs::exists(dir_ / "samba-config.d" / (id + ".json")));
}

TEST_F(ClientTest, HostilePathsAreRefusedAndTouchNothing) {
  fs::path outside = dir_ / "outside";
  WriteFile(outside / "victim/file", 7);
  // A link inside the workspace whose target lies beyond the root, so a path can look local as
  // text and still lead out.
  fs::create_directory_symlink(outside, sp_ / "link");
  client_->DriveCreate(Drive("docs"), "root", "root");
  // In turn: an absolute path beyond the root; a climb of five levels, four from the workspace up
  // to the root and one past it; an existing folder behind the link; a new name behind the link;
  // and a relative path.
  std::vector<std::string> hostile = {
      (outside / "victim").string(),
      Drive("../../../../../outside/victim"),
      (sp_ / "link/victim").string(),
      (sp_ / "link/newdrive").string(),
      "relative/path",
  };
  for (const auto& p : hostile) {
    SCOPED_TRACE(p);
    // Requires kBadRequest exactly, so a path that was merely not found does not count as refused.
    // An accepted call is recorded as a failure, and the remaining calls still run.
    auto expect400 = [&](auto fn) {
      try {
        fn();
        ADD_FAILURE() << "accepted";
      } catch (const StatusError& e) {
        EXPECT_EQ(e.status(), Status::kBadRequest) << e.detail();
      }
    };
    expect400([&] { client_->DriveCreate(p, "root", "root"); });
    expect400([&] { client_->DriveDelete(p); });
    expect400([&] { client_->DriveQuotaGet(p, false); });
    // Renames are tried with the bad path as the target and then as the source, since either end
    // could reach outside.
    expect400([&] { client_->DriveRename(Drive("docs"), p); });
    expect400([&] { client_->DriveRename(p, Drive("taken")); });
    expect400([&] { client_->DriveSnapshotTake(p, "1", {WithCustomDestination(Drive("snap"))}); });
  }
  // The reverse of the snapshot call in the loop: here the source is valid and the destination
  // runs through the link.
  try {
    client_->DriveSnapshotTake(Drive("docs"), "1", {WithCustomDestination((sp_ / "link/snap").string())});
    ADD_FAILURE() << "snapshot through a link accepted";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status(), Status::kBadRequest);
  }
  EXPECT_EQ(ReadFile(outside / "victim/file").size(), 7u);
  // Still the one entry "victim": a drive or snapshot created through the link would have added
  // another.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(sp_ / "link"));
}

TEST_F(ClientTest, RedialsAfterTheDaemonRestarts) {
  client_->DriveCreate(Drive("docs"), "root", "root");
  client_->DriveQuotaSet(Drive("docs"), "1000");
  daemon_->Stop();
  // The new daemon is constructed before the assignment destroys the old one, so both objects
  // exist for a moment. The old one is stopped beforehand and the new one started only afterwards.
  daemon_ = std::make_unique<zdcd::Daemon>(opts_);
  daemon_->Start();
  // Uses the same client, whose connection ended with the old daemon; the caller sees an ordinary
  // reply and no trace of the redial.
  auto q = client_->DriveQuotaGet(Drive("docs"), false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, 1000);  // the restarted stand-in resumed its state
}

TEST_F(ClientTest, DialFailureIsReturnedWhileTheDaemonIsDown) {
  // Makes a successful exchange first, so the failure that follows concerns a client that was
  // already connected.
  client_->ServiceState("nfs-server");
  daemon_->Stop();
  EXPECT_THROW(client_->ServiceState("nfs-server"), vask::errors::Error);
  daemon_->Start();
  // A failed dial does not disable the client: the next request dials afresh and succeeds.
  EXPECT_EQ(client_->ServiceState("nfs-server"), "inactive");
}

TEST_F(ClientTest, DroppedRequestIsSentAgain) {
  zdcd::Fault drop;
  drop.drop = true;
  drop.times = 1;
  daemon_->SetFault(pb::OP_LINUX_SERVICESTATE, drop);
  EXPECT_EQ(client_->ServiceState("zstorage-import.service"), "active");
  // The dropped attempt is recorded too: one that got no answer and one that did. An operation can
  // thus reach the daemon more than once for a single call.
  EXPECT_EQ(daemon_->Requests().size(), 2u);

  // A daemon that drops every attempt ends in an error, not a hang.
  drop.times = -1;
  daemon_->SetFault(pb::OP_LINUX_SERVICESTATE, drop);
  try {
    client_->ServiceState("zstorage-import.service");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    // The daemon is still listening, so dialling works each time; it is the repeated loss of the
    // connection that ends the attempts.
    EXPECT_TRUE(e.Has(codes::kZdcConnectionLost)) << e.what();
  }
}

TEST_F(ClientTest, CloseFailsWaitingAndLaterRequestsAtOnce) {
  zdcd::Fault slow;
  // Far longer than the test should take, so the waiting thread can finish early only because of
  // Close.
  slow.delay = std::chrono::seconds(30);
  daemon_->SetFault(pb::OP_LINUX_SERVICESTATE, slow);
  std::atomic<bool> failed{false};
  std::thread waiter([&] {
    try {
      client_->ServiceState("nfs-server");
    } catch (const vask::errors::Error& e) {
      // Stays false for an error with any other code, so the check after the join covers the
      // reason as well as the failure.
      failed = e.Has(codes::kZdcClientClosed);
    }
  });
  while (daemon_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // By now the daemon has recorded the request, so Close meets a caller that is really waiting for
  // its reply.
  client_->Close();
  waiter.join();
  EXPECT_TRUE(failed);

  auto start = std::chrono::steady_clock::now();
  try {
    client_->ServiceState("nfs-server");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(codes::kZdcClientClosed));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Still only the first request: the one made after Close was refused without being sent.
  EXPECT_EQ(daemon_->Requests().size(), 1u);
  daemon_->ClearFaults();
}

TEST_F(ClientTest, ConcurrentRequestsGetTheirOwnReplies) {
  constexpr int kThreads = 16;
  constexpr int kEach = 20;
  for (int i = 0; i < kThreads; ++i) {
    client_->DriveCreate(Drive("d" + std::to_string(i)), "root", "root");
    // Each drive gets its own size, i * 10 bytes, so a reply handed to the wrong caller shows up
    // as a wrong usage. Thread 3, for example, must always read 30.
    WriteFile(sp_ / ("d" + std::to_string(i)) / ".data/f", static_cast<std::size_t>(i * 10));
  }
  // A delayed request must not hold up the others on the same connection.
  zdcd::Fault slow;
  slow.delay = std::chrono::milliseconds(200);
  // Limits the delay to a single request.
  slow.times = 1;
  daemon_->SetFault(pb::OP_LINUX_SERVICESTATE, slow);
  std::thread slow_one([&] { EXPECT_EQ(client_->ServiceState("zstorage-import.service"), "active"); });

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        auto q = client_->DriveQuotaGet(Drive("d" + std::to_string(t)), false);
        // Counted in an atomic and checked once after the joins, since all 16 threads report here.
        if (!q || q->usage != t * 10) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  slow_one.join();
  EXPECT_EQ(wrong, 0);
}

// A peer that answers every request with a frame longer than the client accepts.
TEST(ClientFrameTest, OversizedReplyBreaksTheConnection) {
  char tmpl[] = "/tmp/zdc-frame-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/s.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the structure was zeroed, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening begins before the peer thread and the client exist, so the first dial can queue even
  // if accept has not been called yet.
  ASSERT_EQ(::listen(lfd, 8), 0);
  std::atomic<int> accepted{0};
  std::thread peer([&] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      // accept fails once the main thread shuts the listener down, and that is how this loop ends.
      if (fd < 0) return;
      ++accepted;
      std::string frame;
      // Waits for a whole request before replying, so the client is already expecting an answer
      // when the bad length arrives.
      if (ReadFrame(fd, frame, 1 << 20) == ReadResult::kFrame) {
        // The length prefix alone, with no body. Four 0xff bytes read as 4294967295 in either byte
        // order, far above the limit of 16 << 20 = 16777216.
        unsigned char head[4] = {0xff, 0xff, 0xff, 0xff};
        (void)!::write(fd, head, 4);
      }
      ::close(fd);
    }
  });
  {
    // The inner scope destroys the client before the listener is shut down.
    Client c(path);
    try {
      c.ServiceState("x");
      FAIL() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(codes::kZdcConnectionLost)) << e.what();
    }
  }
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  // Can return because the shutdown made accept fail; closing the descriptor alone need not wake a
  // thread blocked in it.
  peer.join();
  // Only a lower bound, so the test does not fix how often the client dials again before it gives
  // up.
  EXPECT_GE(accepted, 1);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace sundrel::client
