// A resumable upload through the running program's v1 upload route
// (POST /api/v1/files into the caller's personal drive, checksum checked,
// moved into place) beside @tus/server (npm) writing to a folder on the same
// file system, alternating which goes first in each round, with
// tus-js-client as the client of both, the disk's dirty pages written back
// before each upload. Prints one line a round,
// "figures ROUND PROGRAM_S TUS_SERVER_S", which the script summarises.
//
// It runs inside a sandbox against platformd and a throwaway PostgreSQL (as
// the program's tests do): the pool, the console owner and her personal
// drive are made through the start-up wiring in this process, which then
// hands its configuration to the program binary of the same build. Run it
// through bench/tus_route_vs_tus_server.sh.
//
// Settings (environment): SERVER_CPUS (default 2,3), CLIENT_CPUS (4-7),
// ROUNDS (5), SIZE_MIB (1024), CHUNK_MIB (64).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "pkg/osext/run.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"
#include "platform/testing/sandbox_env.h"
#include "vask/http/server/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

constexpr std::uint16_t kInternalPort = 18800;
constexpr std::uint16_t kPublicPort = 18443;
constexpr std::uint16_t kTheirPort = 18900;

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Starts argv in the background with its output appended to `log`.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (FILE* f = std::fopen(log.c_str(), "a")) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

class TusRouteBench : public sundrel::cmd::testing::WiringPlatformdTest {
 protected:
  json ExtraConfig() const override {
    return {{"log", {{"level", "warn"}}},
            {"nameBlacklist", {{"path", (dir_ / "blacklist").string()}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", kInternalPort}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", kPublicPort}}}}}};
  }
};

TEST_F(TusRouteBench, UploadThroughTheRouteBesideTusServer) {
  if (!Ready()) return;
  const std::string server_cpus = Env("SERVER_CPUS", "2,3");
  const std::string client_cpus = Env("CLIENT_CPUS", "4-7");
  const int rounds = std::stoi(Env("ROUNDS", "5"));
  const std::size_t size = std::stoull(Env("SIZE_MIB", "1024")) << 20;
  const std::size_t chunk = std::stoull(Env("CHUNK_MIB", "64")) << 20;
  std::ofstream(dir_ / "blacklist") << "Thumbs.db\n";

  // The console owner's personal drive on the first pool.
  sundrel::cmd::InitApplication(*app_, *s_);
  StartServers();
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s));
  const auto owner = AddUser("olga", true);
  s_->zdc->CreateQXUser("olga");
  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty());
  ASSERT_TRUE(Eventually([&] {
    auto row = app_->RawDB()->QueryRow("SELECT COALESCE(storage_pool_id, '') AS pool FROM policies WHERE id = $1",
                                       {owner.applied_policy_id.String()});
    return row && row->Get<std::string>("pool") == pool;
  }, 20s)) << Logs();
  const auto drive = sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, "olga");
  const fs::path ours_dir = drive->GetDataPath("/").String();
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(ours_dir); }, 30s)) << Logs();
  json config = app_->Core().Config();
  config["log"]["folder"] = (dir_ / "program-log").string();
  fs::create_directories(dir_ / "program-log");
  const fs::path config_path = dir_ / "program.json";
  std::ofstream(config_path) << config.dump(2);
  app_->Shutdown();
  started_ = false;
  s_->teardowns.Run(app_->Logger("app"));
  s_.reset();
  app_->Disconnect();
  app_.reset();

  // @tus/server writes beside the drive, on the same file system.
  const fs::path theirs_dir = fs::path(drive->String()).parent_path() / "tus-server-bench";
  fs::create_directories(theirs_dir);
  ASSERT_EQ(fs::space(theirs_dir).capacity, fs::space(ours_dir).capacity);

  std::printf("writing a %zu MiB source file...\n", size >> 20);
  const fs::path source = dir_ / "source.bin";
  std::string crc_hex;
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    uLong crc = ::crc32(0, nullptr, 0);
    std::FILE* random = std::fopen("/dev/urandom", "rb");
    ASSERT_NE(random, nullptr);
    for (std::size_t done = 0; done < size; done += block.size()) {
      ASSERT_EQ(std::fread(block.data(), 1, block.size(), random), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    }
    std::fclose(random);
    crc_hex = fmt::format("{:08x}", crc);
  }

  sundrel::platform::testing::NotifySocket notify;
  const pid_t program = Spawn({"taskset", "-c", server_cpus, SUNDREL_BINARY, "--config", config_path.string()},
                              dir_ / "program.out");
  ASSERT_TRUE(notify.WaitFor("READY=1", 120s).has_value()) << sundrel::cmd::testing::ReadFile(dir_ / "program.out");
  const pid_t theirs = Spawn({"taskset", "-c", server_cpus, "node", std::string(SUNDREL_JS_DIR) + "/tus_server.mjs",
                              std::to_string(kTheirPort), theirs_dir.string()},
                             dir_ / "tus-server.out");
  ASSERT_TRUE(Eventually([&] {
    try {
      vask::http::server::testing::Do(kTheirPort, "OPTIONS", "/files");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }, 30s));

  // One upload; its seconds, or a negative number when it failed.
  auto upload = [&](std::uint16_t port, const std::string& path, const json& metadata) {
    json options = {{"endpoint", fmt::format("http://127.0.0.1:{}{}", port, path)},
                    {"file", source.string()},
                    {"chunkSize", chunk},
                    {"metadata", metadata},
                    {"headers", {{"X-UserId", owner.basic.id.String()}}}};
    sundrel::osext::RunOptions o;
    o.timeout = std::chrono::minutes(30);
    // The last upload's dirty pages are written back first, so that this
    // one does not compete with them.
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    auto r = sundrel::osext::Run(
        {"taskset", "-c", client_cpus, "node", std::string(SUNDREL_JS_DIR) + "/tus_upload.mjs", options.dump()}, o);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.out.find("\"success\"") == std::string::npos) {
      std::printf("upload to %u failed: %s\n", port, r.out.c_str());
      return -1.0;
    }
    return took;
  };

  // Odd rounds upload into the program first, even ones into @tus/server.
  for (int round = 1; round <= rounds; ++round) {
    double o = 0, t = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 1)) {
        o = upload(kInternalPort, "/api/v1/files", {{"filename", "big.bin"}, {"checksum", crc_hex}});
        ASSERT_GT(o, 0) << sundrel::cmd::testing::ReadFile(dir_ / "program.out");
        ASSERT_EQ(fs::file_size(ours_dir / "big.bin"), size);
        fs::remove(ours_dir / "big.bin");
      } else {
        t = upload(kTheirPort, "/files", {{"filename", "big.bin"}});
        ASSERT_GT(t, 0);
        for (const auto& e : fs::directory_iterator(theirs_dir)) fs::remove(e.path());
      }
    }
    std::printf("figures %d %.3f %.3f\n", round, o, t);
    std::fflush(stdout);
  }
  Stop(theirs);
  Stop(program);
  fs::remove_all(theirs_dir);
}

}  // namespace
