/*
 * Drives Client against real files in temporary drive folders and checks what comes back: the
 * order and counts of a listing, item types, modes, links, and the status an exception maps to.
 * GetResource lists a folder and types its items without opening them, while GetResourceNoExpand
 * leaves the items empty and types the one path from its bytes. Refusals surface as exceptions,
 * which ErrToStatusCode turns into the numbers compared here. Tests about denied access first give
 * files away as root and then create a PermissionChecksOn, so that order must stay.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "internal/filebrowser/client.h"
#include "internal/filebrowser/test_drive.h"
#include "internal/workarounds/nfs_repairer.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {
namespace {

namespace fs = std::filesystem;
using testing::DriveTest;
using testing::PermissionChecksOn;
using vask::errors::Error;

// Tests that need a lock checker or an NFS repairer build their own Client, because client_ has
// neither; NFSRepair and the 423 test also use client_ as the plain counterpart.
class ResourceTest : public DriveTest {
 protected:
  // The status of reading the path (200 when it reads).
  int Status(const std::string& path, bool expand = true) {
    try {
      // The resource is discarded, since not throwing is all that 200 stands for here.
      expand ? client_.GetResource(path) : client_.GetResourceNoExpand(path);
      return 200;
    } catch (const std::exception& e) {
      return client_.ErrToStatusCode(&e);
    }
  }
  // The result points into r.items, so it dangles once that resource is destroyed or assigned
  // again. It is null when no item has the name, which is why callers assert before reading
  // through it.
  const model::Item* Find(const model::Resource& r, const std::string& name) {
    for (const auto& it : r.items) {
      if (it.name == name) return &it;
    }
    return nullptr;
  }
  Client client_{paths_, vask::logger::Logger()};
};

TEST_F(ResourceTest, FolderListingSortedAndCounted) {
  // The names separate the ordering rules. Plain byte order would give B, a10, a9, z; the expected
  // order puts the folder first, compares 9 with 10 as numbers, and ignores case so that B follows
  // the a names.
  for (const char* f : {"B", "a10", "a9"}) Write(data_ / f, "x");
  fs::create_directory(data_ / "z");
  model::Resource r = client_.GetResource(data_.string());
  std::vector<std::string> names;
  for (const auto& it : r.items) names.push_back(it.name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a9", "a10", "B"}));
  EXPECT_EQ(r.num_dirs, 1);
  EXPECT_EQ(r.num_files, 3);
  EXPECT_EQ(r.item.name, ".data");
  EXPECT_TRUE(r.item.is_dir);
  EXPECT_EQ(r.items[1].path, D("a9"));
  EXPECT_EQ(r.items[0].type, "");
}

TEST_F(ResourceTest, ListingTypesFromTheExtensionAlone) {
  // The content fits none of these extensions, so a type taken from the bytes would show up as a
  // mismatch. f.JPG covers an upper-case extension.
  for (const char* f : {"a.mp4", "b.mp3", "c.png", "d.pdf", "e.txt", "f.JPG"}) Write(data_ / f, "not really");
  // The explicit length keeps the leading NUL, where a plain C string would end at once. A listing
  // still says text for g.bin, although a NUL byte makes a file a blob when its bytes are read.
  Write(data_ / "g.bin", std::string("\0\1\2", 3));
  // A blocking open of a pipe for reading waits for a writer, so a listing that opened this one
  // could hang the test.
  ASSERT_EQ(::mkfifo((data_ / "pipe").c_str(), 0600), 0);
  // Sparse files: the size decides, no byte is read.
  fs::resize_file((Write(data_ / "limit", ""), data_ / "limit"), 10485760);
  // 10485760 is 10 * 1024 * 1024 and still lists as text; one byte more lists as blob. The comma
  // expression creates the empty file first, because resize_file fails on a missing one, and then
  // yields its path.
  fs::resize_file((Write(data_ / "over", ""), data_ / "over"), 10485761);
  // Same size as "over", but a known extension wins, so the limit matters just for files that
  // would fall back to text.
  fs::resize_file((Write(data_ / "big.pdf", ""), data_ / "big.pdf"), 10485761);
  model::Resource r = client_.GetResource(data_.string());
  std::map<std::string, std::string> want = {
      {"a.mp4", "video"}, {"b.mp3", "audio"}, {"c.png", "image"}, {"d.pdf", "pdf"},    {"e.txt", "text"},
      {"f.JPG", "image"}, {"g.bin", "text"},  {"pipe", "blob"},   {"limit", "text"},   {"over", "blob"},
      {"big.pdf", "pdf"},
  };
  for (const auto& [name, type] : want) {
    const model::Item* it = Find(r, name);
    ASSERT_NE(it, nullptr) << name;
    EXPECT_EQ(it->type, type) << name;
  }
  // The mode is not the raw st_mode: a pipe is flagged at bit 25, far above the permission bits.
  EXPECT_EQ(Find(r, "pipe")->mode & (1u << 25), 1u << 25);
  EXPECT_EQ(Find(r, "e.txt")->extension, ".txt");
}

TEST_F(ResourceTest, ReadWithoutListingDetectsFromTheBytes) {
  // The last two bytes begin a three-byte UTF-8 character that is cut off. That still counts as
  // text, as reading a limited number of first bytes can split a character.
  Write(data_ / "a.json", "abc\xE2\x82");
  // 0xFF cannot occur in UTF-8, so this is a blob despite its extension. The literal is in two
  // pieces because a hex escape would otherwise swallow the letters a to f that follow.
  Write(data_ / "b.json", "\xFF" "abcdefghi");
  Write(data_ / "nul", std::string("a\0b", 3));
  Write(data_ / "words", "plain words\n");
  // Without an extension, pdf can come just from the header bytes; the binary bytes on the second
  // line must not turn it into a blob.
  Write(data_ / "pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n");
  fs::create_directory(data_ / "folder");
  // With a child present, the empty items checked below show that the folder was not listed, not
  // that it had nothing in it.
  Write(data_ / "folder" / "child", "c");
  struct Case {
    std::string name, type;
  } cases[] = {{"a.json", "text"}, {"b.json", "blob"}, {"nul", "blob"}, {"words", "text"}, {"pdf", "pdf"}, {"folder", ""}};
  for (const auto& c : cases) {
    model::Resource r = client_.GetResourceNoExpand(D(c.name));
    EXPECT_EQ(r.item.type, c.type) << c.name;
    EXPECT_TRUE(r.items.empty()) << c.name;
  }
  // Expanded, a file gets its type the same way.
  EXPECT_EQ(client_.GetResource(D("b.json")).item.type, "blob");
  EXPECT_EQ(client_.GetResource(D("words")).item.type, "text");
}

TEST_F(ResourceTest, RecordFields) {
  Write(data_ / ".bashrc", "12345");
  ::chmod((data_ / ".bashrc").c_str(), 0660);
  model::Resource r = client_.GetResource(D(".bashrc"));
  EXPECT_EQ(r.item.name, ".bashrc");
  // The first character is the last dot of the name, so the whole name is the extension.
  EXPECT_EQ(r.item.extension, ".bashrc");
  EXPECT_EQ(r.item.size, 5);
  // 432 is 0660 in decimal: 6 * 64 + 6 * 8. The chmod sets it exactly, where the mode given at
  // creation would depend on the umask.
  EXPECT_EQ(r.item.mode, 432u);
  EXPECT_FALSE(r.item.is_symlink);
  EXPECT_NE(r.item.modify_time, model::Time{});
  EXPECT_NE(r.item.change_time, model::Time{});
  // Doubled slashes and "." elements are cleaned.
  EXPECT_EQ(client_.GetResource(srv_.string() + "//d/./.data//.bashrc").item.path, D(".bashrc"));
  // A folder with 0770.
  fs::create_directory(data_ / "f");
  ::chmod((data_ / "f").c_str(), 0770);
  // 2147483648 is bit 31, the folder flag; 0770 adds 504, giving 2147484152.
  EXPECT_EQ(client_.GetResourceNoExpand(D("f")).item.mode, 2147483648u + 0770);
}

TEST_F(ResourceTest, LinksInsideTheDriveAreFollowed) {
  fs::create_directories(data_ / "real");
  Write(data_ / "real" / "inner.txt", "inner");
  Write(data_ / "file.txt", "0123456789");
  fs::create_directory_symlink("real", data_ / "to-real");
  // The ".." climbs from real back to the data folder, so the target is still inside the drive and
  // the link is followed.
  fs::create_symlink("real/../file.txt", data_ / "to-file");
  fs::create_symlink("missing", data_ / "broken");

  model::Resource dir = client_.GetResource(D("to-real"));
  EXPECT_TRUE(dir.item.is_dir);
  EXPECT_TRUE(dir.item.is_symlink);
  // 134217728 is bit 27, the link flag, and 0777 is what Linux reports for a symlink. The mode
  // describes the link while is_dir describes its target.
  EXPECT_EQ(dir.item.mode, 134217728u + 0777);  // the link's own mode
  ASSERT_EQ(dir.items.size(), 1u);
  // The child keeps the path it was asked for, through to-real, and is not rewritten to
  // real/inner.txt.
  EXPECT_EQ(dir.items[0].path, D("to-real/inner.txt"));

  model::Resource listing = client_.GetResource(data_.string());
  const model::Item* file = Find(listing, "to-file");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->is_symlink);
  // Ten is the size of file.txt; the link's own text is 16 characters long.
  EXPECT_EQ(file->size, 10);
  EXPECT_EQ(file->mode & (1u << 27), 0u);  // a listed link shows its target
  EXPECT_EQ(file->type, "text");
  const model::Item* broken = Find(listing, "broken");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->type, "invalid_link");
  EXPECT_EQ(Find(listing, "to-real")->is_dir, true);
  // The folders are real and to-real. The files are file.txt, to-file and broken, so a link with
  // no target counts as a file.
  EXPECT_EQ(listing.num_dirs, 2);
  EXPECT_EQ(listing.num_files, 3);
}

// Read from a walk root, the shared item stays what was opened: a link at
// or above it is refused when it is opened, a folder swapped for a link
// afterwards is still read through the handle, and a link below it that
// leaves it is shown as the link it is. A held file has nothing below it.
TEST_F(ResourceTest, AWalkRootIsReadThroughItsHandle) {
  fs::create_directories(data_ / "shared" / "sub");
  fs::create_directories(data_ / "other");
  Write(data_ / "shared" / "a.txt", "mine");
  Write(data_ / "shared" / "sub" / "b.txt", "below");
  Write(data_ / "other" / "secret.txt", "not yours");
  fs::create_directory_symlink("../other", data_ / "shared" / "escape");
  fs::create_directory_symlink("sub", data_ / "shared" / "inside");
  fs::create_directory_symlink("other", data_ / "linked");

  // These targets all lie in the same data folder, so they are refused for having a link at or
  // above the root, not for leaving the drive.
  for (const char* refused : {"linked", "linked/secret.txt", "shared/escape"}) {
    SCOPED_TRACE(refused);
    try {
      client_.OpenWalkRoot(D(refused));
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      EXPECT_EQ(client_.ErrToStatusCode(&e), 403) << e.what();
    }
  }

  const WalkRoot root = client_.OpenWalkRoot(D("shared"));
  EXPECT_TRUE(root.is_dir);
  // Passing the root changes how links are judged: "inside" leads to sub, below the held folder,
  // and is followed, while "escape" leads to a sibling in the same drive and stays a bare link.
  model::Resource listing = client_.GetResource(D("shared"), root);
  ASSERT_NE(Find(listing, "escape"), nullptr);
  EXPECT_FALSE(Find(listing, "escape")->is_dir);
  EXPECT_EQ(Find(listing, "escape")->type, "invalid_link");
  EXPECT_TRUE(Find(listing, "inside")->is_dir);
  EXPECT_EQ(client_.GetResource(D("shared/inside"), root).items.size(), 1u);
  // Two of these go through a link that leaves the root. The third has no link at all but lies
  // beside the held folder, and the root still refuses it.
  for (const char* refused : {"shared/escape", "shared/escape/secret.txt", "other/secret.txt"}) {
    SCOPED_TRACE(refused);
    try {
      client_.GetResource(D(refused), root);
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      EXPECT_EQ(client_.ErrToStatusCode(&e), 403) << e.what();
    }
  }

  // An SMB user moves the folder away and puts a link in its place.
  fs::rename(data_ / "shared", data_ / "moved");
  // From here the name "shared" leads to other, while the root still holds the folder now called
  // moved. Finding a.txt and not secret.txt proves that the handle is read and not the name.
  fs::create_directory_symlink("other", data_ / "shared");
  listing = client_.GetResource(D("shared"), root);
  EXPECT_NE(Find(listing, "a.txt"), nullptr);
  EXPECT_EQ(Find(listing, "secret.txt"), nullptr);
  // Four is the length of "mine", the content written before the rename.
  EXPECT_EQ(client_.GetResourceNoExpand(D("shared/a.txt"), root).item.size, 4);

  // A held file: itself and nothing below it.
  const WalkRoot file = client_.OpenWalkRoot(D("moved/a.txt"));
  EXPECT_FALSE(file.is_dir);
  model::Resource one = client_.GetResource(D("moved/a.txt"), file);
  EXPECT_EQ(one.item.name, "a.txt");
  EXPECT_EQ(one.item.type, "text");
  try {
    // Below a held file the answer is 404, not 403: the path is within the root, but nothing can
    // exist there.
    client_.GetResource(D("moved/a.txt/x"), file);
    ADD_FAILURE() << "read below a file";
  } catch (const std::exception& e) {
    EXPECT_EQ(client_.ErrToStatusCode(&e), 404) << e.what();
  }
}

TEST_F(ResourceTest, LinksOutOfTheDriveAreShownButNeverFollowed) {
  Write(other_ / "secret.txt", std::string(4096, 's'));
  Write(outside_ / "victim.jpg", std::string(2048, 'v'));
  fs::create_directories(outside_ / "dir");
  fs::create_symlink((other_ / "secret.txt").string(), data_ / "abs-link");
  // A relative link is resolved from the folder that holds it: two steps up from d/.data, then
  // down into the other drive e.
  fs::create_symlink("../../e/.data/secret.txt", data_ / "rel-link");
  fs::create_symlink((outside_ / "victim.jpg").string(), data_ / "photo.jpg");
  fs::create_directory_symlink(outside_ / "dir", data_ / "dir-link");

  model::Resource listing = client_.GetResource(data_.string());
  for (const char* name : {"abs-link", "rel-link", "photo.jpg", "dir-link"}) {
    const model::Item* it = Find(listing, name);
    ASSERT_NE(it, nullptr) << name;
    EXPECT_TRUE(it->is_symlink) << name;
    EXPECT_FALSE(it->is_dir) << name;
    // The size is the length of the link text, as lstat reports it, so the target's size does not
    // show. For rel-link that is 24, not 4096.
    EXPECT_EQ(it->size, static_cast<std::int64_t>(fs::read_symlink(data_ / name).string().size())) << name;
    EXPECT_EQ(it->type, "invalid_link") << name;
  }
  // dir-link points to a folder but is not counted as one, matching its is_dir.
  EXPECT_EQ(listing.num_dirs, 0);
  // Read as the resource: the link alone, its content never read.
  model::Resource photo = client_.GetResourceNoExpand(D("photo.jpg"));
  EXPECT_TRUE(photo.item.is_symlink);
  EXPECT_EQ(photo.item.size, static_cast<std::int64_t>((outside_ / "victim.jpg").string().size()));
  EXPECT_EQ(photo.item.type, "blob");  // its content cannot be read
  EXPECT_EQ(client_.GetResource(D("photo.jpg")).item.type, "image");  // by the extension alone
  EXPECT_EQ(client_.GetResourceNoExpand(D("abs-link")).item.type, "blob");
  // With no extension to go by, the expanded read needs the content and is refused, while
  // photo.jpg above is typed by its name.
  EXPECT_EQ(Status(D("abs-link")), 403);
  EXPECT_EQ(Status(D("dir-link")), 403);
  // A trailing slash makes the kernel resolve a final link even in calls that would not follow it,
  // so this form needs its own check.
  EXPECT_EQ(Status(D("dir-link/")), 403);
}

TEST_F(ResourceTest, HostilePathsStayInside) {
  Write(other_ / "secret", "s");
  // On Linux a backslash is an ordinary character, so this is one file in the data folder, not a
  // path with "..".
  Write(data_ / "a\\..\\b", "literal");
  // The statuses tell three outcomes apart: 403 for a path that leaves the data folder, 404 for
  // one that stays inside but is missing, and 500 for a name with an embedded NUL.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {D("../../e/.data/secret"), 403},         // ".." climbing into another drive
      {D("x/../../../e/.data/secret"), 403},
      {data_.string() + "/../", 403},           // "%2E%2E%2F" decoded
      {srv_.string() + "/d/../e/.data/secret", 403},
      {"/etc/passwd", 403},                     // no drive at all
      {srv_.string() + "/d", 403},              // the drive folder, not a root in it
      {(srv_ / "d" / ".data").string() + "/../.trashcan", 403},
      {D("a\\..\\b"), 200},                      // backslashes are part of the name
      {D("a\\..\\..\\secret"), 404},
      {D("x/../a\\..\\b"), 200},                  // ".." that stays inside is fine
      {srv_.string() + "//d//.data//a\\..\\b", 200},
      {D("no-such"), 404},
      {D(std::string("nul\0byte", 8)), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(Status(c.path), c.status) << c.path;
  // No x exists, so "x/.." must be folded in the text of the path before anything is opened. The
  // item reports the cleaned path.
  EXPECT_EQ(client_.GetResource(D("x/../a\\..\\b")).item.path, D("a\\..\\b"));
}

TEST_F(ResourceTest, UnreadableFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Write(data_ / "notes", std::string(1024, 'n'));
  Write(data_ / "photo.jpg", std::string(1024, 'p'));
  for (const char* f : {"notes", "photo.jpg"}) {
    ASSERT_EQ(::chown((data_ / f).c_str(), 65534, 65534), 0);
    ::chmod((data_ / f).c_str(), 0);
  }
  // Created after the chown and chmod calls, which need root; the reads below need the mode bits
  // to count, and root would bypass them.
  PermissionChecksOn checks;
  EXPECT_EQ(Status(D("notes")), 403);
  // An expanded read types photo.jpg by name and never needs its bytes, whereas notes has no
  // extension and fails with 403.
  EXPECT_EQ(client_.GetResource(D("photo.jpg")).item.type, "image");
  // Without expansion the type comes from the bytes, and a file that cannot be read becomes a blob
  // instead of an error, even with a known extension.
  EXPECT_EQ(client_.GetResourceNoExpand(D("notes")).item.type, "blob");
  EXPECT_EQ(client_.GetResourceNoExpand(D("photo.jpg")).item.type, "blob");
}

TEST_F(ResourceTest, NFSRepair) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  fs::create_directories(data_ / "nfs");
  Write(data_ / "nfs" / "notes", "nfs content");
  Write(data_ / "mine", "mine");
  // Group root, so that the repaired group bits let this process read.
  for (const auto& p : {data_ / "nfs" / "notes", data_ / "nfs"}) ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0);
  ::chmod((data_ / "nfs" / "notes").c_str(), 0);
  ::chmod((data_ / "mine").c_str(), 0);
  // This client repairs items owned by uid 65534, the owner given to the nfs files above; "mine"
  // stays with root.
  const Client client(paths_, vask::logger::Logger(), nullptr, nullptr,
                      workarounds::NewNFSPermissionRepairer("nobody", 65534));
  PermissionChecksOn checks;

  // A null fb means the client with the repairer; the last check passes client_ to go without one.
  auto status = [&](const std::string& path, bool isolated, const Client* fb = nullptr) {
    if (!fb) fb = &client;
    try {
      fb->GetResourceAndHandleNFSPermissionError(path, isolated);
      return 200;
    } catch (const std::exception& e) {
      return fb->ErrToStatusCode(&e);
    }
  };
  // Isolated drive: no repair; the wrapped permission error is no 403.
  EXPECT_EQ(status(D("nfs/notes"), true), 500);
  // The mode must still be 0 here. The refused cases have to run before the repairing one, which
  // leaves the file readable.
  EXPECT_EQ(fs::status(data_ / "nfs" / "notes").permissions(), fs::perms::none);
  // Another owner: no repair either.
  EXPECT_EQ(status(D("mine"), false), 500);
  EXPECT_EQ(fs::status(data_ / "mine").permissions(), fs::perms::none);
  // The NFS user's file: repaired and read.
  EXPECT_EQ(status(D("nfs/notes"), false), 200);
  // The repair took the mode from 0 to 0660. Masking with perms::all drops the setuid, setgid and
  // sticky bits from the comparison.
  EXPECT_EQ(fs::status(data_ / "nfs" / "notes").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  // The owner cannot be named: the read's own failure comes back, wrapped.
  Write(data_ / "orphan", "o");
  // This relies on the machine having no account with uid 54321.
  ASSERT_EQ(::chown((data_ / "orphan").c_str(), 54321, 54321), 0);
  ::chmod((data_ / "orphan").c_str(), 0);
  try {
    client.GetResourceAndHandleNFSPermissionError(D("orphan"), false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("check NFS permission failed: ")) << e.what();
    // The wrapping keeps the original cause, so the error can still be recognised as EACCES behind
    // the new text.
    EXPECT_TRUE(e.Has("EACCES"));
  }
  // Without a repairer the NFS user's item stays as it is.
  ::chmod((data_ / "nfs" / "notes").c_str(), 0);
  // The earlier repair left 0660, so the mode was set back to 0 first; otherwise this read could
  // succeed and prove nothing.
  EXPECT_EQ(status(D("nfs/notes"), false, &client_), 500);
  EXPECT_EQ(fs::status(data_ / "nfs" / "notes").permissions(), fs::perms::none);
}

// Takes every path below one folder for a locked drive.
class LockedBelow : public DriveLockChecker {
 public:
  explicit LockedBelow(std::string dir) : dir_(std::move(dir)) {}
  // This is a bare prefix test, so dir_ needs its trailing slash: "/srv/d" would also match
  // "/srv/d2/x", while "/srv/d/" does not.
  bool CheckIfResourceDriveLocked(const std::string& path) override { return path.starts_with(dir_); }

 private:
  std::string dir_;
};

TEST_F(ResourceTest, MissingItemOfALockedDriveIs423) {
  Client locked(paths_, vask::logger::Logger(), std::make_shared<LockedBelow>((srv_ / "d").string() + "/"));
  try {
    locked.GetResource(D("gone/deeper"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // One exception gives two answers: the lock is looked up when the error is mapped to a status,
    // so the result depends on which client is asked.
    EXPECT_EQ(locked.ErrToStatusCode(&e), 423);
    EXPECT_EQ(client_.ErrToStatusCode(&e), 404);
  }
  try {
    // This path is in another drive, outside the locked prefix, so a missing item stays 404.
    locked.GetResource(other_.string() + "/gone");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(locked.ErrToStatusCode(&e), 404);
  }
}

TEST_F(ResourceTest, GetCheckerHidesDotFilesOnlyWhenAsked) {
  Opt hide;
  hide.hide_dot_files = true;
  EXPECT_FALSE(GetChecker(hide).Check("/x/.hidden"));
  Opt expand_only;
  expand_only.no_expand = true;
  // Check returns true for a path that may be shown; no_expand alone hides nothing.
  EXPECT_TRUE(GetChecker(expand_only).Check("/x/.hidden"));
  Write(data_ / ".hidden", "h");
  EXPECT_EQ(client_.GetResource(data_.string()).num_files, 1);
}

}  // namespace
}  // namespace sundrel::filebrowser
