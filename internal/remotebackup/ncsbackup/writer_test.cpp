// The writer, the "ncs" hooks and the service against the S3 front over
// s3rver, objects read back with the npm S3 client: versions committed last,
// blobs stored once, retention (listing blobs without a look-up each), the
// collection of blobs no committed version names, an interrupted cycle and
// cycles of a child process killed with SIGKILL, folders that fail, the
// account checks of the health test, and the error codes of runs against
// the account API stand-in and a stopped front.

#include <gtest/gtest.h>

#include <sstream>
#include <stdio.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/ncsbackup/archive.h"
#include "internal/remotebackup/ncsbackup/backend.h"
#include "internal/remotebackup/ncsbackup/browse.h"
#include "internal/remotebackup/ncsbackup/delete.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/notifiers.h"
#include "internal/remotebackup/ncsbackup/restore.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/remotebackup/ncsbackup/writer.h"
#include "internal/ncs/ncs.h"
#include "internal/ncs/sigv4.h"
#include "platform/ncscloud/standin.h"
#include "platform/s3front/front.h"
#include "vask/errors/error.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup::ncsbackup {
namespace {

namespace fs = std::filesystem;
namespace errs = vask::errors;
using nlohmann::json;

// The storage adds kPrefix to every key by itself, while the front knows objects by bucket and
// whole key. A key for ReadBack, a fault rule or a raw storage Call therefore goes through Full()
// first, and a key for Upload, StatObject or DeletePrefix does not.
constexpr const char* kBucket = "ncs-consoles";
constexpr const char* kPrefix = "consoles/dev-1/";

// Replaces the file and creates the folders above it. The stream is a temporary, so it is flushed
// and closed when the statement ends and a cycle started on the next line reads the whole content.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The same source folders for every task.
class FixedSources : public SourceDrives {
 public:
  explicit FixedSources(std::vector<std::optional<SourceDrive>> s) : s_(std::move(s)) {}
  // The task is ignored, so a test has to keep this list in step with the task's source_dirs by
  // hand: entry i stands for folder i, and std::nullopt for a folder without a drive.
  std::vector<std::optional<SourceDrive>> Resolve(const model::RemoteBackupTask&) override { return s_; }
  std::vector<std::optional<SourceDrive>> s_;
};

// One front serves a whole suite, and what tests could share is kept apart by a new task id and a
// drive folder named after the test. The derived fixtures are suites of their own: each starts and
// stops a front through the same static members, one suite after the other.
class WriterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    data_ = fs::temp_directory_path() / ("ncsb-s3front-" + std::to_string(getpid()));
    // The last option is the port. With 0 the front picks one itself, and URL() tells which; only
    // the stopped-front test asks for a given port.
    front_ = new platform::s3front::Front({SUNDREL_JS_DIR, S3FRONT_DIR, data_.string(), 0});
    front_->CreateBucket(kBucket);
  }
  static void TearDownTestSuite() {
    delete front_;
    front_ = nullptr;
    fs::remove_all(data_);
  }

  // Builds the fixture in the order of its dependencies: folders, task, drive, storage and then
  // the writer, which takes the storage with it.
  void SetUp() override {
    // Empties the request log so that counts begin with this test. Stored objects survive a Reset,
    // which is why tests can also call it between two cycles.
    front_->Reset();
    root_ = fs::temp_directory_path() / ("ncsb-drive-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // All keys of a task lie below TaskPrefix(id), so a new random id gives each test an empty
    // corner of the shared bucket and version numbers that start at 1.
    task_.basic.id = model::Uuid::NewRandom();
    task_.name = "nightly";
    task_.source_dirs = {"/shared/Team"};
    // With an empty `sub` the walk covers the whole drive, and manifest paths begin at root_/data,
    // for example "/a.txt". Tests copy this drive and change its id, `sub` or flags for the
    // folders that should fail.
    drive_ = {model::Uuid::NewRandom(), "Team", "shared", (root_ / "data").string(), "", false, false};
    // The front is reached through the static member when credentials are asked for, so the lambda
    // captures nothing. A test that replaces storage_ must call MakeWriter again, since a writer
    // keeps the storage it was built with.
    storage_ = MakeStorage([] { return front_->URL(); });
    writer_ = MakeWriter();
  }
  // The storage of the test keys, at the front `url` names.
  std::shared_ptr<ncs::S3Storage> MakeStorage(std::function<std::string()> url) {
    ncs::S3Options o;
    // The front listens on plain HTTP, which the storage has to be told to accept.
    o.allow_plain_http = true;
    return std::make_shared<ncs::S3Storage>(
        capture_.Logger(),
        [url = std::move(url)](const vask::ctx::Context&) {
          // Built anew on each request for credentials, so url() is read at that moment and not
          // when the storage is made. The stopped-front test hands in a shared string for it.
          ncs::CredentialsResponse c;
          c.endpoint = url();
          c.bucket = kBucket;
          c.prefix = kPrefix;
          c.access_key_id = platform::s3front::kKeyId;
          c.secret_access_key = platform::s3front::kSecret;
          c.region = "us-east-1";
          return c;
        },
        o);
  }
  // The drive folder goes first, then the task's objects. A failing DeletePrefix is swallowed
  // because some tests end with an endpoint or an account API that is already gone, and that must
  // not turn a passed test into a failed one.
  void TearDown() override {
    fs::remove_all(root_);
    try {
      storage_->DeletePrefix({}, TaskPrefix(task_.basic.id));
    } catch (...) {
    }
  }

  // The hooks capture `this` and read the members when called, so a test can change keep_, busy_,
  // usage_ or on_hashed_ between cycles of the same writer. storage_ and transfers_ are copied
  // here: after changing one of them a new writer is needed. A new writer also plays the part of a
  // new process.
  std::shared_ptr<Writer> MakeWriter() {
    WriterDeps d;
    d.log = capture_.Logger();
    d.storage = storage_;
    // Below root_, so a second writer of the same test finds the cache the first one left, and the
    // next test starts without one.
    d.cache_dir = (root_ / "cache").string();
    d.api.settings = [this](const Ctx&) {
      ncs::SettingsResponse s;
      s.retention_keep_versions = keep_;
      return s;
    };
    d.api.subscription = [this](const Ctx&) { return subscription_; };
    d.api.usage = [this](const Ctx&) { return usage_; };
    // Only the account check depends on this answer; object requests use the credentials that
    // MakeStorage supplies. An empty response therefore does, and credentials_err_ makes the call
    // fail the way the account API would.
    d.api.credentials = [this](const Ctx&) {
      if (credentials_err_) throw *credentials_err_;
      return ncs::CredentialsResponse{};
    };
    d.blob_transfers = transfers_;
    d.task_busy = [this](const model::Uuid&) { return busy_; };
    // Wrapped so that the hook can be set, replaced or cleared while the writer lives. The test
    // for null is needed because calling an empty std::function throws.
    d.on_hashed = [this](const std::string& path) {
      if (on_hashed_) on_hashed_(path);
    };
    return std::make_shared<Writer>(d);
  }

  // An empty list means the fixture's drive. To run a cycle over a folder without a drive, pass a
  // list holding std::nullopt, which is not empty.
  CycleResult Cycle(std::vector<std::optional<SourceDrive>> sources = {}) {
    if (sources.empty()) sources = {drive_};
    return writer_->RunCycle({}, task_, sources);
  }
  std::vector<std::string> Keys(const std::string& rel = "") {
    std::vector<std::string> keys;
    storage_->ListPrefixWithMetadata({}, TaskPrefix(task_.basic.id) + rel,
                                     [&](const ncs::ObjectInfo& o) { keys.push_back(o.Key); });
    return keys;
  }
  // The last part of a blob's key is the SHA-256 of its content in hex, so tests can compare this
  // set with Sha256Hex of the contents they wrote, whatever folders lie between "blobs/" and the
  // name.
  std::set<std::string> Blobs() {
    std::set<std::string> out;
    for (const auto& k : Keys("blobs/")) out.insert(k.substr(k.rfind('/') + 1));
    return out;
  }
  std::string Full(const std::string& key) const { return std::string(kPrefix) + key; }
  // A front rule holding the task's blob requests of `method`.
  void HoldBlobs(const std::string& method) {
    // Fault rules match on bucket, slash and whole key. The rule names the current task id, so it
    // has to be set after a test has changed that id.
    front_->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/" + Full(BlobsPrefix(task_.basic.id))},
                                    {"fault", "hold"}, {"method", method}}}));
  }
  // Waits until the front holds `want` requests and checks that no more
  // arrive, then drops the rule and lets them all go.
  void ExpectHeldThenRelease(std::size_t want) {
    // Polls for at most 500 times 20 ms, ten seconds. The checks are EXPECTs on purpose: after a
    // wrong count the requests are still released, and the cycle or restoration waiting on them
    // can end instead of hanging the test.
    std::size_t held = 0;
    for (int i = 0; i < 500 && (held = front_->Held().size()) < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(held, want);
    // Time for one request too many to show up. Without the pause a limit of 17 would look like
    // 16, because the count is first read just as it reaches `want`.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(front_->Held().size(), want);
    // The rule goes before the release; otherwise the next blob requests would be held again with
    // nobody left to let them go.
    front_->SetFaults(json::array());
    front_->Release();
  }

  // The folder the front keeps its objects in. Tests that spoil a stored blob write to the file
  // below it directly, past the S3 interface.
  static inline fs::path data_;
  static inline platform::s3front::Front* front_ = nullptr;
  // Declared before the storage and the writer, which log through it: members are destroyed in
  // reverse order, so the capture outlives both.
  vask::logger::testing::LogCapture capture_;
  fs::path root_;
  model::RemoteBackupTask task_;
  SourceDrive drive_;
  std::shared_ptr<ncs::S3Storage> storage_;
  std::shared_ptr<Writer> writer_;
  // Versions to keep, as the account settings report them; 0 keeps all. The writer asks for it
  // during a cycle, so a change counts from the next cycle on.
  std::int64_t keep_ = 0;
  // Answers the writer's question whether a restoration or archive of the task is running; while
  // it is true a cycle drops no versions.
  bool busy_ = false;
  // Together with usage_ the state of a healthy account. HealthCheck puts both back before each
  // case and then changes one thing.
  ncs::SubscriptionInfo subscription_{"sub-1", "standard", "active", true, {}, {}, {}};
  ncs::UsageResponse usage_{0, 10, 100, 10, 100};
  std::optional<errs::Error> credentials_err_;
  std::function<void(const std::string&)> on_hashed_;
  std::size_t transfers_ = kDefaultBlobTransfers;
};

// Five items go in: two equal files, a folder, a file in it and a link that leads out of the
// drive. The test follows them into the record, the manifest and the blobs.
TEST_F(WriterTest, FirstCycleCommitsRecordManifestAndSharedBlobs) {
  const fs::path d = root_ / "data";
  Write(d / "a.txt", "same content");
  Write(d / "b.txt", "same content");
  Write(d / "sub" / "c.bin", std::string(100000, 'z'));
  fs::create_directories(root_ / "outside");
  Write(root_ / "outside" / "secret", "never read");
  // The link itself is backed up, with its target, but what lies behind it is not: the manifest
  // below has no path under "/link-out", and the content "never read" has no blob.
  fs::create_symlink(root_ / "outside", d / "link-out");

  const CycleResult r = Cycle();
  EXPECT_EQ(r.version.version, 1u);
  EXPECT_EQ(r.version.status, kStatusCompleted);
  EXPECT_EQ(r.uploaded_blobs, 2);
  ASSERT_EQ(r.folders.size(), 1u);
  EXPECT_TRUE(r.folders[0].failed.empty());

  // The record, read back with the SDK, names the drive; two equal files
  // share one blob.
  const std::string rec = VersionKey(task_.basic.id, 1);
  const std::string man = ManifestKey(task_.basic.id, 1, drive_.id);
  // Read with another S3 client than the one that wrote, so a mistake shared by the storage's own
  // upload and download would still show.
  const json got = front_->ReadBack(kBucket, {Full(rec), Full(man)});
  ASSERT_EQ(got[0]["found"], true);
  const VersionRecord v = DecodeVersion(got[0]["content"].get<std::string>());
  EXPECT_EQ(v.status, kStatusCompleted);
  EXPECT_FALSE(v.completed_at.empty());
  ASSERT_EQ(v.drives.size(), 1u);
  EXPECT_EQ(v.drives[0].drive_id, drive_.id);
  EXPECT_EQ(v.drives[0].status, kStatusCompleted);
  // The root folder is not counted as an item, although the manifest below lists it: five items
  // here, six entries there.
  EXPECT_EQ(v.drives[0].item_count, 5);  // a.txt, b.txt, sub, sub/c.bin, link-out
  // Size is counted per file and not per blob. The shared 12 bytes count twice, which gives
  // 100024, while only 100012 bytes are stored; folders and links add nothing.
  EXPECT_EQ(v.total_size, 12 + 12 + 100000);
  EXPECT_EQ(got[1]["found"], true);
  EXPECT_EQ(Blobs(), (std::set<std::string>{ncs::Sha256Hex("same content"), ncs::Sha256Hex(std::string(100000, 'z'))}));

  const auto entries = writer_->ReadManifest({}, v, drive_.id);
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  // Entries come in path order with the root as "/". The checks on entries[3] rely on this order:
  // index 3 is "/link-out".
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a.txt", "/b.txt", "/link-out", "/sub", "/sub/c.bin"}));
  EXPECT_EQ(entries[3].type, kItemSymlink);
  EXPECT_EQ(entries[3].target, (root_ / "outside").string());
  // The blob's content is what the file held.
  const json blob = front_->ReadBack(kBucket, {Full(BlobKey(task_.basic.id, ncs::Sha256Hex("same content")))});
  EXPECT_EQ(blob[0]["content"], "same content");
}

// Follows three contents through four cycles: what is uploaded, when a version falls out of the
// limit, and which blobs go with it.
TEST_F(WriterTest, ChangedFileUploadsOneBlobAndRetentionDropsOldVersions) {
  const fs::path d = root_ / "data";
  Write(d / "one", "1");
  Write(d / "two", "2");
  Write(d / "three", "3");
  EXPECT_EQ(Cycle().uploaded_blobs, 3);

  Write(d / "two", "2 changed");
  int puts = 0;
  // Drops the log of the first cycle, so the count below holds the second cycle's requests only.
  // The objects stay, or the second cycle would not be version 2.
  front_->Reset();
  const CycleResult second = Cycle();
  EXPECT_EQ(second.version.version, 2u);
  EXPECT_EQ(second.uploaded_blobs, 1);
  // Counts what the front really received. uploaded_blobs is the writer's own figure, so the two
  // are checked apart.
  for (const auto& e : front_->Log()) {
    const std::string path = e.value("key", "");
    if (e["method"] == "PUT" && path.find("/blobs/") != std::string::npos) ++puts;
  }
  EXPECT_EQ(puts, 1);

  // With two versions kept, the third cycle removes version 1 and the blob
  // only it named.
  keep_ = 2;
  Write(d / "three", "3 changed");
  const CycleResult third = Cycle();
  EXPECT_EQ(third.version.version, 3u);
  const auto versions = writer_->ListVersions({}, task_.basic.id);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 2u);
  EXPECT_EQ(versions[1].version, 3u);
  EXPECT_TRUE(Keys("versions/1/").empty());
  // Version 1 named 1, 2 and 3; version 2 named 1, "2 changed" and 3; version 3 names 1, "2
  // changed" and "3 changed". With versions 2 and 3 kept, the content "2" is the only one without
  // a name, while "1" and "3" survive although version 1 is gone.
  EXPECT_EQ(Blobs(), (std::set<std::string>{ncs::Sha256Hex("1"), ncs::Sha256Hex("2 changed"),
                                             ncs::Sha256Hex("3"), ncs::Sha256Hex("3 changed")}));

  // Retention waits while a restoration or archive of the task runs.
  keep_ = 1;
  busy_ = true;
  // This cycle commits version 4. With a limit of one, versions 2 and 3 would go now; the busy
  // task keeps all three until ApplyRetention is called with busy_ false again.
  Cycle();
  EXPECT_EQ(writer_->ListVersions({}, task_.basic.id).size(), 3u);
  busy_ = false;
  writer_->ApplyRetention({}, task_.basic.id, 1);
  EXPECT_EQ(writer_->ListVersions({}, task_.basic.id).size(), 1u);
}

// Guards the cost of retention. A look-up for each blob would give the right result too, so the
// test counts requests and not only what is left.
TEST_F(WriterTest, RetentionListsBlobsWithoutLookingAtEachOne) {
  const fs::path d = root_ / "data";
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) Write(d / ("f" + std::to_string(i)), "old " + std::to_string(i));
  Cycle();
  // Every content is new, so the two versions share no blob: 60 old and 60 new ones make the 120
  // expected below, and dropping version 1 has to delete exactly 60.
  for (int i = 0; i < kFiles; ++i) Write(d / ("f" + std::to_string(i)), "new " + std::to_string(i));
  Cycle();
  // The plain listing gives what the listing with metadata gives, less the
  // metadata.
  std::vector<std::pair<std::string, std::int64_t>> plain, full;
  storage_->ListPrefix({}, BlobsPrefix(task_.basic.id), [&](const ncs::ObjectInfo& o) {
    EXPECT_TRUE(o.FileInfo.empty());
    EXPECT_GT(o.UploadTimestampMs, 0);
    plain.emplace_back(o.Key, o.Size);
  });
  storage_->ListPrefixWithMetadata({}, BlobsPrefix(task_.basic.id),
                                   [&](const ncs::ObjectInfo& o) { full.emplace_back(o.Key, o.Size); });
  EXPECT_EQ(plain.size(), 2u * kFiles);
  // Compared as vectors, so both listings must also agree on the order of the keys.
  EXPECT_EQ(plain, full);

  front_->Reset();
  writer_->ApplyRetention({}, task_.basic.id, 1);
  // Only DELETEs of blobs are counted; those of version 1's manifest and record have other keys.
  // The limit of 4 on HEADs lies far below the 60 or more that one look-up for each blob would
  // need.
  int heads = 0, deletes = 0;
  for (const auto& e : front_->Log()) {
    if (e["method"] == "HEAD") ++heads;
    if (e["method"] == "DELETE" && e.value("key", "").find("/blobs/") != std::string::npos) ++deletes;
  }
  EXPECT_EQ(deletes, kFiles);
  // Only the kept version's manifest and record are looked at, never a blob.
  EXPECT_LE(heads, 4);
  EXPECT_EQ(Blobs().size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(writer_->ListVersions({}, task_.basic.id).size(), 1u);
}

// Two kinds of leftovers are set up, an unfinished version record and an unfinished multi-part
// upload, and one normal cycle has to clear both.
TEST_F(WriterTest, InterruptedCycleLeavesNoCommittedVersionAndIsCleanedNextTime) {
  const fs::path d = root_ / "data";
  for (int i = 0; i < 5; ++i) Write(d / ("f" + std::to_string(i)), std::string(1000 + i, 'a' + i));
  // A cycle stopped part-way: the record stays "inProgress".
  std::stop_source stop;
  on_hashed_ = [&](const std::string& path) {
    // The stop is asked for from inside the walk, after the third of five files is hashed. By then
    // the record is written and the manifest is not.
    if (path == "/f2") stop.request_stop();
  };
  const Ctx ctx = Ctx().WithStopToken(stop.get_token());
  EXPECT_THROW(writer_->RunCycle(ctx, task_, {drive_}), errs::Error);
  on_hashed_ = nullptr;
  EXPECT_TRUE(writer_->ListVersions({}, task_.basic.id).empty());
  // The third argument turns off the filter for committed versions. The pair of calls shows both
  // sides: readers of versions see none, while the raw list still has the unfinished one.
  ASSERT_EQ(writer_->ListVersions({}, task_.basic.id, false).size(), 1u);
  // An upload left unfinished below the task (a process killed mid-upload).
  ncs::S3Storage::Call call{"POST", Full(BlobKey(task_.basic.id, std::string(64, 'e'))), {{"uploads", ""}}, {}, ""};
  // A POST with "uploads" in the query starts a multi-part upload in S3. Nothing completes or
  // aborts it here, so it stays on the front until someone cleans up. The raw call takes the whole
  // key, hence Full().
  ASSERT_EQ(storage_->Send({}, call, "start").status_code, 200);

  const CycleResult r = Cycle();
  // The unfinished record's number is used again, so an interrupted cycle leaves no gap. A record
  // that cannot be read is treated differently; see the next test.
  EXPECT_EQ(r.version.version, 1u);
  EXPECT_EQ(r.version.status, kStatusCompleted);
  const auto all = writer_->ListVersions({}, task_.basic.id, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].Committed());
  // The call returns how many uploads it removed. Zero shows that the cycle had already cleared
  // the one started above.
  EXPECT_EQ(storage_->RemoveIncompleteUploads({}, TaskPrefix(task_.basic.id)), 0);
}

TEST_F(WriterTest, AnUnreadableVersionRecordIsNeverWrittenOver) {
  Write(root_ / "data" / "a.txt", "one");
  ASSERT_EQ(Cycle().version.version, 1u);
  // A record of version 2 that cannot be read (cut short, or written by a
  // later program).
  const std::string unreadable = VersionKey(task_.basic.id, 2);
  std::istringstream junk("{not a record");
  // Put where the next cycle would write its record. The writer would number that cycle 2 if it
  // went by the records it can decode alone.
  storage_->Upload({}, unreadable, junk, std::nullopt);

  const CycleResult r = Cycle();
  // The unreadable record still takes up its number: 1 is committed, 2 is occupied, so the cycle
  // becomes 3. The check after it makes sure the bytes of record 2 are untouched.
  EXPECT_EQ(r.version.version, 3u);
  EXPECT_EQ(r.version.status, kStatusCompleted);
  const json got = front_->ReadBack(kBucket, {Full(unreadable)});
  ASSERT_EQ(got[0]["found"], true);
  EXPECT_EQ(got[0]["content"], "{not a record");
}

// The multi-part uploads below a prefix that the front holds unfinished.
int UnfinishedUploads(ncs::S3Storage& storage, const std::string& full_prefix) {
  // A GET on the bucket with "uploads" in the query is the S3 listing of unfinished multi-part
  // uploads. The raw call adds no prefix of its own, so callers pass the whole one.
  ncs::S3Storage::Call call{"GET", "", {{"uploads", ""}, {"prefix", full_prefix}}, {}, ""};
  const auto resp = storage.Send({}, call, "list uploads");
  EXPECT_EQ(resp.status_code, 200) << resp.body;
  int n = 0;
  // Counts opening tags instead of parsing the XML. The closing bracket in "<Upload>" matters:
  // without it "<UploadId>" would be counted as well.
  for (auto at = resp.body.find("<Upload>"); at != std::string::npos; at = resp.body.find("<Upload>", at + 1)) ++n;
  return n;
}

// A writer cycle in a child process (cycle_child.cpp), killed with SIGKILL.
class CycleChild {
 public:
  // Starts the child with its standard output on a pipe, so the test can follow its progress line
  // by line and choose the moment of the kill. `keep` is passed as text because the child has no
  // access to this process's keep_.
  CycleChild(const std::string& url, const model::Uuid& task, const SourceDrive& drive, int keep) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const std::vector<std::string> args{NCS_CYCLE_CHILD, url, kBucket, kPrefix, task.String(), drive.id.String(),
                                        drive.root, std::to_string(keep)};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      // execv wants an array of char pointers that ends in null. The pointers lead into `args`,
      // which lives until the process image is replaced.
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The write end has just been closed on this side. If the parent kept it, reading would not
    // reach the end of the file when the child dies, and Line() would wait forever. The stream
    // owns the read end from here on.
    out_ = ::fdopen(fds[0], "r");
  }
  // Runs on an early return from a failed ASSERT too, so a child does not outlive its test.
  // Killing first and closing after keeps the child from meeting a broken pipe while it still
  // runs.
  ~CycleChild() {
    Kill();
    if (out_) std::fclose(out_);
  }
  // The next line the child wrote, "" once it ended.
  std::string Line() {
    // An empty line and the end of the output look the same to callers, and both end their loops.
    // That works as long as the child writes no empty lines.
    char buf[4096];
    if (!std::fgets(buf, sizeof(buf), out_)) return {};
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Reads lines until one equals `want`; false when the child ended first.
  bool WaitFor(const std::string& want) {
    // Lines read on the way are gone, so waits must be made in the order the child writes: first
    // "R", then "H" with a path.
    for (std::string l = Line(); !l.empty(); l = Line()) {
      if (l == want) return true;
    }
    return false;
  }
  void Kill() {
    // Makes a second call harmless; the destructor always makes one. It also matters for the value
    // itself: kill() with -1 signals every process this one may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting for the child reaps it and makes sure it is dead when Kill returns, so no new
    // request of its own can reach the front while the test looks at the store.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Adds the means to kill a cycle for real. Unlike a stop request, SIGKILL runs no destructors and
// no clean-up, so what is found afterwards is just what had reached the store.
class CrashTest : public WriterTest {
 public:
  // No committed record names a manifest or a blob that is not stored, and
  // no record is left "inProgress" when `settled`.
  void ExpectConsistent(const std::string& when) {
    // Asks for all versions and then leaves out the uncommitted ones: an unfinished version may
    // lack its manifest and blobs, a committed one may not.
    for (const auto& v : writer_->ListVersions({}, task_.basic.id, false)) {
      if (!v.Committed()) continue;
      for (const auto& d : v.drives) {
        // A drive that failed as a whole has no manifest to look for, even in a committed version.
        if (d.status == kStatusFailed) continue;
        // ASSERT leaves only this helper, and the test goes on. It is needed before ReadManifest,
        // which could not work without the object; a lost blob is an EXPECT, so every one of them
        // is reported.
        ASSERT_TRUE(storage_->StatObject({}, ManifestKey(task_.basic.id, v.version, d.drive_id)))
            << when << ": version " << v.version << " has no manifest";
        for (const auto& e : writer_->ReadManifest({}, v, d.drive_id)) {
          if (e.type != kItemFile) continue;
          EXPECT_TRUE(storage_->StatObject({}, BlobKey(task_.basic.id, e.sha256)))
              << when << ": version " << v.version << " names a missing blob for " << e.path;
        }
      }
    }
  }
  // Every file of the version reads back, verified, as it is on disk now.
  void ExpectReadsBack(const VersionRecord& v) {
    // Compares with the drive as it is now, so it suits only the latest version and a drive left
    // alone since. ExpectRestores takes the expected contents instead and suits older versions.
    int files = 0;
    for (const auto& e : writer_->ReadManifest({}, v, drive_.id)) {
      if (e.type != kItemFile) continue;
      ++files;
      // tmpfile() has no name to clean up and vanishes on fclose. DownloadVerified writes through
      // the descriptor, so the stream must be rewound before it is read.
      FILE* tmp = std::tmpfile();
      ASSERT_NE(tmp, nullptr);
      DownloadVerified({}, *writer_, task_.basic.id, e, ::fileno(tmp));
      std::rewind(tmp);
      std::string got;
      char buf[65536];
      while (const auto n = std::fread(buf, 1, sizeof(buf), tmp)) got.append(buf, n);
      std::fclose(tmp);
      // The leading slash has to go: joining a path with an absolute one drops the left side, and
      // "/a.txt" would be looked up at the root of the file system.
      std::ifstream in(root_ / "data" / e.path.substr(1), std::ios::binary);
      EXPECT_EQ(got, std::string((std::istreambuf_iterator<char>(in)), {})) << e.path;
    }
    // Without this an empty manifest would pass, as the loop would compare nothing.
    EXPECT_GT(files, 0);
  }
  std::string FullTaskPrefix() const { return Full(TaskPrefix(task_.basic.id)); }
  // A cycle in a child process over the drive as it is, blob uploads
  // slowed, killed once the multi-part upload of "/m-big.bin" (holding
  // `big`) has started.
  void KillWhileUploading(const std::string& big, int keep) {
    // At 16 KiB a second, 1 MiB takes 64 seconds in one stream, which leaves ample time to find
    // the upload started and kill the child within it.
    front_->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/" + Full(BlobsPrefix(task_.basic.id))},
                                    {"fault", "slow"}, {"method", "PUT"}, {"bytesPerSecond", 16 << 10}}}));
    {
      // The braces end the child's life before the rule is dropped. The other way round the upload
      // could finish at full speed and leave nothing interrupted.
      CycleChild child(front_->URL(), task_.basic.id, drive_, keep);
      ASSERT_TRUE(child.WaitFor("R"));
      // Written once the file is hashed, which is before its upload. It is therefore not enough to
      // kill on, and the loop below waits until the front lists the upload.
      ASSERT_TRUE(child.WaitFor("H /m-big.bin"));
      // Its parts are on their way: the upload has started.
      const std::string big_key = Full(BlobKey(task_.basic.id, ncs::Sha256Hex(big)));
      for (int i = 0; i < 500 && UnfinishedUploads(*storage_, big_key) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Checked again after the loop, which also ends when its ten seconds are over.
      ASSERT_EQ(UnfinishedUploads(*storage_, big_key), 1);
      child.Kill();
    }
    front_->SetFaults(json::array());
  }
  // One mebibyte of bytes that depend on the seed alone, so a test can build the same content
  // again to work out its blob key. With seed 'a' (97) the first byte is 97 and byte 4 is 97 + 124
  // % 97 = 124. Another seed shifts every byte and so gives another blob.
  std::string Big(char seed) const {
    std::string s(1 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + (i * 31) % 97);
    return s;
  }
};

TEST_F(CrashTest, ProcessKilledMidUploadLeavesItsVersionInProgressAndTheNextCycleCommits) {
  const fs::path d = root_ / "data";
  // The names matter, since files are read in name order: "m-big.bin" comes after a, b and c and
  // before z, so the kill falls in the middle of the walk.
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) Write(d / n, std::string("first ") + n);
  Write(d / "m-big.bin", Big('a'));
  Write(d / "z.txt", "first z");
  ASSERT_EQ(Cycle().version.version, 1u);

  // The second cycle is killed while the new big blob goes up in parts.
  Write(d / "m-big.bin", Big('b'));
  Write(d / "z.txt", "second z");
  // The helper's ASSERTs return from the helper only. This wrapper turns them into an end of the
  // test, which otherwise would go on without a killed cycle.
  ASSERT_NO_FATAL_FAILURE(KillWhileUploading(Big('b'), 0));
  auto all = writer_->ListVersions({}, task_.basic.id, false);
  ASSERT_EQ(all.size(), 2u);
  // Versions are listed in rising order, so all[0] is the untouched version 1 and all[1] the
  // killed one.
  EXPECT_TRUE(all[0].Committed());
  EXPECT_EQ(all[1].version, 2u);
  EXPECT_EQ(all[1].status, kStatusInProgress);
  EXPECT_EQ(writer_->ListVersions({}, task_.basic.id).size(), 1u);
  // The killed process could not abort its upload, so exactly one is left. It must be there now,
  // or the zero after the next cycle would prove nothing.
  EXPECT_EQ(UnfinishedUploads(*storage_, FullTaskPrefix()), 1);
  ExpectConsistent("after the kill");

  // The next cycle cleans up first, then commits a complete version 2.
  const CycleResult r = Cycle();
  // The killed cycle's number is taken over. Version 1 stays as it was, and the list holds two
  // records, not three.
  EXPECT_EQ(r.version.version, 2u);
  EXPECT_EQ(r.version.status, kStatusCompleted);
  all = writer_->ListVersions({}, task_.basic.id, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].Committed() && all[1].Committed());
  EXPECT_EQ(UnfinishedUploads(*storage_, FullTaskPrefix()), 0);
  ExpectConsistent("after the next cycle");
  ExpectReadsBack(all[1]);
}

TEST_F(CrashTest, KilledAtRandomMomentsNoRecordPointsAtAMissingBlob) {
  const fs::path d = root_ / "data";
  for (int i = 0; i < 12; ++i) Write(d / ("f" + std::to_string(i)), std::string(2000 + i, static_cast<char>('a' + i)));
  Write(d / "big.bin", Big('a'));
  // Seeded anew on each run, so the moments of the kills differ from run to run. The test must
  // hold for any of them, and a failure need not come back on the next run.
  std::mt19937 rng(std::random_device{}());
  int interrupted = 0;
  for (int round = 0; round < 6; ++round) {
    // Some files change every round, so each cycle has blobs to upload and
    // retention (two kept) has versions and blobs to drop.
    Write(d / ("f" + std::to_string(round)), "round " + std::to_string(round));
    // Seeds 'b' to 'g' for the six rounds; together with 'a' from the start, the big file never
    // repeats a content and has to be uploaded every time.
    Write(d / "big.bin", Big(static_cast<char>('b' + round)));
    {
      CycleChild child(front_->URL(), task_.basic.id, drive_, 2);
      ASSERT_TRUE(child.WaitFor("R"));
      if (round % 2 == 0) {
        // Inside the walk: after one of its files is hashed.
        const int files = static_cast<int>(rng() % 13) + 1;
        for (int i = 0; i < files && !child.Line().empty(); ++i) {
        }
      } else {
        // Anywhere: before the record, in the walk, in the commit or in
        // retention.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
      }
      child.Kill();
    }
    ExpectConsistent("round " + std::to_string(round));
    const auto all = writer_->ListVersions({}, task_.basic.id, false);
    // The list is in rising order, so only the newest version is looked at. In the timed rounds
    // the kill may come before the record or after the commit; then nothing is counted.
    if (!all.empty() && !all.back().Committed()) ++interrupted;
  }
  // At least the kills inside the walk left their versions unfinished.
  EXPECT_GE(interrupted, 3);
  // The same limit the children ran with, so the last cycle applies the same retention.
  keep_ = 2;
  const CycleResult r = Cycle();
  EXPECT_EQ(r.version.status, kStatusCompleted);
  for (const auto& v : writer_->ListVersions({}, task_.basic.id, false)) EXPECT_TRUE(v.Committed()) << v.version;
  EXPECT_EQ(UnfinishedUploads(*storage_, FullTaskPrefix()), 0);
  ExpectConsistent("after the last cycle");
  ExpectReadsBack(r.version);
}

// The blobs every committed version of the task names.
std::set<std::string> NamedBlobs(Writer& writer, const model::Uuid& task) {
  // Comparing this set with Blobs() checks two things at once: a name without a blob is lost data,
  // a blob without a name is an orphan. ListVersions without its third argument gives committed
  // versions only.
  std::set<std::string> out;
  for (const auto& v : writer.ListVersions({}, task)) {
    for (const auto& d : v.drives) {
      if (d.status == kStatusFailed) continue;
      for (const auto& e : writer.ReadManifest({}, v, d.drive_id)) {
        if (e.type == kItemFile) out.insert(e.sha256);
      }
    }
  }
  return out;
}

// Every file of the version reads back, verified, with the content given.
void ExpectRestores(Writer& writer, const VersionRecord& v, const model::Uuid& drive,
                    const std::map<std::string, std::string>& files) {
  // Collects the files by path first and compares once at the end, so a file too few, a file too
  // many and a wrong content all fail.
  std::map<std::string, std::string> got;
  for (const auto& e : writer.ReadManifest({}, v, drive)) {
    if (e.type != kItemFile) continue;
    FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    EXPECT_NO_THROW(DownloadVerified({}, writer, v.task_id, e, ::fileno(tmp))) << "version " << v.version << " " << e.path;
    std::rewind(tmp);
    std::string content;
    char buf[65536];
    while (const auto n = std::fread(buf, 1, sizeof(buf), tmp)) content.append(buf, n);
    std::fclose(tmp);
    got[e.path] = std::move(content);
  }
  EXPECT_EQ(got, files) << "version " << v.version;
}

TEST_F(CrashTest, BlobsOfAKilledCycleAreCollectedByTheNextCommittedOneWhateverTheRetention) {
  const fs::path d = root_ / "data";
  // Keep all, and a limit the versions never reach.
  for (const std::int64_t keep : {std::int64_t{0}, std::int64_t{5}}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    keep_ = keep;
    // A new id gives each round its own versions from 1 on; the folder is emptied as well, so the
    // second round does not start with files of the first.
    task_.basic.id = model::Uuid::NewRandom();
    fs::remove_all(d);
    // The contents of each version by number, kept here because the drive has changed by the time
    // the versions are read back.
    std::map<std::uint64_t, std::map<std::string, std::string>> expected;
    Write(d / "shared.txt", "in every version");
    Write(d / "a.txt", "a one");
    ASSERT_EQ(Cycle().version.version, 1u);
    expected[1] = {{"/a.txt", "a one"}, {"/shared.txt", "in every version"}};
    Write(d / "a.txt", "a two");
    ASSERT_EQ(Cycle().version.version, 2u);
    expected[2] = {{"/a.txt", "a two"}, {"/shared.txt", "in every version"}};

    // A cycle of another process uploads one new file whole and is killed
    // while the next goes up in parts.
    Write(d / "c-orphan.txt", "only the killed cycle read this");
    // Comes after "c-orphan.txt" in name order. The small file is therefore read first and stored
    // whole while the big one is still on its way.
    Write(d / "m-big.bin", Big('o'));
    ASSERT_NO_FATAL_FAILURE(KillWhileUploading(Big('o'), static_cast<int>(keep)));
    const std::string orphan = ncs::Sha256Hex("only the killed cycle read this");
    // The orphan has to exist before its removal can be tested; without it the checks below would
    // pass for nothing.
    ASSERT_TRUE(Blobs().contains(orphan));

    // The files are gone before the next cycle, which commits.
    fs::remove(d / "c-orphan.txt");
    // If the files stayed, the next cycle would name their contents and the blobs would rightly be
    // kept.
    fs::remove(d / "m-big.bin");
    Write(d / "a.txt", "a three");
    const CycleResult r = Cycle();
    ASSERT_EQ(r.version.version, 3u);
    EXPECT_EQ(r.version.status, kStatusCompleted);
    expected[3] = {{"/a.txt", "a three"}, {"/shared.txt", "in every version"}};

    EXPECT_FALSE(Blobs().contains(orphan));
    EXPECT_FALSE(Blobs().contains(ncs::Sha256Hex(Big('o'))));
    EXPECT_TRUE(Blobs().contains(ncs::Sha256Hex("in every version")));
    // Nothing lost and nothing left over: the store holds exactly what versions 1 to 3 name, the
    // three texts of a.txt and the shared one.
    EXPECT_EQ(Blobs(), NamedBlobs(*writer_, task_.basic.id));
    EXPECT_EQ(UnfinishedUploads(*storage_, FullTaskPrefix()), 0);
    const auto versions = writer_->ListVersions({}, task_.basic.id, false);
    ASSERT_EQ(versions.size(), 3u);
    for (const auto& v : versions) {
      EXPECT_TRUE(v.Committed());
      ExpectRestores(*writer_, v, drive_.id, expected[v.version]);
    }
    // TearDown removes only the last task id, so each round clears its own objects.
    storage_->DeletePrefix({}, TaskPrefix(task_.basic.id));
  }
}

TEST_F(WriterTest, FirstCycleOfAProcessCollectsOrphansEvenWhenItCommitsNothing) {
  const fs::path d = root_ / "data";
  Write(d / "kept.txt", "kept");
  const VersionRecord v1 = Cycle().version;
  // A cycle stopped after one new file went up leaves that blob behind.
  Write(d / "b-new.txt", "uploaded, never committed");
  Write(d / "c-next.txt", "next");
  const std::string orphan = ncs::Sha256Hex("uploaded, never committed");
  std::stop_source stop;
  on_hashed_ = [&](const std::string& path) {
    // Files are read in name order, so when "/c-next.txt" is hashed "/b-new.txt" has been handed
    // over for upload. That upload may still be running, hence the wait of up to 500 times 10 ms
    // before the stop.
    if (path != "/c-next.txt") return;
    // Blobs go up beside the walk: the stop comes once the new one is stored.
    for (int i = 0; i < 500 && !storage_->StatObject({}, BlobKey(task_.basic.id, orphan)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  };
  EXPECT_THROW(writer_->RunCycle(Ctx().WithStopToken(stop.get_token()), task_, {drive_}), errs::Error);
  ASSERT_TRUE(Blobs().contains(orphan));

  on_hashed_ = nullptr;
  // A new process: its first cycle of the task finds its drive locked and
  // writes nothing.
  writer_ = MakeWriter();
  SourceDrive locked = drive_;
  locked.locked = true;
  // With its only drive locked the cycle has nothing to back up and throws. The orphan must be
  // gone all the same, while version 1 and its blob stay.
  EXPECT_THROW(Cycle({locked}), errs::Error);
  EXPECT_EQ(Blobs(), (std::set<std::string>{ncs::Sha256Hex("kept")}));
  ASSERT_EQ(writer_->ListVersions({}, task_.basic.id).size(), 1u);
  ExpectRestores(*writer_, v1, drive_.id, {{"/kept.txt", "kept"}});
}

TEST_F(WriterTest, RetentionDuringACycleLeavesTheBlobsTheCycleUploaded) {
  const fs::path d = root_ / "data";
  Write(d / "a.txt", "a one");
  Cycle();
  Write(d / "a.txt", "a two");
  Cycle();
  // While the third cycle reads its last file, retention is asked to keep
  // one version: version 1 goes, the blob the cycle has just uploaded stays.
  Write(d / "b-new.txt", "new in version 3");
  Write(d / "z.txt", "last");
  on_hashed_ = [&](const std::string& path) {
    // Called from inside the running cycle, when versions 1 and 2 are committed and 3 is not.
    // Keeping one drops version 1. The blob of "b-new.txt" has no committed name yet and must not
    // be taken for an orphan.
    if (path == "/z.txt") writer_->ApplyRetention({}, task_.basic.id, 1);
  };
  const CycleResult r = Cycle();
  on_hashed_ = nullptr;
  ASSERT_EQ(r.version.version, 3u);
  const auto versions = writer_->ListVersions({}, task_.basic.id);
  // keep_ is still 0, so the cycle's own retention drops nothing: version 2 survived the call in
  // the middle and version 3 was added after it.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 2u);
  ExpectRestores(*writer_, versions[0], drive_.id, {{"/a.txt", "a two"}});
  ExpectRestores(*writer_, versions[1], drive_.id,
                 {{"/a.txt", "a two"}, {"/b-new.txt", "new in version 3"}, {"/z.txt", "last"}});
  // What only version 1 named is collected once the cycle has committed.
  EXPECT_EQ(Blobs(), NamedBlobs(*writer_, task_.basic.id));
  EXPECT_FALSE(Blobs().contains(ncs::Sha256Hex("a one")));
}

TEST_F(WriterTest, FileChangedWhileReadFailsThatItemOnly) {
  const fs::path d = root_ / "data";
  Write(d / "grows.log", "start");
  Write(d / "steady", "steady");
  on_hashed_ = [&](const std::string& path) {
    // The hook runs after the file is hashed, so the file grows between reading and storing. The
    // writer has to notice this, as the bytes would no longer match the hash.
    if (path == "/grows.log") std::ofstream(d / "grows.log", std::ios::app) << " more";
  };
  const CycleResult r = Cycle();
  EXPECT_EQ(r.version.status, kStatusPartiallyCompleted);
  // One bad item makes the drive and the version partially completed, yet the version is committed
  // and the other file is in it.
  EXPECT_EQ(r.version.drives[0].status, kStatusPartiallyCompleted);
  ASSERT_EQ(r.folders[0].failed.size(), 1u);
  EXPECT_EQ(r.folders[0].failed[0].path, "/grows.log");
  EXPECT_EQ(r.folders[0].failed[0].error, kErrFileChanged);
  // Neither the old nor the new content of the changed file was stored.
  EXPECT_EQ(Blobs(), (std::set<std::string>{ncs::Sha256Hex("steady")}));
}

// Small files in several folders, some sharing content and some empty.
std::map<std::string, std::string> WriteSmallFiles(const fs::path& d, int n, const std::string& tag) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) {
    const std::string rel = "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    // The test for 5 comes first: 55 divides by both and gets "shared", 11 gets an empty file, and
    // 31 gets its own text, "one 31" under the tag "one". Folder and name follow from the number
    // as well, so file 31 is "/d3/f31" and file 76 is "/d6/f76"; tests use such names directly.
    const std::string content = i % 5 == 0 ? "shared" : i % 11 == 0 ? "" : tag + " " + std::to_string(i);
    Write(d / rel.substr(1), content);
    files[rel] = content;
  }
  return files;
}

// Runs the same 240 files through a writer with one transfer and one with sixteen, and expects the
// same manifest and the same blobs. 175 of the files have content of their own, enough to keep
// sixteen uploads busy.
TEST_F(WriterTest, ParallelUploadsStoreWhatUploadsOneAtATimeStore) {
  const fs::path d = root_ / "data";
  WriteSmallFiles(d, 240, "file");

  // One blob at a time, into a task of its own.
  transfers_ = 1;
  // The number of transfers is fixed when the writer is built, so each change of transfers_ needs
  // a new one.
  writer_ = MakeWriter();
  const model::Uuid serial_task = task_.basic.id;
  const CycleResult serial = Cycle();

  // Sixteen at a time into another task: the front holds the blob uploads
  // and sees exactly sixteen waiting at once.
  transfers_ = 16;
  writer_ = MakeWriter();
  // Another task starts without blobs. Under the old id everything would already be stored, and no
  // upload would be left to hold.
  task_.basic.id = model::Uuid::NewRandom();
  front_->Reset();
  HoldBlobs("PUT");
  CycleResult parallel;
  std::exception_ptr failure;
  // The cycle blocks while its uploads are held, so it needs a thread of its own; this one counts
  // and releases. Joining before the release would wait forever. The exception is carried across
  // because one that leaves a thread ends the program.
  std::thread cycle([&] {
    try {
      parallel = Cycle();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ExpectHeldThenRelease(16);
  cycle.join();
  ASSERT_FALSE(failure);

  // The task's first cycle lists its blobs once instead of looking each up.
  for (const auto& e : front_->Log()) {
    EXPECT_FALSE(e["method"] == "HEAD" && e.value("key", "").find("/blobs/") != std::string::npos) << e.dump();
  }
  EXPECT_EQ(parallel.version.status, kStatusCompleted);
  EXPECT_EQ(parallel.uploaded_blobs, serial.uploaded_blobs);
  EXPECT_EQ(parallel.folders[0].items, serial.folders[0].items);
  EXPECT_EQ(parallel.folders[0].bytes, serial.folders[0].bytes);
  EXPECT_TRUE(parallel.folders[0].failed.empty());
  // Entries are compared field by field through tuples, including modes and times, so an upload
  // order that leaked into the manifest would show as a difference.
  const auto fields = [](const std::vector<ManifestEntry>& entries) {
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::uint32_t, std::int64_t, std::int64_t,
                           std::string, std::string>>
        out;
    for (const auto& e : entries) out.emplace_back(e.path, e.type, e.size, e.mode, e.mtime, e.btime, e.sha256, e.target);
    return out;
  };
  EXPECT_EQ(fields(writer_->ReadManifest({}, parallel.version, drive_.id)),
            fields(writer_->ReadManifest({}, serial.version, drive_.id)));
  std::set<std::string> serial_blobs;
  storage_->ListPrefix({}, BlobsPrefix(serial_task), [&](const ncs::ObjectInfo& o) {
    serial_blobs.insert(o.Key.substr(o.Key.rfind('/') + 1));
  });
  EXPECT_EQ(Blobs(), serial_blobs);
  // uploaded_blobs counts each distinct content once, even though many files share one and may be
  // in transfer together.
  EXPECT_EQ(static_cast<std::int64_t>(Blobs().size()), parallel.uploaded_blobs);
  // This is the first task's data; TearDown knows only the second id.
  storage_->DeletePrefix({}, TaskPrefix(serial_task));

  // A later cycle looks new blobs up, and uploads only the changed file's.
  Write(d / "d1" / "f1", "changed");
  front_->Reset();
  // Content already known is not looked up again: of 240 files only the changed one causes a HEAD,
  // and then one upload.
  const CycleResult next = Cycle();
  EXPECT_EQ(next.uploaded_blobs, 1);
  int heads = 0;
  for (const auto& e : front_->Log()) {
    if (e["method"] == "HEAD" && e.value("key", "").find("/blobs/") != std::string::npos) ++heads;
  }
  EXPECT_EQ(heads, 1);
}

TEST_F(WriterTest, FailedBlobUploadFailsTheCycleAndNoManifestNamesTheBlob) {
  const fs::path d = root_ / "data";
  // Both ways of finding stored blobs are covered: a first cycle lists them all, a later one looks
  // new ones up. The second round needs the version committed at the end of the first.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the task's first cycle" : "a later cycle");
    // The tag changes the text of each file with its own content, so the later cycle has new blobs
    // to upload too.
    const auto files = WriteSmallFiles(d, 60, first ? "one" : "two");
    const std::uint64_t n = first ? 1 : 2;
    // The upload of one blob in the middle of the walk is refused.
    const std::string bad = ncs::Sha256Hex(files.at("/d3/f31"));
    // The rule names the key of one blob and PUT only, so all other uploads go through.
    front_->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/" + Full(BlobKey(task_.basic.id, bad))},
                                    {"fault", "AccessDenied"}, {"method", "PUT"}}}));
    EXPECT_THROW(Cycle(), errs::Error);
    front_->SetFaults(json::array());
    const auto all = writer_->ListVersions({}, task_.basic.id, false);
    ASSERT_EQ(all.size(), n);
    EXPECT_EQ(all.back().status, kStatusInProgress);
    // No manifest was written for the unfinished version. Its record does not lie below this
    // folder, as the list above still found it.
    EXPECT_TRUE(Keys("versions/" + std::to_string(n) + "/").empty());
    EXPECT_FALSE(Blobs().contains(bad));
    // Every committed manifest names stored blobs only.
    for (const auto& v : writer_->ListVersions({}, task_.basic.id)) {
      // Taken once for each version, so the check of every entry needs no request of its own.
      const auto stored = Blobs();
      for (const auto& e : writer_->ReadManifest({}, v, drive_.id)) {
        if (e.type == kItemFile) {
          EXPECT_TRUE(stored.contains(e.sha256)) << e.path;
        }
      }
    }

    // The next cycle commits the version whole.
    const CycleResult r = Cycle();
    // The failed cycle's number is used again: 1 in the first round, 2 in the second.
    EXPECT_EQ(r.version.version, n);
    EXPECT_EQ(r.version.status, kStatusCompleted);
    EXPECT_TRUE(Blobs().contains(bad));
    std::map<std::string, std::string> got;
    for (const auto& e : writer_->ReadManifest({}, r.version, drive_.id)) {
      if (e.type == kItemFile) got[e.path] = e.sha256;
    }
    for (const auto& [path, content] : files) EXPECT_EQ(got[path], ncs::Sha256Hex(content)) << path;
  }
}

// Five folders, one good and four that fail for different reasons, go into one cycle. Each gets
// its own error and the good one is still backed up.
TEST_F(WriterTest, FoldersThatCannotBeBackedUp) {
  Write(root_ / "data" / "x", "x");
  SourceDrive locked = drive_;
  locked.id = model::Uuid::NewRandom();
  locked.locked = true;
  SourceDrive isolated = drive_;
  isolated.id = model::Uuid::NewRandom();
  isolated.nfs_isolated = true;
  SourceDrive gone = drive_;
  gone.id = model::Uuid::NewRandom();
  // The drive exists but the folder on it does not. It gives the same code as a folder without any
  // drive.
  gone.sub = "missing";
  task_.source_dirs = {"/a", "/b", "/c", "/d", "/e"};
  // Sources and source_dirs are matched by position, "/a" with drive_ and "/d" with std::nullopt,
  // and the results come back in that order.
  const CycleResult r = writer_->RunCycle({}, task_, {drive_, locked, isolated, std::nullopt, gone});
  EXPECT_EQ(r.version.status, kStatusPartiallyCompleted);
  EXPECT_FALSE(r.folders[0].err);
  ASSERT_TRUE(r.folders[1].err);
  EXPECT_TRUE(Is(*r.folders[1].err, kNcsDriveLocked));
  EXPECT_TRUE(Is(*r.folders[2].err, kNcsDriveNFSIsolated));
  EXPECT_TRUE(Is(*r.folders[3].err, kSrcNotFound));
  EXPECT_TRUE(Is(*r.folders[4].err, kSrcNotFound));

  // None left: no version, the first folder's reason.
  task_.source_dirs = {"/b", "/d"};
  try {
    writer_->RunCycle({}, task_, {locked, std::nullopt});
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    // The text is the first folder's error followed by the general reason, and the code is the
    // first folder's too. With the two folders swapped it would be that of a folder not found.
    EXPECT_EQ(std::string(e.what()), std::string(ErrNcsDriveLocked().what()) + ": no source drive exists");
    EXPECT_TRUE(Is(e, kNcsDriveLocked));
  }
  // The one version is from the cycle above. The list includes unfinished versions, so it also
  // shows that the failed run wrote no record.
  EXPECT_EQ(writer_->ListVersions({}, task_.basic.id, false).size(), 1u);
}

TEST_F(WriterTest, SourceFolderBelowDriveRootIsWalkedBeneathIt) {
  Write(root_ / "data" / "docs" / "2024" / "r.txt", "r");
  Write(root_ / "data" / "other", "o");
  fs::create_symlink(root_ / "data" / "docs", root_ / "data" / "docs-link");
  SourceDrive sub = drive_;
  sub.sub = "docs";
  const CycleResult r = Cycle({sub});
  std::vector<std::string> paths;
  for (const auto& e : writer_->ReadManifest({}, r.version, drive_.id)) paths.push_back(e.path);
  // Paths stay relative to the drive and not to the source folder, so the folders above the files,
  // "/" and "/docs", are listed as well. "/other" lies outside the source folder and is left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/docs", "/docs/2024", "/docs/2024/r.txt"}));
  // A link as the source folder is not followed.
  sub.sub = "docs-link";
  EXPECT_THROW(Cycle({sub}), errs::Error);
}

TEST_F(WriterTest, HealthCheck) {
  struct Case {
    std::string name;
    std::function<void(WriterTest&)> set;
    std::string want;  // the error text, "" for none
  };
  // Each case changes one thing in the healthy account and names the text CheckHealth must throw.
  // An inactive subscription is told apart by its status: "expired" and "suspended" have their own
  // codes, any other status counts as no subscription.
  const std::vector<Case> cases = {
      {"fine", [](WriterTest&) {}, ""},
      {"no credentials", [](WriterTest& t) { t.credentials_err_ = ncs::ErrNoSubscription(); },
       std::string(ncs::kNoSubscription)},
      {"suspended device", [](WriterTest& t) { t.credentials_err_ = ncs::ErrDeviceSuspended(); },
       std::string(ncs::kDeviceSuspended)},
      {"expired",
       [](WriterTest& t) {
         t.subscription_.is_active = false;
         t.subscription_.status = "expired";
       },
       std::string(ncs::kSubscriptionExpired)},
      {"suspended",
       [](WriterTest& t) {
         t.subscription_.is_active = false;
         t.subscription_.status = "suspended";
       },
       std::string(ncs::kDeviceSuspended)},
      {"inactive", [](WriterTest& t) { t.subscription_.is_active = false; }, std::string(ncs::kNoSubscription)},
      {"quota", [](WriterTest& t) { t.usage_.total_used_bytes = 100; }, std::string(ncs::kQuotaExceeded)},
      {"application quota", [](WriterTest& t) { t.usage_.application_used_bytes = 101; },
       std::string(ncs::kQuotaExceeded)},
  };
  for (const auto& c : cases) {
    // Puts the whole account back before each case, so the order of the cases does not matter.
    subscription_ = {"sub-1", "standard", "active", true, {}, {}, {}};
    usage_ = {0, 10, 100, 10, 100};
    credentials_err_.reset();
    c.set(*this);
    std::string got;
    try {
      writer_->CheckHealth({}, task_.basic.id);
    } catch (const errs::Error& e) {
      got = e.what();
      // The text is the code itself here, so `want` serves for both checks. For the healthy case
      // nothing is thrown and `got` stays empty.
      EXPECT_TRUE(errs::HasCode(e, c.want)) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Looks at a cycle the way the executor does, through the hook: one folder with a bad item and one
// that cannot start.
TEST_F(WriterTest, BackendReportsPerFolderAndEvents) {
  Write(root_ / "data" / "ok", "ok");
  Write(root_ / "data" / "grows", "g");
  on_hashed_ = [&](const std::string& path) {
    if (path == "/grows") std::ofstream(root_ / "data" / "grows", std::ios::app) << "g";
  };
  SourceDrive locked = drive_;
  locked.id = model::Uuid::NewRandom();
  locked.locked = true;
  task_.source_dirs = {"/shared/Team", "/shared/Locked"};
  NCSBackend backend({capture_.Logger(), writer_, std::make_shared<FixedSources>(std::vector<std::optional<SourceDrive>>{drive_, locked}),
                      (root_ / "logs").string()});
  model::RemoteBackupTaskRun run;
  run.run.basic.id = model::Uuid::NewRandom();
  std::vector<std::string> events;
  const auto out = backend.Hook().full_sync({}, {}, task_, run, [&](const SyncEvent& e) {
    events.emplace_back(SyncEventTypeName(e.type));
  });
  EXPECT_FALSE(out.err);
  ASSERT_EQ(out.reports.size(), 2u);
  // A folder with a failed item is reported as started but not successful. The run as a whole has
  // no error and ends in a "success" event, so the reports are the only place where the loss
  // shows.
  EXPECT_FALSE(out.reports[0].success);
  EXPECT_TRUE(out.reports[0].started);
  ASSERT_EQ(out.reports[0].skip_errs.size(), 1u);
  std::ifstream log(out.reports[0].export_log);
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  // One line for each failed item, with path, colon and error code. The log exists because this
  // backend was given a folder for it.
  EXPECT_EQ(text, "/grows: " + std::string(kErrFileChanged) + "\n");
  ASSERT_TRUE(out.reports[1].general_err);
  EXPECT_TRUE(Is(*out.reports[1].general_err, kNcsDriveLocked));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "syncing");
  EXPECT_EQ(events.back(), "success");

  // A cycle that cannot run at all: an "error" event and the run's error.
  task_.source_dirs = {"/shared/Locked"};
  // No log folder this time, and FullSync is called directly instead of through the hook.
  NCSBackend none({capture_.Logger(), writer_, std::make_shared<FixedSources>(std::vector<std::optional<SourceDrive>>{locked}), ""});
  events.clear();
  const auto failed = none.FullSync({}, task_, run, [&](const SyncEvent& e) { events.emplace_back(SyncEventTypeName(e.type)); });
  ASSERT_TRUE(failed.err);
  EXPECT_TRUE(Is(*failed.err, kNcsDriveLocked));
  EXPECT_EQ(events, (std::vector<std::string>{"syncing", "error"}));
}

// The S3 front stopped before a run and in the middle of one: the run fails
// as unreachable, its error event and run error carry the code, and once the
// front is back the next run commits.
// A stopped front's port, held while the front is down so that no other
// process (the tests run side by side) takes it before the front comes back
// on it: connections to it are refused meanwhile. The storage keeps the
// address of its first credentials, so the front must come back on the
// same port.
class HeldPort {
 public:
  explicit HeldPort(int port) : port_(port) {}
  ~HeldPort() { Release(); }
  // Not copyable, because two objects holding one descriptor would close it twice.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // Bound, never listening; retried while the stopped front still has it.
  void Hold() {
    // Up to 200 attempts, 10 ms apart. The front's process may need a moment to let go of the port
    // after it is told to stop.
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Close-on-exec keeps the socket out of any process started meanwhile; an inherited copy
      // would keep the port taken after Release().
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      // Without listen() the port is taken but nothing answers, so the system refuses each
      // connection at once. On success the descriptor stays open until Release().
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      Release();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("hold port " + std::to_string(port_) + ": " + std::strerror(errno));
  }
  void Release() {
    // Can be called at any time and more than once: -1 marks that nothing is held. Hold() uses it
    // to drop a socket that could not be bound.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int port_;
  int fd_ = -1;
};

TEST_F(WriterTest, StoppedFrontMakesTheRunCloudUnreachable) {
  // A front of its own, since the shared one must not be stopped. Its data lie in a folder that
  // survives the restarts, so the version left behind by one run is there for the next.
  const fs::path store = root_ / "own-front";
  auto front = std::make_unique<platform::s3front::Front>(
      platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, store.string(), 0});
  front->CreateBucket(kBucket);
  // Where the front listens now; the storage outlives this test's body.
  auto url = std::make_shared<std::string>(front->URL());
  storage_ = MakeStorage([url] { return *url; });
  writer_ = MakeWriter();
  for (const char* n : {"a", "b", "c"}) Write(root_ / "data" / n, n);
  NCSBackend backend({capture_.Logger(), writer_,
                      std::make_shared<FixedSources>(std::vector<std::optional<SourceDrive>>{drive_}), ""});
  model::RemoteBackupTaskRun run;
  run.run.basic.id = model::Uuid::NewRandom();
  const auto run_once = [&](std::vector<SyncEvent>& events) {
    return backend.FullSync({}, task_, run, [&](const SyncEvent& e) { events.push_back(e); });
  };
  // Checks the same failure at each place where it is reported: the run's error, the last event
  // and the folder's report, through ToErrCode and ClassifyNCSReason. `when` tells the two runs
  // apart in the output.
  const auto expect_unreachable = [&](const SyncOutcome& out, const std::vector<SyncEvent>& events,
                                      const std::string& when) {
    ASSERT_TRUE(out.err) << when;
    EXPECT_EQ(ToErrCode(out.err.get()), kReasonCloudUnreachable) << when << ": " << out.err->what();
    EXPECT_EQ(ClassifyNCSReason(out.err.get()), kReasonCloudUnreachable) << when;
    ASSERT_FALSE(events.empty()) << when;
    EXPECT_EQ(events.back().type, SyncEventType::kError) << when;
    ASSERT_TRUE(events.back().err) << when;
    EXPECT_EQ(ClassifyNCSReason(&*events.back().err), kReasonCloudUnreachable) << when;
    ASSERT_EQ(out.reports.size(), 1u);
    ASSERT_TRUE(out.reports[0].general_err);
    EXPECT_EQ(ToErrCode(&*out.reports[0].general_err), kReasonCloudUnreachable) << when;
  };

  // Stopped before the run; it comes back on the same port.
  const int port = std::stoi(url->substr(url->rfind(':') + 1));
  HeldPort held(port);
  const auto stop_front = [&] {
    front.reset();
    // Taken right after the front is gone. start_front has to give it back first, or the new front
    // could not listen there.
    held.Hold();
  };
  const auto start_front = [&] {
    held.Release();
    front = std::make_unique<platform::s3front::Front>(
        platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, store.string(), port});
  };
  stop_front();
  std::vector<SyncEvent> events;
  expect_unreachable(run_once(events), events, "before the run");

  // Stopped once the first file is read: the version stays "inProgress".
  start_front();
  ASSERT_EQ(front->URL(), *url);
  on_hashed_ = [&](const std::string& path) {
    // Stops the front from inside the walk: the record is already written, and what should follow
    // can no longer be sent.
    if (path == "/a") stop_front();
  };
  events.clear();
  expect_unreachable(run_once(events), events, "in the run");
  on_hashed_ = nullptr;

  // Back again: the left version is there unfinished, the next run commits.
  start_front();
  ASSERT_EQ(front->URL(), *url);
  const auto left = writer_->ListVersions({}, task_.basic.id, false);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].status, kStatusInProgress);
  events.clear();
  const auto ok = run_once(events);
  // The message is built only when the check fails, and then err is set. So reading it through the
  // pointer does no harm on success.
  EXPECT_FALSE(ok.err) << ok.err->what();
  const auto versions = writer_->ListVersions({}, task_.basic.id, false);
  // Still one version: the run took over the unfinished record instead of adding a second.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].status, kStatusCompleted);
  // Done here because this front ends with the test body, before TearDown gets to it.
  storage_->DeletePrefix({}, TaskPrefix(task_.basic.id));
}

// A run's failure as the executor meets it: the health check first, then the
// cycle.
std::shared_ptr<const errs::Error> RunThroughHook(NCSBackend& backend, const model::RemoteBackupTask& task) {
  const ExecuteHook hook = backend.Hook();
  try {
    // A failed check ends the run before the cycle, so an account problem shows up here and not as
    // a failed upload.
    hook.check_health({}, task);
  } catch (const std::exception&) {
    // Turns whatever was caught into the program's error type, codes included, so both ways out of
    // this function can be classified alike. A null result means the run succeeded.
    return std::make_shared<const errs::Error>(errs::FromCurrent());
  }
  model::RemoteBackupTaskRun run;
  run.run.basic.id = model::Uuid::NewRandom();
  return hook.full_sync({}, {}, task, run, {}).err;
}

// Each failure of the account behind a run, through the real account API
// client (no cache) against the family cloud stand-in and the S3 front:
// the run's error code, the client notification's reason and the run
// event.
TEST_F(WriterTest, ReasonCodesOfRunsAgainstTheAccountAPI) {
  platform::ncscloud::Options co;
  co.logger = capture_.Logger();
  // The device and its key must equal what the client sends further down in its CloudStatus, or
  // every case would fail at the sign-in.
  co.device = [] { return std::optional<platform::ncscloud::Device>(platform::ncscloud::Device{"dev-1", "auth-1"}); };
  platform::ncscloud::StandIn cloud(co);
  cloud.Start();
  ncs::APIClientOptions ao;
  ao.base_url = cloud.URL();
  ao.allow_plain_http = true;
  // Without a cache each case sees the account as it was just set, and not the answer of the case
  // before.
  ao.cache_ttl = std::chrono::seconds(0);
  auto api = std::make_shared<ncs::CloudAPIClient>(capture_.Logger(), ao, [](const vask::ctx::Context&) {
    orvane::cloudapi::CloudStatus st;
    st.device_id = "dev-1";
    st.device_auth = "auth-1";
    return st;
  });
  ncs::S3Options so;
  so.allow_plain_http = true;
  // The storage gets its credentials from the account API here and not from the fixture, so a
  // refusal by the API reaches the storage as well.
  storage_ = std::make_shared<ncs::S3Storage>(
      capture_.Logger(), [api](const vask::ctx::Context& ctx) { return api->GetCredentials(ctx); }, so);
  WriterDeps wd;
  wd.log = capture_.Logger();
  wd.storage = storage_;
  wd.api = AccountAPIOf(api);
  writer_ = std::make_shared<Writer>(wd);
  NCSBackend backend({capture_.Logger(), writer_,
                      std::make_shared<FixedSources>(std::vector<std::optional<SourceDrive>>{drive_}), ""});
  Write(root_ / "data" / "f", "f");
  // The event type depends on the kind of remote, as the second argument of ToSysEventType below
  // shows.
  task_.remote.type = "ncs";

  struct Case {
    std::string name;
    std::function<void()> set;
    std::string code;        // the run's error code and the notification's reason; "" for none
    std::string event;       // the run event
  };
  // Checks the answer to each change, so a mistyped route fails here and does not turn a case into
  // a healthy run.
  const auto control = [&](const std::string& method, const std::string& path, const json& body) {
    EXPECT_EQ(cloud.Control(method, path, body.dump()).first, 200) << path;
  };
  // The case that stops the cloud has to stay last, because nothing starts it again. Only the two
  // used-up limits give the event for full storage; every other failure gives the general one.
  const std::vector<Case> cases = {
      {"healthy", [] {}, "", "remoteBackupTaskRunCompleted"},
      {"quota used up", [&] { control("PUT", "/usage", {{"totalUsedBytes", 1099511627776}}); },
       "E_NCS_QUOTA_EXCEEDED", "remoteBackupTaskRunDstStorageFull"},
      {"application limit reached", [&] { control("PUT", "/usage", {{"applicationUsedBytes", 1073741824}}); },
       "E_NCS_QUOTA_EXCEEDED", "remoteBackupTaskRunDstStorageFull"},
      {"subscription expired",
       [&] { control("PUT", "/subscription", {{"isActive", false}, {"status", "expired"}, {"expiredAt", "2026-01-01T00:00:00Z"}}); },
       "E_NCS_SUBSCRIPTION_EXPIRED", "remoteBackupTaskRunFailed"},
      {"subscription suspended", [&] { control("PUT", "/subscription", {{"isActive", false}, {"status", "suspended"}}); },
       "E_NCS_SUSPENDED", "remoteBackupTaskRunFailed"},
      {"no subscription", [&] { control("PUT", "/status", {{"route", "subscription"}, {"status", 404}}); },
       "E_NCS_NO_SUBSCRIPTION", "remoteBackupTaskRunFailed"},
      {"credentials refused, device suspended", [&] { control("PUT", "/access", {{"status", "suspended"}}); },
       "E_NCS_SUSPENDED", "remoteBackupTaskRunFailed"},
      {"credentials refused", [&] { control("PUT", "/status", {{"route", "credentials"}, {"status", 403}}); },
       "E_NCS_NO_SUBSCRIPTION", "remoteBackupTaskRunFailed"},
      {"account API unavailable", [&] { control("PUT", "/status", {{"route", "subscription"}, {"status", 503}}); },
       "E_CLOUD_UNREACHABLE", "remoteBackupTaskRunFailed"},
      {"account API stopped", [&] { cloud.Stop(); }, "E_CLOUD_UNREACHABLE", "remoteBackupTaskRunFailed"},
  };
  for (const auto& c : cases) {
    cloud.Reset();
    // Set after the Reset, which puts the account back to its start, so the credentials name this
    // suite's front and bucket in every case.
    cloud.SetStorage({{"endpoint", front_->URL()}, {"bucket", kBucket}});
    c.set();
    const auto err = RunThroughHook(backend, task_);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->what();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(ToErrCode(err.get()), c.code) << c.name << ": " << err->what();
      EXPECT_EQ(ClassifyNCSReason(err.get()), c.code) << c.name << ": " << err->what();
    }
    // Runs for the healthy case as well: a null error gives the event of a completed run.
    EXPECT_EQ(ToSysEventType(err.get(), "ncs"), c.event) << c.name;
  }
}

TEST_F(WriterTest, ServiceProbesTheCloudSpace) {
  // A service without a writer stands for a device on which the backup is not set up; the probe
  // must say so instead of reporting an empty space.
  Service none({capture_.Logger(), nullptr});
  try {
    none.HasCloudSpaceData({});
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    EXPECT_EQ(std::string(e.what()), kErrNotConfigured);
  }
  Service svc({capture_.Logger(), writer_});
  // Other tests' tasks may be there; a fresh prefix decides for this one.
  storage_->DeletePrefix({}, std::string(kTasksPrefix));
  EXPECT_FALSE(svc.HasCloudSpaceData({}));
  EXPECT_FALSE(svc.HasOrphanedCloudData({}));
  // A prefix without versions is data in the space but no orphaned backup.
  std::istringstream junk("x");
  // The folder has no valid task id and no version. It counts as data, since the space is not
  // empty, but not as a backup somebody could restore.
  storage_->Upload({}, std::string(kTasksPrefix) + "not-a-uuid/x", junk, std::nullopt);
  EXPECT_TRUE(svc.HasCloudSpaceData({}));
  EXPECT_FALSE(svc.HasOrphanedCloudData({}));
  Write(root_ / "data" / "f", "f");
  Cycle();
  EXPECT_TRUE(svc.HasOrphanedCloudData({}));
  // The junk object lies outside this test's task prefix, so TearDown would leave it to the tests
  // that follow.
  storage_->DeletePrefix({}, std::string(kTasksPrefix));
}

// Backs up a small drive once and browses that version. The names mix upper and lower case, the
// sizes differ, and there are two links, one inside the drive and one leading out.
class BrowseTest : public WriterTest {
 public:
  void SetUp() override {
    WriterTest::SetUp();
    const fs::path d = root_ / "data";
    Write(d / "b.txt", "bb");
    Write(d / "a.jpg", std::string(5, 'a'));
    Write(d / "c.mp4", std::string(3, 'c'));
    Write(d / "Zed" / "inner.txt", "inner");
    fs::create_directories(d / "Alpha");
    fs::create_symlink("Zed/inner.txt", d / "to-inner");
    fs::create_symlink("../../etc/passwd", d / "escape");
    version_ = Cycle().version;
    // Answers stay cached for 30 seconds, longer than a test should take. A test that adds a
    // version must call Invalidate to see it.
    browse_ = std::make_unique<BrowseService>(BrowseDeps{capture_.Logger(), writer_,
                                                         [this](const model::Uuid& id) { return id == drive_.id; },
                                                         std::chrono::seconds(30), (root_ / "stage").string()});
  }
  std::vector<std::string> Names(const FolderPage& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.push_back(f.name);
    return out;
  }
  // Asks for the drive's root with no search and no file type. An empty order and a limit of 0
  // take the service's defaults.
  FolderQuery Query(std::string order = "", int limit = 0, std::string cursor = "") {
    return {task_.basic.id, version_.snapshot_id, RootID(drive_.id), "", "", std::move(order), limit, std::move(cursor)};
  }

  VersionRecord version_;
  std::unique_ptr<BrowseService> browse_;
};

TEST_F(BrowseTest, SnapshotsAndDrives) {
  const auto snaps = browse_->ListSnapshots({}, task_.basic.id);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].snapshot_id, version_.snapshot_id);
  // Cached: a new version shows once the cache is invalidated.
  Cycle();
  // Still one, although version 2 is committed: the answer comes from the cache filled by the
  // first call.
  EXPECT_EQ(browse_->ListSnapshots({}, task_.basic.id).size(), 1u);
  browse_->Invalidate(task_.basic.id);
  const auto now = browse_->ListSnapshots({}, task_.basic.id);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].version, 2u);  // newest first
  const auto drives = browse_->ListDrives({}, task_.basic.id, version_.snapshot_id);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].root_folder_id, RootID(drive_.id));
  EXPECT_TRUE(drives[0].restorable);
  EXPECT_EQ(drives[0].backup_time, version_.completed_at);
  EXPECT_THROW(browse_->ListDrives({}, task_.basic.id, model::Uuid::NewRandom()), errs::Error);
}

TEST_F(BrowseTest, FolderOrdersFiltersLimitsAndCursors) {
  struct Case {
    std::string order;
    std::vector<std::string> want;
  };
  // By size the files come as b.txt 2, c.mp4 3 and a.jpg 5, then the links, whose size is the
  // length of their target: 13 for "Zed/inner.txt" and 16 for "../../etc/passwd". Folders come
  // first in every order.
  const std::vector<Case> cases = {
      {"", {"Alpha", "Zed", "a.jpg", "b.txt", "c.mp4", "escape", "to-inner"}},
      {"isDir", {"Alpha", "Zed", "a.jpg", "b.txt", "c.mp4", "escape", "to-inner"}},
      {"name", {"Alpha", "Zed", "a.jpg", "b.txt", "c.mp4", "escape", "to-inner"}},
      {"size", {"Alpha", "Zed", "b.txt", "c.mp4", "a.jpg", "to-inner", "escape"}},
  };
  for (const auto& c : cases) {
    FolderPage p = browse_->GetFolder({}, Query(c.order));
    if (c.order == "size") {
      // Folders and files of equal size keep their name order.
      std::vector<std::string> got = Names(p);
      EXPECT_EQ(got, c.want) << c.order;
    } else {
      EXPECT_EQ(Names(p), c.want) << c.order;
    }
    EXPECT_TRUE(p.next_token.empty());
  }
  // Times depend on how fast the set-up ran, so only the number of entries is checked for these
  // two orders.
  EXPECT_EQ(browse_->GetFolder({}, Query("modifyTime")).files.size(), 7u);
  EXPECT_EQ(browse_->GetFolder({}, Query("createdTime")).files.size(), 7u);

  // Pages of two, continued by the cursor of the same order only.
  FolderPage first = browse_->GetFolder({}, Query("name", 2));
  EXPECT_EQ(Names(first), (std::vector<std::string>{"Alpha", "Zed"}));
  ASSERT_FALSE(first.next_token.empty());
  FolderPage second = browse_->GetFolder({}, Query("name", 2, first.next_token));
  EXPECT_EQ(Names(second), (std::vector<std::string>{"a.jpg", "b.txt"}));
  // Four queries to refuse: a good cursor used with another order, two strings that are no cursor,
  // and an order that does not exist. A cursor belongs to its order, since the place it marks
  // means nothing in another one.
  for (const auto& [order, cursor] : std::vector<std::pair<std::string, std::string>>{
           {"size", first.next_token}, {"name", "!!!"}, {"name", "eyJ4IjoxfQ"}, {"owner", ""}}) {
    try {
      browse_->GetFolder({}, Query(order, 2, cursor));
      ADD_FAILURE() << order << " " << cursor;
    } catch (const errs::Error& e) {
      EXPECT_EQ(e.kind(), errs::Kind::kInvalid);
      EXPECT_TRUE(errs::HasCode(e, kErrInvalidScope)) << e.what();
    }
  }

  // Filters.
  FolderQuery q = Query("name");
  q.search = "A";
  // The search ignores case and matches anywhere in the name: "A" finds "Alpha" and "a.jpg", and
  // "escape" through the letter in its middle.
  EXPECT_EQ(Names(browse_->GetFolder({}, q)), (std::vector<std::string>{"Alpha", "a.jpg", "escape"}));
  q.search.clear();
  q.file_type = "video";
  EXPECT_EQ(Names(browse_->GetFolder({}, q)), (std::vector<std::string>{"c.mp4"}));

  // A file as the parent is no folder; an unknown item neither.
  q = Query("name");
  q.parent_id = ItemID(drive_.id, "/b.txt");
  EXPECT_THROW(browse_->GetFolder({}, q), errs::Error);
  q.parent_id = ItemID(drive_.id, "/nothing");
  try {
    browse_->GetFolder({}, q);
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    EXPECT_TRUE(errs::HasCode(e, kErrItemNotFound));
  }
  q.parent_id = ItemID(drive_.id, "/Zed");
  EXPECT_EQ(Names(browse_->GetFolder({}, q)), (std::vector<std::string>{"inner.txt"}));

  // Limits: 0 means 1000, above 5000 means 5000 (seen through the cursor).
  EXPECT_TRUE(browse_->GetFolder({}, Query("name", 0)).next_token.empty());
  // Seven entries fit on one page under either limit, so there is nothing to continue.
  EXPECT_TRUE(browse_->GetFolder({}, Query("name", 99999)).next_token.empty());
}

TEST_F(BrowseTest, ItemDetails) {
  const FileInfo inner = browse_->GetItem({}, task_.basic.id, version_.snapshot_id, ItemID(drive_.id, "/Zed/inner.txt"));
  EXPECT_EQ(inner.fullpath, "/Zed/inner.txt");
  EXPECT_EQ(inner.entry.extension, "txt");
  EXPECT_EQ(inner.entry.type, "document");
  // The parents run from the root down to the folder that holds the item; the item itself is not
  // among them.
  EXPECT_EQ(inner.parent_ids, (std::vector<std::string>{RootID(drive_.id), ItemID(drive_.id, "/Zed")}));
  const FileInfo root = browse_->GetItem({}, task_.basic.id, version_.snapshot_id, RootID(drive_.id));
  EXPECT_TRUE(root.entry.is_dir);
  EXPECT_EQ(root.num_types.at("folder"), 2);
  // The counts cover the whole tree and not just the top level: the two documents are "/b.txt" and
  // "/Zed/inner.txt".
  EXPECT_EQ(root.num_types.at("document"), 2);
  EXPECT_EQ(root.num_types.at("symlink"), 2);
}

TEST_F(BrowseTest, ServesVerifiedContentOnly) {
  vask::http::server::testing::TestServer server([&](vask::http::server::ResponseWriter& w,
                                                     vask::http::server::Request& r) {
    try {
      // The item's id travels in a header of the test's own, so one handler serves every case.
      // Errors become 400 for an invalid request and 500 for the rest, which lets the checks below
      // tell them apart.
      browse_->ServeFileContent({}, task_.basic.id, version_.snapshot_id, r.headers.Get("X-Item"), r, w);
    } catch (const errs::Error& e) {
      w.WriteHeader(e.kind() == errs::Kind::kInvalid ? 400 : 500);
      w.Write(e.what());
    }
  });
  const auto get = [&](const std::string& path, const std::string& range = "") {
    vask::http::server::Headers h;
    h.Set("X-Item", ItemID(drive_.id, path));
    if (!range.empty()) h.Set("Range", range);
    return vask::http::server::testing::Do(server.Port(), "GET", "/", h);
  };
  auto r = get("/Zed/inner.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "inner");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''inner.txt");
  r = get("/Zed/inner.txt", "bytes=1-3");
  EXPECT_EQ(r.status, 206);
  // Both ends of a range are included, so bytes 1 to 3 of "inner" are "nne".
  EXPECT_EQ(r.body, "nne");
  // A link inside the drive is followed; one leading out is no file.
  EXPECT_EQ(get("/to-inner").body, "inner");
  EXPECT_EQ(get("/escape").status, 400);
  EXPECT_EQ(get("/Zed").status, 400);

  // A blob changed in the store by hand: nothing of it is served.
  const fs::path stored = data_ / kBucket / (Full(BlobKey(task_.basic.id, ncs::Sha256Hex("inner"))) + "._S3rver_object");
  ASSERT_TRUE(fs::exists(stored)) << stored;
  // Five bytes like the content before, so the size does not give the change away and only the
  // hash can.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << "INNER";
  r = get("/Zed/inner.txt");
  // A status of 500 can only be sent before the first byte of the body, so the whole blob has to
  // be checked before the answer starts.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("INNER"), std::string::npos);
  EXPECT_NE(r.body.find(kErrContentMismatch), std::string::npos);
}

// Returns what the command printed. A command that cannot be started gives "", which fails any
// comparison with a real listing.
std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (const auto n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Read(const fs::path& p) {
  // A file that is not there reads as "", just like an empty one. Where that matters, the tests
  // check the set of names as well.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The calls a notifier heard; Hold makes the call that waits block until
// released.
class CallLog {
 public:
  // The flag changes under the lock, so a waiting worker cannot miss it; waking it after the lock
  // is released lets it go on at once.
  void Hold(bool h) {
    {
      std::lock_guard lk(mu_);
      hold_ = h;
    }
    cv_.notify_all();
  }
  // Returns a copy, since the worker may add calls while the test looks at the result.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 protected:
  void Add(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  void WaitWhileHeld() {
    std::unique_lock lk(mu_);
    // The condition is checked again after each wake-up, so a spurious one does not let the worker
    // through. When nothing is held it returns at once.
    cv_.wait(lk, [&] { return !hold_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::string> calls_;
};

// Records the restore notifications; OnIdle may hold the worker.
class RecordingNotifier : public RestoreNotifier, public CallLog {
 public:
  void OnIdle(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&, const std::string& name,
              const std::string&) override {
    // Noted before the wait, so the call is in the list even while the worker is held.
    Add("idle " + name);
    WaitWhileHeld();
  }
  // Left out of the list: how often progress is reported depends on the data, and the tests
  // compare the list as a whole.
  void OnInProgress(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&, const std::string&,
                    const std::string&, int) override {}
  void OnDriveSuccessful(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                         const std::string& name, const std::string& v) override {
    Add("drive successful " + name + " " + v);
  }
  void OnDrivePartiallySuccessful(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                                  const std::string& name, const std::string&, const std::vector<std::string>&,
                                  const std::string& log) override {
    Add("drive partially successful " + name);
    log_ = log;
  }
  void OnDriveFailed(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                     const std::string& name, const std::string&, const std::vector<std::string>&,
                     const std::string&) override {
    Add("drive failed " + name);
  }
  void OnDriveCancelled(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                        const std::string& name, const std::string&) override {
    Add("drive cancelled " + name);
  }
  void OnItemInProgress(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                        const RestoreSubjectType&, const std::string&, const std::string&) override {}
  void OnItemSuccessful(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                        const RestoreSubjectType& kind, const std::string& name, const std::string&) override {
    Add("item successful " + kind + " " + name);
  }
  void OnItemPartiallySuccessful(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                                 const RestoreSubjectType& kind, const std::string& name, const std::string&,
                                 const std::vector<std::string>&, const std::string&) override {
    Add("item partially successful " + kind + " " + name);
  }
  void OnItemFailed(const model::Uuid&, const model::Uuid&, const model::Uuid&, const DriveType&,
                    const RestoreSubjectType& kind, const std::string& name, const std::string&,
                    const std::vector<std::string>&, const std::string&) override {
    Add("item failed " + kind + " " + name);
  }
  std::string log_;
};

// Restores a backed-up drive into an empty folder of its own, with the progress kept in a real
// database. The source stays as it was and can be compared with the result.
class RestoreTest : public WriterTest {
 public:
  void SetUp() override {
    WriterTest::SetUp();
    const auto server = vask::database::testing::RequireServer();
    // Without a database server the set-up stops here and pg_ stays null. Every test of this
    // fixture therefore begins with a check of pg_ before it touches the other members.
    if (!server) return;
    pg_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    pg_->Migrate(SUNDREL_MIGRATIONS_DIR);
    store_ = std::make_shared<RestoreStore>(pg_->Open());
    const fs::path d = root_ / "data";
    Write(d / "keep.txt", "backed up");
    Write(d / "Zed" / "inner.txt", "inner");
    Write(d / "Zed" / "deep" / "x.bin", "xx");
    fs::create_symlink("Zed/inner.txt", d / "link");
    version_ = Cycle().version;
    target_ = root_ / "target";
    fs::create_directories(target_);
    notifier_ = std::make_shared<RecordingNotifier>();
    RestoreDeps rd;
    rd.log = capture_.Logger();
    rd.writer = writer_;
    rd.store = store_;
    // Only the fixture's drive has somewhere to go; any other id has no target. The folder is read
    // on each call through `this`.
    rd.target = [this](const model::Uuid& id) -> std::optional<RestoreTarget> {
      if (id != drive_.id) return std::nullopt;
      return RestoreTarget{target_.string(), false};
    };
    rd.notifier = notifier_;
    rd.log_dir = (root_ / "restore-logs").string();
    restores_ = std::make_unique<RestoreManager>(rd);
  }
  void TearDown() override {
    // A test may have ended early with the worker still waiting in OnIdle. It is let go before the
    // manager is destroyed, and the manager goes before the folders it writes to.
    if (notifier_) notifier_->Hold(false);
    restores_.reset();
    WriterTest::TearDown();
  }
  // Fills in the scope for "drives" and "task". For "items" the test adds the ids itself, and an
  // unknown scope is passed on unchanged so that its refusal can be tested.
  CreateRestorationRequest Request(std::string scope, std::string conflict) {
    CreateRestorationRequest r;
    r.TaskID = task_.basic.id;
    r.SourceVersionID = version_.version;
    r.SourceSnapshotID = version_.snapshot_id;
    r.ScopeType = std::move(scope);
    if (r.ScopeType == "drives") r.Scope.drive_ids = {drive_.id};
    if (r.ScopeType == "task") r.Scope.whole_task = true;
    r.ConflictResolution = std::move(conflict);
    r.TriggeredByUserID = model::Uuid::NewRandom();
    return r;
  }
  model::RemoteBackupRestoration RunToEnd(const CreateRestorationRequest& req) {
    const auto id = restores_->CreateRestoration({}, req);
    // CreateRestoration only starts the work. The row is read after Wait, when its status is
    // final.
    restores_->Wait();
    return store_->Get(id);
  }

  std::unique_ptr<vask::database::testing::TempDatabase> pg_;
  std::shared_ptr<RestoreStore> store_;
  VersionRecord version_;
  fs::path target_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::unique_ptr<RestoreManager> restores_;
};

TEST_F(RestoreTest, SkipKeepsExistingFilesAndLinksComeBackAsLinks) {
  if (!pg_) return;
  Write(target_ / "keep.txt", "newer local content");
  const auto row = RunToEnd(Request("task", "skip"));
  // A file skipped because it exists is not a failure, so the result is still successful although
  // keep.txt was not restored.
  EXPECT_EQ(row.status, model::kRestoreStatusSuccessful);
  EXPECT_EQ(Read(target_ / "keep.txt"), "newer local content");
  EXPECT_EQ(Read(target_ / "Zed" / "inner.txt"), "inner");
  EXPECT_EQ(Read(target_ / "Zed" / "deep" / "x.bin"), "xx");
  EXPECT_TRUE(fs::is_symlink(target_ / "link"));
  // The link comes back with its relative target as text, so it now leads to the file in the
  // target tree.
  EXPECT_EQ(fs::read_symlink(target_ / "link"), "Zed/inner.txt");
  EXPECT_EQ(notifier_->Calls(), (std::vector<std::string>{"idle Team", "drive successful Team 1"}));
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(target_)) {
    EXPECT_EQ(e.path().filename().string().find(".ncsrestore-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(store_->ActiveRestoreStatusForTask(task_.basic.id), "");
}

TEST_F(RestoreTest, OverwriteWithTamperedBlobKeepsTheOldFile) {
  if (!pg_) return;
  Write(target_ / "keep.txt", "old local");
  Write(target_ / "Zed" / "inner.txt", "local inner");
  const fs::path stored = data_ / kBucket / (Full(BlobKey(task_.basic.id, ncs::Sha256Hex("backed up"))) + "._S3rver_object");
  ASSERT_TRUE(fs::exists(stored));
  // Nine bytes like "backed up", so the size matches and only the hash shows the change. The old
  // file must survive, which means the new content has to be checked before it takes the old one's
  // place.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << "tampered!";
  const auto row = RunToEnd(Request("drives", "overwrite"));
  EXPECT_EQ(row.status, model::kRestoreStatusPartiallySuccessful);
  EXPECT_EQ(row.progress_failed, 1);
  EXPECT_EQ(Read(target_ / "keep.txt"), "old local");
  EXPECT_EQ(Read(target_ / "Zed" / "inner.txt"), "inner");  // verified content replaced it
  EXPECT_EQ(notifier_->Calls().back(), "drive partially successful Team");
  auto log = restores_->OpenDriveErrorLog({}, row.basic.id, drive_.id);
  char buf[512] = {};
  // One byte fewer than the buffer, which was filled with zeros, so the text ends in a null
  // whatever is read.
  const auto n = ::read(log.file.Get(), buf, sizeof(buf) - 1);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("/keep.txt: " + std::string(kErrContentMismatch)), std::string::npos) << buf;
  // The same failure in its two forms: the download reads as "path: error", the file on disk is
  // CSV with a header line and quoted fields.
  EXPECT_EQ(Read(root_ / "restore-logs" / row.basic.id.String() / (drive_.id.String() + ".csv")),
            "path,error\n\"/keep.txt\",\"" + std::string(kErrContentMismatch) + "\"\n");
  // A drive that is not part of the restoration and a restoration that does not exist are both
  // refused.
  EXPECT_THROW(restores_->OpenDriveErrorLog({}, row.basic.id, model::Uuid::NewRandom()), errs::Error);
  EXPECT_THROW(restores_->OpenDriveErrorLog({}, model::Uuid::NewRandom(), drive_.id), errs::Error);
}

TEST_F(RestoreTest, ManyFilesComeBackByteIdenticalWithDownloadsSideBySide) {
  if (!pg_) return;
  const fs::path d = root_ / "data";
  WriteSmallFiles(d, 150, "restored");
  Write(d / "d2" / "big.bin", std::string(3 << 20, 'b'));
  // Other permission bits than a new file gets by default, so a restore that forgot them would
  // differ in at least this file.
  fs::permissions(d / "d4" / "f4", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // File 76 has content of its own (76 divides by neither 5 nor 11), so spoiling its blob harms
  // one file only. With a shared content the count of one failure would be wrong.
  const std::string unique = Read(d / "d6" / "f76");
  version_ = Cycle().version;
  // One blob in the middle no longer holds its content.
  const fs::path stored = data_ / kBucket / (Full(BlobKey(task_.basic.id, ncs::Sha256Hex(unique))) + "._S3rver_object");
  ASSERT_TRUE(fs::exists(stored));
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << "tampered!";

  // Holds blob requests only, so the manifest is still read and the downloads can begin. The rule
  // has to be set before the restoration starts.
  HoldBlobs("GET");
  const auto id = restores_->CreateRestoration({}, Request("task", "overwrite"));
  ExpectHeldThenRelease(kDefaultBlobTransfers);
  restores_->Wait();
  const auto row = store_->Get(id);
  EXPECT_EQ(row.status, model::kRestoreStatusPartiallySuccessful);
  EXPECT_EQ(row.progress_failed, 1);
  EXPECT_EQ(row.progress_processed + row.progress_failed, row.progress_total);
  EXPECT_EQ(Read(root_ / "restore-logs" / row.basic.id.String() / (drive_.id.String() + ".csv")),
            "path,error\n\"/d6/f76\",\"" + std::string(kErrContentMismatch) + "\"\n");

  // Every other file is back whole, with its permission bits; nothing else
  // (no temporary file) is in the target.
  std::set<std::string> want, got;
  for (const auto& e : fs::recursive_directory_iterator(d)) {
    const std::string rel = fs::relative(e.path(), d).string();
    if (rel == "d6/f76") continue;
    want.insert(rel);
    // is_regular_file follows links, so the link has to be ruled out separately. Its name is still
    // in `want`.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    EXPECT_EQ(Read(target_ / rel), Read(e.path())) << rel;
    EXPECT_EQ(fs::status(target_ / rel).permissions(), e.status().permissions()) << rel;
  }
  for (const auto& e : fs::recursive_directory_iterator(target_)) got.insert(fs::relative(e.path(), target_).string());
  // Equal sets mean that nothing is lacking but the spoiled file, and that nothing was added, such
  // as a temporary file of the failed download.
  EXPECT_EQ(got, want);
}

TEST_F(RestoreTest, LinkInTheTargetTreeIsNeverFollowed) {
  if (!pg_) return;
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  Write(outside / "inner.txt", "outside file");
  // A folder of the backup meets a link of the same name that leads out of the target. Following
  // it would overwrite inner.txt outside, and would create "deep" there.
  fs::create_symlink(outside, target_ / "Zed");
  const auto row = RunToEnd(Request("task", "overwrite"));
  // What lies below the link counts as failed, and the rest of the drive is restored.
  EXPECT_EQ(row.status, model::kRestoreStatusPartiallySuccessful);
  EXPECT_EQ(Read(outside / "inner.txt"), "outside file");
  EXPECT_FALSE(fs::exists(outside / "deep"));
  EXPECT_TRUE(fs::is_symlink(target_ / "Zed"));
  EXPECT_EQ(Read(target_ / "keep.txt"), "backed up");
}

TEST_F(RestoreTest, ItemsUnderARestorePath) {
  if (!pg_) return;
  auto req = Request("items", "skip");
  // One item exists and one does not, so the restoration ends partially successful and each item
  // gets its own notification.
  req.Scope.item_ids = {ItemID(drive_.id, "/Zed"), ItemID(drive_.id, "/missing")};
  req.RestorePath = "restored/here";
  const auto row = RunToEnd(req);
  EXPECT_EQ(row.status, model::kRestoreStatusPartiallySuccessful);
  // The chosen folder keeps its own name below the restore path, and the folders of that path are
  // created.
  EXPECT_EQ(Read(target_ / "restored" / "here" / "Zed" / "deep" / "x.bin"), "xx");
  EXPECT_FALSE(fs::exists(target_ / "keep.txt"));
  EXPECT_EQ(notifier_->Calls(), (std::vector<std::string>{"item successful folder Zed", "item failed file missing"}));
  // Paths that climb out, at the start or in the middle, and one with a line break are refused
  // when the restoration is created, before anything is written.
  for (const std::string& bad : {std::string("../up"), std::string("/a/../b"), std::string("a\nb")}) {
    req.RestorePath = bad;
    EXPECT_THROW(restores_->CreateRestoration({}, req), errs::Error) << bad;
  }
}

TEST_F(RestoreTest, ConflictsCancelAndUnknowns) {
  if (!pg_) return;
  // Keeps the first restoration in OnIdle. Without it the worker could finish before the second
  // request, and there would be no conflict to see.
  notifier_->Hold(true);
  const auto id = restores_->CreateRestoration({}, Request("task", "skip"));
  EXPECT_TRUE(restores_->IsRestoring(task_.basic.id));
  EXPECT_FALSE(store_->ActiveRestoreStatusForTask(task_.basic.id).empty());
  try {
    restores_->CreateRestoration({}, Request("task", "skip"));
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    EXPECT_EQ(e.kind(), errs::Kind::kConflict);
  }
  // Cancelled while the worker is held, so it finds the request waiting when it goes on and has
  // not restored the drive yet.
  restores_->CancelRestoration({}, id);
  notifier_->Hold(false);
  restores_->Wait();
  EXPECT_EQ(store_->Get(id).status, model::kRestoreStatusCancelled);
  EXPECT_EQ(notifier_->Calls().back(), "drive cancelled Team");
  try {
    // A cancelled restoration is at its end and cannot be cancelled again. That code differs from
    // the one for an id nobody knows.
    restores_->CancelRestoration({}, id);
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    EXPECT_TRUE(errs::HasCode(e, kErrRestorationTerminal));
  }
  try {
    restores_->CancelRestoration({}, model::Uuid::NewRandom());
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    EXPECT_TRUE(errs::HasCode(e, kErrRestorationNotFound));
  }
  // An unknown version.
  auto req = Request("task", "skip");
  req.SourceVersionID = 9;
  try {
    restores_->CreateRestoration({}, req);
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    // rfind with position 0 can only match at the start, so this tests how the text begins.
    EXPECT_EQ(std::string(e.what()).rfind("fetch snapshot: ", 0), 0u) << e.what();
    EXPECT_TRUE(errs::HasCode(e, kErrSnapshotNotFound));
  }
  req = Request("sideways", "skip");
  EXPECT_THROW(restores_->CreateRestoration({}, req), errs::Error);
  req = Request("task", "merge");
  EXPECT_THROW(restores_->CreateRestoration({}, req), errs::Error);
}

class HeldDeleteNotifier : public DeleteNotifier, public CallLog {
 public:
  void OnIdle(const model::Uuid&, const model::Uuid&, const std::string& name) override { Add("idle " + name); }
  void OnInProgress(const model::Uuid&, const model::Uuid&, const std::string& name) override {
    Add("in progress " + name);
    // Holds the worker in the middle of the deletion, which lets the test look at the task while
    // it is in the delete flow.
    WaitWhileHeld();
  }
  void OnSuccessful(const model::Uuid&, const model::Uuid&, const std::string& name) override {
    Add("successful " + name);
  }
  void OnFailed(const model::Uuid&, const model::Uuid&, const std::string& name, const std::exception*) override {
    Add("failed " + name);
  }
};

TEST_F(RestoreTest, WipeDeletesTheTaskPrefixAndTheSoftDeletedRow) {
  if (!pg_) return;
  auto db = pg_->Open();
  // The row carries a deletion time, as a task has after the user removed it. The wipe has to find
  // it in spite of that and then remove the row itself.
  db->Exec("INSERT INTO remote_backup_tasks (id, name, remote_type, deleted_at) VALUES ($1, $2, 'ncs', now())",
           {task_.basic.id.String(), task_.name});
  // Another task's data stay.
  model::RemoteBackupTask other = task_;
  other.basic.id = model::Uuid::NewRandom();
  writer_->RunCycle({}, other, {drive_});

  auto notifier = std::make_shared<HeldDeleteNotifier>();
  bool restoring = false, backing_up = false;
  DeleteService deletes({capture_.Logger(), writer_, db, notifier,
                         [&](const model::Uuid&) { return restoring; }, [&](const model::Uuid&) { return backing_up; },
                         nullptr});
  // Each flag alone must be enough to refuse the wipe, so one is set at a time and cleared again.
  for (bool* busy : {&restoring, &backing_up}) {
    *busy = true;
    try {
      deletes.DeleteAllData({}, task_.basic.id);
      ADD_FAILURE();
    } catch (const errs::Error& e) {
      EXPECT_EQ(e.kind(), errs::Kind::kConflict);
    }
    *busy = false;
  }
  EXPECT_THROW(deletes.DeleteAllData({}, model::Uuid::NewRandom()), errs::Error);

  notifier->Hold(true);
  const auto id = deletes.DeleteAllData({}, task_.basic.id);
  EXPECT_TRUE(deletes.IsTaskInDeleteFlow({}, task_.basic.id));
  // The first wipe is held in progress, so a second one for the same task is refused.
  EXPECT_THROW(deletes.DeleteAllData({}, task_.basic.id), errs::Error);
  notifier->Hold(false);
  deletes.Wait();
  EXPECT_FALSE(deletes.IsTaskInDeleteFlow({}, task_.basic.id));
  EXPECT_TRUE(Keys().empty());
  EXPECT_FALSE(writer_->ListVersions({}, other.basic.id).empty());
  EXPECT_FALSE(db->QueryRow("SELECT 1 FROM remote_backup_tasks WHERE id = $1", {task_.basic.id.String()}));
  // The task's row is gone but the run that DeleteAllData returned stays, with its status and
  // trigger, as a trace of the wipe.
  const auto marker = db->QueryRow("SELECT status, trigger FROM remote_backup_task_runs WHERE id = $1", {id.String()});
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Get<std::string>(0), "deleted");
  EXPECT_EQ(marker->Get<std::string>(1), "wipe");
  EXPECT_EQ(notifier->Calls(), (std::vector<std::string>{"idle nightly", "in progress nightly", "successful nightly"}));
  // A stale marker left by an earlier process keeps the task in its flow.
  db->Exec("INSERT INTO remote_backup_task_runs (id, trigger, status, task_id) VALUES ($1, 'wipe', 'deleting', $2)",
           {model::Uuid::NewRandom().String(), other.basic.id.String()});
  EXPECT_TRUE(deletes.IsTaskInDeleteFlow({}, other.basic.id));
  // The other task's objects are outside TearDown's reach, which knows only task_.
  storage_->DeletePrefix({}, TaskPrefix(other.basic.id));
}

TEST_F(BrowseTest, ArchivesOfItemsAndDrives) {
  const fs::path pool = root_ / "pool" / ".srv" / ".sundrel";
  // The manager wants a shared pointer, while the fixture owns the service through a unique one.
  // The empty deleter lends it without a second delete; `archives` is local and ends before
  // browse_ does.
  ArchiveManager archives({capture_.Logger(), writer_, std::shared_ptr<BrowseService>(browse_.get(), [](BrowseService*) {}),
                           [&] { return pool.string(); }, nullptr});
  // The name holds slashes and "..", which must not end up in a path: the status shows a name
  // without any slash.
  ArchiveRequest req{task_.basic.id, version_.snapshot_id, {}, {ItemID(drive_.id, "/Zed"), ItemID(drive_.id, "/b.txt")},
                     "my/../photos", "user-1"};
  const auto id = archives.CreateArchive({}, req);
  archives.Wait();
  const ArchiveStatus st = archives.GetArchive(id);
  EXPECT_EQ(st.status, kArchiveReady);
  EXPECT_EQ(st.name.find('/'), std::string::npos);
  const fs::path file = pool / ".ncsbackup-archives" / id.String() / st.name;
  ASSERT_TRUE(fs::exists(file)) << file;
  // Written under a temporary name, which is gone once the zip has its own.
  EXPECT_FALSE(fs::exists(file.parent_path() / ".archive.partial"));
  const std::string listing = CommandOutput("unzip -Z1 '" + file.string() + "'");
  // A chosen folder brings its name and its content, a chosen file just its name. "Alpha" and the
  // other entries were not asked for.
  EXPECT_EQ(listing, "Zed/\nZed/inner.txt\nb.txt\n");
  EXPECT_EQ(CommandOutput("unzip -p '" + file.string() + "' Zed/inner.txt"), "inner");

  // The download, then the archive's removal with its staging folder.
  vask::http::server::testing::TestServer server([&](vask::http::server::ResponseWriter& w,
                                                     vask::http::server::Request& r) {
    archives.DownloadArchive({}, id, r, w);
  });
  const auto got = vask::http::server::testing::Do(server.Port(), "GET", "/");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(got.body, Read(file));
  // Cancelling an archive that is ready deletes it, and a second call no longer finds it.
  archives.CancelArchive({}, id);
  EXPECT_FALSE(fs::exists(file.parent_path()));
  try {
    archives.CancelArchive({}, id);
    ADD_FAILURE();
  } catch (const errs::Error& e) {
    EXPECT_TRUE(errs::HasCode(e, kErrArchiveNotFound));
  }

  // A hand-made version whose manifest holds "../../x": that item only is
  // left out.
  VersionRecord v2 = version_;
  v2.version = 2;
  // Its own snapshot id, or the request could not tell this version from the one it was copied
  // from.
  v2.snapshot_id = model::Uuid::NewRandom();
  // The hash of b.txt's content, whose blob the first cycle stored. Both entries can thus be
  // downloaded, and only the path decides which one is left out.
  const std::string sha = ncs::Sha256Hex("bb");
  std::istringstream man(EncodeManifest({{"/", "dir", 0, 0755, 1, 0, "", ""},
                                         {"/b.txt", "file", 2, 0644, 1, 0, sha, ""},
                                         {"/../../x", "file", 2, 0644, 1, 0, sha, ""}}));
  // Manifest first and record second, the order a cycle keeps as well: a version counts from the
  // moment its record is there.
  storage_->Upload({}, ManifestKey(task_.basic.id, 2, drive_.id), man, std::nullopt);
  std::istringstream rec(EncodeVersion(v2));
  storage_->Upload({}, VersionKey(task_.basic.id, 2), rec, std::nullopt);
  browse_->Invalidate(task_.basic.id);
  const auto id2 = archives.CreateArchive({}, {task_.basic.id, v2.snapshot_id, {drive_.id}, {}, "", "user-1"});
  archives.Wait();
  const ArchiveStatus st2 = archives.GetArchive(id2);
  EXPECT_EQ(st2.status, kArchiveReady);
  ASSERT_EQ(st2.failed.size(), 1u);
  EXPECT_EQ(st2.failed[0].path, "\"/../../x\"");
  // No name was given, so it is made from the task's name and the version number. Since a whole
  // drive was chosen, the entries lie below the drive's name, "Team/".
  EXPECT_EQ(st2.name, "nightly_v2.zip");
  EXPECT_EQ(CommandOutput("unzip -Z1 '" + (pool / ".ncsbackup-archives" / id2.String() / st2.name).string() + "'"), "Team/b.txt\n");
  // No pool: refused.
  ArchiveManager none({capture_.Logger(), writer_, std::shared_ptr<BrowseService>(browse_.get(), [](BrowseService*) {}),
                       [] { return std::string(); }, nullptr});
  EXPECT_THROW(none.CreateArchive({}, req), errs::Error);
}

// A staging file system too small for the zip: the archive fails, and its
// folder holds no zip under the archive's name (nor the temporary one).
TEST_F(BrowseTest, AnArchiveThatCannotBeWrittenFailsAndLeavesNoZip) {
  const fs::path mnt = root_ / "small";
  fs::create_directories(mnt);
  // Mounting needs rights that a test run may lack; then the test is skipped rather than failed.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1536k") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path p;
    // Detaches the file system even if a file on it is still open. The object is declared before
    // the manager, so the unmount comes after the manager is destroyed and before TearDown deletes
    // the folder.
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  std::mt19937 rng(7);
  std::string big(1 << 20, '\0');
  // Random bytes hardly shrink in a zip, so the archive stays as large as the file. The fixed seed
  // gives the same bytes on every run.
  for (auto& ch : big) ch = static_cast<char>(rng());
  Write(root_ / "data" / "big.bin", big);
  const VersionRecord v = Cycle().version;
  browse_->Invalidate(task_.basic.id);
  ArchiveManager archives({capture_.Logger(), writer_, std::shared_ptr<BrowseService>(browse_.get(), [](BrowseService*) {}),
                           [&] { return mnt.string(); }, nullptr});
  const auto id = archives.CreateArchive({}, {task_.basic.id, v.snapshot_id, {drive_.id}, {}, "full", "user-1"});
  archives.Wait();
  const ArchiveStatus st = archives.GetArchive(id);
  // The failure shows in the status and not as an exception: CreateArchive has already returned
  // the id when the space runs out.
  EXPECT_EQ(st.status, kArchiveFailed);
  const fs::path folder = mnt / ".ncsbackup-archives" / id.String();
  EXPECT_FALSE(fs::exists(folder / "full.zip"));
  EXPECT_FALSE(fs::exists(folder / ".archive.partial"));
}

}  // namespace
}  // namespace sundrel::remotebackup::ncsbackup
