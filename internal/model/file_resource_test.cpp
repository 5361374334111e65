/*
 * Checks the JSON shapes of items, resources, trash listings and batch errors, then runs trash
 * lookups against real files. The first test needs no disk: it builds values in memory and
 * compares their marshalled form. The fixture creates a temporary drive with its trash folder, and
 * its tests put files and extended attributes there before calling FillInfo, which reads them back
 * into the listing. Tests that write attributes first probe for support and skip where it is
 * absent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/file_resource.h"
#include "internal/model/trash.h"
#include "internal/xattr/xattr.h"
#include "internal/zdpath/service_path.h"
#include "vask/meta/meta.h"

namespace sundrel::model {
namespace {

namespace fs = std::filesystem;
// Goes through the marshalled text and back, so the tests see what a client would receive,
// including null as distinct from a missing key.
nlohmann::json Json(const View& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

TEST(FileResource, JsonForms) {
  EXPECT_EQ(nlohmann::json::parse(UserFullName{}.MarshalJSON()),
            nlohmann::json({{"id", ""}, {"firstName", ""}, {"lastName", ""}, {"fullName", ""}}));
  // The extension is preset to show that SetItemNameExtByPath overwrites it: for /a/b.txt the name
  // becomes b.txt and the extension ends up empty. The root path has no last element, so its name
  // is empty.
  Item it;
  it.path = "/a/b.txt";
  it.extension = ".txt";
  it.owner_username = "root";
  it.SetItemNameExtByPath();
  EXPECT_EQ(it.name, "b.txt");
  EXPECT_EQ(it.extension, "");
  Item root;
  root.path = "/";
  root.SetItemNameExtByPath();
  EXPECT_EQ(root.name, "");
  auto j = Json(it.ToBrief());
  // ownerUsername was set to root above, so its absence is the brief view's choice and not the
  // result of an empty value.
  for (const char* hidden : {"accessTime", "changeTime", "ownerUsername"}) EXPECT_FALSE(j.contains(hidden)) << hidden;
  EXPECT_EQ(j.size(), 11u);
  // A file system without birth times leaves it zero: null, never a made-up date.
  EXPECT_TRUE(j["birthTime"].is_null());
  EXPECT_TRUE(j["modifyTime"].is_null());
  Item dated = it;
  // This instant is 2023-11-14 22:13:20 UTC, which is the 14th or the 15th depending on the local
  // zone. Comparing only nine characters, up to the first digit of the day, lets the test pass in
  // both cases.
  dated.modify_time = Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  EXPECT_EQ(Json(dated.ToBrief())["modifyTime"].get<std::string>().substr(0, 9), "2023-11-1");

  Resource r;
  r.item = it;
  r.items = {it, it};
  r.num_files = 2;
  // The conversion has to carry over the children and the counts, and each child becomes a trash
  // entry with its own deletedBy.
  Trash t = r.ToTrash();
  auto tj = Json(t.ToBrief());
  EXPECT_EQ(tj["items"].size(), 2u);
  EXPECT_EQ(tj["numFiles"], 2);
  EXPECT_FALSE(tj.contains("quota"));
  EXPECT_FALSE(tj["items"][0].contains("item"));
  EXPECT_TRUE(tj["items"][0].contains("deletedBy"));
  EXPECT_TRUE(tj["deletedAt"].is_null());
  // Trash has two JSON forms: the brief view above lists the children, while MarshalJSON gives the
  // entry alone, without items or counts.
  auto plain = nlohmann::json::parse(t.MarshalJSON());
  EXPECT_FALSE(plain.contains("items"));
  EXPECT_FALSE(plain.contains("numDirs"));
  EXPECT_TRUE(plain.contains("deletedFrom"));

  // The wrapped error is left out of the brief view and appears as an empty object in the detailed
  // one, so its text "boom" reaches neither.
  ResourceBatchOperationError be{"/mydrive/x", vask::errors::Internal("boom"), "E_X"};
  EXPECT_FALSE(Json(be.ToBrief()).contains("err"));
  EXPECT_EQ(Json(be.ToDetail())["err"], nlohmann::json::object());

  // MapPath changes the resource in place and must reach the children as well as the item itself,
  // so both are checked.
  r.MapPath([](const std::string& p) { return "/api" + p; });
  EXPECT_EQ(r.item.path, "/api/a/b.txt");
  EXPECT_EQ(r.items[1].path, "/api/a/b.txt");
}

class TrashTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and removing the directory first clears
  // leftovers from an earlier process that had the same id.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trash-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    drive_ = std::make_shared<zdpath::DrivePath>(std::make_shared<zdpath::ServicePath>(dir_.string()),
                                                  zdpath::DriveType::kShared, "d");
    // The location comes from the drive itself, so the files made by the tests lie where the drive
    // expects its trash.
    trash_ = fs::path(drive_->GetTrashPath("/").String());
    fs::create_directories(trash_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Support depends on the file system behind the temporary directory, so it is tried on the trash
  // folder itself. Any exception counts as no support.
  bool XattrWorks() {
    try {
      xattr::Set(trash_.string(), "user.sundrel.probe", "1");
      return true;
    } catch (...) {
      return false;
    }
  }
  TrashItem Entry(const fs::path& p) {
    TrashItem t;
    t.item.path = p.string();
    return t;
  }
  fs::path dir_, trash_;
  zdpath::DrivePathPtr drive_;
};

TEST_F(TrashTest, DeleterInheritedInsideDeletedFolder) {
  if (!XattrWorks()) GTEST_SKIP() << "no user xattrs here";
  std::string me = LookupUsernameByUID(std::to_string(::getuid()));
  // The attribute stores a numeric uid, while this map is keyed by user name, so the name is
  // looked up first to make the two meet.
  OwnerMap owners{{me, UserFullName{Uuid::NewRandom(), "Me", "Self", "Me Self"}}};
  fs::create_directories(trash_ / "X");
  std::ofstream(trash_ / "X" / "f.txt") << "x";
  std::ofstream(trash_ / "top.txt") << "t";
  std::ofstream(trash_ / "plain.txt") << "p";
  xattr::Set((trash_ / "X").string(), kXattrDeleteBy, std::to_string(::getuid()));
  xattr::Set((trash_ / "X").string(), kXattrDeleteFrom, "/mydrive/docs");
  // An id no account has: the entry's own attribute is overridden by X's.
  xattr::Set((trash_ / "X" / "f.txt").string(), kXattrDeleteBy, "4000000000");
  xattr::Set((trash_ / "top.txt").string(), kXattrDeleteBy, std::to_string(::getuid()));

  // Lists the deleted folder X from inside. The child f.txt carries uid 4000000000, yet it must
  // show the deleter recorded on X.
  Trash inside;
  inside.entry = Entry(trash_ / "X");
  inside.items = {Entry(trash_ / "X" / "f.txt")};
  EXPECT_NO_THROW(inside.FillInfo(*drive_, owners));
  EXPECT_EQ(inside.items[0].deleted_by.full_name, "Me Self");
  EXPECT_EQ(inside.entry.deleted_from, "/mydrive/docs");
  EXPECT_EQ(inside.items[0].item.owner.full_name, "Me Self");
  EXPECT_NE(inside.items[0].deleted_at, Time{});

  // Lists the trash root, where entries speak for themselves: top.txt has its own deleter, and
  // plain.txt without attributes stays blank and raises no error.
  Trash top;
  top.entry = Entry(trash_);
  top.items = {Entry(trash_ / "top.txt"), Entry(trash_ / "plain.txt")};
  EXPECT_NO_THROW(top.FillInfo(*drive_, owners));
  EXPECT_EQ(top.items[0].deleted_by.full_name, "Me Self");
  EXPECT_TRUE(top.items[1].deleted_by.IsEmpty());
  EXPECT_EQ(top.items[1].deleted_from, "");
}

TEST_F(TrashTest, MissingFileIsCollectedAndWalkGoesOn) {
  Trash t;
  t.entry = Entry(trash_);
  // The missing entry comes first on purpose: only a walk that continues after a failure can fill
  // the second one, which is the existing trash folder.
  t.items = {Entry(trash_ / "gone"), Entry(trash_)};
  try {
    t.FillInfo(*drive_, {});
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("file path " + (trash_ / "gone").string()), std::string::npos) << e.what();
  }
  // Checked after the catch, because the list must keep what was filled in even though the call
  // ended by throwing.
  EXPECT_NE(t.items[1].deleted_at, Time{});
}

}  // namespace
}  // namespace sundrel::model
