// The cloud storage handlers over real sockets with a real PostgreSQL: the
// information route's status folding against the account API stand-in,
// and the listing and import of cloud tasks from the S3 front over s3rver,
// holding the task and unit objects as the cloud copy writes them for
// another console of the account.

#include "internal/api/m365backupapi/cloud_handlers.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/m365cloud/m365cloud.h"
#include "internal/notification/manager.h"
#include "internal/ncs/api_client.h"
#include "internal/ncs/ncs.h"
#include "internal/ncs/storage.h"
#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/cloud/keys.h"
#include "internal/protect/m365backup/cloud/objects.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/service/cloud_import.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "internal/protect/m365backup/service/service_testing.h"
#include "internal/zdpath/service_path.h"
#include "platform/ncscloud/standin.h"
#include "platform/s3front/front.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
namespace cloud = protect::m365backup::cloud;
using protect::m365backup::store::testing::kTenant;
using namespace std::chrono_literals;

// Requests at the front are addressed as bucket, slash, prefix, key. The fault rules further down
// rely on this: they match on ncs-consoles/consoles/dev-1/m365backup/ or on the bucket alone.
constexpr const char* kBucket = "ncs-consoles";
constexpr const char* kPrefix = "consoles/dev-1/";
// Must be a well-formed UUID: the import answers 400 to anything else, and the queries below cast
// it with ::uuid.
constexpr const char* kCloudTask = "5b0c2f4e-8a41-4d7e-9c3a-2f1e6d7b8a90";

// One S3 front per test suite, its objects in a temporary folder.
struct SuiteFront {
  // The process id in the folder name keeps test processes running side by side out of each
  // other's objects. The two suites of this binary share that id, so each passes a name of its
  // own.
  void Start(const std::string& name) {
    data = fs::temp_directory_path() / (name + std::to_string(getpid()));
    front = new platform::s3front::Front({SUNDREL_JS_DIR, S3FRONT_DIR, data.string(), 0});
    front->CreateBucket(kBucket);
  }
  // The front goes before its folder, so that nothing still serves from the files being removed.
  void Stop() {
    delete front;
    front = nullptr;
    fs::remove_all(data);
  }
  fs::path data;
  platform::s3front::Front* front = nullptr;
};

// The console's storage at the S3 front.
std::shared_ptr<ncs::S3Storage> FrontStorage(const platform::s3front::Front& front, const vask::logger::Logger& log) {
  ncs::S3Options o;
  // The front's URL is plain HTTP, so the storage has to be allowed to use it.
  o.allow_plain_http = true;
  o.timeout = 10s;
  return std::make_shared<ncs::S3Storage>(
      log,
      [url = front.URL()](const vask::ctx::Context&) {
        // The URL was copied into the lambda when the storage was built, so later credential
        // requests don't touch the front object. The credentials are fixed here and don't come
        // from the account API.
        ncs::CredentialsResponse c;
        c.endpoint = url;
        c.bucket = kBucket;
        c.prefix = kPrefix;
        c.access_key_id = platform::s3front::kKeyId;
        c.secret_access_key = platform::s3front::kSecret;
        c.region = "us-east-1";
        return c;
      },
      o);
}

// The status folding and the import error classes as tables.
TEST(CloudErrorStatusTest, FoldsTheAccountAPIErrors) {
  // The table below keeps pointers, so these errors are named locals that outlive it. Two of them
  // are wrapped under an outer message, which makes the folding look through the chain to the
  // cause.
  const vask::errors::Error server = vask::errors::Error("get subscription", ncs::ErrServerError());
  const vask::errors::Error conflict = ncs::ErrHostConflict();
  const vask::errors::Error unauthorized = vask::errors::Error("get credentials", ncs::ErrUnauthorized());
  const vask::errors::Error other = vask::errors::Internal("connection refused");
  struct Case {
    // A pointer, because having no error at all is a case too: both functions answer "unreachable"
    // for null.
    const std::exception* e;
    std::string cloud, creds;
  } cases[] = {
      {nullptr, "unreachable", "unreachable"},     {&server, "server_error", "server_error"},
      {&conflict, "server_error", "server_error"}, {&unauthorized, "unreachable", "server_error"},
      {&other, "unreachable", "unreachable"},
  };
  // The two functions differ in one row: a refused login is "unreachable" when it comes from the
  // subscription call but "server_error" when it comes from the credentials call. A host conflict
  // is a server error for both, and a plain connection error is unreachable for both.
  for (const Case& c : cases) {
    EXPECT_EQ(CloudErrorStatus(c.e), c.cloud) << (c.e ? c.e->what() : "none");
    EXPECT_EQ(CloudCredsErrorStatus(c.e), c.creds) << (c.e ? c.e->what() : "none");
  }
}

TEST(ClassifyImportErrorTest, FirstMatchWins) {
  using vask::errors::Error;
  const std::string invalid(svc::kErrInvalidCloudTaskID);
  // The rows pin how the classes are told apart. Storage answers 403 and 404 are lasting errors,
  // while 429, 503 and 0 (no answer) count as temporary, as does a connect failure that carries no
  // storage error. The last row shows that the Invalid kind alone does not give a 400: without the
  // cloudTaskId message it is an internal failure with 500.
  struct Case {
    Error e;
    int status;
    std::string message;
  } cases[] = {
      {vask::errors::Invalid(invalid + ": bad", invalid), 400, "invalid cloudTaskId"},
      {Error("import", vask::errors::Conflict("x", std::string(model::kErrImportedTaskAlreadyExists))), 409,
       "task already imported"},
      {vask::errors::NotFound("y", std::string(model::kErrNoApplicationForTenant)), 404,
       "no M365 application registered for tenant"},
      {Error("fetch cloud task metadata", ncs::CloudStorageError(403, "Forbidden")), 502, "cloud storage error"},
      {Error("fetch", ncs::CloudStorageError(404, "NoSuchKey")), 502, "cloud storage error"},
      {Error("fetch", ncs::CloudStorageError(429, "SlowDown")), 502, "cloud storage temporarily unavailable"},
      {Error("fetch", ncs::CloudStorageError(503, "busy")), 502, "cloud storage temporarily unavailable"},
      {Error("fetch", ncs::CloudStorageError(0, "no answer")), 502, "cloud storage temporarily unavailable"},
      {Error("fetch", vask::errors::Internal("Couldn't connect to server")), 502,
       "cloud storage temporarily unavailable"},
      {Error("fetch", vask::errors::Invalid("invalid cloud metadata: task id mismatch")), 500, "import failed"},
  };
  // The message is checked along with the status, because three different classes share 502 or lie
  // next to it and only the text separates a lasting storage error from a temporary one.
  for (const Case& c : cases) {
    const ImportErrorClass k = ClassifyImportError(c.e);
    EXPECT_EQ(k.status, c.status) << c.e.what();
    EXPECT_EQ(k.message, c.message) << c.e.what();
  }
}

TEST(RestoreNCSEventTypeTest, NamesTheNotificationOfEachStatus) {
  // The last row is the fallback: a status outside the known five is announced as a failure, not
  // dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"idle", "M365_RESTORE_NCS_IDLE"},
      {"in_progress", "M365_RESTORE_NCS_IN_PROGRESS"},
      {"successful", "M365_RESTORE_NCS_SUCCESSFUL"},
      {"cancelled", "M365_RESTORE_NCS_CANCELLED"},
      {"failed", "M365_RESTORE_NCS_FAILED"},
      {"whatever", "M365_RESTORE_NCS_FAILED"},
  };
  for (const auto& [status, type] : cases) EXPECT_EQ(RestoreNCSEventType(status), type) << status;
}

// The whole-task restore over a stand-in per-user restore.
class TaskCloudRestorerTest : public ::testing::Test {
 protected:
  // Builds a restorer around a fixed user list and a fixed concurrency, so that a test supplies
  // just the per-user step. Both are handed over as functions holding copies, so the arguments may
  // go away after the call.
  std::unique_ptr<svc::TaskCloudRestorer> Make(std::vector<std::string> users, int concurrency,
                                               svc::TaskCloudRestorer::UserRestore restore) {
    return std::make_unique<svc::TaskCloudRestorer>(
        [users](const vask::ctx::Context&, const std::string&) { return users; }, std::move(restore),
        [concurrency] { return concurrency; }, log.Logger());
  }
  // Gives the ids u0 to u(n-1); Users(4) is u0, u1, u2, u3.
  static std::vector<std::string> Users(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("u" + std::to_string(i));
    return out;
  }
  vask::logger::testing::LogCapture log;
};

// Eight users compete for the places, more than the largest limit expected, so the limit is what
// holds them back. The settings 5, 0 and 9 must all end up at five places and 2 at two: zero and
// values above five are not taken as they stand.
TEST_F(TaskCloudRestorerTest, AtMostTheConcurrencyOfUsersRunAtOnce) {
  for (int setting : {5, 0, 9, 2}) {
    SCOPED_TRACE(setting);
    const int places = setting == 2 ? 2 : 5;
    // Shared by the restorer's worker threads, hence atomic: the users running now, the highest
    // number seen at once, and the users finished.
    std::atomic<int> running{0}, most{0}, done{0};
    auto r = Make(Users(8), setting,
                  [&](const vask::ctx::Context&, const std::string&, const std::string&, std::uint64_t,
                      const cloud::CloudRestoreStatusCallback&) {
                    const int now = ++running;
                    // Raises the maximum without losing a larger value from another thread. With
                    // most at 2 and now at 4, a thread storing 3 in between makes the exchange
                    // fail and reloads seen as 3, so the loop tries again and stores 4; had the
                    // other stored 5, the loop would end and leave it.
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // Each holds its place until all places are taken (or 2 s).
                    const auto until = std::chrono::steady_clock::now() + 2s;
                    // Without this meeting point quick users could finish before the next one
                    // starts, and the maximum would stay below the limit by chance. The time limit
                    // keeps a restorer that opens too few places from hanging the test.
                    while (most.load() < places && std::chrono::steady_clock::now() < until) {
                      std::this_thread::sleep_for(1ms);
                    }
                    // The places are full now. The short stay gives a user beyond the limit time
                    // to start and push the maximum past it.
                    std::this_thread::sleep_for(5ms);
                    --running;
                    ++done;
                  });
    // Returns after the last user is done, which the test needs: the lambda refers to locals of
    // this loop round, and the counters are read straight afterwards. The null callback means that
    // nobody listens to reports.
    r->ExecuteTaskCloudRestore(vask::ctx::Background(), kCloudTask, 3, nullptr);
    EXPECT_EQ(done, 8);
    // Equality checks both sides: a smaller maximum would mean unused places, a larger one a
    // broken limit.
    EXPECT_EQ(most, places);
  }
}

// One place and four users, two of which fail in different ways. The test follows what reaches the
// caller, what reaches the report callback and whether the other users still run.
TEST_F(TaskCloudRestorerTest, OneUsersFailureLeavesTheOthersAndIsTheResult) {
  std::mutex mu;
  std::vector<std::string> reports;
  cloud::CloudRestoreStatusCallback cb = [&](const std::string&, const std::string& user, const std::string& status,
                                             const cloud::CloudRestoreResult&, const std::vector<std::string>& why) {
    // The callback may run on the restorer's worker threads, so the list is guarded.
    std::lock_guard lock(mu);
    // Flattens a report into one string, such as "u2 failed PanicRecovered"; a report without
    // reasons ends after the status.
    reports.push_back(user + " " + status + (why.empty() ? "" : " " + why[0]));
  };
  std::atomic<int> finished{0};
  auto r = Make(Users(4), 1,
                [&](const vask::ctx::Context&, const std::string&, const std::string& user, std::uint64_t,
                    const cloud::CloudRestoreStatusCallback&) {
                  // An ordinary error of the project: it comes out of the whole run with its text
                  // unchanged, and the restorer itself sends no report for it.
                  if (user == "u1") throw vask::errors::Internal("u1 broke");
                  // An exception from outside the project's error type stands for a crash in the
                  // user's restore. The restorer catches it, words it as "user u2 panicked:
                  // unexpected" and reports that user as failed.
                  if (user == "u2") throw std::out_of_range("unexpected");
                  ++finished;
                });
  // The users take the one place in no fixed order: the result is the
  // failure of whichever failed first.
  try {
    r->ExecuteTaskCloudRestore(vask::ctx::Background(), kCloudTask, 3, cb);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what == "u1 broke" || what == "user u2 panicked: unexpected") << what;
  }
  // u0 and u3 still ran to their end, whichever of the failures came first.
  EXPECT_EQ(finished, 2);
  // Exactly one report: the per-user function here never calls its callback, so the only report is
  // the one the restorer adds for the crash.
  EXPECT_EQ(reports, std::vector<std::string>{"u2 failed PanicRecovered"});
  EXPECT_TRUE(log.Contains("user cloud restore panicked: unexpected"));
  // No user: success at once.
  auto none = Make({}, 5, [&](auto&&...) { ADD_FAILURE() << "restored a user"; });
  EXPECT_NO_THROW(none->ExecuteTaskCloudRestore(vask::ctx::Background(), kCloudTask, 3, cb));
}

// Three reservations of one task follow each other while a cancelled run is still winding down.
// The per-user restore blocks until its context is cancelled, so the test decides when each stage
// ends.
TEST_F(TaskCloudRestorerTest, OneReservationPerTaskAndALateReleaseFreesOnlyItsOwn) {
  std::atomic<bool> started{false};
  auto r = Make(Users(1), 5,
                [&](const vask::ctx::Context& ctx, const std::string&, const std::string&, std::uint64_t,
                    const cloud::CloudRestoreStatusCallback&) {
                  // Tells the test that the launched run has reached the user, so the cancel
                  // further down hits a running restore and not one still waiting to start.
                  started = true;
                  while (!ctx.Done()) std::this_thread::sleep_for(5ms);
                  throw vask::errors::Error(vask::errors::Kind::kCanceled, "context canceled");
                });
  // A reservation takes the task's place before any work starts. The HTTP route depends on this to
  // answer a conflict at once rather than from the background.
  svc::CloudRestoreReservation first = r->ReserveTaskRestore(vask::ctx::Background(), kCloudTask);
  try {
    r->ReserveTaskRestore(vask::ctx::Background(), kCloudTask);
    ADD_FAILURE() << "reserved twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), std::string("cloud restore already in progress for task ") + kCloudTask);
  }
  EXPECT_FALSE(first.ctx.Done()) << "the first stays untouched";
  // Starts the run in the background under the reservation's context and returns, which is why the
  // test has to wait for the flag next.
  r->Launch(first, kCloudTask, 3, nullptr);
  while (!started) std::this_thread::sleep_for(5ms);
  // Cancelling frees the task's place immediately and does not wait for the run to notice; the
  // reservation that follows would throw otherwise.
  EXPECT_TRUE(r->RestoreTracker().Cancel(kCloudTask));
  // Reserved again at once, while the cancelled run winds down.
  svc::CloudRestoreReservation second = r->ReserveTaskRestore(vask::ctx::Background(), kCloudTask);
  r->Shutdown();  // the service's stop: every restore cancelled, the run waited for
  // Possible although second has not been released yet: the shutdown cancelled it, and with that
  // the place became free.
  svc::CloudRestoreReservation third = r->ReserveTaskRestore(vask::ctx::Background(), kCloudTask);
  EXPECT_TRUE(second.ctx.Done()) << "the service's stop cancels every restore";
  // A task with nothing reserved gives false, which the cancel route turns into a 404.
  EXPECT_FALSE(r->RestoreTracker().Cancel("0a5b7e9d-3f96-4c2d-8b8f-7e6d1c2a3f45"));
  // The newer reservation is released first, so the older one's release comes when the place is
  // already empty and must do no harm.
  third.release();
  second.release();
  EXPECT_FALSE(r->RestoreTracker().Running(kCloudTask));
}

// The same overlap as above without a run, so that the order is exact: the old holder releases
// after a new one has taken the place.
TEST_F(TaskCloudRestorerTest, TheReleaseOfACancelledRestoreLeavesTheNewOneReserved) {
  // Nothing is launched in this test, so the per-user function may be empty.
  auto r = Make(Users(1), 5, [](auto&&...) {});
  svc::CloudRestoreReservation old = r->ReserveTaskRestore(vask::ctx::Background(), kCloudTask);
  EXPECT_TRUE(r->RestoreTracker().Cancel(kCloudTask));
  EXPECT_TRUE(old.ctx.Done());
  svc::CloudRestoreReservation fresh = r->ReserveTaskRestore(vask::ctx::Background(), kCloudTask);
  // The release has to recognise its own reservation. If it went by the task id alone, it would
  // free the place held by fresh, and the third attempt below would succeed.
  old.release();
  EXPECT_TRUE(r->RestoreTracker().Running(kCloudTask));
  EXPECT_FALSE(fresh.ctx.Done());
  EXPECT_THROW(r->ReserveTaskRestore(vask::ctx::Background(), kCloudTask), vask::errors::Error) << "a third: 409";
  fresh.release();
}

// Sends real HTTP requests through router, handlers and service to the database, the S3 front and
// the account API. The front is shared by the suite; the account API, the service and the server
// are new for each test. A test first lays down cloud objects with the Put helpers, then calls Do,
// Info or Import, and finally checks the answer, the rows, the log and the front's requests.
class CloudHandlersTest : public svc::testing::ServiceTest {
 public:
  static void SetUpTestSuite() { s3_.Start("m365cloudapi-s3front-"); }
  static void TearDownTestSuite() { s3_.Stop(); }

 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // asked for here. The members then stay null, and TearDown checks for that.
    if (IsSkipped() || HasFatalFailure()) return;
    // Clears the request log that FrontRequests counts. Stored objects stay, as the listing test
    // shows by resetting after it has put its task, so TearDown deletes them.
    s3_.front->Reset();
    storage = FrontStorage(*s3_.front, log.Logger());
    objects = m365cloud::StorageOf(storage);
    // This is what switches the cloud routes on: a service that has not been given a storage
    // answers them with 503.
    svc->RegisterCloudStorage(objects, m365cloud::Formats());

    platform::ncscloud::Options co;
    co.logger = log.Logger();
    // The same id and secret as the status in Client below; the two must agree for the account API
    // to accept the client.
    co.device = [] { return std::optional<platform::ncscloud::Device>(platform::ncscloud::Device{"dev-1", "auth-1"}); };
    account_ = std::make_unique<platform::ncscloud::StandIn>(co);
    account_->Start();
    // These credentials serve the information route alone, since the storage above has its own
    // provider. Handing out the real secret of the front lets a test check that it does not turn
    // up in the log.
    account_->SetStorage({{"endpoint", s3_.front->URL()},
                          {"bucket", kBucket},
                          {"accessKeyId", platform::s3front::kKeyId},
                          {"secretAccessKey", platform::s3front::kSecret},
                          {"region", "us-east-1"}});
    Serve(Client(account_->URL()));
  }
  void TearDown() override {
    // Taken down from the outside in: the server's handler uses the engine, the engine's routes
    // use the API, and the API uses the service that the base owns. The other order would leave a
    // late request with something already destroyed.
    server_.reset();
    engine_.reset();
    api_.reset();
    // The front outlives the test, so its objects have to go or the next test would list them. A
    // failing delete is ignored because it is only clean-up and must not keep the rest of the
    // tear-down from running.
    if (storage) {
      try {
        storage->DeletePrefix({}, "m365backup/");
      } catch (...) {
      }
    }
    if (account_) account_->Stop();
    ServiceTest::TearDown();
  }

  // An account client for a console that is enabled and connected. The short timeout bounds how
  // long a test waits on an address that does not answer.
  std::shared_ptr<ncs::CloudAPIClient> Client(const std::string& url) {
    ncs::APIClientOptions o;
    o.base_url = url;
    o.allow_plain_http = true;
    o.timeout = 3s;
    return std::make_shared<ncs::CloudAPIClient>(log.Logger(), o, [](const vask::ctx::Context&) {
      orvane::cloudapi::CloudStatus s;
      s.device_id = "dev-1";
      s.device_auth = "auth-1";
      s.enabled = true;
      s.connected = true;
      return s;
    });
  }
  // A fresh API over the current service with the account client (null:
  // none) behind the cloud routes.
  void Serve(std::shared_ptr<ncs::CloudAPIClient> client) {
    // The old server stops first, because its handler reads engine_ on each request and the engine
    // is replaced further down.
    server_.reset();
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    auto notifications = std::make_shared<notification::Manager>(
        notification::ManagerDeps{.logger = log.Logger(), .service_paths = &paths_});
    // The service belongs to the fixture's own pointer, so this share has a deleter that does
    // nothing; a real one would destroy it twice. It points at the service of this moment: after
    // Make has built another, Serve must be called again.
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base,
                .service = shared_svc_,
                .notifications = notifications,
                .provision_state =
                    [this](const std::string& pool) {
                      // The import tells three outcomes apart: an exception gives 400 "storage
                      // pool unavailable", 1 gives 403 "storage pool not ready", and 2 lets the
                      // import go on. The set is read on each request, so a test may change it
                      // after Serve.
                      if (pool == "no-such-pool") throw vask::errors::NotFound("pool not found");
                      return unprovisioned.count(pool) ? 1 : 2;
                    },
                .cloud_api = std::move(client)});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    engine_->Group("/api/v2/norvi-cloud-storage").GET("/:userId/info", {api_->Handler(&M365BackupAPI::GetNCSInfo)});
    auto& m365 = engine_->Group("/api/v2/m365-backup");
    m365.GET("/cloud-tasks", {api_->Handler(&M365BackupAPI::ListCloudTasks)});
    m365.POST("/tasks/import", {api_->Handler(&M365BackupAPI::ImportCloudTask)});
    // Nested groups join their paths, so the three routes below share
    // /api/v2/m365-backup/tasks/:taskId/protection/ncs-versions and differ in the method alone.
    auto& protection = m365.Group("/tasks/:taskId").Group("/protection");
    protection.GET("/ncs-versions", {api_->Handler(&M365BackupAPI::GetNCSVersions)});
    protection.POST("/ncs-versions", {api_->Handler(&M365BackupAPI::CreateNCSRestore)});
    protection.DELETE("/ncs-versions", {api_->Handler(&M365BackupAPI::CancelNCSRestore)});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
  }

  vask::http::server::testing::ClientResponse Do(std::string_view method, const std::string& target,
                                                 std::string_view body = {}) {
    return testing::DoJSON(server_->Port(), method, target, body);
  }
  json Info() {
    auto r = Do("GET", "/api/v2/norvi-cloud-storage/any/info");
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing without exceptions turns a broken body into a discarded value, so the caller's
    // comparison fails with a message and the test does not end in a throw.
    return json::parse(r.body, nullptr, false);
  }
  vask::http::server::testing::ClientResponse Import(const std::string& id, const std::string& pool = "pool-1") {
    return Do("POST", "/api/v2/m365-backup/tasks/import", json{{"cloudTaskId", id}, {"storagePoolId", pool}}.dump());
  }

  // The objects another console's cloud copy wrote, through its own code.
  void PutObject(const std::string& key, const std::string& body) {
    // Goes through the service's own writer, so the tests read what a real console would have
    // stored. Tests that need a broken object upload raw bytes past it.
    svc->CloudService()->SyncMetadataObject({}, key, body);
  }
  // A task as another console would hold it. Its pool does not exist here, and the three switches
  // are on, so a test can tell what an import carries over from what it replaces.
  model::M365BackupTask CloudTaskRow(const std::string& id, const std::string& tenant = kTenant) {
    model::M365BackupTask t;
    t.id = id;
    t.name = "from the cloud";
    t.tenant_id = tenant;
    t.storage_pool_id = "pool-elsewhere";
    t.services = {1};
    t.auto_enable_new_users = true;
    t.cloud_backup_enabled = true;
    t.immutability_enabled = true;
    return t;
  }
  void PutTask(const model::M365BackupTask& t) {
    // The tenant's name travels inside the task object, which lets the listing show it without
    // asking anyone else.
    model::M365Application app;
    app.tenant_id = t.tenant_id;
    app.tenant_name = "Contoso";
    PutObject(cloud::MetadataTaskKey(t.id), cloud::BuildTaskBody(t, app));
  }
  // Writes the object that records one unit, meaning one entity and one service of a task. Given a
  // user, it also stores the profile, which is the source for a user the importing console does
  // not know.
  void PutState(const std::string& task_id, const std::string& entity, std::uint64_t latest,
                model::M365Service service = model::M365Service::kDrive,
                model::EntityType type = model::EntityType::kUser, const model::User* user = nullptr) {
    model::BackupState s;
    s.task_id = task_id;
    s.entity_type = type;
    s.entity_id = entity;
    s.service = service;
    s.enabled = true;
    // What the other console recorded, which need not be in the cloud: no version object is
    // written here, so a test can record more than PutVersion has stored.
    s.latest_version = latest;
    PutObject(cloud::MetadataTaskBackupStateKey(task_id, type, entity, service), cloud::BuildStateBody(user, s));
  }
  // Writes the metadata of one drive version of a user and no file data, which is enough for
  // listing versions and for finding the newest one.
  void PutVersion(const std::string& task_id, const std::string& entity, std::uint64_t v, std::uint64_t merged = 0,
                  const std::string& status = "completed") {
    model::CloudSnapshotMeta m;
    m.schema_version = 1;
    m.version_id = v;
    m.merged_version_id = merged;
    // The version number becomes the day, so version 2 dates from 2026-12-02. That gives a valid
    // date for 1 to 9 only.
    m.created_at = "2026-12-0" + std::to_string(v) + "T10:00:00Z";
    m.status = status;
    m.type = v == 1 ? "full" : "incremental";
    const cloud::KeyBuilder keys(task_id, model::EntityType::kUser, entity, model::M365Service::kDrive);
    cloud::UploadBytes({}, *objects, keys.SnapshotVersionMetaKey(v), cloud::EncodeSnapshotMeta(m), std::nullopt);
  }
  // The task of kCloudTask as the other console left it: u1 (known here)
  // with versions 1 and 2 in the cloud but 3 recorded, u2 (unknown here)
  // never copied, a mailbox unit, and units this console cannot take.
  void PutCloudTask() {
    PutTask(CloudTaskRow(kCloudTask));
    PutState(kCloudTask, "u1", 3);
    PutVersion(kCloudTask, "u1", 1);
    PutVersion(kCloudTask, "u1", 2);
    model::User u2;
    u2.user_id = "u2";
    u2.user_principal_name = "u2@contoso.test";
    u2.display_name = "User Two";
    PutState(kCloudTask, "u2", 0, model::M365Service::kDrive, model::EntityType::kUser, &u2);
    PutState(kCloudTask, "u1", 0, model::M365Service::kMailbox);
    // From here on come units the import has to pass over: a service number and an entity type it
    // does not take, and a user id that would act as a path step in keys and directories.
    PutState(kCloudTask, "u3", 1, static_cast<model::M365Service>(7));
    PutState(kCloudTask, "u4", 1, model::M365Service::kDrive, static_cast<model::EntityType>(2));
    PutState(kCloudTask, "..", 1);
  }
  // The number of requests since the last Reset; the tests use it to prove that a refusal came
  // before any cloud access.
  int FrontRequests() { return static_cast<int>(s3_.front->Log().size()); }

  static inline SuiteFront s3_;
  std::shared_ptr<ncs::S3Storage> storage;
  std::shared_ptr<cloud::ObjectStorage> objects;
  std::unique_ptr<platform::ncscloud::StandIn> account_;
  // Pools for which provision_state answers 1. The base's not_ready is the other case: the pool
  // passes that check, but its volume is missing when the directory is made.
  std::set<std::string> unprovisioned;
  // The notification manager keeps this address. Members are destroyed in reverse order, so
  // standing above api_ makes the paths outlive it.
  zdpath::ServicePaths paths_;  // the notifications': the legacy folders
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(CloudHandlersTest, TheInfoRouteFoldsTheAccountIntoAStatus) {
  // Each case changes one thing on an account that is subscribed and otherwise in its default
  // state. The whole JSON is compared, so a key too many fails just like a missing one.
  struct Case {
    std::string name;
    std::function<void(platform::ncscloud::StandIn&)> set;
    json want;
  } cases[] = {
      {"subscribed with plan and usage",
       [](auto& a) {
         // The account's keepVersions comes back as keepCount and its byte totals as used and
         // capacity; the answer does not use the account's own names.
         a.Control("PUT", "/settings", R"({"keepVersions":7,"quotaLimitBytes":1000})");
         a.Control("PUT", "/usage", R"({"totalUsedBytes":123,"totalQuotaBytes":4567})");
       },
       {{"status", "subscribed"},
        {"retentionPlan", {{"type", "standard"}, {"keepCount", 7}}},
        {"usage", {{"used", 123}, {"capacity", 4567}}}}},
      {"usage 404 gives the placeholder",
       [](auto& a) {
         a.Control("PUT", "/settings", R"({"keepVersions":3})");
         // A usage that does not exist yet is no failure: the route answers zero used of
         // 1099511627776 bytes, which is 2 to the 40th or 1 TiB.
         a.Control("PUT", "/usage", R"({"missing":true})");
       },
       {{"status", "subscribed"},
        {"retentionPlan", {{"type", "standard"}, {"keepCount", 3}}},
        {"usage", {{"used", 0}, {"capacity", 1099511627776}}}}},
      {"settings and usage failing leave their keys out",
       [](auto& a) {
         // Unlike a missing usage, a failing call invents no numbers. The key is left out while
         // the status stays "subscribed".
         a.SetStatus("settings", 500);
         a.SetStatus("usage", 503);
       },
       {{"status", "subscribed"}}},
      {"expired with dates",
       [](auto& a) {
         a.Control(
             "PUT", "/subscription",
             R"({"status":"expired","expiredAt":"2026-11-01T00:00:00Z","dataWillBeDeletedAt":"2026-12-31T00:00:00Z"})");
       },
       {{"status", "expired"}, {"expiredAt", "2026-11-01T00:00:00Z"}, {"dataWillBeDeletedAt", "2026-12-31T00:00:00Z"}}},
      {"an unsubscribed subscription reads expired",
       [](auto& a) { a.Control("PUT", "/subscription", R"({"status":"unsubscribed"})"); },
       {{"status", "expired"}}},
      {"an unknown status reads unsubscribed",
       [](auto& a) { a.Control("PUT", "/subscription", R"({"status":"pending"})"); },
       {{"status", "unsubscribed"}}},
      {"no subscription", [](auto& a) { a.SetStatus("subscription", 404); }, {{"status", "unsubscribed"}}},
      {"suspended",
       [](auto& a) { a.Control("PUT", "/access", R"({"status":"suspended"})"); },
       {{"status", "suspended"}}},
      {"subscription server error", [](auto& a) { a.SetStatus("subscription", 502); }, {{"status", "server_error"}}},
      {"credentials refused", [](auto& a) { a.SetStatus("credentials", 401); }, {{"status", "server_error"}}},
      {"credentials host conflict", [](auto& a) { a.SetStatus("credentials", 409); }, {{"status", "server_error"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset drops the previous case's faults and settings, so the order of the cases does not
    // matter.
    account_->Reset();
    account_->Control("PUT", "/subscription", R"({"status":"subscribed"})");
    c.set(*account_);
    Serve(Client(account_->URL()));  // a fresh client: nothing cached
    EXPECT_EQ(Info(), c.want);
  }
  // Settings and usage are not asked for a suspended console.
  account_->Reset();
  account_->Control("PUT", "/subscription", R"({"status":"subscribed"})");
  account_->Control("PUT", "/access", R"({"status":"suspended"})");
  Serve(Client(account_->URL()));
  // The answer was checked in the table; this call is made for the requests it causes.
  Info();
  // The cases above did ask for settings and usage, so the zeros also rest on the Reset clearing
  // the call counts.
  EXPECT_EQ(account_->CallCount("settings"), 0);
  EXPECT_EQ(account_->CallCount("usage"), 0);
  // The keys of the credentials are never logged.
  EXPECT_FALSE(log.Contains(platform::s3front::kSecret));
}

TEST_F(CloudHandlersTest, TheInfoRouteWithoutClientOrPeerIsUnreachable) {
  // Running without an account client is a normal setup, so it gives the plain status and no log
  // line. An address that does not answer, tried next, gives the same status but is logged.
  Serve(nullptr);
  EXPECT_EQ(Info(), json({{"status", "unreachable"}}));
  EXPECT_FALSE(log.Contains("ncs no cloud client configured")) << "no error to log";
  Serve(Client("http://127.0.0.1:1"));
  EXPECT_EQ(Info(), json({{"status", "unreachable"}}));
  EXPECT_TRUE(log.Contains("ncs subscription fetch:"));
}

TEST_F(CloudHandlersTest, TheListingShowsTheCloudTasksOfLocalTenants) {
  // No local application: an empty list without reading the cloud.
  db().Exec("DELETE FROM m365_applications");
  PutCloudTask();
  // Drops the requests that PutCloudTask itself made, so the count below covers the listing alone.
  s3_.front->Reset();
  auto r = Do("GET", "/api/v2/m365-backup/cloud-tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"tasks", json::array()}}));
  EXPECT_EQ(FrontRequests(), 0);

  AddApplication();
  // Readable, but from a tenant without a local application. It is left out without being broken,
  // so no skip line is expected for it.
  PutTask(CloudTaskRow("6c1d3a5f-9b52-4e8f-8d4b-3a2f7e8c9b01", "tenant-without-app"));
  cloud::UploadBytes({}, *objects, cloud::MetadataTaskKey("7d2e4b6a-0c63-4f9a-9e5c-4b3a8f9d0c12"), "{not json",
                     std::nullopt);
  // 2 << 20 is 2,097,152 bytes of blanks, a large object that holds no task. Like the broken JSON
  // above and the task without services below, it must be skipped without spoiling the rest of the
  // list.
  cloud::UploadBytes({}, *objects, cloud::MetadataTaskKey("8e3f5c7b-1d74-4a0b-8f6d-5c4b9a0e1d23"),
                     std::string((2 << 20), ' '), std::nullopt);
  model::M365BackupTask no_services = CloudTaskRow("9f4a6d8c-2e85-4b1c-9a7e-6d5c0b1f2e34");
  no_services.services.clear();
  PutTask(no_services);
  r = Do("GET", "/api/v2/m365-backup/cloud-tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  // Ordered JSON compared as text, because the order of the keys is part of the contract here and
  // a plain json comparison would not see it.
  nlohmann::ordered_json entry{{"cloudTaskId", kCloudTask},
                               {"name", "from the cloud"},
                               {"tenantId", kTenant},
                               {"tenantName", "Contoso"},
                               {"services", nlohmann::ordered_json::array({1})}};
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"tasks", nlohmann::ordered_json::array({entry})}}).dump())
      << "keys in their order, only the readable task of a local tenant";
  EXPECT_TRUE(log.Contains("cloud import: skip m365backup/metadata/tasks/7d2e4b6a"));
  EXPECT_TRUE(log.Contains("cloud import: skip m365backup/metadata/tasks/8e3f5c7b"));
  EXPECT_TRUE(log.Contains("cloud import: skip m365backup/metadata/tasks/9f4a6d8c"));
}

TEST_F(CloudHandlersTest, AnImportRecreatesTheTaskItsStatesAndMissingUsers) {
  AddUsers({MakeUser("u1", "User One")});
  // The user exists but is marked deleted. The import must count such a row as present and not add
  // the user again.
  db().Exec("UPDATE m365_users SET deleted = true WHERE user_id = 'u1'");
  PutCloudTask();
  auto r = Import(kCloudTask);
  ASSERT_EQ(r.status, 200) << r.body;
  // Six is the number of unit objects PutCloudTask wrote, including the ones passed over; the rows
  // are checked below. One user was inserted, u2, because u1 is already here.
  EXPECT_EQ(json::parse(r.body), json({{"taskId", kCloudTask}, {"enrolledUsers", 6}, {"insertedUsers", 1}}));

  model::M365BackupTask t = svc->GetTask(kCloudTask);
  EXPECT_EQ(t.name, "from the cloud");
  EXPECT_EQ(t.storage_pool_id, "pool-1") << "the chosen pool, not the other console's";
  EXPECT_TRUE(t.auto_enable_new_users);
  EXPECT_TRUE(t.cloud_backup_enabled);
  EXPECT_TRUE(t.immutability_enabled);
  // The task object was written with this switch off, so a true here would mean that the import
  // turns everything on.
  EXPECT_FALSE(t.encryption_enabled);
  EXPECT_TRUE(fs::is_directory(TaskDir(t))) << "the task directory is made on the pool";

  // u1's recorded version 3 never reached the cloud: 2 is the newest there.
  std::map<std::string, std::int64_t> latest;
  for (const auto& row : db().Query("SELECT entity_id || '/' || service AS k, latest_version, status, "
                                    "trigger_priority FROM m365_task_service_backup_states WHERE task_id = $1::uuid",
                                    {std::string(kCloudTask)})) {
    latest[row.Get<std::string>("k")] = row.Get<std::int64_t>("latest_version");
    EXPECT_EQ(row.Get<int>("status"), 1);
    EXPECT_EQ(row.Get<int>("trigger_priority"), 0);
  }
  // Keys read entity/service. For u1/1 the state says 3, the metadata of 3 is missing and that of
  // 2 is found, so 2 is recorded; keeping 3 would promise a version nobody can restore. The units
  // never copied stay at 0, and u3, u4 and ".." get no row.
  EXPECT_EQ(latest, (std::map<std::string, std::int64_t>{{"u1/1", 2}, {"u1/2", 0}, {"u2/1", 0}}));
  // Each of the three units also needs its row in the cloud copy's own state table.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_service_cloud_backup_states WHERE task_id = $1::uuid AND status = 1 "
                  "AND trigger_priority = 0",
                  {std::string(kCloudTask)}),
            3);
  EXPECT_TRUE(log.Contains("snapshot meta m365backup/tasks/" + std::string(kCloudTask) +
                           "/users/u1/services/drive/snapshot_versions/3.json missing"));
  // The present (deleted) user keeps its row; the absent one is added.
  auto u2 = db().MustQueryRow("SELECT user_principal_name, display_name, deleted FROM m365_users WHERE user_id = 'u2'");
  EXPECT_EQ(u2.Get<std::string>("user_principal_name"), "u2@contoso.test");
  EXPECT_EQ(u2.Get<std::string>("display_name"), "User Two");
  // The added user comes from the stored profile and starts out as deleted, since this console has
  // not seen the account in the tenant itself.
  EXPECT_TRUE(u2.Get<bool>("deleted"));
  // A unit that is passed over must not leave a user behind either.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users WHERE user_id IN ('u3', 'u4', '..')"), 0);
  EXPECT_TRUE(log.Contains("invalid user id \"..\""));

  // The second import changes nothing.
  r = Import(kCloudTask);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(testing::ErrMsg(r), "task already imported");
  // The refused import must leave the first one's choices untouched.
  EXPECT_EQ(svc->GetTask(kCloudTask).storage_pool_id, "pool-1");
}

TEST_F(CloudHandlersTest, AFailedDirectoryInitialisationRemovesTheImportedRows) {
  PutCloudTask();
  // The pool check lets the import through, so the rows are written before the directory fails.
  // That is the one path on which the import has to take back its own work.
  not_ready.insert("pool-2");  // provisioned, but its volume is not there
  auto r = Import(kCloudTask, "pool-2");
  EXPECT_EQ(r.status, 500) << r.body;
  // All three tables must be empty again. A leftover task row would make every later attempt
  // answer 409.
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE id = $1::uuid", {std::string(kCloudTask)}), 0);
  EXPECT_EQ(
      Count("SELECT count(*) FROM m365_task_service_backup_states WHERE task_id = $1::uuid", {std::string(kCloudTask)}),
      0);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_service_cloud_backup_states WHERE task_id = $1::uuid",
                  {std::string(kCloudTask)}),
            0);
  EXPECT_TRUE(log.Contains("import failed"));
  EXPECT_TRUE(log.Contains("init task filesystem"));
  // Once the pool is back, the same import succeeds.
  not_ready.clear();
  // Doubles as a check of the clean-up, because the import would be refused as a duplicate if the
  // task were still there.
  r = Import(kCloudTask, "pool-2");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(CloudHandlersTest, BadImportRequestsAreRefusedBeforeTheCloud) {
  PutCloudTask();
  s3_.front->Reset();
  unprovisioned.insert("pool-2");
  // The rows follow the order of the checks: the shape of the body, then the id, then the pool.
  // The last two have a valid id and fail on the pool alone, with 403 for one not yet provisioned
  // and 400 for one that cannot be asked about.
  struct Case {
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {"{}", 400, "invalid request body"},
      {"not json", 400, "invalid request body"},
      {json{{"cloudTaskId", ""}, {"storagePoolId", "pool-1"}}.dump(), 400, "invalid request body"},
      {json{{"cloudTaskId", kCloudTask}, {"storagePoolId", 3}}.dump(), 400, "invalid request body"},
      {json{{"cloudTaskId", "not-a-uuid"}, {"storagePoolId", "pool-1"}}.dump(), 400, "invalid cloudTaskId"},
      {json{{"cloudTaskId", "../../x"}, {"storagePoolId", "pool-1"}}.dump(), 400, "invalid cloudTaskId"},
      {json{{"cloudTaskId", kCloudTask}, {"storagePoolId", "pool-2"}}.dump(), 403, "storage pool not ready"},
      {json{{"cloudTaskId", kCloudTask}, {"storagePoolId", "no-such-pool"}}.dump(), 400, "storage pool unavailable"},
  };
  for (const Case& c : cases) {
    auto r = Do("POST", "/api/v2/m365-backup/tasks/import", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(testing::ErrMsg(r), c.msg) << c.body;
  }
  // The id becomes part of an object key, so "../../x" has to be stopped before a key is built
  // from it. The pool is checked before the cloud as well, which spares a download that could not
  // be used.
  EXPECT_EQ(FrontRequests(), 0) << "no request reached the cloud";
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
}

TEST_F(CloudHandlersTest, ImportsTheCloudCannotServeOrTheTenantLacksAreRefused) {
  // A tenant without application here.
  const std::string foreign = "6c1d3a5f-9b52-4e8f-8d4b-3a2f7e8c9b01";
  // The tenant is known only from the task object, so this refusal comes after the cloud was read,
  // unlike the ones in the test above.
  PutTask(CloudTaskRow(foreign, "tenant-without-app"));
  auto r = Import(foreign);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(testing::ErrMsg(r), "no M365 application registered for tenant");

  // A task object stored under another task's key.
  const std::string other = "7d2e4b6a-0c63-4f9a-9e5c-4b3a8f9d0c12";
  model::M365Application app;
  app.tenant_name = "Contoso";
  // The body names kCloudTask while the key names another task. The import compares the two;
  // without that it would create a task other than the one asked for.
  PutObject(cloud::MetadataTaskKey(other), cloud::BuildTaskBody(CloudTaskRow(kCloudTask), app));
  r = Import(other);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(log.Contains("invalid cloud metadata: task id mismatch"));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);

  // No task object at all, a refusing store, a busy store.
  const std::string faults = std::string(kBucket) + "/" + kPrefix + "m365backup/";
  struct Case {
    std::string fault;
    std::string logged;
  } cases[] = {{"", "cloud storage error"},
               {"403", "cloud storage error"},
               {"503", "cloud storage temporarily unavailable"},
               {"drop", "cloud storage temporarily unavailable"}};
  // Stored before the faults are set, since the writes would run into them too.
  PutCloudTask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Two cases expect the same text, so the log is emptied for each; otherwise the second would
    // pass on the first one's line.
    log.Clear();
    s3_.front->SetFaults(c.fault.empty() ? json::array() : json::array({{{"prefix", faults}, {"fault", c.fault}}}));
    // Without a fault, an unknown id is asked for and the store simply has no such object. With a
    // fault, the task is there and the store refuses to give it.
    r = Import(c.fault.empty() ? "0a5b7e9d-3f96-4c2d-8b8f-7e6d1c2a3f45" : kCloudTask);
    EXPECT_EQ(r.status, 502) << r.body;
    // The client gets the bare 502 text, and the reason goes to the log only.
    EXPECT_EQ(testing::ErrMsg(r), "Bad Gateway");
    EXPECT_TRUE(log.Contains(c.logged));
  }
  // Lifted before the test ends, because TearDown deletes through the same front.
  s3_.front->SetFaults(json::array());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
}

TEST_F(CloudHandlersTest, TheVersionsRouteOffersEveryCompletedVersionByItsEffectiveNumber) {
  PutVersion(kCloudTask, "u1", 1);
  PutVersion(kCloudTask, "u1", 2);
  PutVersion(kCloudTask, "u2", 1, /*merged=*/4);  // retention folded 4 into this base
  // Not completed, so it must not be offered.
  PutVersion(kCloudTask, "u2", 5, 0, "in_progress");
  // An id that is no valid user id: its folder is passed over, although the version in it is
  // complete.
  PutVersion(kCloudTask, "not a user id", 9);
  auto r = Do("GET", std::string("/api/v2/m365-backup/tasks/") + kCloudTask + "/protection/ncs-versions");
  ASSERT_EQ(r.status, 200) << r.body;
  // u1 gives 1 and 2. u2's stored version 1 counts as 4 because of the merge, but keeps the date
  // of the stored object, 2026-12-01. The numbers are strings, so that clients without 64-bit
  // integers do not round them.
  nlohmann::ordered_json want = {{"versions",
                                  {{{"version", "1"}, {"createdAt", "2026-12-01T10:00:00Z"}},
                                   {{"version", "2"}, {"createdAt", "2026-12-02T10:00:00Z"}},
                                   {{"version", "4"}, {"createdAt", "2026-12-01T10:00:00Z"}}}}};
  EXPECT_EQ(r.body, want.dump());

  // A well-formed id without cloud data is an empty list, not an error; only an id that is no UUID
  // gives 404.
  r = Do("GET", "/api/v2/m365-backup/tasks/0a5b7e9d-3f96-4c2d-8b8f-7e6d1c2a3f45/protection/ncs-versions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"versions":[]})");
  r = Do("GET", "/api/v2/m365-backup/tasks/not-a-task/protection/ncs-versions");
  EXPECT_EQ(r.status, 404) << r.body;
  // A refused listing must not look like an empty one: the route answers 500.
  s3_.front->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/"}, {"fault", "403"}}}));
  r = Do("GET", std::string("/api/v2/m365-backup/tasks/") + kCloudTask + "/protection/ncs-versions");
  s3_.front->SetFaults(json::array());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(log.Contains("failed to list cloud versions"));
}

TEST_F(CloudHandlersTest, ARestoreStartsIdleAndItsUsersReportThroughNotifications) {
  const std::string route = std::string("/api/v2/m365-backup/tasks/") + kCloudTask + "/protection/ncs-versions";
  // The version must be a string holding an unsigned 64-bit decimal number. 18446744073709551616
  // is 2 to the 64th, one past the largest. An empty string is a bad format, while a missing key
  // or a bare number is a bad body.
  struct Case {
    std::string body;
    std::string msg;
  } bad[] = {{R"({"version":"12a"})", "invalid version format"},
             {R"({"version":"-1"})", "invalid version format"},
             {R"({"version":""})", "invalid version format"},
             {R"({"version":"18446744073709551616"})", "invalid version format"},
             {"{}", "invalid request body"},
             {R"({"version":12})", "invalid request body"}};
  for (const Case& c : bad) {
    auto r = Do("POST", route, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(testing::ErrMsg(r), c.msg) << c.body;
  }
  // Cloud data of two users whose task this console does not have: each
  // user's restore fails, after the 202.
  PutVersion(kCloudTask, "u1", 1);
  PutVersion(kCloudTask, "u2", 1);
  // The request is accepted before any user is looked at. Whatever goes wrong afterwards shows up
  // in notifications and the log, not in this answer.
  auto r = Do("POST", route, R"({"version":"1"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"taskId", kCloudTask}, {"version", "1"}, {"status", "idle"}}).dump());
  // Counts failure notifications by their log lines, since no client is connected to receive them.
  const auto failed = [&] {
    int n = 0;
    for (const std::string& line : log.Lines())
      n += line.find("Send ws event M365_RESTORE_NCS_FAILED") != std::string::npos;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (failed() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(failed(), 2) << "one failure per user";
  // The notifications go out before the run has given up the task's place. Reserving it below
  // without this wait could meet the old run and throw.
  while (svc->CloudTaskRestores()->RestoreTracker().Running(kCloudTask) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(log.Contains("task cloud restore failed:"));

  // A running restore: a second answers 409, a cancel ends it, a second
  // cancel finds none.
  svc::CloudRestoreReservation held = svc->CloudTaskRestores()->ReserveTaskRestore(vask::ctx::Background(), kCloudTask);
  // A reservation taken in the test blocks the route just like a running restore, without the
  // timing of a real one.
  r = Do("POST", route, R"({"version":"1"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(testing::ErrMsg(r), std::string("cloud restore already in progress for task ") + kCloudTask);
  r = Do("DELETE", route);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"taskId", kCloudTask}, {"status", "cancelled"}}).dump());
  // The route cancels whoever holds the place, and the holder learns of it through its context.
  EXPECT_TRUE(held.ctx.Done());
  r = Do("DELETE", route);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(testing::ErrMsg(r), "no active cloud restore for this task");
  // Its place was given up by the cancel, so this release finds nothing left to free.
  held.release();
}

// The restore's reports name the user through the service; the report
// callback must not hold the service, whose own restorer runs it: the last
// share dropped on the restore's thread would make the service join that
// very thread on its way out.
TEST_F(CloudHandlersTest, ARunningRestoreHoldsNoShareOfTheService) {
  const std::string route = std::string("/api/v2/m365-backup/tasks/") + kCloudTask + "/protection/ncs-versions";
  PutVersion(kCloudTask, "u1", 1);
  // The shares held by the fixture and the API while no restore runs; the count must be the same
  // in the middle of one.
  const long before = shared_svc_.use_count();
  // Every cloud read of the restore waits until released.
  s3_.front->SetFaults(json::array({{{"prefix", std::string(kBucket) + "/"}, {"fault", "hold"}}}));
  // Answers although every cloud read hangs, because the restore runs in the background.
  auto r = Do("POST", route, R"({"version":"1"})");
  ASSERT_EQ(r.status, 202) << r.body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (s3_.front->Held().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(s3_.front->Held().empty()) << "the restore reads the cloud";
  EXPECT_TRUE(svc->CloudTaskRestores()->RestoreTracker().Running(kCloudTask));
  // Compared while the restore is held at a read. Once it had ended, a share it held would be gone
  // again and the check would prove nothing.
  EXPECT_EQ(shared_svc_.use_count(), before);
  // The rule goes first and the held requests second; in the other order the restore's next read
  // would be held again.
  s3_.front->SetFaults(json::array());
  s3_.front->Release();
  while (svc->CloudTaskRestores()->RestoreTracker().Running(kCloudTask) &&
         std::chrono::steady_clock::now() < deadline) {
    // Repeated, because a request may have been caught by the old rule just as it was lifted.
    s3_.front->Release();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(svc->CloudTaskRestores()->RestoreTracker().Running(kCloudTask));
}

TEST_F(CloudHandlersTest, RestoresAStopCutShortAreResumedOncePerTask) {
  // Leaves three unfinished restores behind: one of a task that can no longer be opened and two of
  // the same healthy task. Resuming has to treat them in three different ways.
  model::M365BackupTask t = Create("local");
  const std::string gone = Create("on a pool that went away", "pool-2").id;
  // After the creation, which itself needs the pool.
  not_ready.insert("pool-2");
  for (const auto& [task, user] :
       std::vector<std::pair<std::string, std::string>>{{gone, "u1"}, {t.id, "u1"}, {t.id, "u2"}}) {
    model::CloudPendingRestore row{task, user, 1, std::chrono::system_clock::now()};
    store->SaveCloudPendingRestore(row);
  }
  // The two rows of one task compete for its single reservation: the first starts a restore and
  // the second is skipped with its row kept.
  svc->ResumeCloudRestores();
  EXPECT_TRUE(log.Contains("skip resume cloud restore: task " + gone + " not accessible"));
  EXPECT_TRUE(log.Contains("resuming cloud restore: task=" + t.id + " user="));
  EXPECT_TRUE(log.Contains("skip resume: cloud restore already in progress for task " + t.id));
  // Waits for the resumed run, so the rows read next no longer change.
  svc->CloudTaskRestores()->Shutdown();
  std::set<std::string> left;
  for (const model::CloudPendingRestore& r : store->GetPendingCloudRestores()) left.insert(r.task_id + "/" + r.user_id);
  EXPECT_FALSE(left.count(gone + "/u1")) << "the row of a task that cannot be opened is deleted";
  // At least one, because how far the resumed user got before the shutdown decides whether that
  // row is gone; the skipped user's row must remain.
  EXPECT_GE(left.size(), 1u) << "the task's other user waits for a later start";
  log.Clear();
  // A row is still pending, so silence here comes from the service remembering that it has
  // resumed, not from a lack of work.
  svc->ResumeCloudRestores();
  EXPECT_FALSE(log.Contains("resuming cloud restore")) << "once per start";
}

TEST_F(CloudHandlersTest, WithoutCloudStorageTheCloudTaskRoutesAnswer503) {
  Make();  // a service without cloud storage
  // Needed after Make: the API would otherwise go on using the pointer to the service just
  // replaced.
  Serve(nullptr);
  auto r = Do("GET", "/api/v2/m365-backup/cloud-tasks");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(testing::ErrMsg(r), "cloud storage not configured");
  r = Import(kCloudTask);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(testing::ErrMsg(r), "cloud storage not configured");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The body is valid for POST, so the 503 cannot be mistaken for a rejected request. The
    // comparison goes through string_view because comparing two char pointers would compare
    // addresses.
    r = Do(method, std::string("/api/v2/m365-backup/tasks/") + kCloudTask + "/protection/ncs-versions",
           std::string_view(method) == "POST" ? R"({"version":"1"})" : "");
    EXPECT_EQ(r.status, 503) << method << " " << r.body;
    EXPECT_EQ(testing::ErrMsg(r), "cloud storage not configured") << method;
  }
}

}  // namespace
}  // namespace sundrel::api::m365backupapi

namespace sundrel::api::m365backupapi {
namespace {

// A task backed up from the Graph stand-in and copied to the cloud, taken
// over by an import after this console lost it, and filled again by a
// whole-task cloud restore over HTTP.
class CloudRoundTripTest : public svc::testing::BackupLoopTest {
 public:
  // The folder name differs from the other suite's, as both run in one process with one process
  // id.
  static void SetUpTestSuite() { s3_.Start("m365cloudapi-roundtrip-"); }
  static void TearDownTestSuite() { s3_.Stop(); }

 protected:
  void SetUp() override {
    BackupLoopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    storage = FrontStorage(*s3_.front, log.Logger());
    // Copied before tune is assigned anew. The new function calls the old one first, so the base's
    // settings stay; capturing tune by reference would make it call itself without end.
    auto inner = tune;
    tune = [inner](svc::Service::Deps& d) {
      inner(d);
      // Short intervals, so that the copy and its progress reports come within the test's waiting
      // time.
      d.cloud_tick = 100ms;
      d.cloud_progress_interval = 50ms;
    };
    // Builds the service with the tuning above. The credential and the cloud storage come
    // afterwards because they belong to this new service.
    Make();
    SealCredential(svc::testing::kSecret);
    svc->RegisterCloudStorage(m365cloud::StorageOf(storage), m365cloud::Formats());

    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    auto notifications = std::make_shared<notification::Manager>(
        notification::ManagerDeps{.logger = log.Logger(), .service_paths = &paths_});
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    // Every pool counts as ready, and no account client is given: the three routes used here reach
    // the cloud through the service's storage.
    api_ = New({.base = base, .service = shared_svc_,
                .notifications = notifications, .provision_state = [](const std::string&) { return 2; }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& m365 = engine_->Group("/api/v2/m365-backup");
    m365.POST("/tasks/import", {api_->Handler(&M365BackupAPI::ImportCloudTask)});
    auto& protection = m365.Group("/tasks/:taskId").Group("/protection");
    protection.GET("/ncs-versions", {api_->Handler(&M365BackupAPI::GetNCSVersions)});
    protection.POST("/ncs-versions", {api_->Handler(&M365BackupAPI::CreateNCSRestore)});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    // The service ends before the objects are deleted, so its background copy cannot write new
    // ones behind the clean-up. It also comes after the API, whose share does not keep it alive.
    svc.reset();
    if (storage) {
      try {
        storage->DeletePrefix({}, "m365backup/");
      } catch (...) {
      }
    }
    BackupLoopTest::TearDown();
  }
  // Tests the condition before the deadline, so a condition that has just come true still counts
  // when the time is over. False means it did not hold within the limit.
  bool Poll(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Gives the restore notifications in the order they were logged, which lets a test compare the
  // whole sequence.
  std::vector<std::string> RestoreEvents() {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
      const auto at = line.find("Send ws event M365_RESTORE_NCS_");
      if (at == std::string::npos) continue;
      // "Send ws event " is 14 characters long, so the rest starts at the event name and is cut at
      // the next blank. "Send ws event M365_RESTORE_NCS_IDLE ..." gives M365_RESTORE_NCS_IDLE.
      const std::string rest = line.substr(at + 14);
      out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
  }

  static inline SuiteFront s3_;
  std::shared_ptr<ncs::S3Storage> storage;
  zdpath::ServicePaths paths_;  // the notifications': the legacy folders
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(CloudRoundTripTest, AnImportedTaskIsFilledByACloudRestore) {
  AddUser("u1", 3);
  svc->Start();
  SyncUsers();
  model::M365BackupTask t;
  t.name = "round trip";
  t.tenant_id = kTenant;
  t.storage_pool_id = "pool-1";
  t.services = {1};
  t.cloud_backup_enabled = true;
  // Fills in the id of the task passed to it; everything below refers to the task by that id.
  svc->CreateTask(t);
  svc->OpenTask(t.id)->EnableUsers({});
  svc->OpenTask(t.id)->TriggerBackup();
  // Waits for the version as well as the end, since a backup that ended without one would leave
  // nothing to copy.
  ASSERT_TRUE(svc::testing::Eventually([&] { return Finished(t, "u1") && State(t, "u1").latest_version > 0; }, 30s));
  const std::uint64_t v = State(t, "u1").latest_version;
  const cloud::KeyBuilder keys(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
  int retriggered = 0;
  // The copy runs on its own after the backup, so the test polls for it. A failed copy is started
  // again at most twice; after that a lasting failure runs into the time limit.
  ASSERT_TRUE(Poll([&] {
    auto rows = svc->GetCloudBackupStatesForUsers(t.id, model::EntityType::kUser, {"u1"});
    if (rows.count("u1") && rows["u1"].status == model::Status::kFailed && retriggered < 2) {
      ++retriggered;  // s3rver's occasional InternalError
      svc->CloudService()->TriggerBackup(t.id, model::EntityType::kUser, "u1", model::M365Service::kDrive);
      return false;
    }
    // The row alone is not enough: the version's metadata object must be in the store too, because
    // the import looks for it when it settles the newest version.
    return rows.count("u1") && rows["u1"].status == model::Status::kSucceeded && rows["u1"].trigger_priority == 0 &&
           storage->StatObject({}, keys.SnapshotVersionMetaKey(v));
  })) << "the cloud copy of version "
      << v;
  // Written after the copy, so that the state object names version v. These two objects and the
  // snapshot are all the import has to go by.
  svc->CloudService()->SyncTaskMetadata({}, t.id);
  svc->CloudService()->SyncBackupState({}, svc->GetTask(t.id), State(t, "u1"));

  // This console loses the task: its rows and its directory.
  svc->CloseTask(t.id);
  // Deleted in the store and not through the service, since this is a loss of local data and the
  // cloud objects must survive it. The task was closed first, so nothing has its directory open
  // when that goes.
  store->DeleteTask(t.id);
  fs::remove_all(TaskDir(t));

  auto r = testing::DoJSON(server_->Port(), "POST", "/api/v2/m365-backup/tasks/import",
                           json{{"cloudTaskId", t.id}, {"storagePoolId", "pool-1"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // No user is inserted: the loss took the task but left the user table alone.
  EXPECT_EQ(json::parse(r.body), json({{"taskId", t.id}, {"enrolledUsers", 1}, {"insertedUsers", 0}}));
  // The number is known again, although the check below finds no data for it on this console; the
  // restore has to close that gap.
  EXPECT_EQ(State(t, "u1").latest_version, v);
  EXPECT_TRUE(fs::is_directory(TaskDir(t)));
  EXPECT_FALSE(store->HasUserSnapshot(t.id, "u1", model::M365Service::kDrive, v)) << "nothing local yet";

  const std::string route = "/api/v2/m365-backup/tasks/" + t.id + "/protection/ncs-versions";
  r = testing::DoJSON(server_->Port(), "GET", route);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["versions"][0]["version"], std::to_string(v)) << r.body;
  r = testing::DoJSON(server_->Port(), "POST", route, json{{"version", std::to_string(v)}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  // Waits for any final status, not just the good one, so a failed restore shows at once in the
  // comparison below and does not use up the whole limit.
  EXPECT_TRUE(Poll([&] {
    const auto events = RestoreEvents();
    return !events.empty() && events.back() != "M365_RESTORE_NCS_IDLE" &&
           events.back() != "M365_RESTORE_NCS_IN_PROGRESS";
  })) << "no final report";
  // The exact sequence, each event once: a repeated progress report or a second final one would
  // fail here.
  EXPECT_EQ(RestoreEvents(), (std::vector<std::string>{"M365_RESTORE_NCS_IDLE", "M365_RESTORE_NCS_IN_PROGRESS",
                                                       "M365_RESTORE_NCS_SUCCESSFUL"}));
  EXPECT_TRUE(store->HasUserSnapshot(t.id, "u1", model::M365Service::kDrive, v)) << "the version is browsable again";
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
