// The restoration of an item out of a snapshot over real sockets, a real
// PostgreSQL and real drive folders: an item that is not in the snapshot is
// not found, whatever the quota check would say of it, and the answer never
// names the snapshot's place on the server.

#include "internal/api/snapshotapi/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/api/frame/base.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/zdpath/drive_path.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::snapshotapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vask::http::router::Context;

constexpr const char* kSnapshot = "5a000000-0000-4000-8000-0000000000aa";

class SnapshotRestorationTest : public shared::testing::RoutesTest {
 protected:
  SnapshotRestorationTest() : RoutesTest("snapshotrestore") {}
  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    shared::Deps sd;
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    sd.spawn = [](std::function<void()> f) { f(); };
    services_ = std::make_shared<shared::Services>(std::move(sd));

    ResourceDeps d;
    d.log = log_.Logger();
    d.pool_states = [] { return std::vector<int>{2}; };
    d.services = services_;
    d.check_manager = [](const model::Uuid&) { return false; };
    d.lookup_username = [](const std::string&) { return std::string("root"); };
    auto h = std::make_shared<SnapshotResourceAPI>(std::move(d));
    router_ = vask::http::router::New("/api");
    router_->POST("/v1/snapshot-resource-restorations", [h](Context& c) { h->RestoreResource(c); });
    Serve();

    // The snapshot of root's drive is there, with one folder in it.
    snapshot_root_ = Item("/").RootDir();
    fs::create_directories(fs::path(snapshot_root_) / "kept");
  }
  void TearDown() override {
    server_.reset();
    router_.reset();
    services_.reset();
    RoutesTest::TearDown();
  }

  zdpath::DriveFilePath Item(const std::string& rel) {
    auto p = zdpath::NewPersonalDrivePathByName(paths_, "root")->GetDataPath(rel);
    p.SetSnapshotID(kSnapshot);
    return p;
  }
  vask::http::server::testing::ClientResponse Restore(const std::string& rel) {
    return Do(root_, "POST", "/api/v1/snapshot-resource-restorations",
              json{{"urlPath", std::string("/snapshot/mydrive/") + kSnapshot + rel}}.dump());
  }

  std::string snapshot_root_;
  std::shared_ptr<shared::Services> services_;
};

TEST_F(SnapshotRestorationTest, AnItemThatIsNotInTheSnapshotIsNotFound) {
  for (const char* rel : {"/none.txt", "/kept/none.txt", "/gone/none.txt"}) {
    SCOPED_TRACE(rel);
    auto r = Restore(rel);
    EXPECT_EQ(r.status, 404) << r.body;
    const auto body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["err"]["msg"], std::string("/snapshot/mydrive/") + kSnapshot + rel + " not found") << r.body;
    EXPECT_EQ(r.body.find(dir_.string()), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(snapshot_root_), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace sundrel::api::snapshotapi
