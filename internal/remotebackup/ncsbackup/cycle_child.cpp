// Helper of the crash test: runs one writer cycle of a task over one drive
// into the S3 front until it ends or is killed.
//
//   ncsbackup_cycle_child ENDPOINT BUCKET PREFIX TASK_ID DRIVE_ID DRIVE_ROOT KEEP
//
// Objects above 256 KiB go up in parts of 128 KiB, so a kill can leave a
// multi-part upload unfinished. It writes "R\n" to standard output once the
// cycle starts, "H <item path>\n" after each file is hashed, and "C <n>\n"
// once version n is committed (then retention keeps KEEP versions, 0: all).

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "internal/remotebackup/ncsbackup/writer.h"
#include "internal/ncs/storage.h"

namespace nb = sundrel::remotebackup::ncsbackup;

namespace {

void Say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  const std::string endpoint = argv[1], bucket = argv[2], prefix = argv[3];
  const auto task_id = sundrel::model::Uuid::Parse(argv[4]);
  const auto drive_id = sundrel::model::Uuid::Parse(argv[5]);
  if (!task_id || !drive_id) return 2;
  const std::int64_t keep = std::stoll(argv[7]);

  sundrel::ncs::S3Options o;
  o.allow_plain_http = true;
  o.multipart_threshold = 256 << 10;
  o.part_size = 128 << 10;
  auto storage = std::make_shared<sundrel::ncs::S3Storage>(
      vask::logger::Logger(),
      [=](const vask::ctx::Context&) {
        sundrel::ncs::CredentialsResponse c;
        c.endpoint = endpoint;
        c.bucket = bucket;
        c.prefix = prefix;
        c.access_key_id = "test-key-id";
        c.secret_access_key = "test-secret-key";
        c.region = "us-east-1";
        return c;
      },
      o);
  nb::WriterDeps d;
  d.storage = storage;
  d.api.settings = [keep](const vask::ctx::Context&) {
    sundrel::ncs::SettingsResponse s;
    s.retention_keep_versions = keep;
    return s;
  };
  d.on_hashed = [](const std::string& path) { Say("H " + path); };
  nb::Writer writer(d);

  sundrel::model::RemoteBackupTask task;
  task.basic.id = *task_id;
  task.name = "crash";
  task.source_dirs = {"/shared/Crash"};
  nb::SourceDrive drive{*drive_id, "Crash", "shared", argv[6], "", false, false};
  Say("R");
  try {
    const auto r = writer.RunCycle(vask::ctx::Context(), task, {drive});
    Say("C " + std::to_string(r.version.version));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cycle failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
