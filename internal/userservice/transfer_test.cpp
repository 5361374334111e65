// The hand-over of personal drives on real folders: the file browser moves
// the entries, the daemon stand-in answers quotas and deletes the source,
// and the profile rows live in a real PostgreSQL.
#include "internal/userservice/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "client/client.h"
#include "internal/filebrowser/client.h"
#include "internal/model/store.h"
#include "internal/userservice/errors.h"
#include "internal/userservice/service.h"
#include "internal/userservice/test_fixture.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPool = "pool-a";
// Receivers are named after OS accounts ("nobody", "daemon") because Transfer() leaves os_user_id
// unset, so the name is looked up in the system's user database. The ownership checks below expect
// that account to have this id.
constexpr unsigned kReceiverUID = 65534;  // "nobody"

// The file browser as the transfer uses it.
class BrowserFiles : public TransferFiles {
 public:
  BrowserFiles(const zdpath::ServicePaths& paths, vask::logger::Logger log) : fb_(paths, std::move(log)) {}
  std::string MkdirAllWithRename(const std::string& owner, const std::string& path) override {
    return fb_.MkdirAllWithRename(owner, path);
  }
  std::pair<int, std::string> MoveResource(const std::string& owner, const std::string& src,
                                           const std::string& dst) override {
    // The three flags follow the order in the MoveResource contract: no overwrite, rename on
    // conflict, no copy-on-write.
    auto r = fb_.CopyOrMoveResource(vask::ctx::Context(), owner, src, dst,
                                    filebrowser::UpdateOpt{"rename", false, true, false});
    return {r.status, r.destination};
  }

 private:
  filebrowser::Client fb_;
};

// Waits in the first folder creation until released.
class GatedFiles final : public BrowserFiles {
 public:
  using BrowserFiles::BrowserFiles;
  std::string MkdirAllWithRename(const std::string& owner, const std::string& path) override {
    // exchange gives the old value, so one caller sees false and parks here while later callers
    // pass straight through. That also keeps set_value and get_future to one call each; a second
    // call on the same promise would throw.
    if (!first_.exchange(true)) {
      entered_.set_value();
      gate_.get_future().wait();
    }
    return BrowserFiles::MkdirAllWithRename(owner, path);
  }
  std::atomic<bool> first_{false};
  // entered_ tells the test that a transfer has reached the folder creation, and gate_ lets it go
  // on. A test that never sets gate_ leaves the transfer blocked for good.
  std::promise<void> entered_, gate_;
};

// Turns calls into lines of text in order of arrival, so a test can compare the whole sequence,
// arguments included, with one vector. The lock is needed because notifications come from
// background tasks while the test thread reads.
class RecordedNotifier final : public TransferNotifier {
 public:
  void NotifyResourceMoved(const std::string& s, const std::string& d) override { Add("moved " + s + " -> " + d); }
  void NotifyTransferred(const std::string& s, const std::string& d) override { Add("transferred " + s + " -> " + d); }
  void NotifyStorageUpdated(const std::string& p) override { Add("storage " + p); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

using testing::ErrorOf;

// The stream is a temporary, closed at the end of its statement, so the content is written out
// before the next step of a test looks at the file or at the drive's usage.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Fixture with a real database, a daemon on a socket and a service folder under one temporary
// directory. SetUp builds everything but the transfer, which Transfer() makes on first use, so
// that a test can still swap a dependency.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    // A plain return does not keep the test body from running; db_ stays null, which is why the
    // tests start by checking it.
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();

    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/transfer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    srv_ = base_ / "srv" / ".sundrel";
    fs::create_directories(srv_ / "homes");
    fs::create_directories(srv_ / ".trashcan" / "homes");
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(srv_.string()),
        [] { return std::string(kPool); });
    paths_.Exchange(helper);
    platform::zdcd::Options opts;
    opts.socket_path = (base_ / "zdc.sock").string();
    opts.root = base_.string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    auto pools = std::make_shared<testing::FakePools>();
    pools->Set(kPool, kPoolProvisioned);
    users_ = New(log_.Logger(), db_, nullptr, *zdc_, paths_, pools);
    // The quota is recorded to show which state of the profile the hook was given: "transfer alice
    // pool-a 0" means the quota was already cleared, while the pool is still the old one.
    hooks_handle_ = users_->AddPostPersonalDriveTransferFns(
        [this](const std::string& owner, const std::string& pool, const model::Policy& p) {
          std::lock_guard lock(mu_);
          hooks_.push_back("transfer " + owner + " " + pool + " " + std::to_string(p.quota));
        });
    hooks_handle_.Adopt(users_->AddPostSystemTrashDeleteFns([this](const model::Policy& p) {
      std::lock_guard lock(mu_);
      hooks_.push_back("trash " + p.name);
    }));
    notifier_ = std::make_shared<RecordedNotifier>();
    files_ = std::make_shared<BrowserFiles>(paths_, log_.Logger());
  }

  // The order matters: the transfer goes first, as its destructor waits for background tasks that
  // may still use the user service, the daemon client and the database. The database is closed
  // before its temporary copy is dropped. base_ is empty when SetUp returned early, and then there
  // is no folder to remove.
  void TearDown() override {
    transfer_.reset();
    users_.reset();
    zdc_.reset();
    daemon_.reset();
    if (db_) db_->Close();
    temp_.reset();
    if (!base_.empty()) {
      std::error_code ec;
      fs::remove_all(base_, ec);
    }
  }

  // Dependencies are taken at the first call, so replacing files_ later has no effect. With events
  // and encryption left out, no event is reported and encryption rows are deleted directly.
  PersonalDriveTransfer& Transfer() {
    if (!transfer_) {
      TransferDeps deps;
      deps.files = files_;
      deps.notifier = notifier_;
      transfer_ = std::make_unique<PersonalDriveTransfer>(log_.Logger(), db_, *zdc_, paths_, *users_, std::move(deps));
    }
    return *transfer_;
  }

  // A user with a stored profile and a drive folder with .data and .trashcan.
  model::User NewUser(const std::string& name, std::int64_t quota, bool enable) {
    model::User u;
    u.username = name;
    u.first_name = name;
    u.status = "active";
    // The id is chosen here because the user and the policies row inserted below must carry the
    // same one.
    u.applied_policy_id = model::Uuid::NewRandom();
    model::CreateUser(*db_, u);
    db_->Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES ($1, $2, $3, $4, $5, 'personal')",
              {u.applied_policy_id.String(), name, quota, kPool, enable});
    zdc_->DriveCreate(Home(name).string(), "root", "root");
    return u;
  }
  // Builds the argument of a transfer and writes no row, so quota and enable may differ from what
  // is stored. The "quota 0" refusal relies on this: it passes 0 while the row keeps 10.
  model::PersonalDrive DriveOf(const model::User& u, std::int64_t quota, bool enable) const {
    model::PersonalDrive d;
    d.user = u;
    d.storage_profile.basic.id = u.applied_policy_id;
    d.storage_profile.name = u.username;
    d.storage_profile.quota = quota;
    d.storage_profile.enable = enable;
    d.storage_profile.storage_pool_id = kPool;
    return d;
  }
  // A removed drive: a profile row of no user, its folder in the system trash.
  model::PersonalDrive RemovedDrive(const std::string& name) {
    // The user is left unset on purpose: a nil user id is what marks the drive as removed and not
    // deactivated.
    model::PersonalDrive d;
    d.storage_profile.basic.id = model::Uuid::NewRandom();
    d.storage_profile.name = name;
    d.storage_profile.quota = 10;
    d.storage_profile.storage_pool_id = kPool;
    db_->Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES ($1, $2, 10, $3, false, 'personal')",
              {d.storage_profile.basic.id.String(), name, kPool});
    // The folder starts out empty; what a test writes into it decides the layout the transfer
    // sees.
    fs::create_directories(Removed(name));
    return d;
  }
  fs::path Home(const std::string& name) const { return srv_ / "homes" / name; }
  fs::path Data(const std::string& name) const { return Home(name) / ".data"; }
  fs::path Removed(const std::string& name) const { return srv_ / ".trashcan" / "homes" / name; }
  // Gives none when the row is gone, the expected end for a removed drive. COALESCE turns a
  // cleared pool, which may be NULL, into an empty string that can be read as text.
  std::optional<vask::database::Row> Profile(const model::Uuid& id) const {
    return db_->QueryRow("SELECT quota, COALESCE(storage_pool_id, '') AS pool FROM policies WHERE id = $1",
                         {id.String()});
  }
  std::vector<std::string> Hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  void SetQuotaLimit(const fs::path& drive, std::int64_t bytes) { zdc_->DriveQuotaSet(drive.string(), std::to_string(bytes)); }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  fs::path base_, srv_;
  zdpath::ServicePaths paths_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  std::unique_ptr<UserService> users_;
  std::shared_ptr<RecordedNotifier> notifier_;
  std::shared_ptr<BrowserFiles> files_;
  std::unique_ptr<PersonalDriveTransfer> transfer_;
  // Guards hooks_, which is filled from background tasks.
  std::mutex mu_;
  std::vector<std::string> hooks_;
  vask::observer::hooks::Handle hooks_handle_;
};

TEST_F(TransferTest, DeactivatedDriveLandsInAFreeFolderWithItsTrash) {
  if (!db_) return;
  auto alice = NewUser("alice", 10, false);
  auto bob = NewUser("nobody", 10, true);
  Write(Data("alice") / "report.txt", "quarterly");
  Write(Data("alice") / "photos" / "a.jpg", "jpeg");
  Write(Home("alice") / ".trashcan" / "old.txt", "old");
  // If the change of owner followed links, a run as root would hand /etc itself to the receiver;
  // the checks on the link and its target below tell the two apart.
  fs::create_directory_symlink("/etc", Data("alice") / "etc-link");
  fs::create_directories(Data("nobody") / "alice");  // the name is taken

  Transfer().TransferPersonalDrive(bob, DriveOf(alice, 10, false));
  // The transfer's tasks are waited for first, since they are what sets off the hooks of the user
  // service; the other way round, a hook started late could be missed.
  Transfer().WaitBackground();
  users_->WaitBackground();

  // "alice" already exists at the receiver, so the first free name is "alice (1)". The folder that
  // was there must stay empty, which shows nothing was merged into it.
  const fs::path dst = Data("nobody") / "alice (1)";
  std::ifstream report(dst / "report.txt");
  std::string text((std::istreambuf_iterator<char>(report)), {});
  EXPECT_EQ(text, "quarterly");
  EXPECT_TRUE(fs::exists(dst / "photos" / "a.jpg"));
  EXPECT_TRUE(fs::exists(dst / "alice's Drive Trash" / "old.txt"));
  EXPECT_TRUE(fs::is_empty(Data("nobody") / "alice"));

  // The link entry itself changed owner; its target did not.
  struct stat link {};
  ASSERT_EQ(::lstat((dst / "etc-link").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  struct stat etc {};
  ASSERT_EQ(::stat("/etc", &etc), 0);
  // Giving a file to another user normally takes root, so ownership is compared only then.
  if (::geteuid() == 0) {
    EXPECT_EQ(link.st_uid, kReceiverUID);
    EXPECT_NE(etc.st_uid, kReceiverUID);
    struct stat report_st {};
    ASSERT_EQ(::lstat((dst / "report.txt").c_str(), &report_st), 0);
    EXPECT_EQ(report_st.st_uid, kReceiverUID);
  }

  // A deactivated drive's profile row stays, with quota 0 and no pool, whereas a removed drive's
  // row is deleted.
  auto row = Profile(alice.applied_policy_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int64_t>("quota"), 0);
  EXPECT_EQ(row->Get<std::string>("pool"), "");
  EXPECT_FALSE(fs::exists(Home("alice"))) << "the source drive was deleted";
  EXPECT_EQ(Hooks(), (std::vector<std::string>{"transfer alice pool-a 0"}));
  // Order and path style are both checked: the move event carries OS paths, the other two the path
  // below the service folder, such as /homes/alice/.data.
  EXPECT_EQ(notifier_->Calls(),
            (std::vector<std::string>{"moved " + Data("alice").string() + " -> " + dst.string(),
                                      "transferred /homes/alice/.data -> /homes/nobody/.data/alice (1)",
                                      "storage /homes/nobody/.data/alice (1)"}));
}

TEST_F(TransferTest, RefusalsLeaveBothDrivesUntouched) {
  if (!db_) return;
  auto alice = NewUser("alice", 10, false);
  auto bob = NewUser("nobody", 10, true);
  Write(Data("alice") / "f.txt", "12345");
  struct Case {
    const char* name;
    model::PersonalDrive drive;
    std::string message;
  };
  auto dotted = DriveOf(alice, 10, false);
  dotted.storage_profile.name = "../x";
  auto dot = DriveOf(alice, 10, false);
  dot.storage_profile.name = "..";
  const std::vector<Case> cases = {
      {"active", DriveOf(alice, 10, true), "personal drive is not deactivated"},
      {"quota 0", DriveOf(alice, 0, false), "no personal drive"},
      {"slash in the name", dotted, "invalid transfer destination path [../x]"},
      {"dot-dot name", dot, "invalid transfer destination path [..]"},
  };
  // The cases share one profile id and one transfer object, so an id left in running_ by a refusal
  // could surface in the next case as "transfer in progress".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = ErrorOf([&] { Transfer().TransferPersonalDrive(bob, c.drive); });
    // rfind from position 0 is a prefix test, so a message may carry further detail after the
    // expected text.
    EXPECT_EQ(std::string(err.what()).rfind(c.message, 0), 0u) << err.what();
  }
  EXPECT_TRUE(fs::exists(Data("alice") / "f.txt"));
  EXPECT_TRUE(fs::is_empty(Data("nobody")));
  EXPECT_EQ(Profile(alice.applied_policy_id)->Get<std::int64_t>("quota"), 10);
}

TEST_F(TransferTest, FreeSpaceEqualToTheUsageIsEnoughOneByteLessIsNot) {
  if (!db_) return;
  auto alice = NewUser("alice", 10, false);
  auto bob = NewUser("nobody", 10, true);
  // A second receiver keeps the accepted case apart from the refused one, with its own usage and
  // limit.
  auto carol = NewUser("daemon", 10, true);
  Write(Data("alice") / "f.bin", std::string(1000, 'x'));
  // Usage is asked of the daemon and not assumed to be the 1000 bytes written, as the limits below
  // must hit its count to the byte.
  const std::int64_t usage = zdc_->DriveQuotaGet(Home("alice").string(), false)->usage;
  const std::int64_t bob_used = zdc_->DriveQuotaGet(Home("nobody").string(), false)->usage;
  // With a usage of 1000 and nothing used at the receiver, the limit is 999: one byte short, so
  // refused. The limit for carol would be 1000, which leaves exactly enough.
  SetQuotaLimit(Home("nobody"), bob_used + usage - 1);
  auto err = ErrorOf([&] { Transfer().TransferPersonalDrive(bob, DriveOf(alice, 10, false)); });
  EXPECT_STREQ(err.what(), "insufficient quota");
  EXPECT_TRUE(err.Has(kErrInsufficientQuota));
  EXPECT_TRUE(fs::is_empty(Data("nobody")));

  const std::int64_t carol_used = zdc_->DriveQuotaGet(Home("daemon").string(), false)->usage;
  SetQuotaLimit(Home("daemon"), carol_used + usage);
  // The same source is used again, which works only because the refusal left its content in place.
  Transfer().TransferPersonalDrive(carol, DriveOf(alice, 10, false));
  EXPECT_TRUE(fs::exists(Data("daemon") / "alice" / "f.bin"));
}

TEST_F(TransferTest, AMissingTrashFolderFailsAfterTheContentMovedAndDeletesNothing) {
  if (!db_) return;
  auto alice = NewUser("alice", 10, false);
  auto bob = NewUser("nobody", 10, true);
  Write(Data("alice") / "f.txt", "x");
  // The content moves before the trash, so this makes the transfer fail halfway, after f.txt has
  // already changed drives.
  fs::remove_all(Home("alice") / ".trashcan");
  auto err = ErrorOf([&] { Transfer().TransferPersonalDrive(bob, DriveOf(alice, 10, false)); });
  EXPECT_NE(std::string(err.what()).find("dir [" + (Home("alice") / ".trashcan").string() + "] does not exist"),
            std::string::npos)
      << err.what();
  Transfer().WaitBackground();
  EXPECT_TRUE(fs::exists(Data("nobody") / "alice" / "f.txt"));
  EXPECT_TRUE(fs::is_directory(Data("nobody") / "alice" / "alice's Drive Trash"));
  EXPECT_TRUE(fs::exists(Home("alice")));
  EXPECT_EQ(Profile(alice.applied_policy_id)->Get<std::int64_t>("quota"), 10);
  EXPECT_TRUE(Hooks().empty());
  // The receiver's usage did change, so its storage figures are sent, but a failed transfer gives
  // no "moved" or "transferred" line.
  EXPECT_EQ(notifier_->Calls(), (std::vector<std::string>{"storage /homes/nobody/.data/alice"}));
}

TEST_F(TransferTest, RemovedDrivesOfBothLayouts) {
  if (!db_) return;
  auto bob = NewUser("nobody", 10, true);
  // Layout 1: the files lie in the folder itself, dot entries included.
  auto v1 = RemovedDrive("dave");
  Write(Removed("dave") / "notes.txt", "n");
  // Dot entries must be moved too; a listing that skipped them would lose this file when the trash
  // folder is emptied.
  Write(Removed("dave") / ".hidden", "h");
  // Layout 2: only ".data" and ".trashcan".
  auto v2 = RemovedDrive("erin");
  Write(Removed("erin") / ".data" / "doc.txt", "d");
  Write(Removed("erin") / ".trashcan" / "gone.txt", "g");

  Transfer().TransferPersonalDrive(bob, v1);
  Transfer().TransferPersonalDrive(bob, v2);
  Transfer().WaitBackground();
  users_->WaitBackground();

  EXPECT_TRUE(fs::exists(Data("nobody") / "dave" / "notes.txt"));
  EXPECT_TRUE(fs::exists(Data("nobody") / "dave" / ".hidden"));
  EXPECT_TRUE(fs::exists(Data("nobody") / "erin" / "doc.txt"));
  EXPECT_TRUE(fs::exists(Data("nobody") / "erin" / "erin's Drive Trash" / "gone.txt"));
  EXPECT_FALSE(Profile(v1.storage_profile.basic.id));
  EXPECT_FALSE(Profile(v2.storage_profile.basic.id));
  auto hooks = Hooks();
  // The hooks of the two drives run in background tasks, so their order is not fixed.
  std::sort(hooks.begin(), hooks.end());
  EXPECT_EQ(hooks, (std::vector<std::string>{"trash dave", "trash erin"}));
}

TEST_F(TransferTest, AnEmptyRemovedFolderIsLayoutTwoAndFailsWithoutDeleting) {
  if (!db_) return;
  auto bob = NewUser("nobody", 10, true);
  auto empty = RemovedDrive("frank");
  auto err = ErrorOf([&] { Transfer().TransferPersonalDrive(bob, empty); });
  EXPECT_NE(std::string(err.what()).find("does not exist"), std::string::npos) << err.what();
  // The destination folder is made before the missing source is noticed, and it stays after the
  // failure, as does the profile row.
  EXPECT_TRUE(fs::is_directory(Data("nobody") / "frank"));
  EXPECT_TRUE(Profile(empty.storage_profile.basic.id));
}

TEST_F(TransferTest, ASecondTransferOfTheSameDriveIsRefusedWhileOneRuns) {
  if (!db_) return;
  auto alice = NewUser("alice", 10, false);
  auto bob = NewUser("nobody", 10, true);
  Write(Data("alice") / "f.txt", "x");
  auto gated = std::make_shared<GatedFiles>(paths_, log_.Logger());
  // Has to come before the first Transfer() call, which copies files_ into the dependencies.
  files_ = gated;
  auto entered = gated->entered_.get_future();
  // Builds the object on this thread, so that both transfers below find it ready and share its set
  // of running profiles.
  Transfer();
  // launch::async is required: a deferred call would not start before first.get(), and
  // entered.wait() would never return.
  auto first = std::async(std::launch::async, [&] { Transfer().TransferPersonalDrive(bob, DriveOf(alice, 10, false)); });
  entered.wait();
  // The first transfer is parked in its folder creation, so it is certain to be still running
  // here.
  auto err = ErrorOf([&] { Transfer().TransferPersonalDrive(bob, DriveOf(alice, 10, false)); });
  EXPECT_STREQ(err.what(), "personal drive transfer in progress");
  gated->gate_.set_value();
  // get rethrows what the first transfer threw, so a failure there fails the test.
  first.get();
  EXPECT_TRUE(fs::exists(Data("nobody") / "alice" / "f.txt"));
  // Had the second call got through, it would have passed the gate and taken "alice", leaving
  // "alice (1)" to the first.
  EXPECT_FALSE(fs::exists(Data("nobody") / "alice (1)"));
}

}  // namespace
}  // namespace sundrel::userservice
