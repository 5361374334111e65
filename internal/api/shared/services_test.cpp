/*
 * Tests the services without a database or a daemon: each collaborator is a small fake handed over
 * in Deps, and files, links, mappings and extended attributes are real ones in a temporary
 * directory. The fakes record what they were asked or fail on request, so a test can check both
 * the result of a call and what it passed on. Collaborators that are left out matter too, because
 * several tests pin down what happens without them. The trash tests share a fixture that runs
 * follow-up work inline, so its effects can be checked as soon as the move returns.
 */
#include "internal/api/shared/services.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "internal/api/frame/errors.h"
#include "internal/xattr/xattr.h"
#include "vask/errors/codes.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/http/server/http.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::shared {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a new directory under /tmp and removes the whole tree when it goes out of scope. Removal
// uses the error_code overload, as an exception must not leave a destructor.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/api-shared-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives the message of whatever f throws. The fixed text for no error lets a comparison fail with
// a readable value when nothing was thrown.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(WaitForFDsReleased, ReturnsAtOnceWhenNothingIsHeld) {
  TempDir dir;
  // A context that has already ended: any wait would end in its error, so
  // returning quietly shows the first scan was the only one.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_NO_THROW(
      WaitForFDsReleased(vask::ctx::Background().WithStopToken(stopped.get_token()), dir.path().string() + "/"));
}

// The wait polls, so the release is noticed by the first scan after it and not at the moment of
// closing.
TEST(WaitForFDsReleased, WaitsForAFileHeldThirtyMilliseconds) {
  TempDir dir;
  const std::string file = (dir.path() / "held").string();
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // The file has to be seen as held first, otherwise there would be nothing to wait for.
  ASSERT_EQ(SelfRefsUnderPath(dir.path().string() + "/").fds, std::vector<std::string>{file});
  // Taken before the thread starts its sleep, so a slow thread start can only lengthen the
  // measured time and the lower bound of 30 ms holds.
  const auto start = std::chrono::steady_clock::now();
  std::jthread closer([fd] {
    std::this_thread::sleep_for(30ms);
    ::close(fd);
  });
  WaitForFDsReleased(vask::ctx::Background().WithTimeout(5s), dir.path().string() + "/");
  const auto took = std::chrono::steady_clock::now() - start;
  // Scans at 0, 5, 15 and 35 ms: the one at 35 ms finds it closed.
  EXPECT_GE(took, 30ms);
  // Leaves room for a busy machine but stays far below the 5 s deadline, so the release must have
  // been noticed soon after it happened.
  EXPECT_LT(took, 300ms);
}

// Covers both ways a context can end, by deadline and by cancellation. Each gives its own reason
// in the message, and both list the descriptors and mappings that are still held.
TEST(WaitForFDsReleased, FailsNamingWhatIsStillHeldWhenTheContextEnds) {
  TempDir dir;
  const std::string file = (dir.path() / "kept").string();
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // With the slash at the end the prefix covers what lies inside the directory, but not a sibling
  // whose name merely begins the same way.
  const std::string prefix = dir.path().string() + "/";
  try {
    WaitForFDsReleased(vask::ctx::Background().WithTimeout(40ms), prefix);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "fds still held under " + prefix + ": context deadline exceeded (fds=[" + file +
                                         "] maps=[])");
    EXPECT_TRUE(e.Has(vask::errors::codes::kDeadlineExceeded));
  }
  ::close(fd);

  std::stop_source stop;
  // The file is still on disk from the first half, so it is opened again without O_CREAT.
  fd = ::open(file.c_str(), O_RDONLY);
  // Stops the context 20 ms into the wait. The thread uses stop by reference and is declared after
  // it, so it is joined before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(ErrorText([&] { WaitForFDsReleased(vask::ctx::Background().WithStopToken(stop.get_token()), prefix); }),
            "fds still held under " + prefix + ": context canceled (fds=[" + file + "] maps=[])");
  ::close(fd);
}

// A mapping keeps a file in use after its descriptor is closed, so looking at descriptors alone
// would miss it.
TEST(SelfRefsUnderPath, FindsMemoryMapsToo) {
  TempDir dir;
  const std::string file = (dir.path() / "mapped").string();
  { std::ofstream(file) << std::string(4096, 'x'); }
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  // mmap reports failure as MAP_FAILED, which is not a null pointer.
  ASSERT_NE(p, MAP_FAILED);
  ::close(fd);
  auto refs = SelfRefsUnderPath(dir.path().string() + "/");
  EXPECT_TRUE(refs.fds.empty());
  ASSERT_EQ(refs.maps.size(), 1u);
  // Only the end of the entry is compared, which leaves open what may stand before the path.
  EXPECT_TRUE(refs.maps[0].ends_with(file)) << refs.maps[0];
  ::munmap(p, 4096);
}

// The article is chosen from the role as stored, before its first letter is raised: "editor" gives
// "an Editor" but "Editor" gives "a Editor". An empty role has neither article nor text, and only
// the blank between them is left.
TEST(RoleTexts, ArticleFollowsTheStoredFirstLetter) {
  struct Row {
    const char* role;
    const char* text;
    const char* with_article;
  };
  const Row rows[] = {{"editor", "Editor", "an Editor"}, {"viewer", "Viewer", "a Viewer"},
                      {"owner", "Owner", "an Owner"},    {"admin", "Admin", "an Admin"},
                      {"Editor", "Editor", "a Editor"},  {"", "", " "}};
  for (const auto& r : rows) {
    EXPECT_EQ(RoleText(r.role), r.text) << r.role;
    EXPECT_EQ(RoleWithArticle(r.role), r.with_article) << r.role;
  }
}

TEST(CompareSemver, OrdersReleasesAndPreReleases) {
  struct Row {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.9 and beta.2 is below beta.10. A leading v
  // and build data after a plus are ignored, and missing parts count as zero, so v5.1.0 equals
  // 5.1. A pre-release ranks below its release, and rc ranks above beta.
  const Row rows[] = {{"1.2.3", "1.2.3", 0},       {"1.2.3", "1.2.4", -1},     {"1.10.0", "1.9.9", 1},
                      {"v5.1.0", "5.1", 0},        {"5.1.0-beta", "5.1.0", -1}, {"5.1.0-beta.2", "5.1.0-beta.10", -1},
                      {"5.1.0-rc.1", "5.1.0-beta", 1}, {"2.0.0+build7", "2.0.0", 0}, {"6", "5.9.9", 1}};
  for (const auto& r : rows) EXPECT_EQ(CompareSemver(r.a, r.b), r.want) << r.a << " vs " << r.b;
  // Malformed versions throw instead of being ordered: no number at all, an empty part, a fourth
  // part, or a hyphen with nothing after it.
  for (const char* bad : {"", "x.1", "1..2", "1.2.3.4", "1.2-", "abc"}) {
    EXPECT_THROW(CompareSemver(bad, "1.0.0"), vask::errors::Error) << bad;
  }
}

// The address is taken from X-Forwarded-Host and returned in its normal form, so the long IPv6
// spelling comes back as fe80::1. A host name or an address with a port gives no value, not an
// error.
TEST(GetServerIP, OnlyAnIPAddressCounts) {
  struct Row {
    const char* header;
    std::optional<std::string> want;
  };
  const Row rows[] = {{"192.168.1.20", "192.168.1.20"},
                      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
                      {"192.168.1.20:8080", std::nullopt},
                      {"console.local", std::nullopt},
                      {"", std::nullopt}};
  for (const auto& r : rows) {
    vask::http::server::Request req;
    // For the empty row the header is not set at all, so that row covers a request without it.
    if (*r.header) req.headers.Set("X-Forwarded-Host", r.header);
    vask::http::server::testing::ResponseRecorder rec;
    vask::http::router::Context c(req, rec);
    EXPECT_EQ(Services::GetServerIP(c), r.want) << r.header;
  }
}

// Counts its lookups, so a test can tell a kept answer from a fresh one. While hw is empty it
// plays a machine whose hardware is not known.
class FakeHardware : public features::HardwareManager {
 public:
  std::optional<orvane::hardware::Hardware> GetHardware() const override {
    ++calls;
    return hw;
  }
  std::optional<orvane::hardware::Hardware> hw;
  // Mutable because GetHardware is const in the interface and still has to count.
  mutable int calls = 0;
};

TEST(HardwareLookups, SysIDIsAskedAgainUntilKnownThenKept) {
  // The cache is not tied to one Services object, so it is cleared here and again at the end.
  // Otherwise a value kept by one test would show up in another.
  testing::ResetSysIDCache();
  auto hw = std::make_shared<FakeHardware>();
  Deps d;
  d.hardware = hw;
  Services svc(d);
  EXPECT_EQ(svc.GetSysID(), 0);
  EXPECT_EQ(svc.GetSysID(), 0);
  // An answer of 0 is not kept: two calls made two lookups.
  EXPECT_EQ(hw->calls, 2);
  hw->hw = orvane::hardware::Hardware{};
  hw->hw->sys_id = 4711;
  EXPECT_EQ(svc.GetSysID(), 4711);
  // The hardware now says 9, but the kept 4711 is returned and the count stays at 3.
  hw->hw->sys_id = 9;
  EXPECT_EQ(svc.GetSysID(), 4711);
  EXPECT_EQ(hw->calls, 3);
  testing::ResetSysIDCache();
}

// The decision is kept per Services object, which is why each row builds its own. Errors are not
// kept, as the second half shows.
TEST(HardwareLookups, IPTrackingIsDecidedOnceFromTheFirmwareVersion) {
  struct Row {
    const char* firmware;
    const char* minimum;
    bool want;
  };
  // The firmware has to be at least the minimum, so equal versions count as supported. An empty or
  // unreadable minimum means not supported and does not throw.
  const Row rows[] = {{"5.2.0", "5.1.0", true}, {"5.1.0", "5.1.0", true}, {"5.0.9", "5.1.0", false},
                      {"5.2.0", "", false},     {"5.2.0", "soon", false}};
  for (const auto& r : rows) {
    auto hw = std::make_shared<FakeHardware>();
    hw->hw = orvane::hardware::Hardware{};
    hw->hw->fw_version = r.firmware;
    Deps d;
    d.hardware = hw;
    d.feature_fw_dep.file_sharing_ip_tracking = r.minimum;
    Services svc(d);
    EXPECT_EQ(svc.IsFileSharingIPTrackingSupported(), r.want) << r.firmware << " >= " << r.minimum;
    // Swaps in a firmware from the other end of the scale. For 5.2.0 against 5.1.0 it becomes
    // 0.0.1, which would turn the answer to false if it were worked out again.
    hw->hw->fw_version = r.want ? "0.0.1" : "99.0.0";
    EXPECT_EQ(svc.IsFileSharingIPTrackingSupported(), r.want) << "kept";
    EXPECT_EQ(hw->calls, 1);
  }

  auto hw = std::make_shared<FakeHardware>();
  Deps d;
  d.hardware = hw;
  d.feature_fw_dep.file_sharing_ip_tracking = "5.1.0";
  Services svc(d);
  // Here the minimum is valid and the hardware side is at fault: first no hardware at all, then a
  // firmware text that is no version. Both throw, unlike an unreadable minimum.
  EXPECT_EQ(ErrorText([&] { svc.IsFileSharingIPTrackingSupported(); }), "missing hardware info");
  hw->hw = orvane::hardware::Hardware{};
  hw->hw->fw_version = "garbage";
  EXPECT_THROW(svc.IsFileSharingIPTrackingSupported(), vask::errors::Error);
  hw->hw->fw_version = "5.1.0";
  EXPECT_TRUE(svc.IsFileSharingIPTrackingSupported());  // nothing was kept before
}

// On a shared drive the temporary file is named after the upload id alone. The target folder plays
// no part, so its dots have no effect.
TEST(GenerateUploadTempPath, SharedDrivesUseTheirUploadsFolder) {
  Services svc(Deps{});
  const zdpath::ServicePaths paths;  // the legacy layout
  auto team = zdpath::NewSharedDrivePathByName(paths, "Team");
  EXPECT_EQ(svc.GenerateUploadTempPath(*team, "up-1", "/anything/../at/all"), team->String() + "/.uploads/up-1");
}

// On a USB drive the temporary file is placed in the target folder itself, so that folder has to
// be checked against the volume's limits.
TEST(GenerateUploadTempPath, USBDrivesStayInsideTheVolume) {
  TempDir dir;
  fs::create_directories(dir.path() / "vol" / "photos");
  // A link inside the volume that leads out of it, used by one of the paths below.
  fs::create_directory_symlink("/etc", dir.path() / "vol" / "escape");
  zdpath::DrivePath usb(std::make_shared<zdpath::ServicePath>((dir.path() / "vol").string()), zdpath::DriveType::kUSB,
                        "stick");
  Services svc(Deps{});
  const std::string got = svc.GenerateUploadTempPath(usb, "up-1", "/photos");
  const std::string folder = (dir.path() / "vol" / "photos").string() + "/";
  ASSERT_TRUE(got.starts_with(folder + "Unconfirmed ")) << got;
  EXPECT_TRUE(got.ends_with(".upload")) << got;
  // Only a name is produced. Creating the file is left to the caller.
  EXPECT_FALSE(fs::exists(got));
  // Two outcomes are accepted for these folders: a path that begins with the volume's own, or an
  // error of kind kForbidden. An error of another kind fails the test.
  for (const char* hostile : {"../../etc", "/escape", "/photos/../../.."}) {
    try {
      const std::string p = svc.GenerateUploadTempPath(usb, "up-1", hostile);
      EXPECT_TRUE(p.starts_with((dir.path() / "vol").string() + "/")) << hostile << " gave " << p;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kForbidden) << hostile << ": " << e.what();
    }
  }
}

// A step that throws is logged and the next one still runs. The exception does not reach the
// caller, so a rollback cannot replace the error that led to it.
TEST(RunRollbacks, RunsEveryStepInOrderWhateverTheOthersDid) {
  vask::logger::testing::LogCapture log;
  Deps d;
  d.log = log.Logger();
  Services svc(d);
  std::vector<int> ran;
  svc.RunRollbacks({[&] { ran.push_back(1); }, [&] {
                      ran.push_back(2);
                      throw vask::errors::Internal("disk gone");
                    },
                    [&] { ran.push_back(3); }});
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(log.Contains("run rollback failed: disk gone"));
}

// Stands in for the group directory: returns ids, or throws while fail is set.
class FakeGroups : public drives::GroupLookup {
 public:
  std::vector<std::string> GetGroupIDsByUserID(const std::string&) override {
    if (fail) throw vask::errors::Unavailable("directory down");
    return ids;
  }
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string&, const std::vector<std::string>& u) override {
    return u;
  }
  bool fail = false;
  std::vector<std::string> ids;
};

// An unreadable id is skipped and logged while the others are kept. A failed lookup gives an empty
// list, so apart from the log a caller cannot tell it from a user without groups.
TEST(GetGroupIDsByUserID, NeverFailsAndSkipsWhatIsNoUUID) {
  vask::logger::testing::LogCapture log;
  auto groups = std::make_shared<FakeGroups>();
  const std::string g = "26e6e0b2-53fc-4b59-a5a3-01f644778383";
  groups->ids = {g, "not-a-uuid"};
  Deps d;
  d.log = log.Logger();
  d.groups = groups;
  Services svc(d);
  const auto user = model::Uuid::MustParse("5a1e0c2e-3d4b-4f6a-8b9c-0d1e2f3a4b5c");
  EXPECT_EQ(svc.GetGroupIDsByUserID(user), std::vector<model::Uuid>{model::Uuid::MustParse(g)});
  EXPECT_TRUE(log.Contains("parse group: not-a-uuid id to uuid failed"));
  groups->fail = true;
  EXPECT_TRUE(svc.GetGroupIDsByUserID(user).empty());
  EXPECT_TRUE(log.Contains("get group ids by user id: " + user.String() + " failed: directory down"));
}

// Knows the single kind "name", which accepts up to three characters, so "abc" passes and "abcd"
// does not.
class FakeCheckers : public strchecker::CheckerFactory {
  class Short : public strchecker::Checker {
   public:
    bool Check(std::string_view s) const override { return s.size() <= 3; }
  };

 public:
  std::shared_ptr<strchecker::Checker> Get(std::string_view kind) const override {
    if (kind != "name") throw vask::errors::Invalid("checker not supported");
    return std::make_shared<Short>();
  }
};

// Two failures are kept apart: a string the checker refuses gives kErrInvalidString, while an
// unknown kind lets the factory's own error through.
TEST(CheckStr, RefusalIsErrInvalidString) {
  Deps d;
  d.str_checkers = std::make_shared<FakeCheckers>();
  Services svc(d);
  EXPECT_NO_THROW(svc.CheckStr("name", "abc"));
  try {
    svc.CheckStr("name", "abcd");
    ADD_FAILURE() << "accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(frame::kErrInvalidString));
  }
  EXPECT_EQ(ErrorText([&] { svc.CheckStr("other", "a"); }), "checker not supported");
}

// Turns each event into readable text built from its arguments. One inner list is stored per
// NotifyClients call, so a test sees which events were sent together as well as their order.
class RecordingNotifier : public Notifier {
 public:
  ClientEvents NewResCreateEvents(const zdpath::DriveFilePath& p, const model::Resource* r) override {
    // Marks a missing resource in the text, since the pointer itself would not show up in a
    // comparison.
    return {{"create", p.String() + (r ? "" : " (no resource)")}};
  }
  ClientEvents NewResUpdateEvents(const std::string& old_url, const zdpath::DriveFilePath& p,
                                  const model::Resource*) override {
    return {{"update", old_url + " -> " + p.String()}};
  }
  ClientEvents NewResDeleteEvents(const zdpath::DriveFilePath& p, const std::string& url) override {
    return {{"delete", p.String() + " " + url}};
  }
  ClientEvents NewStorageUpdateEvents(const zdpath::DriveFilePath& p) override { return {{"storage", p.String()}}; }
  void NotifyClients(const ClientEvents& events) override {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name + ": " + e.body);
    calls.push_back(names);
  }
  std::vector<std::vector<std::string>> calls;
};

// First without a manager, where sending does nothing but log, then with one, where both the order
// and the grouping of the calls are compared.
TEST(Notifications, AreSentInTheirCallsAndAnAbsentManagerIsOnlyLogged) {
  vask::logger::testing::LogCapture log;
  const zdpath::ServicePaths paths;  // the legacy layout
  auto team = zdpath::NewSharedDrivePathByName(paths, "Team");
  auto ada = zdpath::NewPersonalDrivePathByName(paths, "ada");
  const auto a = team->GetDataPath("/a.txt");
  const auto b = ada->GetDataPath("/b.txt");
  {
    Deps d;
    d.log = log.Logger();
    Services svc(d);
    EXPECT_NO_THROW(svc.SendResDeleteNotification(a));
    EXPECT_NO_THROW(svc.SendResCreateNotification(a));
    EXPECT_TRUE(log.Contains("no notification manager, ResDeleteNotification not sent"));
  }
  auto n = std::make_shared<RecordingNotifier>();
  Deps d;
  d.log = log.Logger();
  d.notifications = n;
  Services svc(d);
  svc.SendResDeleteNotification(a);
  // No file browser: the events go without a resource, the failure is logged.
  svc.SendResCopyNotification(a, b);
  svc.SendResUpdateNotification(a, b);
  // Each inner list is one call. The change to the file goes out first and the storage update
  // follows in a call of its own. For the update across drives, that second call holds the storage
  // events of both.
  const std::vector<std::vector<std::string>> want = {
      {"delete: " + a.String() + " /shared/Team/a.txt"},
      {"storage: " + a.String()},
      {"create: " + b.String() + " (no resource)"},
      {"storage: " + a.String()},
      {"update: /shared/Team/a.txt -> " + b.String()},
      {"storage: " + a.String(), "storage: " + b.String()},
  };
  EXPECT_EQ(n->calls, want);
  EXPECT_TRUE(log.Contains("get resource (" + b.String() + ") for sending ResCreateNotification(copy) failed"));

  n->calls.clear();
  // Both paths lie in Team now, so only the update itself is sent.
  svc.SendResUpdateNotification(a, team->GetDataPath("/c.txt"));
  EXPECT_EQ(n->calls.size(), 1u) << "same drive: no storage update";
}


// Moves with a version suffix as the file browser does, on real files.
class RenamingBrowser : public FileBrowser {
 public:
  model::Resource GetResource(const std::string& p) override {
    ++expanded;
    // The kind is what matters here: kForbidden is what makes GetResource try again without
    // expansion.
    if (deny_expand) throw vask::errors::Error(vask::errors::Kind::kForbidden, "open " + p + ": permission denied");
    return Listing(p);
  }
  model::Resource GetResourceNoExpand(const std::string& p) override {
    ++unexpanded;
    return Listing(p);
  }
  model::Resource GetResourceAndHandleNFSPermissionError(const std::string& p, bool) override { return Listing(p); }
  MoveResult MoveResourceToOrFromTrashcan(const std::string& src, const std::string& dst, bool overwrite) override {
    // A move to the trash must not ask for overwriting, because an older item with the same name
    // has to survive.
    EXPECT_FALSE(overwrite);
    // A missing source is reported through the status with an empty path, not by an exception.
    if (!fs::exists(src)) return {"", 404};
    std::string target = dst;
    // Tries numbers until a name is free: with /a.txt already there, the next item becomes "/a.txt
    // (1)" and the one after it "/a.txt (2)".
    for (int v = 1; fs::exists(target); ++v) target = dst + " (" + std::to_string(v) + ")";
    fs::create_directories(fs::path(target).parent_path());
    // Renaming moves a symbolic link itself and not the file it points to, which the test with a
    // link relies on.
    fs::rename(src, target);
    return {target, 200};
  }
  model::Resource Listing(const std::string& p) {
    model::Resource r;
    r.item.path = p;
    // A name and an extension that no real file here has, so a test can see whether the services
    // replaced them.
    r.item.name = "whatever";
    r.item.extension = ".x";
    for (const auto& e : fs::directory_iterator(p)) {
      model::Item i;
      i.path = e.path().string();
      i.name = e.path().filename().string();
      r.items.push_back(i);
    }
    // The order of a directory_iterator is unspecified. Sorting makes the positions in items
    // predictable, and the stray entry added afterwards is last.
    std::sort(r.items.begin(), r.items.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // One entry from elsewhere: it cannot be mapped and shows empty.
    model::Item stray;
    stray.path = "/etc/passwd";
    r.items.push_back(stray);
    return r;
  }
  bool deny_expand = false;
  int expanded = 0, unexpanded = 0;
};

class RecordingActivities : public FileActivities {
 public:
  void ReportMove(const std::string& user, const std::string& src, const std::string& dst) override {
    moves.push_back(user + " " + src + " -> " + dst);
  }
  std::vector<std::string> moves;
};

class RecordingCleaner : public TrashCleaner {
 public:
  void DeleteFileSharingsByDriveFilePath(const zdpath::DriveFilePath& p) override { paths.push_back(p.FilePath()); }
  std::vector<std::string> paths;
};

// A shared drive with real data and trash folders, and services wired to the recording fakes. No
// thumbnail manager is set, which one of the tests makes use of.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = std::make_shared<zdpath::DrivePath>(std::make_shared<zdpath::ServicePath>((dir_.path() / "srv").string()),
                                                 zdpath::DriveType::kShared, "Team");
    fs::create_directories(drive_->String() + "/.data/docs");
    fs::create_directories(drive_->String() + "/.trashcan");
    Deps d;
    d.log = log_.Logger();
    d.files = browser_;
    d.file_activities = activities_;
    d.trash_cleaner = cleaner_;
    d.notifications = notifier_;
    // Only "ada" has an account, with uid 1234. Other names take the path of an unknown user.
    d.lookup_uid = [](const std::string& name) -> std::optional<uid_t> {
      if (name == "ada") return 1234;
      return std::nullopt;
    };
    // Runs the work that follows a move right here, so it has ended by the time MoveToTrashcan
    // returns and tests need not wait.
    d.spawn = [](std::function<void()> work) { work(); };
    svc_ = std::make_shared<Services>(d);
  }
  // The path starts with a slash and its folder has to exist already, as an ofstream creates no
  // directories.
  void Write(const std::string& rel) { std::ofstream(drive_->String() + "/.data" + rel) << "data"; }
  // Throws when the attribute is missing, so an empty result means that it was set to an empty
  // value.
  static std::string Attr(const std::string& path, std::string_view name) {
    return xattr::Get(path, std::string(name));
  }

  TempDir dir_;
  vask::logger::testing::LogCapture log_;
  zdpath::DrivePathPtr drive_;
  // The fakes are created with the fixture object and therefore exist before SetUp hands them to
  // the services.
  std::shared_ptr<RenamingBrowser> browser_ = std::make_shared<RenamingBrowser>();
  std::shared_ptr<RecordingActivities> activities_ = std::make_shared<RecordingActivities>();
  std::shared_ptr<RecordingCleaner> cleaner_ = std::make_shared<RecordingCleaner>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<Services> svc_;
};

// Follows one move through its effects: the attributes on the trashed file, the report to the
// journal, the removal of share links and the notification.
TEST_F(TrashTest, MovedItemsCarryWhoDeletedThemAndFromWhere) {
  Write("/docs/a.txt");
  auto [final_path, status] =
      svc_->MoveToTrashcan("user-1", "ada", drive_->GetDataPath("/docs/a.txt"), drive_->GetTrashPath("/a.txt"));
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(final_path);
  EXPECT_EQ(final_path->FilePath(), "/a.txt");
  EXPECT_TRUE(final_path->IsTrash());
  const std::string full = final_path->String();
  // The account is stored as its numeric uid in decimal text, not as the name.
  EXPECT_EQ(Attr(full, kXattrDeleteBy), "1234");
  // Holds the URL path of the folder the item came from, without the item's own name.
  EXPECT_EQ(Attr(full, kXattrDeleteFrom), "/shared/Team/docs");
  EXPECT_EQ(activities_->moves,
            std::vector<std::string>{"user-1 " + drive_->GetDataPath("/docs/a.txt").String() + " -> " + full});
  // Share links are looked up by the old path, since that is the one they were made for.
  EXPECT_EQ(cleaner_->paths, std::vector<std::string>{"/docs/a.txt"});
  ASSERT_FALSE(notifier_->calls.empty());
  // A result of 0 from rfind with position 0 means that the text starts with this prefix. The
  // target after the arrow is left open.
  EXPECT_EQ(notifier_->calls[0][0].rfind("update: /shared/Team/docs/a.txt -> ", 0), 0u) << notifier_->calls[0][0];

  // The same name again gets a suffix; an unknown account leaves delete.by empty.
  Write("/docs/a.txt");
  auto [again, status2] =
      svc_->MoveToTrashcan("user-2", "nobody", drive_->GetDataPath("/docs/a.txt"), drive_->GetTrashPath("/a.txt"));
  ASSERT_EQ(status2, 200);
  // The returned path is the one the browser settled on, not the one asked for, so callers have to
  // use it from here on.
  EXPECT_EQ(again->FilePath(), "/a.txt (1)");
  EXPECT_EQ(Attr(again->String(), kXattrDeleteBy), "");
  EXPECT_TRUE(log_.Contains("get user id by username nobody err:"));
}

// Removes the share links of a trashed item only once the test lets it.
class HeldCleaner : public TrashCleaner {
 public:
  void DeleteFileSharingsByDriveFilePath(const zdpath::DriveFilePath& p) override {
    // Tells the test that the work has begun. Without it the services could be dropped before
    // there was work to wait for.
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    paths.push_back(p.FilePath());
  }
  // Atomic because the test's threads and the thread doing the work share them.
  std::atomic<bool> entered{false}, release{false};
  // Not guarded by a lock: the test reads it only after svc.reset() has returned, when the work is
  // over.
  std::vector<std::string> paths;
};

// Without a spawner, the work that follows a move to the trash and still
// runs when the services go is waited for: it has ended once they are gone.
TEST_F(TrashTest, WorkAfterAMoveEndsBeforeTheServicesGo) {
  auto cleaner = std::make_shared<HeldCleaner>();
  // No spawn is set, so the services have to run the follow-up work by their own means.
  Deps d;
  d.log = log_.Logger();
  d.files = browser_;
  d.trash_cleaner = cleaner;
  d.lookup_uid = [](const std::string&) -> std::optional<uid_t> { return 1234; };
  auto svc = std::make_shared<Services>(d);
  Write("/docs/a.txt");
  // Returns while the cleaner is still held, which shows that the work does not run on the
  // caller's thread. Otherwise this line would never finish.
  ASSERT_EQ(svc->MoveToTrashcan("u", "ada", drive_->GetDataPath("/docs/a.txt"), drive_->GetTrashPath("/a.txt")).second,
            200);
  while (!cleaner->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Lets the work end a moment after the services have begun to go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cleaner->release = true;
  });
  // Drops the last reference, so the destructor runs here and has to block until the releaser lets
  // the work end, about 50 ms later.
  svc.reset();
  releaser.join();
  EXPECT_EQ(cleaner->paths, std::vector<std::string>{"/docs/a.txt"}) << "the services went before their work ended";
}

// A failed move ends early with its status, no path and no report to the journal. Once the item
// has moved, a failing attribute no longer changes the result.
TEST_F(TrashTest, FailuresOfTheMoveAreItsStatusAndAttributeFailuresAreOnlyLogged) {
  auto [none, status] =
      svc_->MoveToTrashcan("u", "ada", drive_->GetDataPath("/missing"), drive_->GetTrashPath("/missing"));
  EXPECT_EQ(status, 404);
  EXPECT_FALSE(none);
  EXPECT_TRUE(activities_->moves.empty());

  Write("/docs/b.txt");
  // Replaces only the setter and keeps the real get and remove. The replacement is global, so the
  // previous set is kept and put back right after the move, before the checks.
  auto previous = xattr::SetOperations({xattr::LinuxOperations().get,
                                        [](const std::string&, const std::string&, const std::string&) {
                                          throw vask::errors::Internal("operation not supported");
                                        },
                                        xattr::LinuxOperations().remove});
  auto [moved, status2] =
      svc_->MoveToTrashcan("u", "ada", drive_->GetDataPath("/docs/b.txt"), drive_->GetTrashPath("/b.txt"));
  xattr::SetOperations(previous);
  EXPECT_EQ(status2, 200);
  EXPECT_TRUE(moved && fs::exists(moved->String()));
  // Both messages are expected: the failure of the first attribute does not keep the second from
  // being tried.
  EXPECT_TRUE(log_.Contains("set delete by err: operation not supported"));
  EXPECT_TRUE(log_.Contains("set delete from err: operation not supported"));
}

// The link itself is moved. Setting attributes through it would mark the file it points to, which
// lies outside the drive.
TEST_F(TrashTest, ALinkMovedIntoTheTrashNeverMarksAFileOutsideTheDrive) {
  const fs::path outside = dir_.path() / "outside.txt";
  { std::ofstream(outside) << "not yours"; }
  fs::create_symlink(outside, drive_->String() + "/.data/docs/link");
  auto [moved, status] =
      svc_->MoveToTrashcan("u", "ada", drive_->GetDataPath("/docs/link"), drive_->GetTrashPath("/link"));
  EXPECT_EQ(status, 200);
  // Reading a missing attribute throws, so the exception proves that the outside file was not
  // marked.
  EXPECT_THROW(Attr(outside.string(), kXattrDeleteBy), std::exception);
  EXPECT_TRUE(log_.Contains("set delete by err:"));
}

TEST_F(TrashTest, AbsentThumbnailManagerAndJournalAreEachLoggedOnceAtDebugLevel) {
  Write("/docs/a.txt");
  const std::string src = drive_->GetDataPath("/docs/a.txt").String();
  // The fixture's journal takes the report: only the thumbnail move is skipped.
  ASSERT_EQ(svc_->MoveToTrashcan("u", "ada", drive_->GetDataPath("/docs/a.txt"), drive_->GetTrashPath("/a.txt")).second,
            200);
  // The level is part of the captured text, so this checks the level as well as the message.
  EXPECT_EQ(log_.Count("debug: no thumbnail manager: thumbnail of " + src + " not moved"), 1);
  EXPECT_EQ(log_.Count("not reported"), 0);

  // Starts the counts afresh, because the same thumbnail message is expected once more below.
  log_.Clear();
  // Without journal, share link cleaner and notifier: the move has to succeed with a file browser
  // alone.
  Deps d;
  d.log = log_.Logger();
  d.files = browser_;
  d.lookup_uid = [](const std::string&) -> std::optional<uid_t> { return 1234; };
  d.spawn = [](std::function<void()> work) { work(); };
  auto bare = std::make_shared<Services>(d);
  // The first file is in the trash by now, so it has to be written again.
  Write("/docs/a.txt");
  auto [moved, status] = bare->MoveToTrashcan("u", "ada", drive_->GetDataPath("/docs/a.txt"), drive_->GetTrashPath("/a.txt"));
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(moved && fs::exists(moved->String()));
  EXPECT_EQ(log_.Count("debug: no thumbnail manager: thumbnail of " + src + " not moved"), 1);
  EXPECT_EQ(log_.Count("debug: no file activity journal: move of " + src + " not reported"), 1);
}

// Paths on disk are turned into URL paths for the resource and its items. An entry that belongs to
// no drive keeps its place in the list with an empty path and is logged.
TEST_F(TrashTest, ResourcesShowURLPathsAndFallBackWithoutExpansionOnPermissionErrors) {
  Write("/docs/a.txt");
  auto res = svc_->GetResource(drive_->GetDataPath("/docs"));
  EXPECT_EQ(res.item.path, "/shared/Team/docs");
  EXPECT_EQ(res.item.name, "whatever") << "only the root is renamed";
  // The one real file and the stray entry that the fake browser adds.
  ASSERT_EQ(res.items.size(), 2u);
  EXPECT_EQ(res.items[0].path, "/shared/Team/docs/a.txt");
  EXPECT_EQ(res.items[1].path, "");
  EXPECT_TRUE(log_.Contains("mapping path got invalid file path '/etc/passwd'"));

  // The root of a drive shows the drive's name and no extension, replacing what the browser
  // reported for the folder.
  auto root = svc_->GetResource(drive_->GetDataPath("/"));
  EXPECT_EQ(root.item.path, "/shared/Team");
  EXPECT_EQ(root.item.name, "Team");
  EXPECT_EQ(root.item.extension, "");

  // The expanded listing now fails with a permission error. The plain one answers in its place and
  // its paths are mapped in the same way.
  browser_->deny_expand = true;
  auto fallback = svc_->GetResource(drive_->GetDataPath("/docs"));
  EXPECT_EQ(fallback.items[0].path, "/shared/Team/docs/a.txt");
  EXPECT_EQ(browser_->unexpanded, 1);
  EXPECT_TRUE(log_.Contains("get resource with expand failed due to permission error, try without expand"));
}

TEST(ServicePathsOfServices, AreTheOnesHandedInAndTheirAbsenceIsAnInternalError) {
  const zdpath::ServicePaths paths;
  // Compares addresses: the services hand back the caller's object and not a copy, so it has to
  // outlive them.
  EXPECT_EQ(&Services(Deps{.service_paths = &paths}).Paths(), &paths);
  try {
    // Building services without paths is allowed. The error comes only when Paths() is called.
    Services(Deps{}).Paths();
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInternal);
  }
}

}  // namespace
}  // namespace sundrel::api::shared
