/*
 * Runs the OneDrive backup manager against a simulated Graph service and a real repository,
 * database and error log in a temporary directory. A test changes the drive through the service's
 * control paths, runs one or more numbered versions, and then compares item rows, stored objects,
 * saved delta state and the service's request log. Each run opens a manager of its own and closes
 * it again, so what one version knows of the last comes from the database and the repository.
 * Waits between retries go to the fixture's clock, where tests can read them. The last test runs
 * the backup in a child process instead, so that it can be killed in the middle.
 */
#include "internal/protect/m365backup/onedrive/backup_manager.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/backup/backup_testing.h"
#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/msgraph_testing.h"
#include "vask/database/errors.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::onedrive {
namespace {

using json = nlohmann::json;
using backup::testing::CountingContext;
using msgraph::testing::GraphFixture;

// Control paths address the drive by its id, while the manager and the Graph paths in the tests go
// by user; the fixture's constructor ties the two together.
constexpr const char* kUser = "user-1";
constexpr const char* kDriveID = "drive-1";

// Starts `args` with `env` as its whole environment.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
  // Both arrays only borrow the strings of args and env. They are filled before the fork, so the
  // child does nothing but open, dup2, execve and _exit, which are allowed after a fork even if
  // other threads held locks.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // If the output file cannot be opened, the child still runs and writes to the parent's stdout
    // and stderr.
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // This is the child's pid, or -1 when fork failed. A program that could not be executed shows up
  // later, as exit code 127 from ExitCode.
  return pid;
}

// Blocks until the child has ended and reaps it. Death by a signal is returned as the negated
// signal number, so SIGKILL gives -9 and cannot be confused with an exit code, which lies between
// 0 and 255.
int ExitCode(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Gives 64 lower-case hex digits, the form in which the service reports its own hashes, since the
// two are compared as strings. The width of two keeps leading zeros: the byte 10 becomes "0a".
std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

TEST(StoredMetadataTest, DropsDownloadURLsAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  // Exactly one comma must go with a removed member: the one after it when it comes first,
  // otherwise the one before it. White space that belongs to neither stays, hence the two blanks
  // in the fourth result. The value 1.50 would come back as 1.5 from a parser that writes the
  // document anew, so it shows that the text itself is cut.
  const std::vector<Case> cases = {
      {R"({"id":"a","@microsoft.graph.downloadUrl":"http://f/x?tempauth=t","name":"n"})", R"({"id":"a","name":"n"})"},
      {R"({"@microsoft.graph.downloadUrl":"u", "id":"a"})", R"({"id":"a"})"},
      {R"({"id":"a" , "@content.downloadUrl" : "u" })", R"({"id":"a" })"},
      {R"({ "@content.downloadUrl":"u" })", R"({  })"},
      {R"({"@content.downloadUrl":"u","@microsoft.graph.downloadUrl":"v","size":1.50})", R"({"size":1.50})"},
      // Only top-level members: the same key inside a value stays.
      {R"({"x":{"@content.downloadUrl":"keep"},"y":"\"@content.downloadUrl\""})",
       R"({"x":{"@content.downloadUrl":"keep"},"y":"\"@content.downloadUrl\""})"},
      {"{\n  \"id\": \"a\",\n  \"extra\": [1, 2]\n}", "{\n  \"id\": \"a\",\n  \"extra\": [1, 2]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredMetadata(c.in), c.out) << c.in;
}

// An empty parent path and the bare root must give the same result, with one slash before the
// name; for a deeper parent only the 12 characters of "/drive/root:" are cut off.
TEST(ErrorLogItemPathTest, StripsTheDriveRoot) {
  EXPECT_EQ(ErrorLogItemPath("", "a.txt"), "/a.txt");
  EXPECT_EQ(ErrorLogItemPath("/drive/root:", "a.txt"), "/a.txt");
  EXPECT_EQ(ErrorLogItemPath("/drive/root:/Docs/2024", "a.txt"), "/Docs/2024/a.txt");
}

// Gives each test its own directory, repository and drive. The repository stays open across the
// runs of a test, while RunVersion opens and closes a manager, and with it the manager's database
// handle, for every version.
class BackupManagerTest : public ::testing::Test, public GraphFixture {
 protected:
  BackupManagerTest() {
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/onedrive-backup-XXXXXX";
    dir_ = mkdtemp(t);
    std::filesystem::create_directories(dir_ + "/users");
    standin.Control("PUT", fmt::format("/tenants/{}/drives/{}", msgraph::testing::kTenant, kDriveID),
                    json{{"user", kUser}}.dump());
    client_ = TenantClient();
    OpenRepo();
  }
  ~BackupManagerTest() override {
    // Download links carry their authorisation in the query: never logged.
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("tempauth"), std::string::npos) << line;
    EXPECT_EQ(ErrorLog().find("tempauth"), std::string::npos);
    // The database handle and the repository are closed before their directory is removed. repo_
    // is null here when a test has closed it itself, as the one with the killed child does.
    rows_db_.reset();
    if (repo_) repo_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Called by the constructor, and again by the test with the killed child after other processes
  // have worked on the same directory. Both openings use the same chunker settings.
  void OpenRepo() {
    repository::v2::RepositoryOptions o;
    o.chunker = std::make_shared<repository::v2::TieredChunkerFactory>(
        std::vector<repository::v2::ChunkerTier>{{0, 16 << 10, 64 << 10, 256 << 10}});
    repo_ = repository::v2::OpenRepository(dir_ + "/repository", o);
  }

  repository::v2::Bucket Bucket() { return repo_->GetOrCreateBucket(fmt::format("/users/{}/drive", kUser)); }
  std::string DBPath() { return dir_ + "/users/user-1-drive.db"; }
  std::string ErrorLogPath() { return dir_ + "/users/user-1-drive-errors.log"; }

  // The manager gets the fixture's clock, so the waits between download retries can be read from
  // clock->Waits(). The default of 4 is also the highest concurrency that the manager accepts.
  std::unique_ptr<BackupManager> Open(int concurrency = 4) {
    return OpenBackupManager(DBPath(), ErrorLogPath(), msgraph::UserDrive(*client_, kUser), Bucket(), concurrency,
                               log_.Logger(), {.clock = clock});
  }

  // One run of version `v` by a manager of its own; the run's error text, or "".
  std::string RunVersion(std::uint64_t v, CountingContext* progress = nullptr) {
    CountingContext local;
    CountingContext& ctx = progress ? *progress : local;
    // Drops the handle used by Rows before the manager opens the same database; the next call of
    // Rows opens a new one and reads what this run wrote.
    rows_db_.reset();
    auto m = Open();
    std::string err;
    // A failing run is caught so that Close is reached either way and the text can be compared.
    // Close itself stands outside the try, so a failure to close ends the test instead of passing
    // for a run error.
    try {
      m->Run(ctx, v);
    } catch (const std::exception& e) {
      err = e.what();
    }
    m->Close();
    return err;
  }

  std::string Base() { return fmt::format("/tenants/{}/drives/{}", msgraph::testing::kTenant, kDriveID); }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. A refused control call is therefore reported, but the test goes on
  // with whatever JSON came back.
  json Post(const std::string& path, const json& body) {
    auto [status, out] = standin.Control("POST", Base() + path, body.dump());
    EXPECT_EQ(status, 200) << path << " " << out.dump();
    return out;
  }
  // Returns the id the service gave the item. Files made here share seed 5, so a test that wants
  // new content posts another seed or size to the item's change path.
  std::string AddFile(const std::string& name, std::int64_t size, const std::string& parent = "root") {
    return Post("/items", {{"name", name}, {"size", size}, {"seed", 5}, {"parent", parent}})["id"];
  }
  void SetPageSize(int n) { standin.SetPageSize(n); }

  // The rows of an item, read through one handle kept open between runs (an
  // open migrates the schema and checks the free space, too slow per row).
  std::vector<ItemVersion> Rows(const std::string& id) {
    if (!rows_db_) rows_db_ = Database::Open(DBPath());
    return rows_db_->ListVersions(id);
  }
  // No value means that run v wrote no row for the item. That is the normal result for an item the
  // run found unchanged, whose latest row then belongs to an earlier version.
  std::optional<ItemVersion> RowAt(const std::string& id, std::uint64_t v) {
    for (const auto& r : Rows(id)) {
      if (r.version == v) return r;
    }
    return std::nullopt;
  }
  // Reads in pieces of 64 KiB until the reader returns 0, which marks the end of the object.
  std::string ReadObject(const std::string& name) {
    auto r = Bucket().GetObjectReader(name);
    std::string out;
    char buf[1 << 16];
    while (std::size_t n = r->Read(buf, sizeof buf)) out.append(buf, n);
    return out;
  }
  std::string ContentSha(const std::string& id) {
    auto [status, body] = standin.Control("GET", Base() + "/items/" + id + "/content", "");
    return body["sha256"];
  }
  // Counts requests since the last ClearRequests, not finished downloads: a file whose answer is
  // bad six times counts as 6, and 0 shows that no byte was asked for.
  int Downloads(const std::string& id) {
    int n = 0;
    for (const auto& r : standin.Requests()) n += r.origin == "files" && r.path == "/download/" + id;
    return n;
  }
  // Keeps the order in which the requests arrived. A request that is still waiting for its answer
  // is listed too, which the test with the killed child relies on.
  std::vector<platform::msgraph::LoggedRequest> DeltaRequests() {
    std::vector<platform::msgraph::LoggedRequest> out;
    for (const auto& r : standin.Requests()) {
      if (r.path.ends_with("/root/delta")) out.push_back(r);
    }
    return out;
  }
  // Returns an empty string when the log does not exist, so the check in the destructor also works
  // for tests that never opened a manager.
  std::string ErrorLog() {
    std::ifstream f(ErrorLogPath());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::shared_ptr<msgraph::Client> client_;
  std::unique_ptr<repository::v2::Repository> repo_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<Database> rows_db_;
};

// A drive of nested folders with about 2,000 items, a 40 MiB file, a shared
// item and a OneNote package: version 1 holds every item, version 2 what a
// tenth of changes made of it.
TEST_F(BackupManagerTest, FullThenIncrementalVersions) {
  // The tree below makes 10 + 90 + 1980 + 3 = 2083 items, so at 200 to a page the first run needs
  // more than ten delta pages.
  SetPageSize(200);
  json tree = json::array();
  for (int a = 0; a < 10; ++a) {
    json sub = json::array();
    for (int b = 0; b < 9; ++b) {
      json files = json::array();
      for (int f = 0; f < 22; ++f) {
        // The seeds of the small files are all different: b * 30 + f is at most 8 * 30 + 21 = 261,
        // below the step of 1000 between top folders, and f stays below 30. An object stored under
        // the wrong id would thus not match by chance.
        files.push_back({{"name", fmt::format("f{}.txt", f)}, {"size", 64 + f}, {"seed", a * 1000 + b * 30 + f}});
      }
      sub.push_back({{"name", fmt::format("sub-{}", b)}, {"children", files}});
    }
    tree.push_back({{"name", fmt::format("top-{}", a)}, {"children", sub}});
  }
  tree.push_back({{"name", "Notebook"}, {"package", {{"type", "oneNote"}}}});
  tree.push_back({{"name", "big.bin"}, {"size", 40 << 20}, {"seed", 99}});
  tree.push_back({{"name", "shared.docx"},
                  {"size", 300},
                  {"shared", {{"scope", "users"}}},
                  {"permissions", json::array({{{"id", "p1"}, {"roles", {"write"}}}})}});
  json made = Post("/tree", {{"items", tree}})["items"];
  ASSERT_GT(made.size(), 2000u);
  std::map<std::string, json> items;
  std::string big, shared, notebook;
  for (const auto& m : made) {
    items[m["id"]] = m;
    if (m["name"] == "big.bin") big = m["id"];
    if (m["name"] == "shared.docx") shared = m["id"];
    if (m["name"] == "Notebook") notebook = m["id"];
  }

  CountingContext first;
  ASSERT_EQ(RunVersion(1, &first), "");
  EXPECT_EQ(first.Errors(), 0);
  EXPECT_EQ(first.Items(), static_cast<std::int64_t>(items.size()) + 1);  // and the root

  auto drive = msgraph::UserDrive(*client_, kUser);
  for (const auto& [id, m] : items) {
    auto row = RowAt(id, 1);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->change_type, static_cast<std::int64_t>(ChangeType::kAdded));
    std::string name = ObjectName(id, 1);
    ASSERT_TRUE(Bucket().Exists({}, name)) << name;
    // The stored record is the one Graph sent, without its download link.
    auto req = drive.GetItem(id);
    // A shared item is stored with its permissions, so the record to compare with has to be
    // fetched with them as well. Both sides are compared as parsed JSON; that the bytes are kept
    // is checked by the StoredMetadata test.
    if (id == shared) req.WithPermissions();
    json source = json::parse(req.Exec({}).item.raw);
    source.erase("@microsoft.graph.downloadUrl");
    json stored = json::parse(Bucket().GetMetadata({}, name));
    EXPECT_EQ(stored, source) << id;
  }
  EXPECT_EQ(RowAt(notebook, 1)->item_type, static_cast<std::int64_t>(ItemType::kOneNote));
  EXPECT_EQ(RowAt(big, 1)->size, 40 << 20);
  EXPECT_EQ(Sha256Hex(ReadObject(ObjectName(big, 1))), ContentSha(big));
  EXPECT_TRUE(json::parse(Bucket().GetMetadata({}, ObjectName(shared, 1))).contains("permissions"));
  // Every delta page asked for the same preferences.
  auto deltas = DeltaRequests();
  ASSERT_GE(deltas.size(), 10u);
  for (const auto& r : deltas) EXPECT_EQ(r.prefer, "hierarchicalsharing,deltaExcludeParent");

  // A tenth changes: renames (same content tag), new content, deletions,
  // new files, and a file made and deleted between the runs.
  std::vector<std::string> files;
  for (const auto& [id, m] : items) {
    if (m.contains("file") && id != big && id != shared) files.push_back(id);
  }
  // The three slices of 60 do not overlap, so each file sees one kind of change and the expected
  // item count is a plain sum. Folders have no "file" member and were left out above.
  std::vector<std::string> renamed(files.begin(), files.begin() + 60);
  std::vector<std::string> modified(files.begin() + 60, files.begin() + 120);
  std::vector<std::string> deleted(files.begin() + 120, files.begin() + 180);
  for (const auto& id : renamed) Post("/items/" + id + "/rename", {{"name", "renamed-" + id}});
  for (const auto& id : modified) Post("/items/" + id + "/change", {{"size", 500}, {"seed", 42}});
  for (const auto& id : deleted) Post("/items/" + id + "/delete", json::object());
  std::vector<std::string> added;
  for (int i = 0; i < 20; ++i) added.push_back(AddFile(fmt::format("new-{}.txt", i), 100));
  std::string transient = AddFile("transient.txt", 10);
  Post("/items/" + transient + "/delete", json::object());
  // Forgets the requests of version 1 and of the comparisons, so that Downloads below counts only
  // what version 2 fetched.
  standin.ClearRequests();

  CountingContext second;
  ASSERT_EQ(RunVersion(2, &second), "");
  EXPECT_EQ(second.Errors(), 0);
  EXPECT_EQ(second.Items(), 60 + 60 + 60 + 20 + 1);
  for (const auto& id : renamed) {
    auto row = RowAt(id, 2);
    ASSERT_TRUE(row);
    // The row's change type describes the content, not the name. A rename still gets an object for
    // version 2 with the new metadata, whose content comes from what the repository already holds,
    // as no download takes place.
    EXPECT_EQ(row->change_type, static_cast<std::int64_t>(ChangeType::kUnchanged));
    EXPECT_EQ(Downloads(id), 0) << "a rename downloads nothing";
    EXPECT_EQ(ReadObject(ObjectName(id, 2)), ReadObject(ObjectName(id, 1)));
    EXPECT_EQ(json::parse(Bucket().GetMetadata({}, ObjectName(id, 2)))["name"], "renamed-" + id);
  }
  for (const auto& id : modified) {
    auto row = RowAt(id, 2);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->change_type, static_cast<std::int64_t>(ChangeType::kModified));
    EXPECT_EQ(row->size, 500);
    EXPECT_EQ(Sha256Hex(ReadObject(ObjectName(id, 2))), ContentSha(id));
  }
  for (const auto& id : deleted) {
    auto row = RowAt(id, 2);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->change_type, static_cast<std::int64_t>(ChangeType::kDeleted));
    // A deletion is recorded in the database alone; version 2 has no object for the item, while
    // its version 1 object is left alone.
    EXPECT_FALSE(Bucket().Exists({}, ObjectName(id, 2)));
  }
  for (const auto& id : added) {
    ASSERT_TRUE(RowAt(id, 2));
    EXPECT_EQ(RowAt(id, 2)->change_type, static_cast<std::int64_t>(ChangeType::kAdded));
  }
  // The service reports this file only as deleted, and there is no earlier row to close, so no row
  // is written.
  EXPECT_TRUE(Rows(transient).empty());
  // Untouched items keep their version-1 row; their state moved on.
  auto db = Database::Open(DBPath());
  EXPECT_EQ(Rows(big).size(), 1u);
  EXPECT_EQ(db->GetItemState(big).version, 1u) << "not in the incremental delta";
  EXPECT_EQ(db->GetBackupState().version, 2u);
  EXPECT_FALSE(db->GetBackupState().cleanup_before_version);
  EXPECT_EQ(Downloads(big), 0);
}

TEST_F(BackupManagerTest, RateLimitedDeltaIsWaitedOut) {
  AddFile("a.txt", 10);
  auto path = fmt::format("/v1.0/users/{}/drive/root/delta", kUser);
  // The first six requests are refused with 429 and the value "1"; the seventh succeeds, which
  // gives the count of 7 below.
  Fault(path, 6, 429, "1");
  ASSERT_EQ(RunVersion(1), "");
  EXPECT_EQ(Count("graph", path), 7);
  int one_second = 0;
  // Counts only waits from 1 second up to, but not including, 1.25 seconds, so a small addition to
  // the requested second is accepted and a wait of any other length is not counted.
  for (auto w : clock->Waits()) one_second += w >= std::chrono::seconds(1) && w < std::chrono::milliseconds(1250);
  EXPECT_EQ(one_second, 6);
}

// An expired delta link restarts the run as a full pass: what it does not
// see is recorded deleted, but a file that changed while it was read is
// kept for the next run.
TEST_F(BackupManagerTest, ExpiredDeltaLinkResyncsAndKeepsAFileChangedDuringDownload) {
  std::string keep = AddFile("keep.txt", 10);
  std::string gone = AddFile("gone.txt", 10);
  std::string big = AddFile("big.bin", (16 << 20) + 5);
  std::string shared = Post("/items", {{"name", "s.txt"}, {"size", 5}, {"shared", {{"scope", "users"}}}})["id"];
  ASSERT_EQ(RunVersion(1), "");

  Post("/items/" + gone + "/delete", json::object());
  // The new seed makes the content differ from version 1. Without it the file would count as
  // unchanged and would not be downloaded, and the change after the first range could never
  // happen.
  Post("/items/" + big + "/change", {{"seed", 11}});
  Post("/expireDelta", json::object());
  Post("/items/" + big + "/changeAfterFirstRange", json::object());
  CountingContext ctx;
  ASSERT_EQ(RunVersion(2, &ctx), "");
  EXPECT_TRUE(log_.Contains("delta token expired, performing full resync"));
  EXPECT_EQ(ctx.Errors(), 1);
  EXPECT_EQ(RowAt(gone, 2)->change_type, static_cast<std::int64_t>(ChangeType::kDeleted));
  EXPECT_FALSE(RowAt(keep, 2)) << "unchanged: no new row";
  EXPECT_EQ(RowAt(shared, 2)->change_type, static_cast<std::int64_t>(ChangeType::kUnchanged))
      << "a shared item is stored again in every pass that lists it";
  EXPECT_FALSE(RowAt(big, 2)) << "not deleted, not stored";
  {
    auto db = Database::Open(DBPath());
    // The item's state moves to version 2 although no row or object was stored. This is what keeps
    // it out of the cleanup, which takes the items not updated since version 2 and records them as
    // deleted.
    EXPECT_EQ(db->GetItemState(big).version, 2u);
    auto retry = db->GetFailedRetryItems(10);
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].item_id, big);
    EXPECT_FALSE(db->GetBackupState().cleanup_before_version);
  }
  EXPECT_NE(ErrorLog().find("/big.bin (" + big + "): "), std::string::npos) << ErrorLog();

  // The next run fetches it by id and stores its new content.
  ASSERT_EQ(RunVersion(3), "");
  ASSERT_TRUE(RowAt(big, 3));
  // The retry compares with the row of version 1, the last one stored, so the file counts as
  // modified and not as added. Success also takes it off the retry list.
  EXPECT_EQ(RowAt(big, 3)->change_type, static_cast<std::int64_t>(ChangeType::kModified));
  EXPECT_EQ(Sha256Hex(ReadObject(ObjectName(big, 3))), ContentSha(big));
  EXPECT_TRUE(Database::Open(DBPath())->GetFailedRetryItems(10).empty());
}

// The cleanup after a resync walks the unseen items batch by batch.
TEST_F(BackupManagerTest, ResyncCleanupCoversMoreThanOneBatch) {
  SetPageSize(500);
  json tree = json::array();
  // Folders have no content to download, so a drive of more than two cleanup batches stays cheap
  // to back up.
  for (int i = 0; i < 2150; ++i) tree.push_back({{"name", fmt::format("d{}", i)}, {"folder", true}});
  json made = Post("/tree", {{"items", tree}})["items"];
  ASSERT_EQ(RunVersion(1), "");
  for (std::size_t i = 50; i < made.size(); ++i) Post("/items/" + made[i]["id"].get<std::string>() + "/delete", json::object());
  Post("/expireDelta", json::object());
  ASSERT_EQ(RunVersion(2), "");
  for (std::size_t i = 0; i < made.size(); ++i) {
    auto row = RowAt(made[i]["id"], 2);
    if (i < 50) {
      EXPECT_FALSE(row) << i;
    } else {
      ASSERT_TRUE(row) << i;
      EXPECT_EQ(row->change_type, static_cast<std::int64_t>(ChangeType::kDeleted));
    }
  }
  // Of 2150 folders 50 are left, so 2100 are stale. With kStaleBatch at 1000 that makes two full
  // batches and a last one of 100.
  EXPECT_EQ(log_.Count("cleaning up 1000 stale items not updated since version 2"), 2);
  EXPECT_EQ(log_.Count("cleaning up 100 stale items not updated since version 2"), 1);
}

// A resync whose first page fails has seen nothing: no item is recorded
// deleted, and the next run does the full pass.
TEST_F(BackupManagerTest, FailedResyncRecordsNoDeletions) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(AddFile(fmt::format("f{}.txt", i), 10));
  ASSERT_EQ(RunVersion(1), "");
  Post("/expireDelta", json::object());
  platform::msgraph::FaultRule refuse;
  refuse.path = fmt::format("/v1.0/users/{}/drive/root/delta", kUser);
  refuse.after = 1;  // the expired link's 410 comes through
  refuse.status = 403;
  standin.AddFault(refuse);
  std::string err = RunVersion(2);
  EXPECT_NE(err.find("backup failed: iterate delta link failed"), std::string::npos) << err;
  for (const auto& id : ids) EXPECT_FALSE(RowAt(id, 2)) << id;
  auto state = Database::Open(DBPath())->GetBackupState();
  // The empty link makes the next run walk the whole drive, and the kept mark of 2 tells it that a
  // cleanup is still owed. Version 3 then records the one real deletion and clears the mark.
  EXPECT_TRUE(state.delta_link.empty());
  EXPECT_EQ(state.cleanup_before_version, std::optional<std::uint64_t>(2));

  Post("/items/" + ids[0] + "/delete", json::object());
  ASSERT_EQ(RunVersion(3), "");
  EXPECT_EQ(RowAt(ids[0], 3)->change_type, static_cast<std::int64_t>(ChangeType::kDeleted));
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(RowAt(ids[i], 3)) << i;
  EXPECT_FALSE(Database::Open(DBPath())->GetBackupState().cleanup_before_version);
}

TEST_F(BackupManagerTest, MalwareIsRetriedThreeTimesThenFailsForGood) {
  std::string bad = AddFile("bad.exe", 50);
  std::string good = AddFile("good.txt", 50);
  Post("/items/" + bad + "/malware", json::object());
  CountingContext ctx;
  ASSERT_EQ(RunVersion(1, &ctx), "");
  EXPECT_EQ(ctx.Errors(), 1);
  EXPECT_TRUE(RowAt(good, 1));
  EXPECT_TRUE(Rows(bad).empty());
  EXPECT_NE(ErrorLog().find("/bad.exe (" + bad + "): "), std::string::npos);
  // Version 1 was the first failure and does not count as a retry, so after version 2 the count is
  // 1 and after version 3 it is 2. The third retry, in version 4, reaches kMaxRetryCount and moves
  // the item to the permanent failures.
  for (int run = 2; run <= 4; ++run) {
    ASSERT_EQ(RunVersion(run), "") << run;
    auto db = Database::Open(DBPath());
    auto retry = db->GetFailedRetryItems(10);
    if (run < 4) {
      ASSERT_EQ(retry.size(), 1u);
      EXPECT_EQ(retry[0].retry_count, run - 1);
      EXPECT_NE(retry[0].error.find("malware"), std::string::npos) << retry[0].error;
    } else {
      EXPECT_TRUE(retry.empty());
      auto permanent = db->GetFailedPermanentItems();
      ASSERT_EQ(permanent.size(), 1u);
      EXPECT_EQ(permanent[0].item_id, bad);
    }
  }
  EXPECT_TRUE(log_.Contains(fmt::format("item {} exhausted retries (3/3), moved to permanent failures", bad)));
  // A retry logs the item's id in place of its name, unlike the first failure, which was logged as
  // /bad.exe. The leading bracket ties the match to the start of the path.
  EXPECT_NE(ErrorLog().find("] /" + bad + " (" + bad + "): "), std::string::npos) << ErrorLog();
  ASSERT_EQ(RunVersion(5), "");
  EXPECT_TRUE(Rows(bad).empty());
}

TEST_F(BackupManagerTest, VersionBelowTheStoredOneChangesNothing) {
  AddFile("a.txt", 10);
  ASSERT_EQ(RunVersion(8), "");
  standin.ClearRequests();
  auto m = Open();
  CountingContext ctx;
  try {
    m->Run(ctx, 7);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrVersionBehind));
    // The message has no "backup failed: " in front, because the version is checked before the
    // pass begins; the empty request list below shows that Graph was not asked at all.
    EXPECT_STREQ(e.what(), "backup version 7 is below stored version 8");
  }
  m->Close();
  EXPECT_TRUE(standin.Requests().empty());
  EXPECT_EQ(Database::Open(DBPath())->GetBackupState().version, 8u);
  EXPECT_EQ(RunVersion(8), "") << "the same version runs again";
}

TEST_F(BackupManagerTest, EntryWithoutFacetsIsSkippedAndCounted) {
  std::string odd = Post("/items", {{"name", "odd"}, {"bare", true}})["id"];
  std::string fine = AddFile("fine.txt", 10);
  CountingContext ctx;
  ASSERT_EQ(RunVersion(1, &ctx), "");
  EXPECT_EQ(ctx.Errors(), 1);
  EXPECT_TRUE(Rows(odd).empty());
  EXPECT_TRUE(RowAt(fine, 1));
  EXPECT_NE(ErrorLog().find("/odd (" + odd + "): unsupported backup item"), std::string::npos) << ErrorLog();
  // A skipped entry does not hold up the pass: the delta is read to its end, so later runs go on
  // from there. An item that fails the run leaves its page to be repeated instead.
  EXPECT_EQ(Database::Open(DBPath())->GetBackupState().delta_drained, true);
}

// Read failures are retried five times with growing waits; a sixth failure
// fails the run, and the next run repeats the page.
TEST_F(BackupManagerTest, ReadFailuresAreRetriedFiveTimes) {
  std::string a = AddFile("a.txt", 1000);
  // Answers of the wrong length: the content does not match the item.
  Fault("/download/" + a, 6, 200);
  std::string err = RunVersion(1);
  EXPECT_NE(err.find("backup failed: "), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("process item({}) failed: store file item failed", a)), std::string::npos) << err;
  // One attempt and kDownloadRetries = 5 retries make six requests, which also uses up the fault
  // of six answers set above.
  EXPECT_EQ(Downloads(a), 6);
  // The caps double from 1 to 8 seconds and then stop at 10 instead of 16. Only the upper bounds
  // are compared, so a wait may be shorter than its cap.
  std::vector<std::chrono::nanoseconds> caps = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4), std::chrono::seconds(8),
                                                std::chrono::seconds(10)};
  auto waits = clock->Waits();
  ASSERT_EQ(waits.size(), caps.size());
  for (std::size_t i = 0; i < caps.size(); ++i) EXPECT_LE(waits[i], caps[i]) << i;
  EXPECT_TRUE(Rows(a).empty());
  {
    auto state = Database::Open(DBPath())->GetBackupState();
    EXPECT_TRUE(state.delta_link.empty()) << "the failed page is asked for again";
  }

  // Five bad answers are the most a run can absorb: the sixth request succeeds. The file counts as
  // added in version 2 because the failed version 1 left no row for it.
  Fault("/download/" + a, 5, 200);
  EXPECT_EQ(RunVersion(2), "");
  EXPECT_EQ(RowAt(a, 2)->change_type, static_cast<std::int64_t>(ChangeType::kAdded));
}

// A deleted folder's entries, its own and those below it, become Deleted
// rows; an item deleted twice is recorded once.
TEST_F(BackupManagerTest, DeletedFolderIsRecordedWithWhatWasBelowIt) {
  json made = Post("/tree", {{"items",
                              {{{"name", "Docs"},
                                {"children", {{{"name", "a.txt"}, {"size", 10}}, {{"name", "b.txt"}, {"size", 20}}}}}}}})
                  ["items"];
  ASSERT_EQ(RunVersion(1), "");
  Post("/items/" + made[0]["id"].get<std::string>() + "/delete", json::object());
  CountingContext ctx;
  ASSERT_EQ(RunVersion(2, &ctx), "");
  EXPECT_EQ(ctx.Items(), 3);
  for (const auto& m : made) {
    auto row = RowAt(m["id"], 2);
    ASSERT_TRUE(row) << m["name"];
    EXPECT_EQ(row->change_type, static_cast<std::int64_t>(ChangeType::kDeleted));
    // The Deleted row keeps the parent the item had, so the two files can still be placed under
    // Docs after the folder itself is gone.
    EXPECT_EQ(row->parent_id, m["parentReference"]["id"]);
  }
  // A full pass afterwards finds nothing more to delete.
  Post("/expireDelta", json::object());
  // Items already recorded as deleted must not count as stale again, or every full pass would add
  // another Deleted row for them.
  ASSERT_EQ(RunVersion(3), "");
  for (const auto& m : made) EXPECT_FALSE(RowAt(m["id"], 3)) << m["name"];
}

// At most `itemWorkerConcurrency` items of a page are downloaded at once
// (kept when 1 to 4, else 4).
TEST_F(BackupManagerTest, ItemWorkersAreBounded) {
  struct Case {
    int concurrency, expected;
  };
  const std::vector<Case> cases = {{1, 1}, {2, 2}, {4, 4}, {0, 4}, {9, 4}};
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(AddFile(fmt::format("f{}.txt", i), 100));
  std::uint64_t version = 0;
  for (const auto& c : cases) {
    for (const auto& id : ids) {
      // The seed runs from 7 to 11 over the five cases, so it differs each time and is never the 5
      // of AddFile. Every file therefore has new content and must be downloaded in each case.
      Post("/items/" + id + "/change", {{"seed", static_cast<int>(version) + 7}});
      platform::msgraph::FaultRule slow;
      slow.path = "/download/" + id;
      slow.kind = "delay";
      // The delay makes downloads overlap. Without it one could end before the next begins, and
      // the highest number in flight would stay below the limit under test.
      slow.delay_ms = 100;
      standin.AddFault(slow);
    }
    standin.ClearRequests();
    CountingContext ctx;
    auto m = Open(c.concurrency);
    ASSERT_NO_THROW(m->Run(ctx, ++version)) << c.concurrency;
    m->Close();
    // The root is listed by the first run only, which is the first case, so 11 items are counted
    // there and 10 in the later ones.
    EXPECT_EQ(ctx.Items(), static_cast<std::int64_t>(ids.size()) + (version == 1 ? 1 : 0)) << c.concurrency;
    EXPECT_EQ(standin.MaxInFlight("files"), c.expected) << c.concurrency;
    standin.ClearFaults();
  }
}

TEST_F(BackupManagerTest, OneFailingItemFailsThePageAndTheNextRunRepeatsIt) {
  // With the root listed first, page 1 holds the root, f0 and f1, and page 2 holds f2, f3 and f4,
  // so the fault on ids[4] strikes after one page has been completed.
  SetPageSize(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(AddFile(fmt::format("f{}.txt", i), 1000));
  // The sixth file (second page, after the root) fails for good this run.
  Fault("/download/" + ids[4], 6, 200);
  std::string err = RunVersion(1);
  ASSERT_NE(err.find("backup failed"), std::string::npos) << Downloads(ids[4]);
  auto state = Database::Open(DBPath())->GetBackupState();
  EXPECT_FALSE(state.delta_drained);
  EXPECT_NE(state.delta_link.find("$skiptoken="), std::string::npos) << "the first page's next link";
  std::string resumed_at = state.delta_link;
  standin.ClearRequests();
  ASSERT_EQ(RunVersion(2), "");
  auto deltas = DeltaRequests();
  ASSERT_FALSE(deltas.empty());
  // The request log keeps the query without the question mark, so the saved link is cut after it.
  // Equal queries show that version 2 began at the failed page and not at the start of the drive.
  EXPECT_EQ(resumed_at.substr(resumed_at.find('?') + 1), deltas[0].query);
  for (const auto& id : ids) EXPECT_FALSE(Rows(id).empty()) << id;
}

TEST_F(BackupManagerTest, CancelledRunKeepsTheLastCompletedPage) {
  SetPageSize(2);
  for (int i = 0; i < 6; ++i) AddFile(fmt::format("f{}.txt", i), 20);
  CountingContext ctx;
  // Cancelled before the run begins, so not even the first page completes. No link is saved and
  // version 2 starts from the beginning.
  ctx.Cancel();
  std::string err = RunVersion(1, &ctx);
  EXPECT_NE(err.find("backup failed"), std::string::npos) << err;
  EXPECT_EQ(ctx.Items(), 0);
  auto state = Database::Open(DBPath())->GetBackupState();
  EXPECT_TRUE(state.delta_link.empty());
  EXPECT_EQ(RunVersion(2), "");
}

// A run killed while it waits for page 3 of 5 leaves a repository that
// passes the check, and the next run starts at page 3's link.
TEST_F(BackupManagerTest, KilledRunLeavesASoundRepositoryAndResumesAtItsPage) {
  // 49 files and the root make 50 entries, which is five pages of 10.
  SetPageSize(10);
  std::vector<std::string> ids;
  for (int i = 0; i < 49; ++i) ids.push_back(AddFile(fmt::format("f{}.bin", i), 3000 + i));
  auto path = fmt::format("/v1.0/users/{}/drive/root/delta", kUser);
  platform::msgraph::FaultRule stall;
  stall.path = path;
  stall.after = 2;
  stall.kind = "stall";
  standin.AddFault(stall);
  // The child opens the same repository directory, so this process lets go of it first.
  repo_->Close();
  repo_.reset();

  std::string out = dir_ + "/child.out";
  pid_t child = Spawn({BACKUP_CHILD, standin.GraphURL(), standin.IdentityURL(), msgraph::testing::kTenant,
                       msgraph::testing::kAppID, kUser, DBPath(), ErrorLogPath(), dir_ + "/repository", "1"},
                      {std::string("BACKUP_CHILD_SECRET=") + msgraph::testing::kSecret}, out);
  ASSERT_GT(child, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The third request is sent only once page 2 is done and its link saved, so the kill falls
  // between two pages. The deadline turns a child that never gets there into a failed assertion
  // instead of an endless wait.
  while (DeltaRequests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto third = DeltaRequests();
  ASSERT_EQ(third.size(), 3u);
  ::kill(child, SIGKILL);
  // Besides checking the cause of death, this waits until the child is really gone, so the
  // repository check and the database open below do not meet a live process.
  EXPECT_EQ(ExitCode(child), -SIGKILL);

  EXPECT_EQ(ExitCode(Spawn({REPOCHECK_BINARY, dir_ + "/repository"}, {}, dir_ + "/check.out")), 0);
  {
    auto state = Database::Open(DBPath())->GetBackupState();
    EXPECT_FALSE(state.delta_drained);
    // The child had no chance to close anything, so this link must already have been on disk when
    // it was killed.
    EXPECT_EQ(state.delta_link.substr(state.delta_link.find('?') + 1), third[2].query);
  }

  // The stall rule would otherwise still be in force and could hold up the run of version 2.
  standin.ClearFaults();
  standin.ClearRequests();
  OpenRepo();
  ASSERT_EQ(RunVersion(2), "");
  auto deltas = DeltaRequests();
  ASSERT_EQ(deltas.size(), 3u) << "pages 3, 4 and 5";
  EXPECT_EQ(deltas[0].query, third[2].query);
  for (const auto& id : ids) ASSERT_FALSE(Rows(id).empty()) << id;
  // The checker is given the directory only after this process has closed the repository, as
  // before the first check. The destructor then finds repo_ null and skips its own Close.
  repo_->Close();
  repo_.reset();
  EXPECT_EQ(ExitCode(Spawn({REPOCHECK_BINARY, dir_ + "/repository"}, {}, dir_ + "/check.out")), 0);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onedrive
