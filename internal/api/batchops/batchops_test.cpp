// Batch operations and snapshot restores over real sockets: a real
// PostgreSQL with the drive rows, drive folders of a temporary volume (the
// USB drive's below "/usbvolume", as the console mounts them), the
// configuration daemon stand-in for quotas and snapshots. Files are made by
// this process, so their owner is the account "root" of this system.
#include "internal/api/batchops/batchops.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/access/directory_testing.h"
#include "internal/access/lookups.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/recording_notifier.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/filebrowser/client.h"
#include "internal/model/store.h"
#include "internal/model/testing/users.h"
#include "internal/zdpath/service_path.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/strings/strings.h"
#include "vask/workers/test_gate.h"

namespace sundrel::api::batchops {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
using nlohmann::json;
using platform::testing::Eventually;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;

// Upper bound for each wait on background work. Gate::WaitFor and future waits return as soon as
// their condition holds, so the length is paid only by a failing run.
constexpr auto kWait = std::chrono::seconds(30);

// Gives an empty string for a file that cannot be opened, so comparing the result with non-empty
// text also proves that the file is there.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Makes missing parent folders and replaces the content of an existing file. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before the next
// request is sent.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Percent-encodes a path twice, so that a slash travels inside the single ":filePath" route
// segment: "docs/b.txt" becomes "docs%2Fb.txt", then "docs%252Fb.txt". After one decoding the
// slash is still "%2F" and does not split the segment.
std::string Segment(std::string_view path) {
  std::string once;
  // The unsigned type matters: std::isalnum is undefined for negative values, and bytes of 0x80
  // and above have to print as two hex digits.
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      once.push_back(static_cast<char>(ch));
    } else {
      once += fmt::format("%{:02X}", ch);
    }
  }
  std::string twice;
  // Only the percent sign needs the second pass, as the first one leaves nothing else but letters,
  // digits and "-._~".
  for (char ch : once) twice += ch == '%' ? std::string("%25") : std::string(1, ch);
  return twice;
}

// One request on a connection of its own, read to its end. Unlike the
// shared test client it waits through interrupted reads: the file browser's
// tool runs signal every thread of this process when they raise their
// capabilities.
ClientResponse Request(int port, std::string_view method, const std::string& target, const Headers& headers,
                       std::string_view body) {
  // SOCK_CLOEXEC keeps the descriptor out of programs that this process starts while the request
  // is running.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(Kind::kUnavailable, "socket failed");
  // Closes the socket on every way out, including the throws below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) throw Error(Kind::kUnavailable, "connect failed");
  }
  // "Connection: close" is what ends the read loop further down: the server closes after its
  // answer, and recv then returns 0. The length is sent for an empty body too, as "Content-Length:
  // 0".
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n",
                                method, target, body.size());
  // A header with several values is written as one line per value.
  for (const auto& [k, values] : headers.All()) {
    for (const auto& v : values) req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  req += body;
  // send may take only part of the request, so the loop goes on from the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole test
  // process.
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(Kind::kUnavailable, "send failed");
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(Kind::kUnavailable, "recv failed");
    // Zero bytes is the orderly end of the connection, hence of the response. An interrupted read
    // is retried above and never taken for the end.
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ClientResponse out;
  const std::size_t end = raw.find("\r\n\r\n");
  // The status line "HTTP/1.1 200" is 12 characters long, with the status in characters 9 to 11.
  // The length test keeps the substr below within the text.
  if (end == std::string::npos || raw.size() < 12) throw Error(Kind::kInvalid, "malformed response: " + raw);
  out.status = std::stoi(raw.substr(9, 3));
  std::string head = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  const std::string lower = vask::strings::ToLowerAscii(head);
  // Without chunked encoding the body is whatever followed the blank line. The search runs on the
  // lowered head, because header names have no fixed case.
  if (lower.find("transfer-encoding: chunked") == std::string::npos) {
    out.body = std::move(rest);
    return out;
  }
  // Joins the chunks. For "5\r\nhello\r\n0\r\n\r\n": the line ends at 1, the size is 5, the data
  // starts at 3, and pos moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop. A missing
  // line end stops it too, leaving the body read so far.
  for (std::size_t pos = 0;;) {
    std::size_t eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out.body += rest.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

// Holds every batch item until released.
class Gate {
 public:
  // Counts the item as arrived before blocking, so that WaitFor can see it while it is held. Once
  // the gate is open the predicate is true and later items go straight through.
  void Pass(const std::string&) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Opening is final, since nothing sets open_ back. A second call does no harm, and TearDown
  // relies on that after a test has opened the gate itself.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Held items and WaitFor share one condition variable, so everyone has to be woken; a single
    // wake-up could go to a thread whose condition is still false.
    cv_.notify_all();
  }
  // True once n items have arrived, false if kWait runs out first. It counts arrivals, so it stays
  // true after the items have moved on.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Arrivals since construction; it never falls.
  int waiting_ = 0;
  bool open_ = false;
};

// Runs the handler behind a real HTTP server. A request goes from Do or Batch through the router
// to api_, which works on the drive folders; a test then compares the answer, the files below
// team_data_, my_data_ and their like, and the notifications kept by notifier_. Nothing is shared
// between tests except what the database base class provides.
class BatchOpsTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp ends only that function, so it is tested here.
    // TearDown still runs after this early return, which is why it copes with members that were
    // never set.
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/batchops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Links in the temporary path are resolved once, so that paths compared as text have a single
    // spelling. Until this line dir_ is empty, and TearDown then removes nothing.
    dir_ = fs::canonical(tmpl);
    // One service folder for every pool, so that drive paths parse back
    // from below the temporary folder.
    srv_ = dir_ / "pool-a" / ".srv" / ".sundrel";
    fs::create_directories(srv_);
    // paths_ needs its helper before the path constructors below are called, as they build the
    // folders of the drives from it.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(srv_.string()),
        [] { return std::string("pool-a"); }));

    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = dir_.string();
    // The daemon's root is the temporary folder, which also holds its socket. It is started before
    // the client for that same socket is made.
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);

    // root_ is the caller that Do uses unless told otherwise; other_ is the second user, whose
    // drive and cancel attempts have to stay apart from root_'s.
    root_ = model::testing::CreateUserWithPersonalDrive(db(), "root");
    other_ = model::testing::CreateUserWithPersonalDrive(db(), "daemon");
    team_ = NewDrive("team");
    iso_ = NewDrive("iso", true);
    // root_ is an editor of both shared drives, so a refusal on "iso" comes from its isolation and
    // not from a missing role. No role is given on the USB drive; tests that need one add it
    // themselves.
    Role(team_, root_, model::RoleEditorID);
    Role(iso_, root_, model::RoleEditorID);

    // A USB volume of this test alone.
    volume_ = "h6-" + model::Uuid::NewRandom().String();
    model::SharedDrive usb;
    // The drive ID is computed from the volume's name, so the row made here and the folder from
    // NewUSBDrivePath both follow from volume_.
    usb.basic.id = drives::USBVolumeUUIDToDriveID(volume_);
    usb.type.value = "usb";
    usb.name = "stick-" + volume_;
    usb.usb = model::DriveUSBInfo{"S", volume_, "ext4", 1, "rw"};
    model::CreateSharedDrive(db(), usb);
    usb_ = usb.basic.id.String();
    usb_root_ = zdpath::NewUSBDrivePath(paths_, volume_)->String();
    fs::create_directories(usb_root_);

    // Personal and shared drives keep live files in ".data" and deleted ones in ".trashcan". The
    // USB drive is not in this list: its files lie directly in its root and it has no trash.
    for (const auto& d :
         {zdpath::NewPersonalDrivePathByName(paths_, "root"), zdpath::NewPersonalDrivePathByName(paths_, "daemon"),
          zdpath::NewSharedDrivePathByName(paths_, "team"), zdpath::NewSharedDrivePathByName(paths_, "iso")}) {
      fs::create_directories(fs::path(d->String()) / ".data");
      fs::create_directories(fs::path(d->String()) / ".trashcan");
    }
    team_data_ = zdpath::NewSharedDrivePathByName(paths_, "team")->String() + "/.data";
    team_trash_ = zdpath::NewSharedDrivePathByName(paths_, "team")->String() + "/.trashcan";
    my_drive_ = zdpath::NewPersonalDrivePathByName(paths_, "root")->String();
    my_data_ = my_drive_ / ".data";
    other_data_ = zdpath::NewPersonalDrivePathByName(paths_, "daemon")->String() + "/.data";
    // The personal drives came with their users above, so their IDs are looked up instead of being
    // returned by NewDrive.
    my_ = registry().GetUserDriveID(root_.String());
    others_ = registry().GetUserDriveID(other_.String());

    registry_ = std::make_shared<drives::Drives>(handle());
    auto fb = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
    shared::Deps sd;
    // A plain pointer to a member. paths_ is declared ahead of the services and handlers that get
    // it, so it is destroyed after them.
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    db_service_ = temp().StartService();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.drives = registry_;
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    sd.files = NewServicesFileBrowser(fb);
    // Also a plain pointer: zdc_ has to live until api_ and drive_files_ have ended their work, an
    // order that TearDown keeps.
    sd.zdc = zdc_.get();
    // Runs the given function in the calling thread, so its effects are complete when the call
    // returns and tests need not wait for them.
    sd.spawn = [](std::function<void()> f) { f(); };
    services_ = std::make_shared<shared::Services>(std::move(sd));

    base_ = std::make_shared<frame::ApiBase>();
    base_->logger = log_.Logger();
    drivefiles::Deps fd;
    fd.log = log_.Logger();
    fd.base = base_;
    fd.services = services_;
    fd.files = fb;
    fd.service_paths = &paths_;
    // Snapshots are looked up as database rows, which is why TakeSnapshot inserts one in addition
    // to the daemon's copy.
    fd.snapshots = NewDBSnapshots(handle());
    fd.spawn = [](std::function<void()> f) { f(); };
    drive_files_ = drivefiles::New(std::move(fd));

    notifier_ = std::make_shared<shared::RecordingNotifier>();
    Deps d;
    d.log = log_.Logger();
    d.base = base_;
    d.services = services_;
    d.files = fb;
    // The same drive files handler serves the restore route, so batches and restores draw on one
    // worker pool.
    d.drive_files = drive_files_;
    d.notifier = notifier_;
    // A handler built without this function answers 503 to a delete, as
    // StorageNotReadyRefusesEveryDelete shows.
    d.pool_states = [] { return std::vector<int>{2}; };
    d.spawn = [](std::function<void()> f) { f(); };
    // gate_ is looked up for each item and not when the handler is built, so a test can set a gate
    // after SetUp. It has to do so before sending the batch; without a gate items pass at once.
    d.before_item = [this](const std::string& p) {
      if (gate_) gate_->Pass(p);
    };
    api_ = New(std::move(d));

    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& root = engine_->Group("/api");
    // Each route's lambda holds its own copy of this shared pointer. The handler therefore lives
    // until engine_ is gone as well, not just api_.
    auto api = api_;
    root.POST("/v2/file-batch-operation", {[api](auto& c) { api->FileBatchOperation(c); }});
    root.DELETE("/v2/file-batch-operation/:asyncId", {[api](auto& c) { api->CancelFileOperation(c); }});
    // Both cancel paths lead to one method, so an operation started by a batch can be cancelled
    // through either.
    root.DELETE("/v2/file-operation/:asyncId", {[api](auto& c) { api->CancelFileOperation(c); }});
    root.Group("/v2/drives").Group("/:driveId").Group("/files/:filePath").POST("/restore", {api->RestoreHandler()});
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          // Sign-in comes before routing, so the handlers find the caller already attached to the
          // request.
          shared::testing::SignIn(r);
          engine_->ServeHTTP(w, r);
        });
  }

  // Takes the parts down from the outside in: no new requests, then no routes, then the handlers
  // with their running work, and only afterwards the client, daemon, database service and folders
  // which that work uses.
  void TearDown() override {
    // The captured log is printed only for a failed test, where it tells what the handlers did.
    if (HasFailure()) {
      for (const auto& l : log_.Lines()) std::cerr << "log: " << l << "\n";
    }
    // A test that stopped at a failed ASSERT may have left items in Gate::Pass. They have to be
    // released first, as api_.reset() waits for them and would otherwise hang.
    if (gate_) gate_->Open();
    // The server's callback reaches into engine_, so the server goes first; the routes hold the
    // handler, so the engine goes before api_.
    server_.reset();
    engine_.reset();
    // Waits for the async operations still running.
    api_.reset();
    drive_files_.reset();
    zdc_.reset();
    daemon_.reset();
    if (db_service_) db_service_->Stop();
    // With an error code the removals below do not throw, and cleaning up continues to the base
    // TearDown.
    std::error_code ec;
    // The USB folder does not lie below dir_ and needs a removal of its own. Both paths are tested
    // for being empty, in case SetUp ended early.
    if (!usb_root_.empty()) fs::remove_all(usb_root_, ec);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  // Builds a fresh registry on each call. SetUp uses it before registry_ exists.
  drives::Drives registry() { return drives::Drives(handle()); }

  // Makes only the row of a shared drive and returns its ID as text; the folders are made in
  // SetUp. A drive created later by a test would need its own.
  std::string NewDrive(const std::string& name, bool nfs_isolated = false) {
    model::SharedDrive d;
    d.name = name;
    d.settings.storage_pool_id = "pool-a";
    d.nfs_isolated = nfs_isolated;
    model::CreateSharedDrive(db(), d);
    return d.basic.id.String();
  }
  void Role(const std::string& drive, const model::Uuid& user, const model::Uuid& role) {
    model::SharedDrivesUsersRoles r{model::Uuid::MustParse(drive), user, role};
    model::CreateSharedDrivesUsersRoles(db(), r);
  }

  // Sends a JSON request as the user in "as", or as root_ when it is null.
  ClientResponse Do(std::string_view method, const std::string& target, std::string_view body = {},
                    const model::Uuid* as = nullptr) {
    Headers h;
    h.Set("X-UserId", (as ? *as : root_).String());
    h.Set("Content-Type", "application/json");
    return Request(server_->Port(), method, target, h, body);
  }
  // The query is used as given, without encoding, so a test can send malformed values too.
  ClientResponse Batch(const std::string& query, const json& body, const model::Uuid* as = nullptr) {
    return Do("POST", "/api/v2/file-batch-operation?" + query, body.dump(), as);
  }
  // An item of a copy or move, with both ends. Drive IDs are plain strings here, so that a test
  // can pass one that is no ID at all.
  static json Pair(const std::string& from_drive, const std::string& from, const std::string& to_drive,
                   const std::string& to) {
    return {{"from", {{"driveId", from_drive}, {"path", from}}}, {"to", {{"driveId", to_drive}, {"path", to}}}};
  }
  // An item of a delete or delete-trash, which has a source and no destination.
  static json One(const std::string& drive, const std::string& path) {
    return {{"from", {{"driveId", drive}, {"path", path}}}};
  }
  static std::string Err(const ClientResponse& r) { return json::parse(r.body, nullptr, false)["err"].value("msg", ""); }
  std::vector<shared::UserNotification> Completed() { return notifier_->Sent("RESOURCE_BATCH_OP_COMPLETED"); }

  // Declared first among these members and so destroyed last of them: the objects below log into
  // it until they end.
  vask::logger::testing::LogCapture log_;
  fs::path dir_, srv_;
  zdpath::ServicePaths paths_;  // handed to everything under test
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  model::Uuid root_, other_;
  std::string team_, iso_, usb_, my_, others_, volume_;
  fs::path usb_root_, team_data_, team_trash_, my_drive_, my_data_, other_data_;
  std::shared_ptr<drives::Drives> registry_;
  std::shared_ptr<db::postgres::Service> db_service_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<frame::ApiBase> base_;
  std::shared_ptr<drivefiles::DriveFilesAPI> drive_files_;
  std::shared_ptr<shared::RecordingNotifier> notifier_;
  std::shared_ptr<BatchOpsAPI> api_;
  // Null unless a test wants its items held.
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

// Upper case, braces, the "urn:uuid:" prefix and missing dashes all name the same operation. The
// lower-case dashed form is the one result, so a cancel finds its operation however the id was
// written.
TEST(AsyncIDTest, EveryStandardFormIsCanonical) {
  const std::string want = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  for (const char* in : {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
                         "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}", "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                         "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"}) {
    EXPECT_EQ(ParseAsyncID(in).value_or("-"), want) << in;
  }
  // Near misses: one digit too few, an underscore for a dash, a brace that is not closed, and "g",
  // which is no hex digit.
  for (const char* in : {"", "abc", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", "6f1c2a3b_4d5e-4f60-8a7b-9c0d1e2f3a4b",
                         "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4g"}) {
    EXPECT_FALSE(ParseAsyncID(in)) << in;
  }
}

// The code is found through the wrapping message: "delete trash resource" around a not-found error
// still gives E_NOT_FOUND. An error that matches no row, like the quota one, becomes E_UNKNOWN.
TEST(ErrCodeTest, FirstMatchingRowWins) {
  Error not_found("delete trash resource", frame::ErrNotFound());
  Error too_long("move file failed", Error(Kind::kInvalid, "open a: File name too long", "ENAMETOOLONG"));
  Error src = frame::ErrSourceDriveNFSIsolated();
  Error dst = frame::ErrDestinationDriveNFSIsolated();
  Error quota(Kind::kConflict, "destination drive has no enough space");
  EXPECT_EQ(ToErrCode(&not_found), "E_NOT_FOUND");
  EXPECT_EQ(ToErrCode(&too_long), "E_FILE_NAME_TOO_LONG");
  EXPECT_EQ(ToErrCode(&src), "E_SRC_NFS_ISOLATED");
  EXPECT_EQ(ToErrCode(&dst), "E_DST_NFS_ISOLATED");
  EXPECT_EQ(ToErrCode(&quota), "E_UNKNOWN");
}

// The cases cover the query, the JSON shape, the drive IDs and the paths. The action is
// case-sensitive ("Move" is invalid), and one bad item refuses the batch together with its good
// ones: "a.txt" stays although its own delete item is valid.
TEST_F(BatchOpsTest, BadRequestsAnswer400BeforeAnythingRuns) {
  Write(team_data_ / "a.txt", "a");
  // A valid body, so that in the cases using it only the query can be at fault.
  const json copy = {{"paths", {Pair(team_, "a.txt", team_, "b.txt")}}};
  // Paths with a NUL byte are built with an explicit length, as std::string would otherwise end
  // the literal there: ("a.txt\0x", 7) keeps all seven bytes.
  struct Case {
    std::string query;
    std::string body;
    std::string msg;
    std::string field = "";  // err.meta.field
  } cases[] = {
      {"action=copy", R"({"paths": "not-a-list"})", "invalid parameters", "paths"},
      {"action=copy", R"({"items": "not-a-list"})", "invalid parameters", "items"},
      {"action=delete", R"({"items": [{"driveId": "x", "path": "a.txt"}]})", "invalid parameters", "items"},
      {"action=copy&override=maybe", copy.dump(), "invalid query parameters"},
      {"action=copy&asyncId=nope", copy.dump(), "invalid asyncId"},
      {"action=Move", copy.dump(), "invalid action"},
      {"action=copy", "{\"paths\": [{\"from\": {\"driveId\": 1}}]}", "invalid parameters", "paths"},
      {"action=copy", "[", "invalid parameters"},
      {"action=copy", json{{"paths", {Pair(team_, " ", team_, "b.txt")}}}.dump(), "invalid parameters", "paths"},
      {"action=copy", json{{"paths", {Pair(team_, "a.txt", "not-a-uuid", "b.txt")}}}.dump(),
       "invalid destination drive"},
      {"action=copy", json{{"paths", {Pair(model::Uuid::NewRandom().String(), "a.txt", team_, "b.txt")}}}.dump(),
       "invalid source drive"},
      {"action=delete", "{\"paths\": []}", "paths is empty"},
      {"action=delete", json{{"paths", {One(team_, "a.txt"), One(others_ + "0", "x")}}}.dump(),
       "drive '" + others_ + "0' not found"},
      {"action=delete-trash", json{{"paths", {One(usb_, "/")}}}.dump(), "USB drive '" + usb_ + "' has no trashcan"},
      // A NUL byte ends no path here: the item is refused whole.
      {"action=copy", json{{"paths", {Pair(team_, std::string("a.txt\0x", 7), team_, "b.txt")}}}.dump(),
       "invalid parameters", "paths"},
      {"action=move", json{{"paths", {Pair(team_, "a.txt", team_, std::string("b.txt\0", 6))}}}.dump(),
       "invalid parameters", "paths"},
      {"action=delete", json{{"paths", {One(team_, std::string("a.txt\0", 6))}}}.dump(), "invalid parameters",
       "paths"},
      {"action=delete", json{{"paths", {One(team_ + std::string("\0", 1), "a.txt")}}}.dump(), "invalid parameters",
       "paths"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the search for a 500 below sees the lines of this request
    // alone.
    log_.Clear();
    auto r = Do("POST", "/api/v2/file-batch-operation?" + c.query, c.body);
    EXPECT_EQ(r.status, 400) << c.query << " " << c.body << ": " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.query << " " << c.body;
    // Parsed without exceptions and read with defaults, so an answer lacking "err" or "meta" shows
    // up as a failed comparison and not as a throw.
    const json err = json::parse(r.body, nullptr, false).value("err", json::object());
    EXPECT_EQ(err.value("meta", json::object()).value("field", ""), c.field) << r.body;
    EXPECT_FALSE(log_.Contains("API aborted (500)")) << c.query << " " << c.body;
  }
  // After all the refused copies, moves and deletes the drive looks as it did at the start: no new
  // file, the old one in place, nothing in the trash.
  EXPECT_FALSE(fs::exists(team_data_ / "b.txt"));
  EXPECT_TRUE(fs::exists(team_data_ / "a.txt"));
  EXPECT_TRUE(fs::is_empty(team_trash_));
}

// Whatever stands in "X-UserId", a batch answers 401 or 403 before it runs,
// never with an internal error.
TEST_F(BatchOpsTest, CallersThatAreNoUserAreRefused) {
  Write(team_data_ / "a.txt", "a");
  const std::string copy = json{{"paths", {Pair(team_, "a.txt", team_, "b.txt")}}}.dump();
  const std::string del = json{{"paths", {One(team_, "a.txt")}}}.dump();
  // A missing caller is 401. A caller that is given but is no user, be it malformed text or a
  // well-formed random ID, is 403.
  struct Case {
    std::string query, body, user_id;
    int status;
  } cases[] = {
      {"action=copy", copy, "", 401},
      {"action=copy", copy, "x' OR '1'='1", 403},
      {"action=copy", copy, model::Uuid::NewRandom().String(), 403},
      {"action=delete", del, "", 401},
      {"action=delete", del, "not-a-uuid", 403},
      {"action=delete", del, model::Uuid::NewRandom().String(), 403},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Headers h;
    // An empty user_id stands for leaving the header out entirely. Do cannot express that, nor an
    // ID that is no UUID, so the request is built by hand.
    if (!c.user_id.empty()) h.Set("X-UserId", c.user_id);
    h.Set("Content-Type", "application/json");
    auto r = Request(server_->Port(), "POST", "/api/v2/file-batch-operation?" + c.query, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.query << " as '" << c.user_id << "': " << r.body;
    EXPECT_FALSE(log_.Contains("API aborted (500)")) << c.query << " as '" << c.user_id << "'";
  }
  EXPECT_EQ(Read(team_data_ / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(team_data_ / "b.txt"));
  EXPECT_TRUE(fs::is_empty(team_trash_));
}

// A synchronous batch answers 200 when every item succeeds, 207 with counts when some fail, and an
// error status when all do.
TEST_F(BatchOpsTest, SynchronousCopyAnswersByItsFailures) {
  Write(team_data_ / "a.txt", "a");
  Write(team_data_ / "b.txt", "b");
  fs::create_directories(my_data_ / "sub");
  auto r = Batch("action=copy", {{"paths",
                                  {Pair(team_, "a.txt", my_, "a.txt"), Pair(team_, "gone.txt", my_, "gone.txt"),
                                   Pair(team_, "b.txt", my_, "sub/b.txt")}}});
  // "gone.txt" fails in the middle and the third item is still copied: three in total, one failed,
  // hence 207.
  ASSERT_EQ(r.status, 207) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"totalCnt", 3}, {"failedCnt", 1}}));
  EXPECT_EQ(Read(my_data_ / "a.txt"), "a");
  EXPECT_EQ(Read(my_data_ / "sub" / "b.txt"), "b");

  // Every item failing: the first one's status (a source that is not
  // there is not found), the destination conflict coming last.
  r = Batch("action=copy", {{"paths", {Pair(team_, "x", my_, "x"), Pair(team_, "y", my_, "y"),
                                       Pair(team_, "a.txt", my_, "a.txt")}}});
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Err(r), "batch operation failed");
  // The error text must not show where the drive lies on the server's disk. The same check follows
  // each refusal below.
  EXPECT_EQ(r.body.find(team_data_.string()), std::string::npos) << r.body;

  // The caller's other mistakes: a source below a file names nothing, a
  // folder cannot go into itself; nothing moves.
  fs::create_directories(team_data_ / "folder" / "inner");
  struct Refused {
    std::string action;
    json pair;
    int status;
  } refused[] = {
      {"copy", Pair(team_, "a.txt/x", my_, "x"), 404},
      {"move", Pair(team_, "a.txt/x", team_, "x"), 404},
      {"move", Pair(team_, "folder", team_, "folder/inner/folder"), 400},
  };
  for (const auto& c : refused) {
    r = Batch("action=" + c.action, {{"paths", {c.pair}}});
    EXPECT_EQ(r.status, c.status) << c.pair << ": " << r.body;
    EXPECT_EQ(r.body.find(team_data_.string()), std::string::npos) << r.body;
  }
  // The refused move into itself has left the folder whole, and no partial copy was made inside
  // it.
  EXPECT_TRUE(fs::is_directory(team_data_ / "folder" / "inner"));
  EXPECT_FALSE(fs::exists(team_data_ / "folder" / "inner" / "folder"));

  // An existing destination without override or rename fails alone; with
  // rename the copy takes a free name.
  r = Batch("action=copy", {{"paths", {Pair(team_, "a.txt", team_, "a.txt")}}});
  EXPECT_EQ(r.status, 409) << r.body;
  r = Batch("action=copy&rename=true", {{"paths", {Pair(team_, "a.txt", team_, "a.txt")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The free name puts the number before the extension: "a.txt" is taken, so the copy becomes "a
  // (1).txt".
  EXPECT_EQ(Read(team_data_ / "a (1).txt"), "a");

  // "move" and "rename" are one operation.
  for (const char* action : {"move", "rename"}) {
    r = Batch(std::string("action=") + action, {{"paths", {Pair(team_, "b.txt", team_, "moved.txt")}}});
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_TRUE(fs::exists(team_data_ / "moved.txt")) << action;
    // Moves the file back by hand, so that the second action starts from the same files as the
    // first.
    fs::rename(team_data_ / "moved.txt", team_data_ / "b.txt");
  }
}

TEST_F(BatchOpsTest, NFSIsolatedDrivesFailTheirItemsUntouched) {
  Write(team_data_ / "a.txt", "a");
  fs::path iso_data = zdpath::NewSharedDrivePathByName(paths_, "iso")->String() + "/.data";
  Write(iso_data / "i.txt", "i");
  auto r = Batch("action=copy", {{"paths", {Pair(iso_, "i.txt", team_, "i.txt"), Pair(team_, "a.txt", iso_, "a.txt")}}});
  // Both items fail, one for its source and one for its destination, so the answer is the error
  // status and not 207.
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_FALSE(fs::exists(team_data_ / "i.txt"));
  EXPECT_FALSE(fs::exists(iso_data / "a.txt"));

  // The same pairs run asynchronously: the request is accepted, and the refusals arrive per item
  // in the notification. Both entries name the item's source path, even where the destination is
  // the isolated drive.
  r = Batch("action=copy&asyncId=" + model::Uuid::NewRandom().String(),
            {{"paths", {Pair(iso_, "i.txt", team_, "i.txt"), Pair(team_, "a.txt", iso_, "a.txt")}}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(Eventually([&] { return !Completed().empty(); }, kWait));
  json payload = json::parse(Completed()[0].payload);
  EXPECT_EQ(payload["failed"], json::parse(R"([{"path": "/shared/iso/i.txt", "errorCode": "E_SRC_NFS_ISOLATED"},
                                               {"path": "/shared/team/a.txt", "errorCode": "E_DST_NFS_ISOLATED"}])"));
}

TEST_F(BatchOpsTest, AsyncCopyNotifiesItsStarterOnce) {
  Write(team_data_ / "a.txt", "a");
  // Sent in upper case; the notification below carries the lower-case form.
  const std::string id = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
  auto r = Batch("action=copy&asyncId=" + id,
                 {{"paths", {Pair(team_, "a.txt", my_, "a.txt"), Pair(team_, "gone.txt", my_, "gone.txt")}}});
  // 202 says only that the batch was started. That "gone.txt" does not exist is learned from the
  // notification.
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, "null");
  ASSERT_TRUE(Eventually([&] { return !Completed().empty(); }, kWait));
  auto sent = Completed();
  // One notification for the whole batch, not one per item.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user_id, root_.String());
  EXPECT_EQ(json::parse(sent[0].payload),
            json::parse(R"({"asyncID": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "totalCnt": 2,
                           "failed": [{"path": "/shared/team/gone.txt", "errorCode": "E_UNKNOWN"}]})"));
  EXPECT_EQ(Read(my_data_ / "a.txt"), "a");

  // Once it has ended the id is free again; an empty batch still reports.
  ASSERT_TRUE(Eventually([&] { return Do("DELETE", "/api/v2/file-operation/" + id).status == 404; }, kWait));
  // An id still held would answer 409, hence the wait above for the cancel route to report 404.
  r = Batch("action=copy&asyncId=" + id, {{"paths", json::array()}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 2; }, kWait));
  EXPECT_EQ(json::parse(Completed()[1].payload)["totalCnt"], 0);
  EXPECT_EQ(json::parse(Completed()[1].payload)["failed"], json::array());
}

// Makes a thumbnail only once its work is asked to stop.
class HeldThumbnails final : public Thumbnails {
 public:
  // Tells the test that work has begun, then waits on a gate that nobody opens, so only a stop
  // request ends the wait. Wait returns false in that case, which sets stopped. The promise can be
  // set only once, so an instance serves a single Get.
  void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath&, ThumbnailHook) override {
    entered.set_value();
    stopped = !gate.Wait(ctx.StopToken());
    ended = true;
  }
  void Move(const vask::ctx::Context&, const zdpath::DriveFilePath&, const zdpath::DriveFilePath&,
            ThumbnailHook) override {}
  void Delete(const vask::ctx::Context&, const zdpath::DriveFilePath&) override {}

  std::promise<void> entered;
  vask::workers::testing::Gate gate;
  // Written by the thread that makes the thumbnail and read by the test, hence atomic. ended is
  // set last and marks that Get is about to return.
  std::atomic<bool> stopped{false}, ended{false};
};

// The thumbnail of a copy, still being made when the handler that answered
// goes, is asked to stop and waited for: it has ended once the handler is
// gone.
TEST_F(BatchOpsTest, WorkAfterTheAnswerEndsBeforeItsHandlerGoes) {
  Write(team_data_ / "a.txt", "a");
  auto thumbs = std::make_shared<HeldThumbnails>();
  // spawn is left unset here. The fixture's version runs its function in the caller, and a
  // function that waits to be stopped would then block that caller.
  Deps d;
  d.log = log_.Logger();
  d.base = base_;
  d.services = services_;
  d.files = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
  d.drive_files = drive_files_;
  d.thumbnails = thumbs;
  auto api = New(std::move(d));
  auto engine = std::make_unique<vask::http::router::GroupEngine>(true);
  engine->Group("/api").POST("/v2/file-batch-operation", {[api](auto& c) { api->FileBatchOperation(c); }});
  // The callback refers to the local engine, so the server has to go before it does.
  auto server = std::make_unique<vask::http::server::testing::TestServer>(
      [&engine](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
        shared::testing::SignIn(r);
        engine->ServeHTTP(w, r);
      });
  Headers h;
  h.Set("X-UserId", root_.String());
  h.Set("Content-Type", "application/json");
  const json body = {{"paths", {Pair(team_, "a.txt", my_, "a.txt")}}};
  auto r = Request(server->Port(), "POST", "/api/v2/file-batch-operation?action=copy", h, body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // Without this wait the handler could go before the thumbnail was begun, and the checks below
  // would prove nothing.
  ASSERT_EQ(thumbs->entered.get_future().wait_for(kWait), std::future_status::ready);
  server.reset();
  engine.reset();
  // Server and engine, with the copies held by them, are gone, so the reset below should drop the
  // last reference and run the destructor in this thread. If the pending work owned the handler,
  // the weak pointer would not be expired.
  std::weak_ptr<BatchOpsAPI> gone = api;
  api.reset();
  EXPECT_TRUE(gone.expired()) << "the work holds the handler";
  EXPECT_TRUE(thumbs->stopped) << "the thumbnail was not asked to stop";
  EXPECT_TRUE(thumbs->ended) << "the handler went before its work ended";
}

TEST_F(BatchOpsTest, CancelOnlyByItsStarterAndNoNotificationAfterIt) {
  for (const char* n : {"a.txt", "b.txt"}) Write(team_data_ / n, n);
  // Set before the batch starts, so that its first item is already held.
  gate_ = std::make_unique<Gate>();
  const std::string id = model::Uuid::NewRandom().String();
  auto r = Batch("action=copy&asyncId=" + id,
                 {{"paths", {Pair(team_, "a.txt", my_, "a.txt"), Pair(team_, "b.txt", my_, "b.txt")}}});
  ASSERT_EQ(r.status, 202) << r.body;
  // From here on an item is known to be held inside the batch, so the operation is running during
  // all of the requests below.
  ASSERT_TRUE(gate_->WaitFor(1));

  // A running id is taken, also for a restore.
  r = Batch("action=copy&asyncId=" + id, {{"paths", json::array()}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Err(r), "async operation already exists");

  // Someone else's cancel finds nothing and cancels nothing.
  r = Do("DELETE", "/api/v2/file-batch-operation/" + id, {}, &other_);
  // Another user gets the same answer as for an id that does not exist.
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Err(r), "async operation not found");
  r = Do("DELETE", "/api/v2/file-batch-operation/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  // The gate is still closed, so the operation has not ended. Cancelling it again, now by the
  // other path, succeeds as well.
  r = Do("DELETE", "/api/v2/file-operation/" + id);
  EXPECT_EQ(r.status, 200) << r.body;

  gate_->Open();
  // A 404 for the starter means that the operation has ended. Only then does the empty list of
  // notifications say anything; checked earlier, it could merely be early.
  ASSERT_TRUE(Eventually([&] { return Do("DELETE", "/api/v2/file-operation/" + id).status == 404; }, kWait));
  EXPECT_TRUE(Completed().empty());
  // Nothing runs after the cancel.
  EXPECT_FALSE(fs::exists(my_data_ / "b.txt"));
}

// The counterpart of the test above: with no cancel by the starter, the batch has to run to its
// end and notify.
TEST_F(BatchOpsTest, ACancelFromAnotherUserLeavesTheBatchRunning) {
  Write(team_data_ / "a.txt", "a");
  gate_ = std::make_unique<Gate>();
  const std::string id = model::Uuid::NewRandom().String();
  ASSERT_EQ(Batch("action=copy&asyncId=" + id, {{"paths", {Pair(team_, "a.txt", my_, "a.txt")}}}).status, 202);
  ASSERT_TRUE(gate_->WaitFor(1));
  EXPECT_EQ(Do("DELETE", "/api/v2/file-operation/" + id, {}, &other_).status, 404);
  gate_->Open();
  // The notification and the copied file together show that the refused cancel had no effect on
  // the running batch.
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 1; }, kWait));
  EXPECT_EQ(Read(my_data_ / "a.txt"), "a");
}

TEST_F(BatchOpsTest, PermissionsOfBothDrivesAreTestedBeforeAnything) {
  Write(my_data_ / "mine.txt", "mine");
  Write(usb_root_ / "stick.txt", "stick");
  Write(other_data_ / "theirs.txt", "theirs");

  // No role on the USB drive: nothing reaches it.
  auto r = Batch("action=copy", {{"paths", {Pair(my_, "mine.txt", usb_, "mine.txt")}}});
  // SetUp gives root_ no role on the USB drive, so this refusal needs no preparation.
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Err(r), "missing destination drive permission");
  EXPECT_FALSE(fs::exists(usb_root_ / "mine.txt"));

  // A viewer of the USB drive may copy out of it but not move out of it.
  Role(usb_, root_, model::RoleViewerID);
  // A move takes the file away from its source, which a viewer may not do; the copy below only
  // reads it and is allowed.
  r = Batch("action=move", {{"paths", {Pair(usb_, "stick.txt", my_, "stick.txt")}}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Err(r), "missing source drive permission");
  EXPECT_TRUE(fs::exists(usb_root_ / "stick.txt"));
  EXPECT_FALSE(fs::exists(my_data_ / "stick.txt"));
  r = Batch("action=copy", {{"paths", {Pair(usb_, "stick.txt", my_, "stick.txt")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(my_data_ / "stick.txt"), "stick");

  // Another user's personal drive, as source or destination.
  r = Batch("action=copy", {{"paths", {Pair(my_, "mine.txt", others_, "mine.txt")}}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Err(r), "missing destination drive permission");
  r = Batch("action=copy", {{"paths", {Pair(others_, "theirs.txt", my_, "theirs.txt")}}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Err(r), "missing source drive permission");
  EXPECT_FALSE(fs::exists(other_data_ / "mine.txt"));
  EXPECT_FALSE(fs::exists(my_data_ / "theirs.txt"));

  // One refused pair rejects the whole request.
  r = Batch("action=copy", {{"paths", {Pair(my_, "mine.txt", team_, "mine.txt"), Pair(my_, "mine.txt", others_, "x")}}});
  // The first pair is permitted by itself. That "mine.txt" is not in the shared drive afterwards
  // shows that permissions are checked for all pairs before the first copy.
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_FALSE(fs::exists(team_data_ / "mine.txt"));

  // An editor moves out of the shared drive; an editor of a USB drive
  // moves into it.
  Write(team_data_ / "t.txt", "t");
  r = Batch("action=move", {{"paths", {Pair(team_, "t.txt", my_, "t.txt")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(my_data_ / "t.txt"), "t");
  EXPECT_FALSE(fs::exists(team_data_ / "t.txt"));
}

TEST_F(BatchOpsTest, LinksNeverLeadACopyOutOfItsDrive) {
  Write(other_data_ / "theirs.txt", "theirs");
  Write(team_data_ / "src" / "a.txt", "new");
  fs::create_directories(team_data_ / "dst");
  // The destination is a link into another user's drive. Writing through it would change that
  // user's file.
  fs::create_symlink(other_data_ / "theirs.txt", team_data_ / "dst" / "a.txt");

  // Overriding replaces the link itself: the other user's file keeps its bytes, and "dst/a.txt" is
  // a regular file afterwards.
  auto r = Batch("action=copy&override=true", {{"paths", {Pair(team_, "src/a.txt", team_, "dst/a.txt")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(other_data_ / "theirs.txt"), "theirs");
  EXPECT_FALSE(fs::is_symlink(team_data_ / "dst" / "a.txt"));
  EXPECT_EQ(Read(team_data_ / "dst" / "a.txt"), "new");

  // A source that is a link out of the drive is refused, copied or moved.
  fs::create_symlink(other_data_ / "theirs.txt", team_data_ / "out.txt");
  for (const char* action : {"copy", "move"}) {
    r = Batch(std::string("action=") + action, {{"paths", {Pair(team_, "out.txt", my_, "out.txt")}}});
    EXPECT_EQ(r.status, 403) << action << ": " << r.body;
    EXPECT_FALSE(fs::exists(my_data_ / "out.txt")) << action;
    // fs::exists follows links and reports false for a dangling one, so a link that was itself
    // copied has to be looked for separately.
    EXPECT_FALSE(fs::is_symlink(my_data_ / "out.txt")) << action;
  }
  EXPECT_TRUE(fs::is_symlink(team_data_ / "out.txt"));
  EXPECT_EQ(Read(other_data_ / "theirs.txt"), "theirs");
}

TEST_F(BatchOpsTest, ACopyOntoItselfChangesNothing) {
  Write(team_data_ / "a.txt", "keep these bytes");
  // "./a.txt" is another spelling of the same file. With override on, removing the destination
  // before copying would lose the only copy, so the two have to be recognised as one file after
  // the path is resolved.
  auto r = Batch("action=copy&override=true", {{"paths", {Pair(team_, "a.txt", team_, "./a.txt")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(team_data_ / "a.txt"), "keep these bytes");
  r = Batch("action=move&override=true", {{"paths", {Pair(team_, "a.txt", team_, "a.txt")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(team_data_ / "a.txt"), "keep these bytes");
}

TEST_F(BatchOpsTest, QuotaShortfallFailsTheItem) {
  Write(team_data_ / "big.bin", std::string(4096, 'x'));
  // The quota is set to "100" while the file has 4096 bytes. It applies to the destination drive;
  // the source is a different one.
  zdc_->DriveQuotaSet(my_drive_.string(), "100");
  auto r = Batch("action=copy", {{"paths", {Pair(team_, "big.bin", my_, "big.bin")}}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(fs::exists(my_data_ / "big.bin"));
  // A move inside one drive needs no quota.
  Write(my_data_ / "m.bin", std::string(4096, 'm'));
  // The same quota and a file of the same size, but the bytes stay in one drive, so the move goes
  // through.
  r = Batch("action=move", {{"paths", {Pair(my_, "m.bin", my_, "n.bin")}}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(BatchOpsTest, DeleteMovesToTheTrashAndNeverTakesADriveRoot) {
  Write(team_data_ / "a.txt", "a");
  Write(team_data_ / "keep.txt", "keep");
  // Takes the name in the trash in advance, so that the delete below has to find another.
  Write(team_trash_ / "a.txt", "old");
  // Three spellings of the drive's root. "a/.." becomes the root only after it is resolved, even
  // though there is no "a".
  for (const char* root : {"/", "a/..", "."}) {
    auto r = Batch("action=delete", {{"paths", {One(team_, root)}}});
    EXPECT_EQ(r.status, 403) << root << ": " << r.body;
    EXPECT_EQ(Err(r), "batch delete failed") << root;
  }
  auto r = Batch("action=delete", {{"paths", {One(usb_, "/")}}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_TRUE(fs::exists(team_data_ / "keep.txt"));
  EXPECT_TRUE(fs::exists(usb_root_));

  r = Batch("action=delete", {{"paths", {One(team_, "a.txt"), One(team_, "gone.txt")}}});
  // One item deleted and one missing, hence 207.
  EXPECT_EQ(r.status, 207) << r.body;
  EXPECT_FALSE(fs::exists(team_data_ / "a.txt"));
  // The older trash item is kept, and the newly deleted one is numbered: "a (1).txt".
  EXPECT_EQ(Read(team_trash_ / "a (1).txt"), "a");
  EXPECT_EQ(Read(team_trash_ / "a.txt"), "old");

  // A USB item goes for good.
  Write(usb_root_ / "u.txt", "u");
  // The first delete on the USB drive ran without a role; this one needs the right to edit.
  Role(usb_, root_, model::RoleEditorID);
  r = Batch("action=delete", {{"paths", {One(usb_, "u.txt")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(usb_root_ / "u.txt"));

  // The delete permission of every drive first.
  Write(other_data_ / "theirs.txt", "theirs");
  // The first item is permitted and the second is not. "keep.txt" staying in place shows that
  // every drive is checked before anything is deleted.
  r = Batch("action=delete", {{"paths", {One(team_, "keep.txt"), One(others_, "theirs.txt")}}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Err(r), "missing delete permission for drive '" + others_ + "'");
  EXPECT_TRUE(fs::exists(team_data_ / "keep.txt"));
}

TEST_F(BatchOpsTest, DeleteTrashOfTheTrashRootEmptiesTheTrashOnly) {
  Write(team_data_ / "data.txt", "data");
  Write(team_trash_ / "one.txt", "1");
  Write(team_trash_ / "dir" / "two.txt", "2");
  // For delete-trash the path starts at the trash, so "/" means the trash folder and not the
  // drive. Its entries go and the folder itself stays.
  auto r = Batch("action=delete-trash", {{"paths", {One(team_, "/")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(team_trash_));
  EXPECT_TRUE(fs::is_empty(team_trash_));
  EXPECT_EQ(Read(team_data_ / "data.txt"), "data");

  // An empty trash is a batch of nothing; a gone trash item is not found.
  r = Batch("action=delete-trash&asyncId=" + model::Uuid::NewRandom().String(), {{"paths", {One(team_, "/")}}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 1; }, kWait));
  // The root is replaced by its entries, of which there are none, so the total is 0 and not 1.
  EXPECT_EQ(json::parse(Completed()[0].payload)["totalCnt"], 0);
  r = Batch("action=delete-trash&asyncId=" + model::Uuid::NewRandom().String(), {{"paths", {One(team_, "gone")}}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 2; }, kWait));
  // Trash items are reported below "/trash", so they cannot be confused with a live file of the
  // same name.
  EXPECT_EQ(json::parse(Completed()[1].payload)["failed"],
            json::parse(R"([{"path": "/trash/shared/team/gone", "errorCode": "E_NOT_FOUND"}])"));
}

// A purge below a link in the trash reaches nothing through it; the link
// itself goes, what it leads to stays.
TEST_F(BatchOpsTest, DeleteTrashNeverGoesThroughALink) {
  Write(other_data_ / "theirs.txt", "theirs");
  fs::create_directories(team_trash_);
  fs::create_symlink(other_data_, team_trash_ / "link");
  auto r = Batch("action=delete-trash", {{"paths", {One(team_, "link/theirs.txt")}}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Read(other_data_ / "theirs.txt"), "theirs");
  r = Batch("action=delete-trash", {{"paths", {One(team_, "link")}}});
  EXPECT_EQ(r.status, 200) << r.body;
  // symlink_status looks at the link itself. Plain exists would follow it to the target folder,
  // which is supposed to remain.
  EXPECT_FALSE(fs::exists(fs::symlink_status(team_trash_ / "link")));
  EXPECT_EQ(Read(other_data_ / "theirs.txt"), "theirs");
}

TEST_F(BatchOpsTest, StorageNotReadyRefusesEveryDelete) {
  // Built without pool_states, unlike the fixture's handler.
  auto api = New({.log = log_.Logger(), .base = base_, .services = services_, .drive_files = drive_files_});
  auto& g = engine_->Group("/unready");
  g.POST("", {[api](auto& c) { api->FileBatchOperation(c); }});
  // The body is broken JSON, which would answer 400. The 503 shows that storage is tested before
  // the body is read.
  auto r = Do("POST", "/unready?action=delete", "[");
  EXPECT_EQ(r.status, 503) << r.body;
}

class RestoreTest : public BatchOpsTest {
 protected:
  // A snapshot of the caller's personal drive, as the snapshot service
  // takes it: the daemon's copy and its row.
  std::string TakeSnapshot() {
    const std::string id = model::Uuid::NewRandom().String();
    // The copy is taken of the drive as it is now, so a test has to write its old content before
    // calling this and its changes after.
    zdc_->DriveSnapshotTake(my_drive_.string(), id);
    db().Exec("INSERT INTO personal_drive_snapshots (id, name, user_id) VALUES ($1::uuid, 'daily', $2::uuid)",
              {id, root_.String()});
    auto dp = zdpath::NewPersonalDrivePathByName(paths_, "root");
    // With the ID set, SnapshotPath gives the folder of this snapshot, through which tests look at
    // the copy directly.
    dp->SetSnapshotID(id);
    snapshot_data_ = fs::path(dp->SnapshotPath()) / ".data";
    return id;
  }
  // Only the path is encoded. The query goes out as written, so that a snapshotId such as
  // "../../../homes/bob" arrives unchanged.
  ClientResponse Restore(const std::string& path, const std::string& query) {
    return Do("POST", "/api/v2/drives/" + my_ + "/files/" + Segment(path) + "/restore?" + query);
  }
  fs::path snapshot_data_;
};

TEST_F(RestoreTest, BringsBackTheOldBytesInPlaceOrAtTheRoot) {
  Write(my_data_ / "a.txt", "old");
  Write(my_data_ / "docs" / "b.txt", "bee");
  const std::string snap = TakeSnapshot();
  // Makes sure that the snapshot really holds the old bytes before the live file changes.
  ASSERT_EQ(Read(snapshot_data_ / "a.txt"), "old");
  Write(my_data_ / "a.txt", "changed");
  fs::remove_all(my_data_ / "docs");

  auto r = Restore("a.txt", "snapshotId=" + snap);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  // The folder of "a.txt" still exists, so the file is restored in place, over the changed one.
  EXPECT_EQ(Read(my_data_ / "a.txt"), "old");

  r = Restore("docs/b.txt", "snapshotId=" + snap);
  EXPECT_EQ(r.status, 200) << r.body;
  // "docs" is gone, so "b.txt" comes back at the root of the drive. The folder is not made again.
  EXPECT_EQ(Read(my_data_ / "b.txt"), "bee");
  EXPECT_FALSE(fs::exists(my_data_ / "docs"));
  // At the root a taken name is kept: the restored one gets a free name.
  r = Restore("docs/b.txt", "snapshotId=" + snap);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(my_data_ / "b (1).txt"), "bee");

  // A restore takes any text as its asyncId; a batch would refuse "abc" with 400.
  r = Restore("a.txt", "snapshotId=" + snap + "&asyncId=abc");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(Eventually([&] { return !notifier_->Sent("RESOURCE_OP_COMPLETED").empty(); }, kWait));
  auto sent = notifier_->Sent("RESOURCE_OP_COMPLETED");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user_id, root_.String());
  // A restore has a notification type of its own and, being a single item, carries no counts and
  // no list of failures.
  EXPECT_EQ(json::parse(sent[0].payload), json::parse(R"({"asyncID": "abc"})"));
}

TEST_F(RestoreTest, RefusalsChangeNothing) {
  Write(my_data_ / "a.txt", "old");
  const std::string snap = TakeSnapshot();
  Write(my_data_ / "a.txt", "changed");
  // The file that the first case's path would reach really exists. Its refusal is therefore about
  // the path and not about a missing file.
  Write(srv_ / "homes" / "bob" / ".data" / "a.txt", "bob");
  struct Case {
    std::string path;
    std::string query;
    int status;
    std::string msg;
  } cases[] = {
      {"a.txt", "snapshotId=../../../homes/bob", 400, "invalid file path"},
      {"a.txt", "snapshotId=..", 400, "invalid file path"},
      {"a.txt", "snapshotId=", 400, "missing snapshotId"},
      {"a.txt", "", 400, "missing snapshotId"},
      {"nothing.txt", "snapshotId=" + snap, 404, "snapshot resourse not found"},
      {"a.txt", "snapshotId=" + model::Uuid::NewRandom().String(), 404, "snapshot not found"},
  };
  for (const auto& c : cases) {
    auto r = Restore(c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.query;
  }
  // Checked once after all the cases: not one of them touched the live file.
  EXPECT_EQ(Read(my_data_ / "a.txt"), "changed");

  // A snapshot and path that are valid this time, so the quota is the only thing left to refuse.
  // The live file has to survive that refusal as well.
  zdc_->DriveQuotaSet(my_drive_.string(), "1");
  auto r = Restore("a.txt", "snapshotId=" + snap);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["code"], "ErrInsufficientDiskQuota");
  EXPECT_EQ(Err(r), "insufficient disk quota");
  EXPECT_EQ(Read(my_data_ / "a.txt"), "changed");
}

// A link held in the snapshot whose target lies outside it restores
// nothing, below it or as the item: refused as the listing refuses it, and
// nothing outside changes. A link that stays inside is followed.
TEST_F(RestoreTest, ARestoreThroughALinkOutOfTheSnapshotIsRefused) {
  const fs::path bob = srv_ / "homes" / "bob" / ".data";
  Write(bob / "a.txt", "bob");
  Write(my_data_ / "docs" / "b.txt", "bee");
  // An absolute link out of the drive. The "alias" link below is relative, so inside the snapshot
  // it leads to the snapshot's own "docs".
  fs::create_directory_symlink(bob, my_data_ / "out");
  fs::create_directory_symlink("docs", my_data_ / "alias");
  const std::string snap = TakeSnapshot();
  // The daemon has to copy the link as a link. Had it copied the folder behind it, the refusals
  // below would test nothing.
  ASSERT_TRUE(fs::is_symlink(snapshot_data_ / "out"));
  fs::remove(my_data_ / "out");
  for (const char* path : {"out/a.txt", "out"}) {
    SCOPED_TRACE(path);
    auto r = Restore(path, "snapshotId=" + snap);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Err(r), "Forbidden");
  }
  // Nothing in bob's folder changed: the same bytes and still exactly one entry.
  EXPECT_EQ(Read(bob / "a.txt"), "bob");
  EXPECT_EQ(std::distance(fs::directory_iterator(bob), fs::directory_iterator()), 1);
  // Neither the link nor the file behind it arrived. "a.txt" is looked for at the root, because
  // that is where a restore goes when its folder is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(my_data_ / "out")));
  EXPECT_FALSE(fs::exists(my_data_ / "a.txt"));

  // With "docs" and "alias" removed from the live drive, the bytes can only come from the
  // snapshot. The parent "alias" is missing, so the file lands at the root.
  fs::remove_all(my_data_ / "docs");
  fs::remove(my_data_ / "alias");
  auto r = Restore("alias/b.txt", "snapshotId=" + snap);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(my_data_ / "b.txt"), "bee");
}

TEST_F(RestoreTest, BatchesAndRestoresShareFiftyPlaces) {
  Write(team_data_ / "a.txt", "a");
  Write(my_data_ / "a.txt", "old");
  const std::string snap = TakeSnapshot();
  gate_ = std::make_unique<Gate>();
  // Copying a file onto itself changes nothing, so the same item can run in every batch without
  // the batches disturbing each other.
  const json body = {{"paths", {Pair(team_, "a.txt", team_, "a.txt")}}};
  // Each batch needs a fresh id, as a running one answers 409. Held by the gate, each keeps its
  // place.
  for (int i = 0; i < drivefiles::kWorkerPoolSize; ++i) {
    ASSERT_EQ(Batch("action=copy&override=true&asyncId=" + model::Uuid::NewRandom().String(), body).status, 202) << i;
  }
  // All places are now taken by batches with an item at the gate, so the refusals below do not
  // depend on timing.
  ASSERT_TRUE(gate_->WaitFor(drivefiles::kWorkerPoolSize));
  auto r = Batch("action=copy&asyncId=" + model::Uuid::NewRandom().String(), body);
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(Err(r), "too many running operations");
  // Restores share the places.
  r = Restore("a.txt", "snapshotId=" + snap + "&asyncId=abc");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(Err(r), "too many running operations");
  gate_->Open();
  // Exactly one notification for each accepted batch; the refused one sends none, and restores
  // report under another type.
  ASSERT_TRUE(Eventually([&] { return Completed().size() == std::size_t(drivefiles::kWorkerPoolSize); }, kWait));
}

// A thread that cannot be made leaves the operation's id free: the next
// start of the same id goes ahead instead of answering that it runs.
TEST(AsyncOpsTest, AFailedThreadStartFreesTheOperationsId) {
  std::atomic<int> starts{0};
  // The pool gets its threads from this function. The first call throws as std::jthread does when
  // the system has no thread to give, and later calls start a real one.
  drivefiles::WorkerPool pool(2, [&](std::function<void(std::stop_token)> body) {
    if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  });
  AsyncOps ops(pool, 2);
  // The exception reaches the caller of Run. By then the id had been taken for "op-1", so it has
  // to be given back on the way out.
  EXPECT_THROW(ops.Run("op-1", "u1", [](std::stop_token) {}), std::system_error);
  std::promise<void> ran;
  // Had the id stayed registered, this start would not be kStarted. The future below shows that
  // the body really runs as well.
  EXPECT_EQ(ops.Run("op-1", "u1", [&](std::stop_token) { ran.set_value(); }), AsyncOps::Start::kStarted);
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace sundrel::api::batchops
