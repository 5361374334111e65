// Readers of a task's repository that outlive the task's runtime: a file
// download and a browse reader opened, then the task deleted or its pool's
// volume about to be unmounted. The reader answers an error from then on;
// nothing reads freed memory and no file of the pool stays open.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/service/loop_testing.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/encoding/base64.h"

namespace sundrel::protect::m365backup::service::testing {
namespace {

namespace fs = std::filesystem;
using vask::errors::HasCode;

class RepoLifetimeTest : public BackupLoopTest {
 protected:
  static constexpr const char* kUser = "u1";
  static constexpr const char* kDrive = "drive-u1";

  // One file, backed up as version 1 of a task on pool-1.
  void BackUp(bool encrypted) {
    AddUser(kUser, 0);
    std::string bytes;
    for (int i = 0; i < 40000; ++i) bytes += fmt::format("line {} of the backed-up file\n", i);
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", kTenant, kDrive),
                                     nlohmann::json{{"name", "report.txt"},
                                                    {"parent", "root"},
                                                    {"contentBase64", vask::encoding::Base64Encode(bytes)}}
                                         .dump());
    ASSERT_EQ(st, 200) << out.dump();
    item = out["id"].get<std::string>();
    size = bytes.size();
    svc->SetConcurrency(4, 5, 5);
    svc->Start();
    SyncUsers();
    task = Create("lifetime", "pool-1", encrypted);
    auto t = svc->OpenTask(task.id);
    t->EnableUsers({});
    t->TriggerBackup();
    ASSERT_TRUE(Eventually([&] { return State(task, kUser).latest_version == 1 && Finished(task, kUser); }));
    ASSERT_EQ(State(task, kUser).status, model::Status::kSucceeded) << State(task, kUser).last_error;
  }

  // The descriptors of this process open on a file below `dir`.
  static int OpenBelow(const fs::path& dir) {
    int n = 0;
    const std::string prefix = fs::weakly_canonical(dir).string() + "/";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  model::M365BackupTask task;
  std::string item;
  std::size_t size = 0;
};

// The shapes in which the runtime goes away under an open reader.
enum class Close { kDeleteTask, kUnmount };

class DownloadTest : public RepoLifetimeTest, public ::testing::WithParamInterface<std::tuple<Close, bool>> {};

TEST_P(DownloadTest, StreamOpenWhileTheTaskClosesAnswersAnError) {
  const auto [how, encrypted] = GetParam();
  BackUp(encrypted);
  if (HasFatalFailure()) return;
  const vask::ctx::Context ctx = vask::ctx::Background();
  std::unique_ptr<repository::v2::ObjectReader> content = svc->GetOneDrivePreview(ctx, task.id, kUser, item, 1);
  // Partly read: the reader holds a pack of the repository open.
  char buf[4096];
  ASSERT_EQ(content->Read(buf, sizeof buf), sizeof buf);
  const fs::path packs = TaskDir(task) + "/repository/packs";
  EXPECT_GT(OpenBelow(packs), 0);

  if (how == Close::kDeleteTask) {
    svc->DeleteTask(task.id);
  } else {
    svc->UnmountTop("pool-1");
    // Nothing of the repository holds the volume any more.
    EXPECT_EQ(OpenBelow(packs), 0);
  }

  const vask::errors::Error e = Caught([&] {
    while (content->Read(buf, sizeof buf) > 0) {
    }
  });
  EXPECT_TRUE(HasCode(e, repository::v2::kErrIndexClosed)) << e.what();
  EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kUnavailable);
  content->Close();
  content.reset();
  // A new request finds no task to read from.
  if (how == Close::kDeleteTask) EXPECT_ANY_THROW(svc->GetOneDrivePreview(ctx, task.id, kUser, item, 1));
}

INSTANTIATE_TEST_SUITE_P(Closes, DownloadTest,
                         ::testing::Combine(::testing::Values(Close::kDeleteTask, Close::kUnmount),
                                            ::testing::Bool()));

TEST_F(RepoLifetimeTest, BrowseReaderOpenWhileThePoolUnmountsAnswersAnError) {
  BackUp(/*encrypted=*/false);
  if (HasFatalFailure()) return;
  const vask::ctx::Context ctx = vask::ctx::Background();
  Service::UserDriveReader r = svc->OpenUserDriveReader(task.id, kUser);
  // The reader reads before the unmount.
  {
    auto content = r.reader->GetItemContent(ctx, item, 1);
    char buf[64];
    EXPECT_EQ(content->Read(buf, sizeof buf), sizeof buf);
    content->Close();
  }
  svc->UnmountTop("pool-1");
  const vask::errors::Error e = Caught([&] {
    auto content = r.reader->GetItemContent(ctx, item, 1);
    char buf[64];
    content->Read(buf, sizeof buf);
  });
  EXPECT_TRUE(HasCode(e, repository::v2::kErrIndexClosed)) << e.what();
  r.reader->Close();
  r.reader.reset();
  r.task.reset();
  // The task opens again on its own repository afterwards.
  not_ready.clear();
  auto again = svc->OpenTask(task.id);
  Service::UserDriveReader fresh = svc->OpenUserDriveReader(task.id, kUser);
  auto content = fresh.reader->GetItemContent(ctx, item, 1);
  std::string whole(size + 1, '\0');
  std::size_t got = 0;
  while (std::size_t n = content->Read(whole.data() + got, whole.size() - got)) got += n;
  EXPECT_EQ(got, size);
  content->Close();
  fresh.reader->Close();
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service::testing
