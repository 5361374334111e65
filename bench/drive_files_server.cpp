// A v2 drive files route served for a measurement: the drive files request
// frame and handler with the file browser on the real HTTP server, over the
// database of a throwaway PostgreSQL (scripts/pg.sh, whose variables must be
// exported) with one registered shared drive, named after DIR, whose service
// folder is made under DIR; servers over other DIRs may share the database.
//   listing DIR [ENTRIES] [IO_THREADS]   "GET …/children"; the drive's folder
//       "big" gets ENTRIES entries (default 10000): every tenth a folder, the
//       rest small files of five kinds. Prints "<port> <drive id> <folder>".
//   download DIR FILE [IO_THREADS]       "GET …/content"; FILE is linked (hard)
//       into the drive's data as "big.bin" when it lies on the same file
//       system, and copied otherwise. Prints "<port> <drive id> <data folder>".
// The line comes once the server listens; it serves until SIGTERM. The
// permission guard in front of the routes is left out: it is a stand-in for
// the framework's login, and the handler is what is measured.
//
//   drive_files_server listing|download DIR ...
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/access/directory_testing.h"
#include "internal/access/lookups.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/services.h"
#include "internal/filebrowser/client.h"
#include "internal/drives/drive.h"
#include "internal/model/shared_drive.h"
#include "internal/zdgorm/zdgorm.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "internal/nlpgo/users_cache.h"
#include "vask/database/db.h"
#include "vask/database/migrator/errors.h"
#include "vask/database/migrator/migrator.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/error.h"
#include "vask/http/router/group.h"
#include "vask/http/server/server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sundrel;

constexpr const char* kPool = "pool-a";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
int Port() { return std::atoi(Env("SUNDREL_TEST_PG_PORT").c_str()); }

std::string Dsn() {
  return vask::database::postgres::BuildDsn(Env("SUNDREL_TEST_PG_HOST"), Env("SUNDREL_TEST_PG_USER"),
                                            Env("SUNDREL_TEST_PG_PASSWORD"), Env("SUNDREL_TEST_PG_DB"), Port(), false);
}

class Users final : public nlpgo::UserSource {
 public:
  nlpgo::UserList GetAllUsersWithCache() override { return users_; }
  std::vector<model::NosUser> GetUsers(const std::string&) override { return *users_; }

 private:
  nlpgo::UserList users_ = std::make_shared<const std::vector<model::NosUser>>();
};

void Fill(const fs::path& folder, int entries) {
  static const char* kExtensions[] = {".txt", ".jpg", ".mp3", ".pdf", ""};
  fs::create_directories(folder);
  for (int i = 0; i < entries; ++i) {
    const std::string name = fmt::format("entry {}", i);
    if (i % 10 == 0) {
      fs::create_directory(folder / name);
      continue;
    }
    std::ofstream(folder / (name + kExtensions[i % 5]), std::ios::binary) << name;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool listing = mode == "listing";
  if ((!listing && mode != "download") || argc < (listing ? 3 : 4)) {
    std::fprintf(stderr, "usage: %s listing DIR [ENTRIES] [IO_THREADS] | download DIR FILE [IO_THREADS]\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::absolute(argv[2]);
  const int io_threads = argc > 4 ? std::atoi(argv[4]) : 2;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Warnings to standard error: the listing run reads them (an order the
  // route did not know is listed by name and said so there).
  vask::logger::Logger log(vask::logger::Level::kWarn, std::make_shared<vask::logger::FdWriter>(2),
                           std::make_shared<vask::logger::LogFormatter>());
  auto db = vask::database::DB::Open(Dsn(), nullptr);
  // The program's pool limits and statement log, so that requests keep their
  // sessions as the program's do.
  zdgorm::WireDatabaseHandle(db, log, log);
  {
    vask::database::migrator::Runner runner(
        "file://" SUNDREL_SOURCE_ROOT "/migrations",
        vask::database::migrator::BuildUrl("postgres", Env("SUNDREL_TEST_PG_HOST"), Port(),
                                           Env("SUNDREL_TEST_PG_USER"), Env("SUNDREL_TEST_PG_PASSWORD"),
                                           Env("SUNDREL_TEST_PG_DB")));
    try {
      runner.Up();
    } catch (const std::exception& e) {
      // A server before this one over the same database migrated it.
      if (!vask::errors::HasCode(e, vask::database::migrator::kErrNoChange)) throw;
    }
    runner.Close();
  }

  // One service folder for every pool: file paths below it parse back into
  // their drive, as paths below "/volume" do on a console.
  fs::create_directories(dir / "srv");
  zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewServicePathDB(db), zdpath::NewConstantVolumeServicePaths((dir / "srv").string()),
      [] { return std::string(kPool); }));
  model::SharedDrive row;
  // Named after DIR, so that servers over other folders can share the
  // database.
  const std::string drive_name = "bench-" + dir.filename().string();
  row.name = drive_name;
  row.settings.storage_pool_id = kPool;
  model::CreateSharedDrive(*db, row);
  const fs::path drive_root = zdpath::NewSharedDrivePathByName(paths, drive_name)->String();
  for (const char* sub : {".data", ".trashcan", ".uploads"}) fs::create_directories(drive_root / sub);
  fs::path folder = drive_root / ".data";
  if (listing) {
    folder /= "big";
    Fill(folder, argc > 3 ? std::atoi(argv[3]) : 10000);
  } else {
    const fs::path source = fs::absolute(argv[3]);
    std::error_code ec;
    fs::create_hard_link(source, folder / "big.bin", ec);
    if (ec) fs::copy_file(source, folder / "big.bin");
  }

  auto db_service = std::make_shared<vask::database::postgres::Service>(vask::database::postgres::New(
      {"postgres", Env("SUNDREL_TEST_PG_HOST"), Port(), Env("SUNDREL_TEST_PG_USER"), Env("SUNDREL_TEST_PG_PASSWORD"),
       Env("SUNDREL_TEST_PG_DB"), false},
      {}));
  db_service->Start();
  api::shared::Deps sd;
  sd.log = log;
  sd.db_service = db_service;
  sd.db = db;
  sd.drives = std::make_shared<drives::Drives>(db);
  // The directory knows no one: owners show as empty records, as for a file
  // whose account has no directory user.
  sd.directory = std::make_shared<access::testing::FakeDirectory>();
  sd.directory_users = std::make_shared<Users>();
  auto base = std::make_shared<api::frame::ApiBase>();
  base->logger = log;
  api::drivefiles::Deps d;
  d.log = log;
  d.base = base;
  d.services = std::make_shared<api::shared::Services>(std::move(sd));
  d.files = std::make_shared<filebrowser::Client>(paths, log);
  d.service_paths = &paths;
  auto files = api::drivefiles::New(std::move(d));

  vask::http::router::GroupEngine engine(true);
  engine.Group("/api/v2/drives")
      .Group("/:driveId")
      .Group("/files/:filePath")
      .GET(listing ? "/children" : "/content",
           {files->Wrap([files, listing](auto& c, const auto& drive, const auto& path) {
             if (listing) {
               files->ListChildren(c, drive, path);
             } else {
               files->DownloadFiles(c, drive, path);
             }
           })});

  vask::http::server::ServerOptions options;
  options.logger = log;
  options.io_threads = io_threads;
  // The program's choice of thread per request: routes that never block
  // answer on the I/O thread, the rest on a handler thread.
  options.may_block = engine.MayBlockFn();
  vask::http::server::Server server(options, [&engine](vask::http::server::ResponseWriter& w,
                                                        vask::http::server::Request& r) {
    // The logged-in user the framework would have put there.
    orvane::auth::User u;
    u.unique_id = "00000000-0000-0000-0000-000000000000";
    r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
    engine.ServeHTTP(w, r);
  });
  server.Start();
  std::printf("%u %s %s\n", server.Port(), row.basic.id.String().c_str(), folder.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown(2s, 1s);
  db_service->Stop();
  return 0;
}
