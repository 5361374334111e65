#pragma once

// The fixture of handler tests over real sockets: a migrated database (the
// test target defines SUNDREL_MIGRATIONS_DIR), one service folder in a
// temporary folder that every drive's pool "pool-a" resolves to (`paths_`),
// the users "root" and "daemon" with their personal drives, a running
// database service, and a test server that signs a request in as the user
// its "X-UserId" header names before `router_` routes it.
//
//   class MyAPITest : public shared::testing::RoutesTest {
//    protected:
//     MyAPITest() : RoutesTest("myapi") {}
//     void SetUp() override {
//       RoutesTest::SetUp();
//       if (HasFatalFailure() || IsSkipped()) return;
//       router_ = vask::http::router::New("/api");  // the routes
//       Serve();
//     }
//   };

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "internal/model/testing/users.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::shared::testing {

// Signs the request in as the user its "X-UserId" header names, as the
// console's sign-in leaves the user in the request's context.
inline void SignIn(vask::http::server::Request& r) {
  if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
    orvane::auth::User u;
    u.unique_id = uid;
    r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
  }
}

class RoutesTest : public vask::database::testing::DatabaseTest {
 protected:
  // `name` starts the temporary folder's name.
  explicit RoutesTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    DatabaseTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    std::string tmpl = "/tmp/" + name_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // One service folder: the file browser parses OS paths back into drives.
    fs::create_directories(dir_ / "srv");
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewConstantVolumeServicePaths((dir_ / "srv").string()),
        [] { return std::string("pool-a"); });
    paths_.Exchange(helper);
    root_ = model::testing::CreateUserWithPersonalDrive(db(), "root");
    daemon_ = model::testing::CreateUserWithPersonalDrive(db(), "daemon");
    db_service_ = temp().StartService();
  }

  // A test's own TearDown drops what it built over these first.
  void TearDown() override {
    server_.reset();
    router_.reset();
    if (db_service_) db_service_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  // Serves `router_` on a new test server.
  void Serve() {
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          SignIn(r);
          router_->Router().ServeHTTP(w, r);
        });
  }

  static void Write(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // A request as the user; a body goes as JSON.
  vask::http::server::testing::ClientResponse Do(const model::Uuid& as, std::string_view method,
                                                 std::string_view target, std::string_view body = {}) {
    vask::http::server::Headers h;
    h.Set("X-UserId", as.String());
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }

  std::filesystem::path dir_;
  // The service paths of the handlers under test: every pool in dir_/srv.
  zdpath::ServicePaths paths_;
  vask::logger::testing::LogCapture log_;
  model::Uuid root_, daemon_;
  std::shared_ptr<vask::database::Service> db_service_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;

 private:
  std::string name_;
};

}  // namespace sundrel::api::shared::testing
