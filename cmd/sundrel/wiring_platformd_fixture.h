#pragma once

// Test support: the start-up wiring in this process against platformd (the
// LVM/Btrfs backend on its firmware stand-in, its configuration daemon and
// its directory) over a real PostgreSQL, with two bays for a pool. The
// bodies live in wiring_platformd_fixture.cpp (library
// cmd_sundrel_wiring_testing); a test includes the headers of what it uses
// itself (the application, JSON, the storage service, the path helpers).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "cmd/sundrel/wiring.h"
#include "internal/model/user.h"
#include "platform/testing/platformd_env.h"
#include "vask/http/server/testing/testing.h"

namespace orvane::application {
class Application;
}  // namespace orvane::application
namespace vask::database::testing {
class TempDatabase;
}  // namespace vask::database::testing
namespace sundrel::zdpath {
class DrivePath;
class ServicePathHelper;
}  // namespace sundrel::zdpath

namespace sundrel::cmd::testing {

std::string ReadFile(const std::filesystem::path& p);

// Starts the program binary with a configuration file, its standard output
// and error appended to `out`; the child's pid (the caller waits for it).
pid_t SpawnProgram(const char* binary, const std::filesystem::path& config, const std::filesystem::path& out);

class WiringPlatformdTest : public sundrel::platform::testing::PlatformdTest {
 protected:
  WiringPlatformdTest();
  ~WiringPlatformdTest() override;

  void SetUp() override;
  void TearDown() override;

  // Sections merged over the configuration; called once `dir_` is set.
  virtual nlohmann::json ExtraConfig() const;

  // The program's own teardown, in the order it runs it: the servers shut,
  // the wiring's teardowns, the program and the application freed.
  void RunTeardown();

  // The "encryption" section of a test that encrypts: its keys and stores
  // in the test's folder.
  nlohmann::json EncryptionConfig() const;

  bool Ready() const { return app_ != nullptr; }

  // The remote backup family wired as the start-up wires it, over what the
  // test has built of the program so far (with cron jobs of its own when the
  // test made none).
  std::unique_ptr<RemoteBackupFamily> WireRemoteBackupAsStartUp();

  // Starts both HTTP servers of the wired application; TearDown shuts them.
  void StartServers();

  // A users row applying a stored profile without a drive, as a new console
  // has it, and its directory entry; an owner has the owner role, a manager
  // the drive-manage scope, which every later directory change re-reads.
  sundrel::model::User AddUser(const std::string& name, bool owner, bool manager = false);

  // Creates a pool on the stand-in through the wiring's storage service;
  // its id.
  std::string CreatePool();

  // The program's logs, for failure messages.
  std::string Logs() const;

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::filesystem::path dir_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_;
  bool started_ = false;
};

// The wiring with its HTTP servers started, a pool made of both bays, and
// the console owner "olga" with her personal drive on it; requests go over
// the internal server's socket as a user, who the console core (platformd's
// stand-in, sharing the directory's users) resolves from "X-UserId".
class WiringDrivesTest : public WiringPlatformdTest {
 protected:
  void SetUp() override;
  nlohmann::json ExtraConfig() const override;

  // The wiring and its servers; the owner's first pool with the owner's
  // personal drive on it.
  void Start();

  // Start, and the shared drive "team" (its id in team_) made by the
  // manager mona with the editor ed.
  void StartWithTeam();
  // The manager mona, the editor ed and their shared drive "team" on the
  // started wiring's pool.
  void AddTeam();

  // A console user with its account; a manager has the directory's
  // drive-manage scope and is in the managers group, as the program makes
  // it when the directory tells of one.
  sundrel::model::User AddAccount(const std::string& name, bool owner, bool manager);

  // A request over the internal server's socket as the user.
  vask::http::server::testing::ClientResponse Send(const std::string& method, const std::string& target,
                                                   const sundrel::model::User& as,
                                                   vask::http::server::Headers h = {}, const std::string& body = "");

  // A shared drive made by a manager through the route, with the editor as
  // member; its id.
  std::string CreateSharedDrive(const std::string& name, const sundrel::model::User& manager,
                                const sundrel::model::User& editor);

  std::filesystem::path Personal(const std::string& user, const std::string& rel) const;
  std::filesystem::path Shared(const std::string& name, const std::string& rel) const;
  // The folder the bytes of uploads into the drive are received in.
  static std::filesystem::path Staging(const std::shared_ptr<sundrel::zdpath::DrivePath>& drive);

  // The v1 status of the upload as the user reads it, "404" when gone.
  std::string Status(const sundrel::model::User& as, const std::string& location);
  // Waits for "completed" through at most "processing".
  void ExpectCompleted(const sundrel::model::User& as, const std::string& location);

  // Moves the clock of the upload statuses on.
  void AdvanceStatusClock(std::chrono::seconds by) { status_clock_shift_ += by.count(); }
  // Expects the upload's status gone once the status clock passed 10
  // minutes after its end, and not a moment before.
  void ExpectStatusGoneAfterTenMinutes(const sundrel::model::User& as, const std::string& location);

  // The owner's snapshot settings row, which a take needs: every day, every
  // 60 minutes from 08:00 to `last`.
  void AddOwnerSnapshotSetting(int max_snapshots = 10, const std::string& last = "18:00", bool enable = false);
  // The ids of the owner's snapshots, oldest first.
  std::vector<std::string> OwnerSnapshots();

  std::atomic<std::int64_t> status_clock_shift_{0};
  std::uint16_t port_ = 0;
  std::string pool_, team_;
  sundrel::model::User owner_, manager_, editor_;
};

}  // namespace sundrel::cmd::testing
