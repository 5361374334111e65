// The folder listing of a large folder in every order, whole and in pages of
// 100, against a reference that builds every item, sorts them all and cuts
// the page after the cursor: the answers (items, their order and the paging
// tokens) must be the same, and at 10,000 entries the same bytes as the
// encoder writes for the reference's answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/drivefiles/drivefiles_testing.h"
#include "internal/api/frame/base.h"
#include "internal/api/shared/services.h"
#include "internal/drives/file_ops.h"
#include "internal/fileactivity/token.h"
#include "internal/fileops/file.h"
#include "internal/model/trash.h"
#include "proto/fileactivity/drives.pb.h"

namespace sundrel::api::drivefiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

// The folder's size. Every page of a walk reads the whole folder, so a walk of
// every order costs entries squared; the suite runs 2,000 entries (twenty
// pages a walk), and SUNDREL_LISTING_TEST_ENTRIES=10000 runs the full size.
int Entries() {
  static const int n = [] {
    const char* v = std::getenv("SUNDREL_LISTING_TEST_ENTRIES");
    const int parsed = v != nullptr ? std::atoi(v) : 0;
    return parsed > 0 ? parsed : 2'000;
  }();
  return n;
}
constexpr int kPage = 100;

std::int64_t Micros(const frame::JsonTime& t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.at.time_since_epoch()).count();
}
frame::JsonTime FromMicros(std::int64_t us) {
  return {std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::microseconds(us))};
}

// The listing built the plain way: every entry becomes a full item (owner,
// sync id, trash fields), all are sorted, and the page is what follows the
// cursor's place in that order; the cursor's entry, while it is there,
// stands for the cursor (the token has no owner, deleter or delete time and
// cuts times to microseconds).
class ReferenceListing {
 public:
  ReferenceListing(const zdpath::ServicePaths& paths, const drives::Drive& drive, bool trash, const std::string& path,
                   const model::OwnerMap& names) {
    model::drivepath::RootType root{trash, std::nullopt};
    auto of = [&](std::uint32_t uid) {
      std::string account;
      try {
        account = model::LookupUsernameByUID(std::to_string(uid));
      } catch (const std::exception&) {
        return model::UserFullName{};
      }
      auto it = names.find(account);
      return it == names.end() ? model::UserFullName{} : it->second;
    };
    for (const auto& fi : drives::ListFiles(paths, drive, root, path, nullptr)) {
      FileResponse item = DriveFileResponse(drive.id, fi, of(fi.uid));
      if (trash) {
        item.delete_time = frame::JsonTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(fi.c_time)};
        if (fi.attr_delete_by && !fi.attr_delete_by->empty() && fi.attr_delete_by->size() <= 10 &&
            fi.attr_delete_by->find_first_not_of("0123456789") == std::string::npos &&
            std::stoull(*fi.attr_delete_by) <= 0xffffffffu) {
          item.deleted_by = of(static_cast<std::uint32_t>(std::stoull(*fi.attr_delete_by)));
        }
      }
      items_.push_back(std::move(item));
    }
  }

  std::size_t Size() const { return items_.size(); }

  json Page(const std::string& order_by, std::int64_t limit, const std::string& token) {
    const FileOrder order = ParseFileInfoOrder(order_by);
    auto less = [&](const FileResponse& a, const FileResponse& b) { return order(a, b) < 0; };
    const std::vector<FileResponse>& items = Sorted(order_by);
    auto first = items.begin();
    if (!token.empty()) {
      fileactivity::ListChildrenNextToken msg;
      fileactivity::DecodeToken(token, msg);
      if (limit == 0) limit = msg.limit();
      FileResponse cur;
      cur.name = msg.name();
      cur.is_dir = msg.is_dir();
      cur.birth_time = FromMicros(msg.birth_time_micro());
      cur.modify_time = FromMicros(msg.modify_time_micro());
      cur.size = msg.size();
      cur.type = fileops::FileNameToFileType(cur.name);
      // The cursor's entry, while it is there, stands for the cursor.
      auto named = std::find_if(items.begin(), items.end(), [&](const FileResponse& f) { return f.name == cur.name; });
      if (named != items.end()) cur = *named;
      first = std::lower_bound(items.begin(), items.end(), cur, less);
      if (first != items.end() && order(*first, cur) == 0) ++first;
    }
    const auto rest = static_cast<std::size_t>(items.end() - first);
    const bool cut = limit > 0 && static_cast<std::size_t>(limit) < rest;
    std::vector<FileResponse> page(first, first + static_cast<std::ptrdiff_t>(cut ? limit : rest));
    json out = json::object();
    if (cut) out["nextToken"] = Token(page.back(), order_by, limit);
    if (!page.empty()) out["files"] = page;
    return out;
  }

  // The token a page of `limit` ending at the item at `index` of the order
  // hands out.
  std::string TokenAt(const std::string& order_by, std::size_t index, std::int64_t limit) {
    return Token(Sorted(order_by).at(index), order_by, limit);
  }

 private:
  const std::vector<FileResponse>& Sorted(const std::string& order_by) {
    auto [at, fresh] = sorted_.try_emplace(order_by);
    if (fresh) {
      const FileOrder order = ParseFileInfoOrder(order_by);
      at->second = items_;
      std::sort(at->second.begin(), at->second.end(),
                [&](const FileResponse& a, const FileResponse& b) { return order(a, b) < 0; });
    }
    return at->second;
  }

  static std::string Token(const FileResponse& last, const std::string& order_by, std::int64_t limit) {
    fileactivity::ListChildrenNextToken msg;
    msg.set_name(last.name);
    msg.set_is_dir(last.is_dir);
    msg.set_birth_time_micro(Micros(last.birth_time));
    msg.set_modify_time_micro(Micros(last.modify_time));
    msg.set_size(last.size);
    msg.set_order_by(order_by);
    msg.set_limit(static_cast<std::int32_t>(limit));
    return fileactivity::EncodeToken(msg);
  }

  std::vector<FileResponse> items_;
  std::map<std::string, std::vector<FileResponse>> sorted_;
};

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Names that sort in tricky ways: case, digits, accents, other scripts,
// blanks, dots; types by extension, folders, links that stay in the folder,
// dangling ones and one out of the drive.
std::string EntryName(int i) {
  static const char* const kStems[] = {"File", "file", "FILE", "10", "9", "Ångström", "émile", "日本語", "a b",
                                       ".hidden", "Zeta", "zeta", "_under", "ß", "0x"};
  static const char* const kExts[] = {".txt", ".jpg", ".MP3", ".pdf", "", ".tar.gz", ".heic", ".mov", ".docx"};
  return fmt::format("{}{}{}", kStems[i % 15], i, kExts[(i / 15) % 9]);
}

void MakeFolder(const fs::path& dir, bool trash, int entries = Entries()) {
  fs::create_directories(dir);
  const std::string first = EntryName(1);
  for (int i = 0; i < entries; ++i) {
    const fs::path p = dir / EntryName(i);
    if (i % 13 == 0) {
      ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    } else if (i % 101 == 0) {
      ASSERT_EQ(::symlink(first.c_str(), p.c_str()), 0) << p;
    } else if (i % 211 == 0) {
      ASSERT_EQ(::symlink(i % 2 ? "nowhere" : "/etc/hostname", p.c_str()), 0) << p;
    } else {
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << p;
      // Sizes repeat, and a tenth are empty.
      ASSERT_EQ(::ftruncate(fd, i % 10 == 3 ? 0 : (static_cast<off_t>(i) * 7919) % 5000), 0);
      ::close(fd);
    }
    // Modification times repeat, and some differ below a microsecond (the
    // token keeps microseconds).
    struct timespec times[2] = {{1'600'000'000 + (i * 31) % 1000, 0},
                                {1'600'000'000 + (i * 31) % 997, (i % 4) * 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    // Owners: this system's root, its daemon account, and an id no account has.
    const uid_t owner = i % 5 == 1 ? 1 : (i % 7 == 2 ? 4242 : 0);
    ASSERT_EQ(::lchown(p.c_str(), owner, static_cast<gid_t>(-1)), 0) << p;
    if (trash && i % 101 != 0 && i % 211 != 0) {
      static const char* const kBy[] = {"0", "1", "4242", "not a uid", nullptr};
      if (const char* by = kBy[i % 5]) ::setxattr(p.c_str(), model::kXattrDeleteBy, by, std::strlen(by), 0);
    }
  }
}

class ListingOrdersTest : public DriveFilesTest {
 protected:
  // The fixtures are made just before they are listed: pages in name order
  // come from the kept names at once.
  void MoreDeps(Deps& d) override { d.listing_settle = std::chrono::nanoseconds(0); }

  // The whole listing and the walk in pages of 100, each answer against the
  // reference's.
  void Compare(ReferenceListing& want, const std::string& folder, const std::string& query_root,
               const std::optional<std::string>& order_by) {
    const std::string order = order_by.value_or("name");
    std::string base = Item(folder, "/children?" + query_root);
    if (order_by) base += "&orderBy=" + QueryEscape(*order_by);
    {
      auto got = Fetch(base);
      json expect = want.Page(order, 0, "");
      Check(got.get(), expect, order + " whole");
    }

    std::string token;
    std::size_t seen = 0;
    for (int page = 0;; ++page) {
      std::string target = base + "&limit=" + std::to_string(kPage);
      if (!token.empty()) target += "&nextToken=" + QueryEscape(token);
      auto answer = Fetch(target);
      json expect = want.Page(order, kPage, token);
      json got = answer.get();
      if (!Check(got, expect, fmt::format("{} page {}", order, page))) return;
      seen += got.contains("files") ? got["files"].size() : 0;
      if (!got.contains("nextToken")) break;
      token = got["nextToken"];
      ASSERT_LE(page, Entries() / kPage) << order << ": the walk does not end";
    }
    EXPECT_EQ(seen, want.Size()) << order << ": the walk repeats or skips entries";
  }

  // The server's answer to a GET, asked for on a thread of its own so that
  // the reference's answer is built meanwhile.
  std::future<json> Fetch(const std::string& target) {
    return std::async(std::launch::async, [this, target] { return Get(target); });
  }

  static bool Check(const json& got, const json& want, const std::string& what) {
    if (got == want) return true;
    const json empty = json::array();
    const json& g = got.contains("files") ? got["files"] : empty;
    const json& w = want.contains("files") ? want["files"] : empty;
    std::size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i]) ++i;
    ADD_FAILURE() << what << ": " << g.size() << " items, want " << w.size() << "; first difference at " << i
                  << ": " << (i < g.size() ? g[i].dump() : "none") << " want "
                  << (i < w.size() ? w[i].dump() : "none") << "; token " << got.value("nextToken", "")
                  << " want " << want.value("nextToken", "");
    return false;
  }

  // Pages of 100 at the start, in the middle and at the end, each after the
  // token the page before it hands out (a walk compares those same tokens
  // byte for byte), and the whole listing: each answer's text against the
  // encoder's text of the reference's answer.
  void CompareText(ReferenceListing& want, const std::string& folder, const std::optional<std::string>& order_by) {
    const std::string order = order_by.value_or("name");
    std::string base = Item(folder, "/children?rootType=data");
    if (order_by) base += "&orderBy=" + QueryEscape(*order_by);
    // The reference's answer and its text are made while the server answers.
    auto same = [&](const std::string& target, const std::function<json()>& expected, const std::string& what) {
      auto answer = std::async(std::launch::async, [this, target] { return Do("GET", target); });
      const std::string text = frame::EncodeJSON(expected());
      auto r = answer.get();
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      if (r.body == text) return;
      std::size_t at = 0;
      while (at < r.body.size() && at < text.size() && r.body[at] == text[at]) ++at;
      const std::size_t from = at < 80 ? 0 : at - 80;
      ADD_FAILURE() << what << ": " << r.body.size() << " bytes, want " << text.size() << "; first difference at "
                    << at << ": ..." << r.body.substr(from, 160) << " want ..." << text.substr(from, 160);
    };
    same(base, [&] { return want.Page(order, 0, ""); }, order + " whole");
    const int pages = static_cast<int>((want.Size() + kPage - 1) / kPage);
    for (int page : std::set<int>{0, pages / 2, pages - 1}) {
      const std::string token = page == 0 ? "" : want.TokenAt(order, page * kPage - 1, kPage);
      const json expect = want.Page(order, kPage, token);
      EXPECT_EQ(expect.contains("nextToken"), page + 1 < pages) << order << " page " << page;
      std::string target = base + "&limit=" + std::to_string(kPage);
      if (!token.empty()) target += "&nextToken=" + QueryEscape(token);
      same(target, [&] { return expect; }, fmt::format("{} page {}", order, page));
      if (HasFailure()) return;
    }
  }

  ReferenceListing Reference(bool trash, const std::string& path) {
    return ReferenceListing(paths_, registry_->GetDrive(team_), trash, path, services_->GetUserFullNameMap());
  }
};

// The default order (no "orderBy"), `two_keys`, and each of the nine keys
// ascending and descending.
std::vector<std::optional<std::string>> EveryOrder(const std::string& two_keys) {
  std::vector<std::optional<std::string>> orders = {std::nullopt, two_keys};
  for (const char* key : {"name", "size", "type", "isDir", "owner", "birthTime", "modifyTime", "deleteTime",
                          "deletedBy"}) {
    orders.emplace_back(key);
    orders.emplace_back(std::string(key) + " desc");
  }
  return orders;
}

TEST_F(ListingOrdersTest, EveryOrderWholeAndInPagesMatchesTheFullSort) {
  MakeFolder(data_ / "big", false);
  ReferenceListing want = Reference(false, "/big");
  for (const auto& order : EveryOrder("isDir desc,size")) {
    Compare(want, "big", "rootType=data", order);
    if (HasFailure()) return;
  }
}

// Every key in both directions, the default order and one two-key order; a
// folder of 10,000 entries, so that pages fall deep inside ties and the
// sizing of long answers is used.
TEST_F(ListingOrdersTest, TenThousandEntriesGiveTheFullSortsTextWholeAndInPages) {
  MakeFolder(data_ / "large", false, 10'000);
  ReferenceListing want = Reference(false, "/large");
  ASSERT_EQ(want.Size(), 10'000u);
  for (const auto& order : EveryOrder("type desc,modifyTime")) {
    CompareText(want, "large", order);
    if (HasFailure()) return;
  }
}

// A walk in name order goes on from the kept names; entries added, removed
// and renamed between two pages show in the pages after, as a fresh read
// would show them.
TEST_F(ListingOrdersTest, PagesInNameOrderFollowChangesOfAKeptFolder) {
  MakeFolder(data_ / "kept", false, 1'500);
  // The folder's times lie before the first read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const char* order : {"name", "name desc"}) {
    SCOPED_TRACE(order);
    const std::string base = Item("kept", "/children?orderBy=" + QueryEscape(order) + "&limit=100");
    ReferenceListing before = Reference(false, "/kept");
    json first = Get(base);
    ASSERT_TRUE(Check(first, before.Page(order, 100, ""), "first page"));
    ASSERT_GE(api_->KeptListingNames(), 1'500u);
    json second = Get(base + "&nextToken=" + QueryEscape(first["nextToken"].get<std::string>()));
    ASSERT_TRUE(Check(second, before.Page(order, 100, first["nextToken"].get<std::string>()), "second page"));

    // New names on both sides of the cursor and one past the next page, an
    // entry of the next page removed, another renamed.
    const std::vector<std::string> next = Names(before.Page(order, 100, second["nextToken"].get<std::string>()));
    ASSERT_EQ(next.size(), 100u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::string& name : {next[10] + "+", next[50] + "+", std::string("0"), std::string("\xef\xbf\xbd")}) {
      Write(data_ / "kept" / name, "new");
    }
    fs::remove(data_ / "kept" / next[20]);
    fs::rename(data_ / "kept" / next[30], data_ / "kept" / (next[30] + " renamed"));
    ReferenceListing after = Reference(false, "/kept");
    std::string token = second["nextToken"].get<std::string>();
    std::size_t seen = 200;
    for (int page = 2; !token.empty(); ++page) {
      json got = Get(base + "&nextToken=" + QueryEscape(token));
      ASSERT_TRUE(Check(got, after.Page(order, 100, token), fmt::format("page {}", page)));
      seen += got.contains("files") ? got["files"].size() : 0;
      token = got.value("nextToken", "");
    }
    // Of the names new at the two ends, one lies before the cursor.
    EXPECT_EQ(seen, after.Size() - 1) << "entries seen";
    // Both are new again for the other direction.
    fs::remove(data_ / "kept" / "0");
    fs::remove(data_ / "kept" / "\xef\xbf\xbd");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(ListingOrdersTest, TrashOrdersWholeAndInPagesMatchTheFullSort) {
  if (::setxattr(trash_.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  MakeFolder(trash_, true);
  ReferenceListing want = Reference(true, "/");
  for (const std::optional<std::string>& order : std::vector<std::optional<std::string>>{
           std::nullopt, "deleteTime", "deleteTime desc", "deletedBy", "deletedBy desc,modifyTime", "owner desc"}) {
    Compare(want, "", "rootType=trash", order);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace sundrel::api::drivefiles
