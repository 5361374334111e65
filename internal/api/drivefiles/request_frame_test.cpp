// What the request frame and the listing read once for many: the drive a
// permission guard read, and the owner names of the user view the requests
// share. Over the drive item fixture's real sockets and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/api/drivefiles/drivefiles_testing.h"
#include "internal/api/frame/guarded.h"
#include "internal/model/trash.h"
#include "internal/userservice/userview/userview.h"

namespace sundrel::api::drivefiles::testing {
namespace {

using namespace std::chrono_literals;

// The directory's users with one, "root", whose names the test changes;
// counts the reads of the list.
class RenamedUsers final : public nlpgo::UserSource {
 public:
  RenamedUsers() { Rename("Rosa", "Root"); }
  void Rename(const std::string& first, const std::string& last) {
    model::NosUser u;
    u.id = model::Uuid::MustParse("0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6");
    u.username = "root";
    u.first_name = first;
    u.last_name = last;
    u.full_name = first + " " + last;
    std::atomic_store(&users_, std::make_shared<const std::vector<model::NosUser>>(std::vector<model::NosUser>{u}));
  }
  nlpgo::UserList GetAllUsersWithCache() override {
    ++reads;
    return std::atomic_load(&users_);
  }
  std::vector<model::NosUser> GetUsers(const std::string&) override { return *GetAllUsersWithCache(); }
  std::atomic<int> reads{0};

 private:
  nlpgo::UserList users_;
};

class RequestFrameTest : public DriveFilesTest {
 protected:
  void MoreServiceDeps(shared::Deps& sd) override { sd.directory_users = users_; }
  void MoreDeps(Deps& d) override {
    d.lookup_username = [this](const std::string& uid) {
      ++account_lookups_;
      return model::LookupUsernameByUID(uid);
    };
    view_ = std::make_shared<userservice::userview::UserView>(userservice::userview::Options{
        .names = [s = services_] { return s->GetUserFullNameMap(); },
        .account = d.lookup_username,
        .ttl = 1s,
        .now = [this] { return now_.load(); }});
    d.user_view = view_;
  }
  // The full name of the owner of the listing's first item.
  std::string OwnerOfFirst() {
    json page = Get(Item("/", "/children"));
    if (!page.contains("files") || page["files"].empty()) return "<no item>";
    return page["files"][0]["owner"].value("fullName", "");
  }

  std::shared_ptr<RenamedUsers> users_ = std::make_shared<RenamedUsers>();
  std::shared_ptr<userservice::userview::UserView> view_;
  std::atomic<std::chrono::steady_clock::time_point> now_{};
  std::atomic<int> account_lookups_{0};
};

TEST_F(RequestFrameTest, OwnerNamesAreReadOncePerLifetimeOfTheUserView) {
  Write(fs::path(data_) / "a.txt", "a");
  Write(fs::path(data_) / "b.txt", "b");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OwnerOfFirst(), "Rosa Root");
  EXPECT_EQ(users_->reads.load(), 1);
  EXPECT_EQ(account_lookups_.load(), 1);
  now_.store(now_.load() + 1s);
  EXPECT_EQ(OwnerOfFirst(), "Rosa Root");
  EXPECT_EQ(users_->reads.load(), 2);
  EXPECT_EQ(account_lookups_.load(), 2);
}

TEST_F(RequestFrameTest, ARenamedUserShowsAfterTheExpiryOrTheAnnouncement) {
  Write(fs::path(data_) / "a.txt", "a");
  EXPECT_EQ(OwnerOfFirst(), "Rosa Root");
  users_->Rename("Rosa", "King");
  EXPECT_EQ(OwnerOfFirst(), "Rosa Root");
  now_.store(now_.load() + 1s);
  EXPECT_EQ(OwnerOfFirst(), "Rosa King");
  users_->Rename("Rosa", "Queen");
  view_->Invalidate();
  EXPECT_EQ(OwnerOfFirst(), "Rosa Queen");
  // The item's own info reads the same view.
  EXPECT_EQ(Get(Item("a.txt"))["owner"].value("fullName", ""), "Rosa Queen");
}

// A guard stand-in that reads the drive the way the permission guard does
// and hands it on; the frame then serves from it without reading the drive
// again, and re-reads an inactive one to refuse it as before.
TEST_F(RequestFrameTest, TheFrameServesTheDriveTheGuardRead) {
  const std::string gone = NewDrive("gone", "pool-a");
  const fs::path gone_data = fs::path(zdpath::NewSharedDrivePathByName(paths_, "gone")->String()) / ".data";
  fs::create_directories(gone_data);
  Write(gone_data / "a.txt", "a");
  auto guard = [this](vask::http::router::GroupContext& c) {
    drives::Drive d = registry_->GetDrive(c.Param("driveId"));
    // Gone from the registry once read: a second read would find nothing.
    if (c.GetHeader("X-Drop") == "1") db().Exec("DELETE FROM shared_drives WHERE id = $1", {d.id});
    frame::SetGuardedDrive(c, std::move(d));
  };
  auto api = api_;
  engine_->Group("/guarded").Group("/:driveId").Group("/files/:filePath").GET(
      "/children", {guard, api->Wrap([api](auto& c, const auto& dr, const auto& p) { api->ListChildren(c, dr, p); })});
  auto listed = [this](const std::string& drive, bool drop) {
    Headers h;
    if (drop) h.Set("X-Drop", "1");
    return Do("GET", "/guarded/" + drive + "/files/" + Segment("/") + "/children", h);
  };

  // An inactive drive is read again by the frame and refused as before.
  auto r = listed(inactive_, false);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Err(r), "drive not found");

  r = listed(gone, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Names(json::parse(r.body)), std::vector<std::string>{"a.txt"});
  // Without a guard's record the frame reads the registry, which no longer
  // has the drive.
  r = Do("GET", Item("/", "/children", gone));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Err(r), "drive not found");
}

}  // namespace
}  // namespace sundrel::api::drivefiles::testing
