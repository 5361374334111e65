/*
 * Sets up a migrated database with a few rows, then stacks a recording server, the framework hub
 * and the notification manager on top of one another. A test opens connections with
 * server_.Connect, asks manager_ for events, and either compares them with Expect or pushes them
 * and reads back what each connection got with Received. The callbacks given to the manager read
 * the fixture's members when they are called, so a test can change owner_, resources_ or
 * directory_down_ after SetUp.
 */
#pragma once

// The fixture of the notification family tables: a throwaway database with
// an administrator, a personal drive's owner (ann), a member of the shared
// drive "docs" by group (bo) and a user of nothing (cy); a service folder
// on disk; a manager whose hub records what each connection received.

#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/basic.h"
#include "internal/notification/manager.h"
#include "internal/zdpath/service_path.h"
#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "orvane/pkg/notification/notification.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::notification::testing {

inline constexpr const char* kAdmin = "10000000-0000-4000-8000-000000000001";
inline constexpr const char* kAnn = "10000000-0000-4000-8000-000000000002";  // owns a personal drive, member of docs
inline constexpr const char* kBo = "10000000-0000-4000-8000-000000000003";   // in a group with a role on docs
inline constexpr const char* kCy = "10000000-0000-4000-8000-000000000004";   // nobody's
inline constexpr const char* kDocs = "20000000-0000-4000-8000-000000000001";
inline constexpr const char* kEditorRole = "9ffe20a8-70d1-4717-830a-5935c5737f3a";

// The internal websocket server as the hub sees it.
class RecordingServer : public orvane::notification::WebsocketServer {
 public:
  std::string Connect(const std::string& user) {
    orvane::notification::WsKey k{user, "10.0.0." + std::to_string(keys_.size() + 1), "web",
                                  std::chrono::system_clock::now()};
    keys_.push_back(k.String());
    return keys_.back();
  }
  std::vector<std::string> Clients() const override { return keys_; }
  void Register(const std::string&, std::unique_ptr<vask::websocket::conn::Conn>) override {}
  void Send(const std::string& key, std::string_view data) override {
    std::lock_guard lock(mu_);
    // The view doesn't own its bytes, so they are copied into a string here.
    sent_[key].emplace_back(data);
  }
  void SetMessageHandleFunc(std::function<void(const std::string&, int, std::string_view)>) override {}
  void Unregister(const std::string&) override {}
  // Names and bodies the connection received, decoded.
  std::vector<std::pair<std::string, nlohmann::json>> Received(const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    // A key that received nothing gets an empty entry here, so the result is an empty list and not
    // an error.
    for (const auto& bytes : sent_[key]) {
      auto m = orvane::ncpv4::CreateMessage(bytes);
      // Bytes that don't decode as a message are passed over, so the result can be shorter than
      // the number of sends.
      if (!m) continue;
      orvane::ncpv4::message::event::Event e(*m);
      out.emplace_back(e.Name(), e.Payload().JSON());
    }
    return out;
  }
  // Forgets the recorded messages but keeps the connections, so one test can push several times
  // with the same keys.
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  std::vector<std::string> keys_;
  // Guards sent_ only. Connect changes keys_ without it, so it must not run alongside a push on
  // another thread.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> sent_;
};

// One expected event.
struct Want {
  std::string name;
  bool to_all = false;
  std::vector<std::string> to;
  nlohmann::json body;  // null: {}
};

// Member order matters on destruction: manager_ holds pointers to hub_ and paths_, and hub_ is
// built over server_, so the manager goes first, then the hub, then the paths and the server.
class FamiliesTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class only returns from the base SetUp, so it has to be checked again
    // before the database is used. srv_ then stays empty.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The process id keeps test processes running at the same time out of each other's folders.
    srv_ = std::filesystem::temp_directory_path() / ("notif-families-" + std::to_string(::getpid()));
    // A trash folder of the same name as the "gone" profile below, which none of the users is
    // given.
    std::filesystem::create_directories(srv_ / ".trashcan" / "homes" / "gone");
    // The pool id has to match the storage_pool_id of the rows below.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewConstantVolumeServicePaths(srv_.string()),
        [] { return std::string("pool-1"); }));
    db().Exec("INSERT INTO policies (id, name, quota, type, storage_pool_id) VALUES ($1, 'ann', 5, 'personal', 'pool-1')",
              {ann_profile_.String()});
    db().Exec("INSERT INTO policies (id, name, quota, type, storage_pool_id) VALUES ($1, 'gone', 1, 'personal', 'pool-1')",
              {model::Uuid::NewRandom().String()});
    for (const auto& [id, name] : {std::pair{kAdmin, "admin"}, std::pair{kAnn, "ann"}, std::pair{kBo, "bo"},
                                   std::pair{kCy, "cy"}}) {
      // Only ann gets the id of an inserted profile. The others get a random one that matches no
      // row, which leaves them without a personal drive.
      db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, $2, $3)",
                {id, name, std::string(name) == "ann" ? ann_profile_.String() : model::Uuid::NewRandom().String()});
    }
    // Membership of the managers group is what makes this user a drive administrator.
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {model::ManagerGroupID.String(), kAdmin});
    db().Exec("INSERT INTO shared_drives (id, name, quota, storage_pool_id) VALUES ($1, 'docs', 5, 'pool-1')", {kDocs});
    // Ann is the only direct member of docs; bo has no row here and comes in through the expand
    // callback.
    db().Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
              {kDocs, kAnn, kEditorRole});
    hub_ = std::make_unique<orvane::notification::Manager>(server_);
    manager_ = std::make_unique<Manager>(ManagerDeps{
        .logger = log_.Logger(),
        .hub = hub_.get(),
        .db = handle(),
        .service_paths = &paths_,
        .expand = [](const std::string&, const std::vector<std::string>& ids) {
          // Adds bo to whatever ids come in, whichever drive is asked about, and sorts the result
          // so tables can list recipients in a fixed order: {kCy} becomes {kBo, kCy}. Repeats are
          // kept.
          auto out = ids;
          out.push_back(kBo);
          std::sort(out.begin(), out.end());
          return out;
        },
        .file_system_type = [] { return std::string("Btrfs"); },
        .console_owner = [this] { return owner_; },
        .file_resource = [this](const std::string& path) {
          // Only paths a test has put in resources_ exist, and the string must match exactly; OS
          // builds such a path from a relative one.
          if (!resources_.count(path)) throw vask::errors::NotFound("no such file: " + path);
          return resources_.at(path);
        },
        .user_full_names = [] { return model::OwnerMap{}; },
        .directory_user = [this](const std::string& id) {
          if (directory_down_) throw vask::errors::Unavailable("directory down");
          model::NosUser u;
          // Whatever the id, the record is Ann Lee's; only the id differs. The id must be a valid
          // UUID text.
          u.id = model::Uuid::MustParse(id);
          u.first_name = "Ann";
          u.last_name = "Lee";
          u.full_name = "Ann Lee";
          u.email = "ann@example.com";
          return u;
        },
    });
  }
  void TearDown() override {
    std::error_code ec;
    // Empty when SetUp stopped early. The error_code form keeps a failed removal from throwing out
    // of the teardown.
    if (!srv_.empty()) std::filesystem::remove_all(srv_, ec);
    DatabaseTest::TearDown();
  }

  // The OS path of a path below the service folder.
  std::string OS(const std::string& rel) const { return (srv_ / rel).string(); }

  // Each case's events against what it wants.
  static void Expect(const event::Events& got, const std::vector<Want>& want, const std::string& what) {
    // Stops this function on a count mismatch, so the loop never indexes past the shorter list.
    // Events and recipients are compared in order.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << what;
      EXPECT_EQ(got[i].to_all, want[i].to_all) << what << " " << want[i].name;
      EXPECT_EQ(got[i].to, want[i].to) << what << " " << want[i].name;
      // Both sides are compared as parsed JSON, so key order and spacing don't matter. A Want
      // without a body matches an event with an empty one, as both become {}.
      EXPECT_EQ(nlohmann::json::parse(got[i].Body()),
                want[i].body.is_null() ? nlohmann::json::object() : want[i].body)
          << what << " " << want[i].name;
    }
  }

  vask::logger::testing::LogCapture log_;
  RecordingServer server_;
  zdpath::ServicePaths paths_;  // outlives the managers
  std::unique_ptr<orvane::notification::Manager> hub_;
  std::unique_ptr<Manager> manager_;
  // Nil until a test sets it, which the manager treats as a console without an owner.
  model::Uuid owner_;
  model::Uuid ann_profile_ = model::Uuid::NewRandom();
  std::map<std::string, model::Resource> resources_;
  bool directory_down_ = false;
  std::filesystem::path srv_;
};

}  // namespace sundrel::notification::testing
