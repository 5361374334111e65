// The interfaces the stand-in reports beside its fixed console port, and
// its calls to the application.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ncore/standin.h"
#include "vask/errors/error.h"
#include "vask/http/server/server.h"

namespace sundrel::platform::ncore {
namespace {

using nlohmann::json;

bool HasLoopbackV4(const json& entries) {
  for (const auto& e : entries) {
    if (e.value("family", "") == "IPv4" && e.value("address", "") == "127.0.0.1") {
      return e.value("internal", false) && e.value("cidr", "") == "127.0.0.1/8" &&
             e.value("netmask", "") == "255.0.0.0";
    }
  }
  return false;
}

TEST(SystemInterfacesTest, ReportsTheLoopbackThisProcessSees) {
  const json interfaces = SystemInterfaces();
  // ASSERT rather than EXPECT: the JSON is const, and indexing a const object with a missing key
  // is undefined, so the test has to end here when "lo" is absent.
  ASSERT_TRUE(interfaces.contains("lo")) << interfaces;
  EXPECT_TRUE(HasLoopbackV4(interfaces["lo"])) << interfaces["lo"];
}

TEST(SystemInterfacesTest, StartInfoAddsThemAndKeepsTheConsolePort) {
  const json info = StartInfo();
  const json& interfaces = info["network"]["interfaces"];
  // The console port must be equal as a whole to the one in the fixed record, so merging in the
  // interfaces of this process may not touch it.
  EXPECT_EQ(interfaces["eth0"], DefaultInfo()["network"]["interfaces"]["eth0"]);
  ASSERT_TRUE(interfaces.contains("lo")) << interfaces;
  EXPECT_TRUE(HasLoopbackV4(interfaces["lo"]));
  int listed = 0;
  // Each comparison adds 0 or 1. The sum must be exactly 1, so "lo" is neither left out nor listed
  // once per address.
  for (const auto& c : info["clientNetwork"]) listed += c.value("name", "") == "lo";
  EXPECT_EQ(listed, 1) << info["clientNetwork"];
  StandIn standin;
  EXPECT_EQ(standin.Info(), info) << "a fresh stand-in reports the start information";
}

}  // namespace
}  // namespace sundrel::platform::ncore

namespace sundrel::platform::ncore {
namespace {

// The console core's calls to the application's framework routes reach an
// application server with their bodies, and come back as it answered them.
TEST(ApplicationCallsTest, BackupRestoreAndStatusReachTheApplication) {
  // Declared before the server, so that they are destroyed after it: its handler refers to both.
  std::mutex mu;
  std::vector<std::string> seen;
  vask::http::server::ServerOptions so;
  so.address = "127.0.0.1";
  vask::http::server::Server app(so, [&](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.path + " " + r.body);
    }
    // A status other than 200 for the import shows that the application's own status is passed on.
    const int status = r.path == "/api/backup/import" ? 207 : 200;
    vask::http::server::WriteWhole(w, status, "application/json", R"({"type":"single","data":"OK"})");
  });
  app.Start();
  StandIn standin;
  // The trailing slash is deliberate: the paths expected below have a single slash after "/api".
  standin.SetApplicationURL("http://" + app.Addr() + "/api/");

  EXPECT_EQ(standin.BackupApplication("/share/b", true).status, 200);
  auto restore = standin.RestoreApplication("/share/b");
  EXPECT_EQ(restore.status, 207);
  EXPECT_EQ(restore.body, R"({"type":"single","data":"OK"})");
  EXPECT_EQ(standin.ApplicationStatus().status, 200);
  // JSON object keys are written in sorted order, so "dir" comes before "withFullData". The GET
  // has no body, which leaves the blank at the end of its entry.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(POST /api/backup/export {"dir":"/share/b","withFullData":true})",
                                            R"(POST /api/backup/import {"dir":"/share/b"})", "GET /api/status "}));

  // No application there: the call fails and is kept with its error.
  app.Shutdown(std::chrono::seconds(1), std::chrono::seconds(1));
  EXPECT_THROW(standin.ApplicationStatus(), vask::errors::Error);
  auto calls = standin.ApplicationCalls();
  // Three answered calls and the failed one, so index 1 is the restore and index 3 the failure.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].status, 207);
  EXPECT_EQ(calls[3].status, 0);
  EXPECT_FALSE(calls[3].error.empty());
  standin.Reset();
  EXPECT_TRUE(standin.ApplicationCalls().empty());
  EXPECT_EQ(standin.ApplicationURL(), Options{}.application_url);
}

}  // namespace
}  // namespace sundrel::platform::ncore
