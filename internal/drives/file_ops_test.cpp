/*
 * Checks stat, list and remove on a drive against a real directory tree in the temp folder,
 * looking at both the results and what is left on disk. The fixture builds a data root, a trash
 * root and a folder outside the drive whose file must survive links and climbing paths. The last
 * two tests cover the NFS permission repair: a listing refused for permissions hands a repairer a
 * descriptor and a path, then tries again. Root would pass such permission checks, so these tests
 * lower its capabilities before listing.
 */
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/drives/file_ops.h"
#include "internal/model/trash.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::drives {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and clearing the folder drops leftovers
  // of an earlier process with the same id. paths_ needs the helper before DrivePath can give the
  // two roots.
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("drives-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "srv");
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths((base_ / "srv").string()),
        [] { return std::string("pool"); });
    paths_.Exchange(helper);
    drive_.id = "d";
    drive_.type = "shared";
    drive_.name = "team";
    drive_.volume_uuid = "pool";
    data_ = drive_.DrivePath(paths_)->GetDataPath("/").String();
    trash_ = drive_.DrivePath(paths_)->GetTrashPath("/").String();
    fs::create_directories(data_);
    fs::create_directories(trash_);
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "secret") << "secret";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  fs::path data_, trash_;
  Drive drive_;
  zdpath::ServicePaths paths_;
};

TEST_F(FileOpsTest, StatAndExtensions) {
  for (const char* n : {"archive.tar.gz", ".profile", "dot."}) std::ofstream(data_ / n) << "12345";
  fs::create_directories(data_ / "dir");
  struct Case {
    const char* name;
    // The extension runs from the last dot, but a leading dot starts none: "archive.tar.gz" gives
    // ".gz", ".profile" gives nothing and "dot." gives the bare dot.
    const char* ext;
  } cases[] = {{"archive.tar.gz", ".gz"}, {".profile", ""}, {"dot.", "."}};
  for (const auto& c : cases) {
    FileInfo fi = StatFile(paths_, drive_, {}, std::string("/") + c.name);
    EXPECT_EQ(fi.name, c.name);
    EXPECT_EQ(fi.extension, c.ext) << c.name;
    EXPECT_EQ(fi.size, 5);
    EXPECT_TRUE(fi.is_regular);
    EXPECT_EQ(Stat((data_ / c.name).string()).extension, c.ext);
  }
  FileInfo root = StatFile(paths_, drive_, {}, "/");
  EXPECT_EQ(root.name, "");
  EXPECT_TRUE(root.is_dir);
  EXPECT_EQ(root.uid, ::getuid());
  EXPECT_FALSE(root.GetUsername().empty());
}

TEST_F(FileOpsTest, ListingWithLinksFilterAndTrashAttribute) {
  std::ofstream(data_ / "b.txt") << "bb";
  std::ofstream(data_ / "a.txt") << "a";
  fs::create_symlink("b.txt", data_ / "in-link");
  fs::create_symlink((base_ / "outside" / "secret").string(), data_ / "out-link");
  fs::create_symlink("../../../../outside/secret", data_ / "climb-link");

  auto entries = ReadDir(paths_, drive_, {}, "/", nullptr);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Directory order is up to the filesystem and b.txt was created first, so this equality holds
  // ReadDir to sorted names.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "climb-link", "in-link", "out-link"}));

  std::map<std::string, FileInfo> by_name;
  for (auto& fi : ListFiles(paths_, drive_, {}, "/", nullptr)) by_name[fi.name] = fi;
  // A fatal check, because by_name[...] below would insert a blank entry for a missing name, and
  // the checks that expect false would then pass.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_TRUE(by_name["in-link"].is_symlink);
  EXPECT_TRUE(by_name["in-link"].is_regular);  // the target inside the drive
  // 2 is the length of "bb" in b.txt; the link itself would report 5, the length of its target
  // text "b.txt".
  EXPECT_EQ(by_name["in-link"].size, 2);
  // Links out of the drive describe the link itself, never the outside file.
  for (const char* l : {"out-link", "climb-link"}) {
    EXPECT_TRUE(by_name[l].is_symlink) << l;
    EXPECT_FALSE(by_name[l].is_regular) << l;
    // 6 is the length of the outside file's content. A link's own size is that of its target text,
    // 26 characters for climb-link.
    EXPECT_NE(by_name[l].size, 6) << l;
  }
  // in-link leads to b.txt but its own name has no extension, so the count stays at a.txt and
  // b.txt.
  auto only_txt = ListFiles(paths_, drive_, {}, "/", nullptr, [](const FileInfo& f) { return f.extension == ".txt"; });
  EXPECT_EQ(only_txt.size(), 2u);

  std::ofstream(trash_ / "gone.txt") << "g";
  std::ofstream(trash_ / "plain.txt") << "p";
  // Some filesystems refuse user attributes; the flag then turns the expectations below into "no
  // mark". Length 4 covers "1000" without a terminating zero.
  bool xattrs = ::setxattr((trash_ / "gone.txt").c_str(), "user.sundrel.delete.by", "1000", 4, 0) == 0;
  // A link in the trash is an entry of its own: it carries no marks, not
  // even those of what it leads to.
  fs::create_symlink("gone.txt", trash_ / "to-gone");
  model::drivepath::RootType trash{true, std::nullopt};
  for (const auto& fi : ListFiles(paths_, drive_, trash, "/", nullptr)) {
    if (fi.name == "gone.txt" && xattrs) {
      EXPECT_EQ(fi.attr_delete_by, "1000");
    } else {
      EXPECT_FALSE(fi.attr_delete_by) << fi.name;
    }
  }
  if (xattrs) {
    EXPECT_EQ(StatFile(paths_, drive_, trash, "/gone.txt").attr_delete_by, "1000");
    EXPECT_FALSE(StatFile(paths_, drive_, trash, "/to-gone").attr_delete_by);
  }
  EXPECT_FALSE(StatFile(paths_, drive_, {}, "/a.txt").attr_delete_by);
}

// Listing through these paths must throw. Stat may throw or describe the link itself, so both
// outcomes are accepted, and removal must succeed without touching the outside file.
TEST_F(FileOpsTest, HostilePathsStayInside) {
  fs::create_symlink((base_ / "outside").string(), data_ / "abs-dir-link");
  fs::create_symlink("../../../../outside", data_ / "rel-dir-link");
  fs::create_directories(data_ / "sub");
  std::ofstream(data_ / "sub" / "keep") << "k";
  const char* hostile[] = {"/abs-dir-link", "/abs-dir-link/secret", "/rel-dir-link", "/rel-dir-link/secret",
                           "/../../../outside/secret"};
  for (const char* p : hostile) {
    EXPECT_ANY_THROW(ListFiles(paths_, drive_, {}, p, nullptr)) << p;
    EXPECT_ANY_THROW(ReadDir(paths_, drive_, {}, p, nullptr)) << p;
    try {
      FileInfo fi = StatFile(paths_, drive_, {}, p);
      // Only a link itself may be described; never the outside file.
      EXPECT_TRUE(fi.is_symlink) << p;
      EXPECT_FALSE(fi.is_dir) << p;
    } catch (const std::exception&) {
    }
    EXPECT_NO_THROW(RemoveFile(paths_, drive_, p)) << p;
    EXPECT_TRUE(fs::exists(base_ / "outside" / "secret")) << p;
  }
  EXPECT_THROW(StatFile(paths_, drive_, {true, std::string("../x")}, "/"), vask::errors::Error);
  // Removing a link removes the link, not what it points at.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "abs-dir-link")));
  EXPECT_TRUE(fs::exists(base_ / "outside"));
}

// The swap is complete before RemoveFile starts, so the outcome doesn't depend on timing: the
// removal must unlink inner as an entry and still delete victim.
TEST_F(FileOpsTest, SwappedInLinkDuringRemoveIsNotFollowed) {
  fs::create_directories(data_ / "victim" / "inner");
  std::ofstream(data_ / "victim" / "inner" / "f") << "f";
  // The folder is replaced by a link out of the drive before the removal runs.
  fs::remove_all(data_ / "victim" / "inner");
  fs::create_symlink((base_ / "outside").string(), data_ / "victim" / "inner");
  EXPECT_NO_THROW(RemoveFile(paths_, drive_, "/victim"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "victim")));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));
}

// Removing what is already gone, or what never had a parent folder, counts as success. The drive
// root is refused and stays in place.
TEST_F(FileOpsTest, RemoveFile) {
  fs::create_directories(data_ / "x" / "y");
  std::ofstream(data_ / "x" / "y" / "z") << "z";
  EXPECT_NO_THROW(RemoveFile(paths_, drive_, "/x"));
  EXPECT_FALSE(fs::exists(data_ / "x"));
  EXPECT_NO_THROW(RemoveFile(paths_, drive_, "/x"));
  EXPECT_NO_THROW(RemoveFile(paths_, drive_, "/no/such/dir/file"));
  EXPECT_THROW(RemoveFile(paths_, drive_, "/"), vask::errors::Error);
  EXPECT_TRUE(fs::exists(data_));
}

// Lowers the capabilities that let root pass every permission check in the
// calling thread's effective set, so that root meets the permission errors
// an ordinary account meets; Restore raises them again.
class DacOverrideLowered {
 public:
  DacOverrideLowered() {
    if (::geteuid() != 0) return;
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      ADD_FAILURE() << "capget: " << std::strerror(errno);
      return;
    }
    // Version 3 spreads the capability bits over two 32-bit records. The two capabilities are
    // numbers 1 and 2, so both lie in record 0 and the mask clears 2 | 4 = 6. The permitted set is
    // untouched, which lets Restore raise them again.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, lowered) != 0) {
      ADD_FAILURE() << "capset: " << std::strerror(errno);
      return;
    }
    lowered_ = true;
  }
  // Runs when the test body ends, before TearDown, so root can again enter folders of mode 0 while
  // the tree is deleted.
  ~DacOverrideLowered() { Restore(); }
  // Clearing the flag makes repeated calls do nothing, as the repairer, the test body and the
  // destructor may all call it.
  void Restore() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    lowered_ = false;
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// The NFS user of a test: root plays it with "nobody"; anyone else plays it
// with the own account.
struct NFSAccount {
  std::string name;
  std::uint32_t uid;
};
NFSAccount TestNFSAccount() {
  uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  // An unknown uid gives null and so an empty name, which the test rejects. The record lives in
  // static storage, so the name is copied out at once.
  struct passwd* pw = ::getpwuid(uid);
  return {pw ? pw->pw_name : "", uid};
}

// The owner is changed only as root; anyone else already owns what they created. A failed ASSERT
// ends this helper, not the calling test.
void Own(const fs::path& p, std::uint32_t uid, mode_t mode) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  }
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Swaps the folder "sub" of the data root for a link to the outside folder
// once the repair has been decided, then runs the real walk as asked.
class SwappingRepairer : public NFSPermissionRepairer {
 public:
  SwappingRepairer(NFSAccount nfs, fs::path data, fs::path outside, DacOverrideLowered& caps)
      : nfs_(std::move(nfs)), data_(std::move(data)), outside_(std::move(outside)), caps_(caps) {}
  const std::string& NFSUser() const override { return nfs_.name; }
  // start_fd was opened before the rename and stays bound to the same folder, while the name sub
  // now leads outside. A walk from the descriptor repairs the old folder; one by name would reach
  // the outside one.
  void CheckNFSPermissionAndChmodAll(int start_fd, const std::string& path, std::chrono::nanoseconds limit) override {
    fs::rename(data_ / "sub", data_ / "moved");
    fs::create_directory_symlink(outside_, data_ / "sub");
    // The walk must enter a folder of mode 0 owned by another account, which root can't do with
    // the capabilities lowered.
    caps_.Restore();
    ++calls;
    workarounds::CheckNFSPermissionAndChmodAllAt(start_fd, path, limit, nfs_.uid);
  }
  int calls = 0;

 private:
  NFSAccount nfs_;
  fs::path data_, outside_;
  DacOverrideLowered& caps_;
};

// Both trees have a keys folder with one file, so a repair that went by name after the swap would
// show up as changed modes in outside/keys.
TEST_F(FileOpsTest, NFSRepairStaysInTheFolderThatFailedWhenALinkIsSwappedIn) {
  NFSAccount nfs = TestNFSAccount();
  ASSERT_FALSE(nfs.name.empty());
  fs::create_directories(data_ / "sub" / "keys");
  std::ofstream(data_ / "sub" / "keys" / "inside") << "i";
  Own(data_ / "sub" / "keys" / "inside", nfs.uid, 0600);
  // Closed last: with mode 0 an ordinary account could no longer reach the file inside.
  Own(data_ / "sub" / "keys", nfs.uid, 0);
  fs::create_directories(base_ / "outside" / "keys");
  std::ofstream(base_ / "outside" / "keys" / "victim") << "v";
  Own(base_ / "outside" / "keys" / "victim", nfs.uid, 0600);
  Own(base_ / "outside" / "keys", nfs.uid, 0700);

  DacOverrideLowered caps;
  auto repairer = std::make_shared<SwappingRepairer>(nfs, data_, base_ / "outside", caps);
  NFSPermissionRepairer* const with = repairer.get();
  // The retry meets the link, which leads out of the drive: refused.
  EXPECT_THROW(ListFiles(paths_, drive_, {}, "/sub/keys", with), vask::errors::Error);
  // Covers the case where the repairer was not called: root needs the capabilities to look into
  // outside/keys, which is 0700 for another account.
  caps.Restore();
  EXPECT_EQ(repairer->calls, 1);
  EXPECT_EQ(ModeOf(base_ / "outside" / "keys" / "victim"), 0600u);
  EXPECT_EQ(ModeOf(base_ / "outside" / "keys"), 0700u);
  // The folder whose opening failed was repaired, wherever it went.
  EXPECT_EQ(ModeOf(data_ / "moved" / "keys"), 0770u);
  EXPECT_EQ(ModeOf(data_ / "moved" / "keys" / "inside"), 0660u);
}

class RecordingRepairer : public NFSPermissionRepairer {
 public:
  const std::string& NFSUser() const override { return nfs_user; }
  // Notes the path and sets mode 0755 through /proc/self/fd, which reaches the object behind the
  // descriptor whatever its name, so the retried listing can succeed.
  void CheckNFSPermissionAndChmodAll(int start_fd, const std::string& path, std::chrono::nanoseconds) override {
    calls.push_back(path);
    ::chmod(("/proc/self/fd/" + std::to_string(start_fd)).c_str(), 0755);
  }
  std::string nfs_user = "sundrel-nfs";
  std::vector<std::string> calls;
};

// Three listings of one folder of mode 0: the NFS user is someone else, then the folder's owner,
// then the owner on an isolated drive. Only the second may reach the repairer.
TEST_F(FileOpsTest, NFSRepairOnlyForTheNFSUsersFolders) {
  DacOverrideLowered caps;
  fs::create_directories(data_ / "locked");
  std::ofstream(data_ / "locked" / "f") << "f";
  ::chmod((data_ / "locked").c_str(), 0);
  auto repairer = std::make_shared<RecordingRepairer>();
  NFSPermissionRepairer* const with = repairer.get();
  // The folder belongs to this test's user, not to the NFS user: no repair.
  EXPECT_THROW(ListFiles(paths_, drive_, {}, "/locked", with), vask::errors::Error);
  EXPECT_TRUE(repairer->calls.empty());

  // Owned by the NFS user on a drive NFS clients share: repaired and listed once more.
  repairer->nfs_user = model::LookupUsernameByUID(std::to_string(::getuid()));
  EXPECT_EQ(ListFiles(paths_, drive_, {}, "/locked", with).size(), 1u);
  EXPECT_EQ(repairer->calls.size(), 1u);
  ::chmod((data_ / "locked").c_str(), 0);
  drive_.nfs_isolated = true;
  EXPECT_THROW(ReadDir(paths_, drive_, {}, "/locked", with), vask::errors::Error);
  // Still 1, as the isolated drive gets no repair. Mode 0755 is then put back so that an ordinary
  // account can delete the tree in TearDown.
  EXPECT_EQ(repairer->calls.size(), 1u);
  ::chmod((data_ / "locked").c_str(), 0755);
}

}  // namespace
}  // namespace sundrel::drives
