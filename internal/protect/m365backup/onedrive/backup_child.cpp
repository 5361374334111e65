// Runs one OneDrive backup version in a process of its own, so that a test
// can kill it in the middle of a run.
//
//   backup_child GRAPH_URL LOGIN_URL TENANT APP_ID USER DB ERROR_LOG REPOSITORY VERSION
//
// The application secret comes in the environment variable
// BACKUP_CHILD_SECRET. Exits 0 after a successful run, 1 after a failed one.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/msgraph/auth.h"

namespace {

class Progress : public sundrel::protect::m365backup::backup::BackupContext {
 public:
  const vask::ctx::Context& Context() const override { return ctx_; }
  void IncrementItems(std::int64_t) override {}
  void IncrementErrors(std::int64_t) override {}

 private:
  vask::ctx::Context ctx_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace msgraph = sundrel::protect::msgraph;
  namespace onedrive = sundrel::protect::m365backup::onedrive;
  if (argc != 10) {
    std::fprintf(stderr, "usage: backup_child GRAPH_URL LOGIN_URL TENANT APP_ID USER DB ERROR_LOG REPOSITORY VERSION\n");
    return 2;
  }
  const char* secret = std::getenv("BACKUP_CHILD_SECRET");
  try {
    auto client = msgraph::NewClient({.base_url = argv[1], .allow_plain_http = true});
    client
        ->SetAuthProvider(msgraph::NewClientSecretAuthProvider(
            {.login_base_url = argv[2], .graph_base_url = argv[1], .allow_plain_http = true}, argv[3], argv[4],
            secret ? secret : ""))
        .WithDefaultRetryPolicy();
    auto repo = sundrel::protect::repository::v2::OpenRepository(argv[8]);
    auto bucket = repo->GetOrCreateBucket(std::string("/users/") + argv[5] + "/drive");
    auto manager = onedrive::OpenBackupManager(argv[6], argv[7], msgraph::UserDrive(*client, argv[5]), bucket, 4,
                                                 vask::logger::Logger());
    Progress progress;
    manager->Run(progress, std::strtoull(argv[9], nullptr, 10));
    manager->Close();
    repo->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup_child: %s\n", e.what());
    return 1;
  }
  return 0;
}
