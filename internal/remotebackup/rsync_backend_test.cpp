// The rsync pull backend: its credential provider, the destination paths,
// the outcome of each client failure, and real pulls from an rsync daemon
// that the fixture starts on the loopback into a drive on real PostgreSQL,
// confined as every pull runs. Inside the sandbox, which has its own account
// files (the group "sundrel" is added there) and network.

#include "internal/remotebackup/rsync_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/model/combined_error.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/confined_spawn.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rsync_daemon_testing.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/transfer_testing.h"
#include "internal/rsyncclient/ssh_server_testing.h"
#include "pkg/osext/run.h"
#include "pkg/rclone/daemon_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

// The tests search the captured log and the exported error log for this text to show that it
// reaches neither.
constexpr const char* kPassword = "Pull-3f9a1c77-secret";

// Seals by a reversible prefix; "bad:" values do not open.
class PrefixCryptor final : public model::AccountCredentialCryptor {
 public:
  std::string Encrypt(const std::string& plain) const override { return "sealed:" + plain; }
  std::string Decrypt(const std::string& sealed) const override {
    if (!sealed.starts_with("sealed:")) throw vask::errors::Internal("decrypt secret failed");
    // Drops the seven characters of "sealed:", whose presence was tested on the line above.
    return sealed.substr(7);
  }
};

// A reference to the shared helper, which runs a callable and hands back the text of the error it
// throws.
const auto& Fails = testing::FailureOf;

bool FileHasText(const fs::path& p, const std::string& text) {
  return ReadFile(p).find(text) != std::string::npos;
}

// ---- without a server ------------------------------------------------------

TEST(RsyncBackendNames, SuffixesChildFoldersAndLogLines) {
  // Counts run per child-folder name, not per module: Photos is met three times and gets "", "
  // (1)" and " (2)", while "homes" and "homes/" are the same name and get "" and " (1)".
  EXPECT_EQ(ComputeChildFolderSuffixes({"homes/alice/Photos", "media/Photos", "homes", "x/Photos", "homes/"}),
            (std::vector<std::string>{"", " (1)", "", " (2)", " (1)"}));
  struct Case {
    std::string src, child;
  };
  for (const auto& c : std::vector<Case>{{"media", "media"},
                                         {"media/", "media"},
                                         {"media/a/b", "b"},
                                         {"media/a/b/", "b"},
                                         {"media/a", "a"}}) {
    // A module alone names its own folder, and a trailing slash changes nothing in either form.
    EXPECT_EQ(ChildFolderName(c.src), c.child) << c.src;
  }
  EXPECT_EQ(SplitAtFirstSlash("a/b/c"), (std::pair<std::string, std::string>{"a", "b/c"}));
  EXPECT_EQ(SplitAtFirstSlash("a"), (std::pair<std::string, std::string>{"a", ""}));
  EXPECT_FALSE(IsRsyncLogWorthy("   \t"));
  // The leading blanks are skipped before the prefix is compared, so an indented host-key note is
  // still left out of the log.
  EXPECT_FALSE(IsRsyncLogWorthy("  Warning: Permanently added '127.0.0.2' (ED25519) to the list of known hosts."));
  EXPECT_TRUE(IsRsyncLogWorthy("rsync: [sender] send_files failed to open \"x\": Permission denied (13)"));
}

// Without a cryptor no credential could be sealed or opened: the backend is
// refused when it is built, not at a task's first run.
TEST(RsyncBackendCredentials, ABackendWithoutACryptorIsRefused) {
  // The service paths are unset as well; the expected text also fixes that the cryptor is tested
  // first.
  RsyncBackendDeps d;
  d.store = std::make_shared<RsyncCredentialStore>();
  try {
    RsyncBackend b(d);
    ADD_FAILURE() << "built without a cryptor";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "rsync backend: credential cryptor not initialized");
  }
}

TEST(RsyncBackendCredentials, TemporaryCredentialBecomesTheTasksSealedOne) {
  auto now = std::chrono::system_clock::now();
  // The store reads the time through this lambda, so moving now forward ages credentials without
  // waiting. The lambda holds a reference, so now has to outlive the store's use of it.
  auto store = std::make_shared<RsyncCredentialStore>([&now] { return now; });
  RsyncBackendDeps d;
  d.store = store;
  d.cryptor = std::make_shared<PrefixCryptor>();
  const zdpath::ServicePaths paths;
  // The backend keeps only the pointer, so paths is declared before it and outlives it.
  d.service_paths = &paths;
  RsyncBackend b(d);
  // The empty last field is the transport, which BuildRemote turns into "ssh" below.
  const std::string id = store->Put({"nas.lan", 2222, "bob", kPassword, ""});
  EXPECT_TRUE(b.MatchesConfig(id));
  // Cutting the ten characters of "rsync-tmp-" and putting "tmp-" in front gives a name of another
  // kind, which this provider must not claim.
  EXPECT_FALSE(b.MatchesConfig("tmp-" + id.substr(10)));
  EXPECT_FALSE(b.MatchesConfig("task-x"));

  const model::RemoteBackupRemote shown = b.GetRemote({}, id);
  EXPECT_EQ(shown.id, id);
  const model::Uuid task = model::Uuid::NewRandom();
  // The same credential is read a second time here: GetRemote did not use it up.
  const auto [r, undo] = b.CreateStaticRemote({}, task, id);
  EXPECT_EQ(r.type, "rsync");
  EXPECT_EQ(r.ip, "nas.lan");
  EXPECT_EQ(r.port, 2222);
  EXPECT_EQ(r.username, "bob");
  EXPECT_EQ(r.transport, "ssh");  // none given
  EXPECT_EQ(r.encrypted_secret, std::optional<std::string>(std::string("sealed:") + kPassword));
  EXPECT_EQ(r.id, "task-" + task.String());
  ASSERT_TRUE(undo);
  undo();
  EXPECT_TRUE(store->Get(id).has_value());  // only DeleteRemote forgets it

  model::RemoteBackupTask t;
  // The task is given the remote just built, so LoadCredential has to undo exactly what
  // CreateStaticRemote sealed.
  t.basic.id = task;
  t.remote = r;
  const auto cfg = b.LoadCredential(t);
  EXPECT_EQ(cfg.password, kPassword);
  EXPECT_EQ(cfg.host, "nas.lan");
  EXPECT_EQ(cfg.port, 2222);

  // The first call also runs the returned undo step, which does not bring the credential back. The
  // second deletes a name that is already gone and must not throw.
  b.DeleteRemote({}, id)();
  b.DeleteRemote({}, id);
  EXPECT_EQ(Fails([&] { b.GetRemote({}, id); }), "rsync temp credential \"" + id + "\" not found or expired");

  const std::string late = store->Put({"nas.lan", 0, "bob", kPassword, "daemon"});
  // One second past half an hour is enough for the store to stop returning the entry. An expired
  // name gives the same message as a deleted one.
  now += 30min + 1s;
  EXPECT_EQ(Fails([&] { b.CreateStaticRemote({}, task, late); }),
            "rsync temp credential \"" + late + "\" not found or expired");
  store->Stop();
}

TEST(RsyncBackendCredentials, MissingAndUndecryptableSecrets) {
  vask::logger::testing::LogCapture log;
  RsyncBackendDeps d;
  d.log = log.Logger();
  d.cryptor = std::make_shared<PrefixCryptor>();
  const zdpath::ServicePaths paths;
  d.service_paths = &paths;
  RsyncBackend b(d);
  model::RemoteBackupTask t;
  t.basic.id = model::Uuid::NewRandom();
  t.source_dirs = {"media"};
  EXPECT_EQ(Fails([&] { b.LoadCredential(t); }), "rsync task " + t.basic.id.String() + " has no encrypted secret");
  // Without the "sealed:" prefix PrefixCryptor throws, which stands in for a secret that can no
  // longer be opened.
  t.remote.encrypted_secret = "bad:x";
  try {
    b.LoadCredential(t);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    // The thrown error's outer text is "decrypt rsync password", so both checks have to find the
    // re-authentication code beneath that wrapping.
    EXPECT_TRUE(Is(e, kReauthRequired)) << e.what();
    EXPECT_EQ(ToErrCode(&e), "E_NEED_REAUTH") << e.what();
  }
  EXPECT_TRUE(log.Contains("credential is undecryptable, re-authentication required"));
  // A run ends before any transfer with an error event.
  std::vector<SyncEvent> events;
  // No client is set either. The credential is opened first, so the run still reports
  // re-authentication and not the missing client.
  const SyncOutcome o = b.FullSync({}, t, {}, [&](const SyncEvent& e) { events.push_back(e); });
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(Is(*o.err, kReauthRequired));
  // The reports are sized only after the credential and the first destination have passed.
  EXPECT_TRUE(o.reports.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, SyncEventType::kError);
}

// A client whose pulls fail as told, one outcome per call.
class ScriptedClient final : public rsyncclient::Client {
 public:
  // Entry i is run by the i-th Sync call and may throw or report progress. A null or absent entry
  // is a pull that succeeds.
  std::vector<std::function<void(const rsyncclient::ProgressFunc&)>> pulls;
  std::vector<rsyncclient::SyncParams> seen;
  std::vector<rsyncclient::DirEntry> ListDir(const Ctx&, const rsyncclient::RemoteConfig&, const std::string&,
                                             const std::string&) override {
    return {};
  }
  std::vector<rsyncclient::DirEntry> ListDirPath(const Ctx&, const rsyncclient::RemoteConfig&,
                                                 const std::string&) override {
    return {};
  }
  std::vector<rsyncclient::RemoteModule> ListModules(const Ctx&, const rsyncclient::RemoteConfig&) override {
    return {};
  }
  void Sync(const Ctx&, const rsyncclient::RemoteConfig&, const rsyncclient::SyncParams& p,
            const rsyncclient::ProgressFunc& progress) override {
    // Recorded before the scripted step runs, so a call that throws is still counted in seen.
    seen.push_back(p);
    const std::size_t i = seen.size() - 1;
    if (i < pulls.size() && pulls[i]) pulls[i](progress);
  }
  void TestConnection(const Ctx&, const rsyncclient::RemoteConfig&) override {}
};

// ---- with drives on PostgreSQL ---------------------------------------------

class RsyncBackendDrives : public testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the drives are used.
    if (IsSkipped() || HasFatalFailure()) return;
    registry_ = std::make_unique<drives::Drives>(handle());
    task_.basic.id = model::Uuid::NewRandom();
    task_.name = "Office NAS";
    task_.remote.type = "rsync";
    task_.remote.ip = "127.0.0.1";
    task_.remote.username = "backup";
    // The daemon transport needs no known-hosts folder, so in these tests the drive's data folder
    // is the only writable one.
    task_.remote.transport = "daemon";
    task_.remote.encrypted_secret = std::string("sealed:") + kPassword;
    // The part before the first slash is the drive's id, the rest a folder inside that drive.
    task_.destination_dir = team_.basic.id.String() + "/Backups";
    run_.run.basic.id = model::Uuid::NewRandom();
  }
  RsyncBackendDeps Deps(std::shared_ptr<rsyncclient::Client> client) {
    RsyncBackendDeps d;
    d.log = log_.Logger();
    d.client = std::move(client);
    d.cryptor = std::make_shared<PrefixCryptor>();
    d.drives = registry_.get();
    d.service_paths = &service_paths_;
    d.data_path = Paths();
    d.log_dir = (dir_ / "logs").string();
    d.known_hosts_path = (dir_ / "ssh" / "known_hosts").string();
    return d;
  }
  fs::path Data(const model::SharedDrive& d) const { return dir_ / d.basic.id.String(); }
  SyncOutcome Pull(RsyncBackend& b, const vask::ctx::Context& ctx = {}) {
    // Cleared on each call, so a test can pull several times and count only the events of the last
    // run.
    events_.clear();
    return b.FullSync(ctx, task_, run_, [this](const SyncEvent& e) { events_.push_back(e); });
  }

  std::unique_ptr<drives::Drives> registry_;
  model::RemoteBackupTask task_;
  model::RemoteBackupTaskRun run_;
  std::vector<SyncEvent> events_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(RsyncBackendDrives, DestinationPaths) {
  // Resolving a destination never touches the client, so none is given.
  RsyncBackend b(Deps(nullptr));
  const std::string team = team_.basic.id.String();
  std::string root;
  EXPECT_EQ(b.ResolveLocalDestination(team + "/Backups", "Office NAS", "homes/alice/Photos", "", &root),
            (Data(team_) / "Backups" / "Office NAS" / "Photos").string() + "/");
  EXPECT_EQ(root, Data(team_).string());
  EXPECT_EQ(b.ResolveLocalDestination(team + "/Backups", "Office NAS", "media/Photos", " (1)"),
            (Data(team_) / "Backups" / "Office NAS" / "Photos (1)").string() + "/");
  // The destination is a bare drive id, so nothing comes between the data folder and the task. The
  // slash in the task name becomes an underscore and cannot add a folder level.
  EXPECT_EQ(b.ResolveLocalDestination(team, "a/b:c", "homes", ""),
            (Data(team_) / "a_b_c" / "homes").string() + "/");
  EXPECT_EQ(Fails([&] { b.ResolveLocalDestination("/abs/dir", "t", "homes", ""); }),
            "destination dir \"/abs/dir\" has no drive ID");
  // The two ".." steps climb above the drive's data folder once the path is normalized, so the
  // prefix test refuses it.
  const std::string escape = Fails([&] { b.ResolveLocalDestination(team + "/../../etc", "t", "homes", ""); });
  EXPECT_NE(escape.find("escapes drive root"), std::string::npos) << escape;
  try {
    b.ResolveLocalDestination(off_.basic.id.String() + "/x", "t", "homes", "");
    ADD_FAILURE() << "deactivated drive taken";
  } catch (const std::exception& e) {
    // The drive error is still recognized beneath the "validate destination drive" text; FullSync
    // depends on this to end a run early.
    EXPECT_TRUE(IsDestinationDriveError(e)) << e.what();
    EXPECT_NE(std::string(e.what()).find("validate destination drive"), std::string::npos) << e.what();
  }
}

TEST_F(RsyncBackendDrives, EachClientFailureGivesItsRunError) {
  struct Case {
    std::string name;
    vask::errors::Error err;
    std::string_view want;
    bool has_transfers;
  };
  for (const auto& c : std::vector<Case>{
           {"disk full", rsyncclient::DiskFullError("No space left on device (28)"), kStorageQuotaExceeded, false},
           {"locked", rsyncclient::SrcLockedError("locked"), kSrcLocked, false},
           {"not found", rsyncclient::SrcNotFoundError("No such file or directory (2)"), kSrcNotFound, false},
           {"partial", rsyncclient::PartialTransferError(23, "some files could not be transferred"), kBackupFailed,
            true},
       }) {
    auto client = std::make_shared<ScriptedClient>();
    // Only the first source fails; the null second entry succeeds and shows that the loop went on.
    client->pulls = {[&](const rsyncclient::ProgressFunc&) { throw c.err; }, nullptr};
    RsyncBackend b(Deps(client));
    task_.source_dirs = {"media/a", "media/b"};
    const SyncOutcome o = Pull(b);
    ASSERT_EQ(o.reports.size(), 2u) << c.name;
    EXPECT_TRUE(o.reports[0].finished && o.reports[0].started) << c.name;
    EXPECT_FALSE(o.reports[0].success) << c.name;
    ASSERT_TRUE(o.reports[0].general_err) << c.name;
    EXPECT_TRUE(Is(*o.reports[0].general_err, c.want)) << c.name << ": " << o.reports[0].general_err->what();
    // Of these four failures, only the partial transfer claims that files arrived.
    EXPECT_EQ(o.reports[0].has_transfers, c.has_transfers) << c.name;
    EXPECT_TRUE(o.reports[1].success) << c.name;  // the run goes on
    ASSERT_TRUE(o.err) << c.name;
    // With one failed source the run's error is that source's error, not a combined one.
    EXPECT_TRUE(Is(*o.err, c.want)) << c.name;
  }

  // Authentication and connection failures end the run at once; the third
  // report stays untouched.
  for (const auto& [err, want] : std::vector<std::pair<vask::errors::Error, std::string_view>>{
           {rsyncclient::AuthError("@ERROR: auth failed on module b"), kRsyncAuthFailed},
           {rsyncclient::ConnError("Connection refused"), kRsyncSrcInaccessible}}) {
    auto client = std::make_shared<ScriptedClient>();
    // The failure sits in the middle: the source before it keeps its success, and the one after it
    // must never be started.
    client->pulls = {nullptr, [&](const rsyncclient::ProgressFunc&) { throw err; }, nullptr};
    RsyncBackend b(Deps(client));
    task_.source_dirs = {"a", "b", "c"};
    const SyncOutcome o = Pull(b);
    ASSERT_EQ(o.reports.size(), 3u);
    EXPECT_TRUE(o.reports[0].success);
    EXPECT_TRUE(o.reports[1].finished);
    EXPECT_TRUE(Is(*o.reports[1].general_err, want));
    EXPECT_FALSE(o.reports[2].started);
    EXPECT_FALSE(o.reports[2].finished);
    ASSERT_TRUE(o.err);
    EXPECT_TRUE(Is(*o.err, want)) << o.err->what();
    // Two calls for three sources show that the client was not asked again after the failure.
    EXPECT_EQ(client->seen.size(), 2u);
  }
}

TEST_F(RsyncBackendDrives, ProgressParametersAndDestinationFailures) {
  auto client = std::make_shared<ScriptedClient>();
  std::vector<double> seen;
  // The first source succeeds without reporting progress, so the only statistics event comes from
  // the second.
  client->pulls = {nullptr, [&](const rsyncclient::ProgressFunc& p) {
                     p(rsyncclient::SyncProgress{1000, 0.5, "1kB/s", 1024, 7});
                   }};
  RsyncBackend b(Deps(client));
  task_.source_dirs = {"m/a", "m/b", "m/c", "m/d"};
  task_.bw_limit = 300;
  task_.keep_destination_data = true;
  task_.verify_checksum = true;
  const SyncOutcome o = Pull(b);
  EXPECT_FALSE(o.err);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[0].type, SyncEventType::kSyncing);
  EXPECT_EQ(events_[1].type, SyncEventType::kStats);
  // The second of four sources is half done: (1 + 0.5) / 4 * 100 = 37.5.
  EXPECT_DOUBLE_EQ(events_[1].stats.progress, 37.5);
  EXPECT_EQ(events_[1].stats.eta, std::chrono::seconds(7));
  EXPECT_EQ(events_[1].stats.bytes, 1000);
  EXPECT_DOUBLE_EQ(events_[1].stats.speed, 1024);
  ASSERT_EQ(client->seen.size(), 4u);
  const auto& p = client->seen[1];
  EXPECT_EQ(p.module, "m");
  EXPECT_EQ(p.sub_path, "b");
  EXPECT_EQ(p.bw_limit_kbps, 300);
  EXPECT_TRUE(p.ignore_existing && p.partial && p.checksum);
  EXPECT_EQ(p.chown_group, "sundrel");
  EXPECT_EQ(p.chmod_dirs, "0770");
  EXPECT_EQ(p.chmod_files, "0660");
  // The scripted client never calls this function, so the check shows that confinement is
  // configured, not that it holds. The pulls further down cover that.
  EXPECT_TRUE(p.start) << "pulls run confined";

  // "sshPath": the folder is a path on the server.
  task_.remote.transport = "sshPath";
  // FullSync puts a slash in front, folds "srv/.." away, merges the double slash and cuts the last
  // one, which leaves "/data/x".
  task_.source_dirs = {"srv/../data//x/"};
  client->seen.clear();
  client->pulls.clear();
  Pull(b);
  ASSERT_EQ(client->seen.size(), 1u);
  EXPECT_EQ(client->seen[0].remote_path, "/data/x");

  // No drive id: every source fails, the run still syncs and finishes
  // each report.
  task_.remote.transport = "daemon";
  // The leading slash leaves the drive id empty. That is no drive error, so the early check lets
  // it pass and each source then fails by itself.
  task_.destination_dir = "/Backups";
  task_.source_dirs = {"a", "b"};
  client->seen.clear();
  const SyncOutcome none = Pull(b);
  // The client is never reached, because a destination is resolved before its pull starts.
  EXPECT_TRUE(client->seen.empty());
  ASSERT_EQ(none.reports.size(), 2u);
  for (const auto& r : none.reports) {
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(std::string(r.general_err->what()), "resolve destination: destination dir \"/Backups\" has no drive ID");
  }
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0].type, SyncEventType::kSyncing);

  // An unusable drive ends the run before any transfer.
  task_.destination_dir = off_.basic.id.String() + "/x";
  const SyncOutcome off = Pull(b);
  ASSERT_TRUE(off.err);
  EXPECT_TRUE(IsDestinationDriveError(*off.err));
  // The drive is refused before the reports are sized and before the syncing event, so the error
  // is the only event.
  EXPECT_TRUE(off.reports.empty());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, SyncEventType::kError);

  // A cancelled run stops between sources.
  std::stop_source stop;
  // The stop is requested before the run starts. The credential and the destination are still
  // checked, and the loop then ends ahead of its first source.
  stop.request_stop();
  task_.destination_dir = team_.basic.id.String();
  const SyncOutcome cancelled = Pull(b, vask::ctx::Context().WithStopToken(stop.get_token()));
  ASSERT_TRUE(cancelled.err);
  // A requested stop has to come out as a cancellation, not as a timeout.
  EXPECT_EQ(cancelled.err->kind(), vask::errors::Kind::kCanceled);
}

// ---- against a real rsync daemon -------------------------------------------

using rsyncclient::testing::InSandbox;

// The drive data group, in the sandbox's own account files.
gid_t EnsureGroup() {
  if (const group* g = ::getgrnam("sundrel")) return g->gr_gid;
  std::ofstream(std::string("/etc/group"), std::ios::app) << "sundrel:x:64300:\n";
  // Looked up again to confirm that the added line took effect. A result of 0 means it did not,
  // and the fixtures assert against that value.
  const group* g = ::getgrnam("sundrel");
  return g != nullptr ? g->gr_gid : 0;
}

// Runs an rsync daemon with three modules. The task's account may open "homes" and "media" but not
// "private", so one run can meet both accepted and refused sources.
class RsyncPull : public RsyncBackendDrives {
 protected:
  void SetUp() override {
    // Tested before the base SetUp, so a skipped test prepares no drives at all.
    if (!InSandbox()) GTEST_SKIP() << "needs the sandbox (its own account files and network)";
    if (!osext::Run({"sh", "-c", "command -v rsync"}).Succeeded()) GTEST_SKIP() << "rsync not installed";
    RsyncBackendDrives::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gid_ = EnsureGroup();
    ASSERT_NE(gid_, 0u);
    src_ = dir_ / "server";
    ::chmod(dir_.c_str(), 0755);
    WriteFile(src_ / "homes" / "alice" / "Photos" / "a.jpg", "alice's");
    WriteFile(src_ / "homes" / "alice" / "Photos" / "trip" / "b.jpg", "trip");
    WriteFile(src_ / "media" / "Photos" / "c.jpg", "media's");
    WriteFile(src_ / "media" / "notes.txt", "notes");
    WriteFile(src_ / "private" / "p.txt", "private");
    // The daemon serves files as nobody, so that account must be able to enter the source tree and
    // the fixture folder above it.
    fs::permissions(src_, fs::perms(0755));
    // Both accounts share one password, so a refusal on "private" comes from the module's user
    // list and not from a wrong password.
    WriteFile(dir_ / "secrets", std::string("backup:") + kPassword + "\nother:" + kPassword + "\n");
    // By default rsync refuses a secrets file that other users can read.
    fs::permissions(dir_ / "secrets", fs::perms(0600));
    std::ofstream conf(dir_ / "rsyncd.conf");
    conf << "use chroot = no\nuid = nobody\ngid = nogroup\n";
    for (const auto& [m, user] : std::vector<std::pair<std::string, std::string>>{
             {"homes", "backup"}, {"media", "backup"}, {"private", "other"}}) {
      conf << "[" << m << "]\n  path = " << (src_ / m).string() << "\n  read only = yes\n  auth users = " << user
           << "\n  secrets file = " << (dir_ / "secrets").string() << "\n";
    }
    // Closed so that the whole configuration is on disk before the daemon reads it.
    conf.close();
    // An empty text means the daemon started; otherwise it holds the reason, which the assertion
    // prints.
    const std::string why = daemon_.Start(dir_ / "rsyncd.conf");
    ASSERT_EQ(why, "");
    port_ = daemon_.Port();
    client_ = rsyncclient::NewClient(log_.Logger(), {(dir_ / "ssh" / "known_hosts").string(), 5, true});
    task_.remote.port = port_;
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp as well, so this can be reached
    // without a running daemon. It is stopped before the base class takes down the rest of the
    // fixture.
    daemon_.Stop();
    RsyncBackendDrives::TearDown();
  }

  fs::path src_;
  int port_ = 0;
  testing::RsyncDaemonProcess daemon_;
  gid_t gid_ = 0;
  std::shared_ptr<rsyncclient::Client> client_;
};

TEST_F(RsyncPull, SourcesLandInTheirChildFolders) {
  RsyncBackend b(Deps(client_));
  // The first two sources share the name Photos and land in "Photos" and "Photos (1)". The third
  // contains a Photos folder too, but that one arrives inside "media" and meets neither.
  task_.source_dirs = {"homes/alice/Photos", "media/Photos", "media"};
  const SyncOutcome o = Pull(b);
  // The streamed text is evaluated only when the check fails, so the pointer is not followed while
  // it is null.
  EXPECT_FALSE(o.err) << o.err->what();
  ASSERT_EQ(o.reports.size(), 3u);
  for (const auto& r : o.reports) {
    EXPECT_TRUE(r.started && r.finished && r.success && r.has_transfers)
        << (r.general_err ? r.general_err->what() : "");
    EXPECT_TRUE(r.export_log.empty());
  }
  const fs::path task = Data(team_) / "Backups" / "Office NAS";
  EXPECT_EQ(ReadFile(task / "Photos" / "a.jpg"), "alice's");
  EXPECT_EQ(ReadFile(task / "Photos" / "trip" / "b.jpg"), "trip");
  EXPECT_EQ(ReadFile(task / "Photos (1)" / "c.jpg"), "media's");
  EXPECT_EQ(ReadFile(task / "media" / "notes.txt"), "notes");
  struct stat st {};
  ASSERT_EQ(::stat((task / "Photos" / "a.jpg").c_str(), &st), 0);
  // The files get the drive group through chown_group, whatever group they have on the server.
  EXPECT_EQ(st.st_gid, gid_);
  // The mask drops the file type and keeps the permission and special bits. The modes come from
  // chmod_files and chmod_dirs, not from the source.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat((task / "Photos" / "trip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().type, SyncEventType::kSyncing);
  // No error log stays behind for sources that said nothing.
  EXPECT_FALSE(fs::exists(dir_ / "logs" / run_.run.basic.id.String() / "0.log"));
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(RsyncPull, AnAccountRefusedOnTheSecondSourceEndsTheRun) {
  RsyncBackend b(Deps(client_));
  // "private" accepts only the account "other", so the task's account passes on the first source
  // and is refused on the second.
  task_.source_dirs = {"media", "private", "homes"};
  const SyncOutcome o = Pull(b);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(ToErrCode(o.err.get()), "E_AUTH_FAILED") << o.err->what();
  EXPECT_TRUE(o.reports[0].success);
  EXPECT_TRUE(Is(*o.reports[1].general_err, kRsyncAuthFailed));
  EXPECT_FALSE(o.reports[2].started);
  EXPECT_FALSE(o.reports[2].finished);
  // "homes" would have been readable, so the missing folder shows that the run stopped and did not
  // merely fail there.
  EXPECT_FALSE(fs::exists(Data(team_) / "Backups" / "Office NAS" / "homes"));
}

TEST_F(RsyncPull, AnUnreadableFileMakesThatSourcePartialWithItsLog) {
  WriteFile(src_ / "media" / "closed.txt", "closed");
  fs::permissions(src_ / "media" / "closed.txt", fs::perms(0600));  // the daemon reads as nobody
  RsyncBackend b(Deps(client_));
  task_.source_dirs = {"media", "homes"};
  const SyncOutcome o = Pull(b);
  ASSERT_EQ(o.reports.size(), 2u);
  const JobReport& r = o.reports[0];
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.has_transfers);
  ASSERT_TRUE(r.general_err);
  // rsync carries on past a file it cannot read and exits with its partial-transfer status, which
  // the backend reports as a failed backup that has transfers.
  EXPECT_TRUE(Is(*r.general_err, kBackupFailed)) << r.general_err->what();
  EXPECT_TRUE(o.reports[1].success);
  EXPECT_EQ(ReadFile(Data(team_) / "Backups" / "Office NAS" / "media" / "notes.txt"), "notes");
  // The path is relative to the log folder: the run's id, then the source's index.
  ASSERT_EQ(r.export_log, run_.run.basic.id.String() + "/0.log");
  const std::string logged = ReadFile(dir_ / "logs" / r.export_log);
  EXPECT_NE(logged.find("closed.txt"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kPassword), std::string::npos);
  // Stamped lines: "YYYY-MM-DD HH:MM:SS <line>".
  ASSERT_GE(logged.size(), 20u);
  // The stamp takes positions 0 to 18, with a dash at 4 and a colon at 13; the space at 19
  // separates it from rsync's own text.
  EXPECT_EQ(logged[4], '-');
  EXPECT_EQ(logged[13], ':');
  EXPECT_EQ(logged[19], ' ');
}

TEST_F(RsyncPull, DeviceNodesAndFifosAreNotCreated) {
  // The node and the FIFO lie beside an ordinary file in the same source, so the test can tell
  // special files left out from a pull that brought nothing.
  ASSERT_EQ(::mknod((src_ / "media" / "disk").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo((src_ / "media" / "pipe").c_str(), 0666), 0);
  RsyncBackend b(Deps(client_));
  task_.source_dirs = {"media"};
  const SyncOutcome o = Pull(b);
  const fs::path got = Data(team_) / "Backups" / "Office NAS" / "media";
  EXPECT_EQ(ReadFile(got / "notes.txt"), "notes");
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link under that name would be noticed
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(got / "disk", ec))) << "a device node arrived";
  EXPECT_FALSE(fs::exists(fs::symlink_status(got / "pipe", ec))) << "a FIFO arrived";
  // Leaving out special files is no error: the source still counts as a success.
  EXPECT_TRUE(o.reports.at(0).success) << (o.err ? o.err->what() : "");
}

// A link inside the drive that leads out of it: the confined pull cannot
// write through it; unconfined, the same pull writes outside.
TEST_F(RsyncPull, ALinkOutOfTheDriveLeavesTheOutsideUnchanged) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(Data(team_) / "Backups" / "Office NAS");
  // The link sits exactly where the source "media" resolves to. The destination check compares
  // path text and accepts it, so only the confinement stands between the pull and the outside
  // folder.
  fs::create_symlink(outside, Data(team_) / "Backups" / "Office NAS" / "media");
  task_.source_dirs = {"media"};
  {
    RsyncBackend b(Deps(client_));
    const SyncOutcome o = Pull(b);
    EXPECT_FALSE(o.reports.at(0).success);
    ASSERT_TRUE(o.err);
    EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
  }
  auto d = Deps(client_);
  // The counter-check: with the same link and no confinement the file does arrive outside, so the
  // empty folder above was the confinement's doing and not a pull that could never have worked.
  d.confine = false;
  RsyncBackend open(d);
  Pull(open);
  EXPECT_EQ(ReadFile(outside / "notes.txt"), "notes");
}

// Through the executor: the run records of a clean pull and of one that
// could not read a file.
TEST_F(RsyncPull, TheExecutorRecordsThePullsOutcome) {
  RsyncBackend b(Deps(client_));
  task_.source_dirs = {"media"};
  // The task is stored first, because the outcome is read back from the run records that belong to
  // its id.
  model::CreateRemoteBackupTask(db(), task_);
  ExecutorDeps d;
  d.db = &db();
  d.worker = std::make_shared<SyncTaskWorker>(vask::logger::Logger(), nullptr, SyncTaskWorkerSettings{}, nullptr,
                                              nullptr, [](const std::string&) { return false; });
  d.hooks["rsync"] = b.Hook();
  d.parallel_tasks = 1;
  TaskExecutor exec(std::move(d));
  exec.StartWorker();
  const auto statuses = [&] {
    std::vector<std::string> out;
    // Each row becomes the status, a space and the error codes, with newlines turned into commas
    // and trimmed at the ends. A clean run has no codes and so ends in the space: "succeeded ".
    for (const auto& r : db().Query("SELECT status || ' ' || btrim(replace(error_codes, chr(10), ','), ',') "
                                    "FROM remote_backup_task_runs WHERE task_id = $1 ORDER BY created_at",
                                    {task_.basic.id.String()})) {
      out.push_back(r.Get<std::string>(0));
    }
    return out;
  };
  auto sig = std::make_shared<StartSignal>();
  const ErrorPtr ok = exec.Run({}, task_, "manual", sig);
  EXPECT_FALSE(ok) << ok->what();
  EXPECT_FALSE(sig->Wait());
  EXPECT_EQ(ReadFile(Data(team_) / "Backups" / "Office NAS" / "media" / "notes.txt"), "notes");

  WriteFile(src_ / "media" / "closed.txt", "closed");
  fs::permissions(src_ / "media" / "closed.txt", fs::perms(0600));
  // The returned error is ignored here; the recorded status is what this part checks.
  exec.Run({}, task_, "manual", std::make_shared<StartSignal>());
  const auto got = statuses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "succeeded ");
  // rfind with position 0 is a prefix test, since the error codes follow the status.
  EXPECT_EQ(got[1].rfind("partially-successful", 0), 0u) << got[1];
  exec.StopWorker();
}

// A task made from a proved temporary credential through the task manager:
// stored sealed, the temporary credential gone, runnable by its hook.
TEST_F(RsyncPull, ATaskFromATemporaryCredentialIsStoredSealedAndRuns) {
  auto store = std::make_shared<RsyncCredentialStore>();
  auto d = Deps(client_);
  d.store = store;
  // Shared, because the same backend serves as a credential provider and supplies the hook that
  // runs the task.
  auto backend = std::make_shared<RsyncBackend>(d);
  TaskManagerDeps td;
  td.db = handle();
  td.get_user = [](const model::Uuid& id) {
    model::NosUser u;
    u.id = id;
    return u;
  };
  td.remotes = std::make_shared<RemoteConfigManager>(nullptr, DestinationManagers{.credential_providers = {backend}});
  td.drives = registry_.get();
  td.service_paths = &service_paths_;
  td.data_path = Paths();
  td.extra_hooks["rsync"] = backend->Hook();
  auto tm = NewTaskManager(std::move(td));
  tm->StartWorker();

  const std::string temp = store->Put({"127.0.0.1", port_, "backup", kPassword, "daemon"});
  model::RemoteBackupTask t = task_;
  t.basic.id = model::Uuid::NewRandom();
  t.user_id = owner_.basic.id;
  // Everything the fixture had filled in is cleared. Only the type and the temporary name remain,
  // so host, port, account and transport have to come from the stored credential.
  t.remote = model::RemoteBackupRemote{};
  t.remote.type = "rsync";
  t.remote.id = temp;
  t.source_dirs = {"media"};
  tm->CreateTask({}, t);
  // Creating the task deletes the temporary credential, so the health check and the run below can
  // rely only on the sealed copy.
  EXPECT_FALSE(store->Get(temp).has_value()) << "the temporary credential outlived the task's creation";
  const auto rows = db().Query("SELECT remote_encrypted_secret, remote_transport, remote_port FROM remote_backup_tasks "
                               "WHERE id = $1",
                               {t.basic.id.String()});
  ASSERT_EQ(rows.Size(), 1u);
  // Read straight from the table: the stored value is what the cryptor returned, not the plain
  // password.
  EXPECT_EQ(rows[0].Get<std::string>(0), std::string("sealed:") + kPassword);
  EXPECT_EQ(rows[0].Get<std::string>(1), "daemon");
  EXPECT_EQ(rows[0].Get<std::int64_t>(2), port_);

  EXPECT_NO_THROW(tm->CheckTaskHealth({}, tm->GetTask({}, t.basic.id)));
  // The task is loaded from the database again, so the run uses what was stored and not the object
  // built above.
  const ErrorPtr err = tm->Executor().Run({}, tm->GetTask({}, t.basic.id), "manual", std::make_shared<StartSignal>());
  EXPECT_FALSE(err) << err->what();
  EXPECT_EQ(ReadFile(Data(team_) / "Backups" / "Office NAS" / "media" / "notes.txt"), "notes");
  tm->StopWorker();
  store->Stop();
}

// ---- over ssh ----------------------------------------------------------------

// Both ssh transports, confined: sshpass reads the password from
// descriptor 3 and ssh records the new host key ("accept-new") in the
// known-hosts folder, the one writable folder outside the drive.
class RsyncSshPull : public RsyncBackendDrives {
 protected:
  void SetUp() override {
    RsyncBackendDrives::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(EnsureGroup(), 0u);
    ::chmod(dir_.c_str(), 0755);
    server_ = dir_ / "sshsrv";
    fs::create_directories(server_);
    ::chmod(server_.c_str(), 0755);
    // When the ssh server cannot start, the tests are skipped with its reason instead of failing.
    if (const std::string why = sshd_.Start(server_); !why.empty()) GTEST_SKIP() << why;
    WriteFile(server_ / "data" / "media" / "Photos" / "a.jpg", "over ssh");
    client_ = rsyncclient::NewClient(log_.Logger(), {(dir_ / "ssh" / "known_hosts").string(), 5, true});
    task_.remote.ip = rsyncclient::testing::kSshHost;
    task_.remote.port = 0;
    task_.remote.username = rsyncclient::testing::kSshUser;
    // Replaces the password set by the base fixture, as the ssh account has its own.
    task_.remote.encrypted_secret = std::string("sealed:") + rsyncclient::testing::kSshPassword;
  }
  void TearDown() override {
    sshd_.Stop();
    RsyncBackendDrives::TearDown();
  }

  fs::path server_;
  rsyncclient::testing::SshServerProcess sshd_;
  std::shared_ptr<rsyncclient::Client> client_;
};

TEST_F(RsyncSshPull, ModulesAndPathsOverSsh) {
  RsyncBackend b(Deps(client_));
  task_.remote.transport = "ssh";
  task_.source_dirs = {"media/Photos"};
  const SyncOutcome o = Pull(b);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_TRUE(o.reports[0].success) << (o.err ? o.err->what() : "");
  const fs::path task = Data(team_) / "Backups" / "Office NAS";
  EXPECT_EQ(ReadFile(task / "Photos" / "a.jpg"), "over ssh");
  // ssh runs inside the confinement, so a recorded key proves that the known-hosts folder was
  // writable there.
  EXPECT_TRUE(FileHasText(dir_ / "ssh" / "known_hosts", "ssh-ed25519")) << "the host key was not recorded";

  task_.remote.transport = "sshPath";
  // Sources carry no leading slash, and FullSync adds it back for this transport, so the first
  // character is cut here.
  task_.source_dirs = {(server_ / "data" / "media").string().substr(1)};
  const SyncOutcome p = Pull(b);
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_TRUE(p.reports[0].success) << (p.err ? p.err->what() : "");
  // The last element of the server path names the folder, as it does for a module.
  EXPECT_EQ(ReadFile(task / "media" / "Photos" / "a.jpg"), "over ssh");
  EXPECT_FALSE(log_.Contains(rsyncclient::testing::kSshPassword));
}

// ---- the confined start ------------------------------------------------------

TEST(ConfinedStart, SeveralWritableFoldersAndDescriptorThree) {
  if (!InSandbox()) GTEST_SKIP() << "needs the sandbox";
  char tmpl[] = "/tmp/confined-start.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  int p[2];
  // Close-on-exec keeps both pipe ends out of the started program, which gets the read end only as
  // descriptor 3.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The four bytes fit into the pipe's buffer, so the write returns without a reader. The write
  // end is closed next, because cat would otherwise wait forever for the end of its input.
  ASSERT_EQ(::write(p[1], "pw-3", 4), 4);
  ::close(p[1]);
  osext::SpawnExtras ex;
  ex.fd3 = p[0];
  // Three writes, two into listed folders and one into their unlisted parent. The closing "exit 0"
  // keeps the refused write from deciding the exit status.
  const std::string script = "cat <&3 > " + (dir / "a" / "got").string() + "; echo y > " + (dir / "b" / "y").string() +
                             "; echo z > " + (dir / "z").string() + " 2>/dev/null; exit 0";
  const ConfinedSpawn c = SpawnConfined({"sh", "-c", script}, ex, std::vector<std::string>{(dir / "a").string(),
                                                                                         (dir / "b").string()});
  ::close(p[0]);
  ASSERT_EQ(c.start_error, 0) << c.failure;
  ::close(c.out);
  ::close(c.err);
  int st = 0;
  // Waits for the shell to finish before its files are read, and reaps the child.
  ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
  EXPECT_EQ(ReadFile(dir / "a" / "got"), "pw-3");
  EXPECT_EQ(ReadFile(dir / "b" / "y"), "y\n");
  // The parent folder was not listed, so it stayed read-only although two of its children were
  // writable.
  EXPECT_FALSE(fs::exists(dir / "z"));
  // An empty list is refused at the start. FullSync never passes one, since its list begins with
  // the drive's data folder.
  const ConfinedSpawn none = SpawnConfined({"true"}, {}, std::vector<std::string>{});
  EXPECT_NE(none.start_error, 0);
  fs::remove_all(dir);
}

// A start that fails in the child, after the confinement, names the step
// and the program it failed on.
TEST(ConfinedStart, AFailureInTheChildNamesItsStep) {
  const std::string folder = ::testing::TempDir();
  // Executing a directory fails with EACCES, an error that arises only in the child at its last
  // step and must still reach the caller with the program's name.
  const ConfinedSpawn tied = SpawnTiedToThread({folder}, {});
  EXPECT_EQ(tied.start_error, EACCES);
  EXPECT_EQ(tied.failure, "exec " + folder + ": " + std::strerror(EACCES));
  // The part above needs no confinement and runs everywhere; only the rest depends on the sandbox.
  if (!InSandbox()) GTEST_SKIP() << "needs the sandbox";
  const ConfinedSpawn confined = SpawnConfined({folder}, {}, folder);
  EXPECT_EQ(confined.start_error, EACCES);
  EXPECT_EQ(confined.failure, "exec " + folder + ": " + std::strerror(EACCES));
}

}  // namespace
}  // namespace sundrel::remotebackup
