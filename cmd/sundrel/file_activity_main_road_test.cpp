// The file activity journal and the batch operations through the program's
// start-up wiring in this process: the real route tables, authentication,
// journal, system event service and worker pool against platformd's
// stand-ins and a real PostgreSQL, with every request over the internal
// server's socket. The journal writes in batches of up to 2 s and the system
// event service in cycles of 3 s: every check waits for its rows with a
// generous deadline.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/drives/drive.h"
#include "internal/fileactivity/activity.h"
#include "internal/fileactivity/service.h"
#include "internal/fileupload/metadata.h"
#include "internal/model/uuid/uuid.h"
#include "internal/sysevent/definitions.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
namespace fa = sundrel::fileactivity;
using namespace std::chrono_literals;
using sundrel::cmd::testing::CRC;
using nlohmann::json;
using sundrel::cmd::testing::ReadFile;
using sundrel::platform::testing::Eventually;

// Journal batches (2 s) and system event cycles (3 s) on a loaded machine.
constexpr auto kWait = 60s;


void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// An item path as one route segment: percent-encoded, then encoded again.
std::string Segment(std::string_view path) {
  std::string once;
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      once.push_back(static_cast<char>(ch));
    } else {
      once += fmt::format("%{:02X}", ch);
    }
  }
  std::string twice;
  for (char ch : once) twice += ch == '%' ? std::string("%25") : std::string(1, ch);
  return twice;
}

// One journal row as the checks compare it.
struct Row {
  std::string action, sub_action, drive, root, path, previous_root, previous_path;
  auto operator<=>(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.action << "/" << r.sub_action << " " << r.drive << " " << r.root << ":" << r.path << " <- "
            << r.previous_root << ":" << r.previous_path << "}";
}

// One system event: its name and its data and panel messages in their JSON
// form (fields holding their default value left out).
struct Event {
  std::string name;
  json data, panel;
  bool operator<(const Event& o) const {
    return std::tie(name, data, panel) < std::tie(o.name, o.data, o.panel);
  }
  bool operator==(const Event& o) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.name << " " << e.data.dump() << " " << e.panel.dump();
}

json Decode(const google::protobuf::Message* prototype, const std::optional<vask::database::Bytes>& bytes) {
  if (prototype == nullptr || !bytes) return nullptr;
  std::unique_ptr<google::protobuf::Message> m(prototype->New());
  if (!m->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return "<undecodable>";
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(*m, &text);
  return json::parse(text);
}

class FileActivityMainRoadTest : public testing::WiringDrivesTest {
 protected:
  // The wiring with the shared drive "team" (manager mona, editor ed), the
  // users' display names in the directory, and the post-setup phase run, so
  // that the system event service writes and the conversion of earlier
  // journal rows has ended before anything is reported.
  void StartJournal() {
    Start();
    if (HasFatalFailure()) return;
    manager_ = AddAccount("mona", false, true);
    editor_ = AddAccount("ed", false, false);
    Name(owner_, "olga", "Olga", "Owner", kOwner);
    Name(manager_, "mona", "Mona", "Manager", kManager);
    Name(editor_, "ed", "Ed", "Editor", kMember);
    team_ = CreateSharedDrive("team", manager_, editor_);
    ASSERT_FALSE(team_.empty());
    personal_ = s_->http_api->SharedDrives()->GetUserDriveID(owner_.basic.id.String());
    ASSERT_FALSE(personal_.empty());
    s_->post_setup.Run(app_->Logger("app"));
    ASSERT_TRUE(Eventually([&] {
      auto row = app_->RawDB()->QueryRow("SELECT value::text AS v FROM key_values WHERE key = $1",
                                         {std::string(fa::kMigrationKey)});
      return row && json::parse(row->Get<std::string>("v")).value("Finished", false);
    }, kWait)) << "the system event migration did not finish\n" << Logs();
  }

  // A directory entry with display names. Every change of an entry reaches
  // the user service, which takes a manager's rights from its scope.
  enum Role { kOwner, kManager, kMember };
  void Name(const sundrel::model::User& u, const std::string& username, const std::string& first,
            const std::string& last, Role role) {
    json entry = {{"username", username}, {"first_name", first}, {"last_name", last}};
    if (role == kOwner) entry["roles"] = json::array({{{"system_key", "owner"}, {"level", 1}}});
    if (role == kManager) entry["scopes"] = json::array({"manage:controller:drive"});
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
  }

  std::string DriveName(const std::string& id) const {
    if (id == team_) return "team";
    if (id == personal_) return "olga";
    return id;
  }

  // A tus upload in one chunk through the v1 sessions; waits for its
  // completion.
  void Upload(const sundrel::model::User& as, const std::map<std::string, std::string>& meta,
              const std::string& content) {
    sundrel::fileupload::Metadata md;
    for (const auto& [k, v] : meta) md.Set(k, v);
    md.Set("checksum", CRC(content));
    srv::Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("Upload-Length", std::to_string(content.size()));
    h.Set("Upload-Metadata", md.String());
    auto created = Send("POST", "/api/v1/files", as, h);
    ASSERT_EQ(created.status, 201) << created.body << "\n" << Logs();
    const std::string location = created.headers.Get("Location");
    srv::Headers p;
    p.Set("Tus-Resumable", "1.0.0");
    p.Set("Content-Type", "application/offset+octet-stream");
    p.Set("Upload-Offset", "0");
    auto patched = Send("PATCH", location, as, p, content);
    ASSERT_EQ(patched.status, 204) << patched.body << "\n" << Logs();
    ExpectCompleted(as, location);
  }

  std::string Item(const std::string& drive, const std::string& path, const std::string& below = "") {
    return "/api/v2/drives/" + drive + "/files/" + Segment(path) + below;
  }

  srv::testing::ClientResponse Batch(const sundrel::model::User& as, const std::string& query, const json& body) {
    srv::Headers h;
    h.Set("Content-Type", "application/json");
    return Send("POST", "/api/v2/file-batch-operation?" + query, as, h, body.dump());
  }
  static json Pair(const std::string& from_drive, const std::string& from, const std::string& to_drive,
                   const std::string& to) {
    return {{"from", {{"driveId", from_drive}, {"path", from}}}, {"to", {{"driveId", to_drive}, {"path", to}}}};
  }
  static std::string Msg(const srv::testing::ClientResponse& r) {
    return json::parse(r.body, nullptr, false)["err"].value("msg", "");
  }

  struct Stored {
    Row row;
    std::string created_at;
    std::optional<vask::database::Bytes> data;
  };
  std::vector<Stored> Journal() {
    std::vector<Stored> out;
    for (const auto& r : app_->RawDB()->Query(
             "SELECT action, sub_action, drive_id::text AS drive, root_type, path, previous_root_type, previous_path, "
             "created_at::text AS at, data FROM file_activities ORDER BY id")) {
      const auto action = static_cast<fa::Action>(r.Get<std::int64_t>("action"));
      const auto sub = static_cast<int>(r.Get<std::int64_t>("sub_action"));
      std::string sub_name;
      switch (action) {
        case fa::ACTION_CREATE: sub_name = fa::Create::Action_Name(static_cast<fa::Create::Action>(sub)); break;
        case fa::ACTION_DELETE: sub_name = fa::Delete::Action_Name(static_cast<fa::Delete::Action>(sub)); break;
        case fa::ACTION_INFO: sub_name = fa::Info::Action_Name(static_cast<fa::Info::Action>(sub)); break;
        default: sub_name = std::to_string(sub);
      }
      const auto previous_root = r.Get<std::optional<std::int64_t>>("previous_root_type");
      out.push_back(
          {{fa::Action_Name(action), sub_name, DriveName(r.Get<std::string>("drive")),
            fa::RootType_Name(static_cast<fa::RootType>(r.Get<std::int64_t>("root_type"))), r.Get<std::string>("path"),
            previous_root ? fa::RootType_Name(static_cast<fa::RootType>(*previous_root)) : std::string(),
            r.Get<std::optional<std::string>>("previous_path").value_or("")},
           r.Get<std::string>("at"),
           r.Get<std::optional<vask::database::Bytes>>("data")});
    }
    return out;
  }
  // The journal once it holds `n` rows (and no more a while later).
  std::vector<Stored> JournalOf(std::size_t n) {
    std::vector<Stored> rows;
    EXPECT_TRUE(Eventually([&] {
      rows = Journal();
      return rows.size() >= n;
    }, kWait)) << rows.size() << " rows\n" << Logs();
    return rows;
  }
  static std::vector<Row> Sorted(const std::vector<Stored>& stored) {
    std::vector<Row> rows;
    for (const auto& s : stored) rows.push_back(s.row);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<Event> Events() {
    std::vector<Event> out;
    for (const auto& r :
         app_->RawDB()->Query("SELECT event_name, data, panel_data FROM system_events ORDER BY id")) {
      Event e{r.Get<std::string>("event_name"), nullptr, nullptr};
      const auto* def = sundrel::sysevent::GetEventDefinition(e.name);
      // Drive and pool management write events of their own.
      if (def != nullptr && def->type() != sundrel::sysevent::TYPE_FILE_ACTIVITY) continue;
      e.data = Decode(def ? def->data_prototype : nullptr, r.Get<std::optional<vask::database::Bytes>>("data"));
      e.panel = Decode(def ? def->panel_data_prototype : nullptr,
                       r.Get<std::optional<vask::database::Bytes>>("panel_data"));
      out.push_back(std::move(e));
    }
    return out;
  }

  std::string personal_;
};

// The main road in a shared and a personal drive, then a rename, a copy
// beside its source and a move between the drives: one journal row per
// operation (two for the move, at one time), and the system events of the
// shared drive only, with their panel data.
TEST_F(FileActivityMainRoadTest, EveryOperationIsJournaledAndSharedDriveRowsBecomeSystemEvents) {
  if (!Ready()) return;
  StartJournal();
  if (HasFatalFailure()) return;

  // The main road of each drive: folder, upload, download, trash, restore,
  // trash again and purge.
  struct Drive {
    sundrel::model::User as;
    std::string id;
    std::map<std::string, std::string> meta;
    std::string trash_url;
  };
  const Drive drives[] = {
      {editor_, team_, {{"shared-drive", "team"}}, "/api/v1/trash-resources/trash/shared/team/a.txt"},
      {owner_, personal_, {}, "/api/v1/trash-resources/trash/mydrive/a.txt"},
  };
  for (const auto& d : drives) {
    SCOPED_TRACE(DriveName(d.id));
    auto folder = Send("POST", Item(d.id, "docs", "?newFolder=true"), d.as);
    ASSERT_EQ(folder.status / 100, 2) << folder.body << "\n" << Logs();
    auto meta = d.meta;
    meta["filename"] = "a.txt";
    meta["dir"] = "/docs";
    Upload(d.as, meta, "activity");
    if (HasFatalFailure()) return;
    auto download = Send("GET", Item(d.id, "docs/a.txt", "/content"), d.as);
    ASSERT_EQ(download.status, 200) << download.body;
    EXPECT_EQ(download.body, "activity");
    for (int round = 0; round < 2; ++round) {
      auto trashed = Send("DELETE", Item(d.id, "docs/a.txt"), d.as);
      ASSERT_EQ(trashed.status, 200) << trashed.body << "\n" << Logs();
      if (round == 0) {
        auto restored = Send("PUT", d.trash_url, d.as);
        ASSERT_EQ(restored.status, 200) << restored.body << "\n" << Logs();
        ASSERT_TRUE(fs::exists(d.id == team_ ? Shared("team", "/docs/a.txt") : Personal("olga", "/docs/a.txt")));
      }
    }
    auto purged = Send("DELETE", d.trash_url, d.as);
    ASSERT_EQ(purged.status, 200) << purged.body << "\n" << Logs();
  }

  // A rename, a copy beside its source and a move into the owner's drive.
  Write(Shared("team", "/docs/b.txt"), "bee");
  auto renamed = Batch(editor_, "action=rename", {{"paths", {Pair(team_, "/docs/b.txt", team_, "/docs/c.txt")}}});
  ASSERT_EQ(renamed.status, 200) << renamed.body << "\n" << Logs();
  auto copied =
      Batch(editor_, "action=copy&rename=true", {{"paths", {Pair(team_, "/docs/c.txt", team_, "/docs/c.txt")}}});
  ASSERT_EQ(copied.status, 200) << copied.body << "\n" << Logs();
  ASSERT_EQ(ReadFile(Shared("team", "/docs/c (1).txt")), "bee");
  auto moved = Batch(owner_, "action=move", {{"paths", {Pair(team_, "/docs/c.txt", personal_, "/c.txt")}}});
  ASSERT_EQ(moved.status, 200) << moved.body << "\n" << Logs();
  ASSERT_EQ(ReadFile(Personal("olga", "/c.txt")), "bee");

  std::vector<Row> want;
  for (const std::string drive : {"team", "olga"}) {
    want.insert(want.end(), {
        {"ACTION_CREATE", "UNSPECIFIED", drive, "ROOT_TYPE_DATA", "/docs", "", ""},
        {"ACTION_CREATE", "UPLOAD", drive, "ROOT_TYPE_DATA", "/docs/a.txt", "", ""},
        {"ACTION_INFO", "DOWNLOAD", drive, "ROOT_TYPE_DATA", "/docs/a.txt", "", ""},
        {"ACTION_MOVE", "0", drive, "ROOT_TYPE_TRASH", "/a.txt", "ROOT_TYPE_DATA", "/docs/a.txt"},
        {"ACTION_MOVE", "0", drive, "ROOT_TYPE_DATA", "/docs/a.txt", "ROOT_TYPE_TRASH", "/a.txt"},
        {"ACTION_MOVE", "0", drive, "ROOT_TYPE_TRASH", "/a.txt", "ROOT_TYPE_DATA", "/docs/a.txt"},
        {"ACTION_DELETE", "UNSPECIFIED", drive, "ROOT_TYPE_TRASH", "/a.txt", "", ""},
    });
  }
  want.insert(want.end(), {
      {"ACTION_MOVE", "0", "team", "ROOT_TYPE_DATA", "/docs/c.txt", "ROOT_TYPE_DATA", "/docs/b.txt"},
      {"ACTION_INFO", "COPIED", "team", "ROOT_TYPE_DATA", "/docs/c.txt", "", ""},
      {"ACTION_CREATE", "COPY", "team", "ROOT_TYPE_DATA", "/docs/c (1).txt", "", ""},
      {"ACTION_CREATE", "MOVE_FROM_OTHER_DRIVE", "olga", "ROOT_TYPE_DATA", "/c.txt", "", ""},
      {"ACTION_DELETE", "MOVE_TO_OTHER_DRIVE", "team", "ROOT_TYPE_DATA", "/docs/c.txt", "", ""},
  });
  std::sort(want.begin(), want.end());
  const auto stored = JournalOf(want.size());
  EXPECT_EQ(Sorted(stored), want);
  // The two rows of the move between drives carry one time.
  std::vector<std::string> move_times;
  for (const auto& s : stored) {
    if (s.row.sub_action == "MOVE_FROM_OTHER_DRIVE" || s.row.sub_action == "MOVE_TO_OTHER_DRIVE") {
      move_times.push_back(s.created_at);
    }
  }
  ASSERT_EQ(move_times.size(), 2u);
  EXPECT_EQ(move_times[0], move_times[1]);

  // The shared drive's events; the personal drive's rows and the copy's
  // second row give none.
  const std::string ed = editor_.basic.id.String();
  const std::string olga = owner_.basic.id.String();
  auto file = [](const std::string& drive, const std::string& path) {
    json f = {{"driveId", drive}};
    if (!path.empty()) f["path"] = path;
    return f;
  };
  auto path_event = [&](const std::string& name, const std::string& path) {
    return Event{name,
                 {{"user", "Ed Editor"}, {"drive", "team"}, {"path", path}},
                 {{"performedBy", {{"id", ed}}}, {"path", file(team_, path)}}};
  };
  const json to_trash_data = {{"user", "Ed Editor"}, {"drive", "team"}, {"srcPath", "/docs/a.txt"}, {"dstPath", "/a.txt"}};
  const json to_trash_panel = {
      {"performedBy", {{"id", ed}}}, {"srcPath", file(team_, "/docs/a.txt")}, {"dstPath", file(team_, "/a.txt")}};
  std::vector<Event> want_events = {
      path_event("FolderCreatedV1", "/docs"),
      path_event("ItemUploadedV1", "/docs/a.txt"),
      path_event("ItemDownloadedV1", "/docs/a.txt"),
      {"ItemMovedToTrashV1", to_trash_data, to_trash_panel},
      path_event("ItemRestoredFromTrashV1", "/docs/a.txt"),
      {"ItemMovedToTrashV1", to_trash_data, to_trash_panel},
      {"ItemPermanentlyDeletedFromTrashV1",
       {{"user", "Ed Editor"}, {"drive", "team"}, {"path", "/a.txt"}},
       {{"performedBy", {{"id", ed}}}, {"path", {{"driveId", team_}, {"rootType", "ROOT_TYPE_TRASH"}}}}},
      {"ItemRenamedV1",
       {{"user", "Ed Editor"}, {"drive", "team"}, {"folderPath", "/docs"}, {"srcName", "b.txt"}, {"dstName", "c.txt"}},
       {{"performedBy", {{"id", ed}}}, {"path", file(team_, "/docs/c.txt")}}},
      path_event("ItemDuplicatedV1", "/docs/c (1).txt"),
      {"ItemMovedV1",
       {{"user", "Olga Owner"}, {"srcDrive", "team"}, {"srcPath", "/docs/c.txt"}, {"dstDrive", "Olga Owner's Drive"}},
       {{"performedBy", {{"id", olga}}}, {"srcPath", file(team_, "/docs/c.txt")}, {"dstPath", file(personal_, "")}}},
  };
  std::sort(want_events.begin(), want_events.end());
  std::vector<Event> events;
  Eventually([&] {
    events = Events();
    return events.size() >= want_events.size();
  }, kWait);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, want_events) << Logs();
}

// Batches over HTTP: a synchronous copy with one failing item, one with
// every item failing, and an async copy whose id another user cannot cancel.
TEST_F(FileActivityMainRoadTest, BatchCopiesAnswerByTheirFailuresAndAsyncIDsBelongToTheirUser) {
  if (!Ready()) return;
  StartJournal();
  if (HasFatalFailure()) return;
  Write(Shared("team", "/src/a.txt"), "a");
  Write(Shared("team", "/src/b.txt"), "b");
  fs::create_directories(Shared("team", "/dst"));
  fs::create_directories(Shared("team", "/copies"));

  auto r = Batch(manager_, "action=copy", {{"paths", {Pair(team_, "/src/a.txt", team_, "/dst/a.txt"),
                                                       Pair(team_, "/src/missing.txt", team_, "/dst/missing.txt"),
                                                       Pair(team_, "/src/b.txt", team_, "/dst/b.txt")}}});
  EXPECT_EQ(r.status, 207) << r.body << "\n" << Logs();
  EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(R"({"totalCnt": 3, "failedCnt": 1})")) << r.body;
  EXPECT_EQ(ReadFile(Shared("team", "/dst/a.txt")), "a");
  EXPECT_EQ(ReadFile(Shared("team", "/dst/b.txt")), "b");
  EXPECT_FALSE(fs::exists(Shared("team", "/dst/missing.txt")));

  // Every item failing (each destination taken, neither override nor
  // rename): the first failure's status.
  r = Batch(manager_, "action=copy", {{"paths", {Pair(team_, "/src/a.txt", team_, "/dst/b.txt"),
                                                 Pair(team_, "/src/b.txt", team_, "/dst/a.txt"),
                                                 Pair(team_, "/src/a.txt", team_, "/dst/a.txt")}}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Msg(r), "batch operation failed") << r.body;
  EXPECT_EQ(ReadFile(Shared("team", "/dst/a.txt")), "a") << "nothing is overwritten";
  EXPECT_EQ(ReadFile(Shared("team", "/dst/b.txt")), "b");

  // An async copy of many items: another user's cancel answers 404 and
  // cancels nothing (the id is still taken afterwards), and every item
  // arrives. The wiring has no notifier yet: the result is read on disk.
  constexpr int kItems = 300;
  json paths = json::array();
  for (int i = 0; i < kItems; ++i) {
    Write(Shared("team", fmt::format("/many/f{}.txt", i)), std::to_string(i));
    paths.push_back(Pair(team_, fmt::format("/many/f{}.txt", i), team_, fmt::format("/copies/f{}.txt", i)));
  }
  const std::string id = sundrel::model::Uuid::NewRandom().String();
  r = Batch(manager_, "action=copy&asyncId=" + id, {{"paths", paths}});
  ASSERT_EQ(r.status, 202) << r.body << "\n" << Logs();
  EXPECT_EQ(r.body, "null");
  auto other = Send("DELETE", "/api/v2/file-batch-operation/" + id, editor_);
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_EQ(Msg(other), "async operation not found");
  other = Send("DELETE", "/api/v2/file-operation/" + id, editor_);
  EXPECT_EQ(other.status, 404) << other.body;
  auto again = Batch(manager_, "action=copy&asyncId=" + id, {{"paths", paths}});
  if (again.status != 409) {
    ADD_FAILURE() << "the copy ended before the other user's cancel could be seen to leave it running: " << again.status
                  << " " << again.body;
  }
  auto copies = [&] {
    int n = 0;
    for (int i = 0; i < kItems; ++i) n += fs::exists(Shared("team", fmt::format("/copies/f{}.txt", i))) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return copies() == kItems; }, 120s)) << copies() << " of " << kItems << "\n" << Logs();
  EXPECT_EQ(ReadFile(Shared("team", "/copies/f7.txt")), "7");
  // Once it has ended its id is unknown to its owner too.
  EXPECT_TRUE(Eventually([&] { return Send("DELETE", "/api/v2/file-batch-operation/" + id, manager_).status == 404; },
                         kWait));
}

// A restore from a snapshot that the daemon stand-in took, with its stored
// row: the old bytes come back in place, the journal row carries the
// snapshot's name and time, and a snapshot id that climbs out of the drive's
// snapshots is refused.
TEST_F(FileActivityMainRoadTest, ARestoreFromASnapshotBringsBackTheOldBytesAndIsJournaled) {
  if (!Ready()) return;
  StartJournal();
  if (HasFatalFailure()) return;
  const fs::path live = Shared("team", "/docs/r.txt");
  Write(live, "old bytes");
  const std::string snap = sundrel::model::Uuid::NewRandom().String();
  const auto team_path = sundrel::zdpath::NewSharedDrivePathByName(s_->console.service_paths, "team");
  s_->zdc->DriveSnapshotTake(team_path->String(), snap);
  app_->RawDB()->Exec(
      "INSERT INTO shared_drive_snapshots (id, created_at, name, shared_drive_id) "
      "VALUES ($1::uuid, '2024-03-05T14:30:00Z', 'nightly', $2::uuid)",
      {snap, team_});
  Write(live, "changed");

  auto r = Send("POST", Item(team_, "docs/r.txt", "/restore?snapshotId=" + snap), manager_);
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
  EXPECT_EQ(ReadFile(live), "old bytes");

  std::vector<Stored> rows;
  ASSERT_TRUE(Eventually([&] {
    rows = Journal();
    return std::any_of(rows.begin(), rows.end(), [](const Stored& s) { return s.row.sub_action == "RESTORE_FROM_SNAPSHOT"; });
  }, kWait)) << Logs();
  for (const auto& s : rows) {
    if (s.row.sub_action != "RESTORE_FROM_SNAPSHOT") continue;
    EXPECT_EQ(s.row, (Row{"ACTION_CREATE", "RESTORE_FROM_SNAPSHOT", "team", "ROOT_TYPE_DATA", "/docs/r.txt", "", ""}));
    fa::FileActivity a;
    if (s.data) a.Data = std::string(s.data->begin(), s.data->end());
    const auto payload = a.GetCreateSnapshotRestore();
    EXPECT_EQ(payload.snapshot_id(), snap);
    EXPECT_EQ(payload.snapshot_name(), "nightly");
    EXPECT_EQ(payload.snapshot_timestamp(), 1709649000);
  }
  // Its system event names the snapshot by its name.
  {
    const Event want{"ItemRestoredFromSnapshotV1",
                     {{"user", "Mona Manager"}, {"drive", "team"}, {"path", "/docs/r.txt"}, {"time", "nightly"}},
                     {{"performedBy", {{"id", manager_.basic.id.String()}}},
                      {"path", {{"driveId", team_}, {"path", "/docs/r.txt"}}},
                      {"snapshotVersion", {{"driveId", team_}, {"id", snap}}}}};
    std::vector<Event> events;
    EXPECT_TRUE(Eventually([&] {
      events = Events();
      return std::find(events.begin(), events.end(), want) != events.end();
    }, kWait)) << ::testing::PrintToString(events) << "\n" << Logs();
  }

  Write(live, "changed again");
  r = Send("POST", Item(team_, "docs/r.txt", "/restore?snapshotId=../../../homes/bob"), manager_);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Msg(r), "invalid file path");
  EXPECT_EQ(ReadFile(live), "changed again");
}

}  // namespace
}  // namespace sundrel::cmd
