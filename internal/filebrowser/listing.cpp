#include "internal/drives/file_ops.h"
#include "internal/filebrowser/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <numeric>

#include "internal/fileops/file.h"
#include "internal/filebrowser/folder_keys.h"
#include "internal/filebrowser/folder_names.h"
#include "internal/fswatcher/folder_changes.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::filebrowser {

namespace {

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }
int CompareText(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

model::Time FromMicros(std::int64_t us) { return model::Time{std::chrono::microseconds(us)}; }
std::int64_t Micros(model::Time t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
std::int64_t Nanos(model::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

model::Time StampTime(const struct statx_timestamp& ts) {
  return model::Time{std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec))};
}

// The fields of an "orderBy" text with their direction (true: descending),
// as written; unknown names included.
std::vector<std::pair<std::string, bool>> OrderFields(std::string_view order_by) {
  std::vector<std::pair<std::string, bool>> out;
  for (const std::string& part : vask::strings::SplitToStrings(order_by, ',')) {
    std::string_view p = vask::strings::Trim(part);
    std::size_t blank = p.find(' ');
    std::string_view field = vask::strings::Trim(p.substr(0, blank));
    const std::string dir = vask::strings::ToLowerAscii(
        blank == std::string_view::npos ? std::string_view() : vask::strings::Trim(p.substr(blank + 1)));
    out.emplace_back(std::string(field), dir == "desc");
  }
  return out;
}

std::optional<std::uint32_t> ParseUID(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Dense ids of the texts an order compares (types, full names), turned into
// their ranks in byte order once every text is in: equal texts share a rank,
// so comparing ranks is comparing the texts.
class TextRanks {
 public:
  std::uint32_t Id(const std::string& text) {
    return ids_.try_emplace(text, static_cast<std::uint32_t>(ids_.size())).first->second;
  }
  // The rank of every id handed out, indexed by id.
  std::vector<std::uint32_t> Ranks() const {
    std::vector<std::uint32_t> rank(ids_.size());
    std::uint32_t r = 0;
    for (const auto& [text, id] : ids_) rank[id] = r++;
    return rank;
  }

 private:
  std::map<std::string, std::uint32_t> ids_;
};

// One folder entry as a listing sorts it: the status fields of the item, and
// the ranks of the texts the order compares. The name stays in the folder's
// entries (or the kept names).
struct ListedEntry {
  enum class State : std::uint8_t { kUnread, kPresent, kGone };
  model::Time b_time{};
  model::Time m_time{};
  std::int64_t delete_ns = 0;  // trash only
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  std::uint32_t entry = 0;  // index into the folder's entries
  std::uint32_t uid = 0;
  std::uint32_t deleter_uid = 0;
  std::uint32_t type_rank = 0, owner_rank = 0, deleter_rank = 0;  // ids until ranked
  std::uint16_t extension_size = 0;
  State state = State::kUnread;
  bool is_dir = false, is_symlink = false;
  bool has_deleter = false, deleter_read = false;
};

constexpr std::uint32_t kCursorEntry = std::numeric_limits<std::uint32_t>::max();
// The order of an index of kept keys: `steps` over the entries' keys, names
// compared by the entries' places (they stand in byte order of their
// names), owners and deleters by `ranks` (an index's owner_ranks: the rank
// per place in the keys' uids, then, for an order by deleter, a mark and the
// rank per Deleters::of value).
class KeptOrder {
 public:
  KeptOrder(const ListOrder& steps, const FolderKeys& k, const std::vector<std::uint32_t>& ranks,
            const FolderKeys::Deleters* deleters)
      : steps_(steps), k_(k), owner_ranks_(ranks.data()), of_(deleters) {
    auto mark = std::find(ranks.begin(), ranks.end(), std::numeric_limits<std::uint32_t>::max());
    if (mark != ranks.end()) deleter_ranks_ = &*mark + 1;
  }
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    return CompareInOrder(steps_, a, b, [this](ListKey key, std::uint32_t x, std::uint32_t y) { return By(key, x, y); }) <
           0;
  }

 private:
  int By(ListKey key, std::uint32_t x, std::uint32_t y) const {
    const EntryKeys& a = k_.keys[x];
    const EntryKeys& b = k_.keys[y];
    switch (key) {
      case ListKey::kName:
        return Sign(x, y);
      case ListKey::kSize:
        return Sign(a.size, b.size);
      case ListKey::kType:
        return Sign(a.type, b.type);
      case ListKey::kIsDir:
        return Sign(a.is_dir, b.is_dir);
      case ListKey::kOwner:
        return Sign(owner_ranks_[a.owner], owner_ranks_[b.owner]);
      case ListKey::kBirthTime:
        return Sign(a.b_time, b.b_time);
      case ListKey::kModifyTime:
        return Sign(a.m_time, b.m_time);
      case ListKey::kDeleteTime:
        return 0;  // no trash folder is kept: no entry has one
      case ListKey::kDeletedBy:
        return Sign(deleter_ranks_[of_->of[x]], deleter_ranks_[of_->of[y]]);
    }
    return 0;
  }

  const ListOrder& steps_;
  const FolderKeys& k_;
  const std::uint32_t* owner_ranks_;
  const std::uint32_t* deleter_ranks_ = nullptr;
  const FolderKeys::Deleters* of_;
};

// The name of an order under which its index is kept, and back.
std::string OrderKey(const ListOrder& steps) {
  std::string key;
  for (const auto& [k, desc] : steps) {
    key += static_cast<char>('a' + static_cast<int>(k));
    key += desc ? '-' : '+';
  }
  return key;
}
ListOrder OrderOfKey(const std::string& key) {
  ListOrder steps;
  for (std::size_t i = 0; i + 1 < key.size(); i += 2) steps.push_back({static_cast<ListKey>(key[i] - 'a'), key[i + 1] == '-'});
  return steps;
}

bool Compares(const ListOrder& steps, ListKey key) {
  return std::any_of(steps.begin(), steps.end(), [key](const ListStep& s) { return s.key == key; });
}

// The places of `added` (distinct, none in `sorted`) merged into `sorted`:
// the merged texts or numbers, and per old place its new one. Both orders
// stay as they were, so that what compared places still compares alike.
template <class T>
std::vector<std::uint32_t> MergeSorted(const std::vector<T>& sorted, std::vector<T> added, std::vector<T>& merged) {
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  merged.clear();
  merged.reserve(sorted.size() + added.size());
  std::merge(sorted.begin(), sorted.end(), added.begin(), added.end(), std::back_inserter(merged));
  std::vector<std::uint32_t> moved(sorted.size());
  for (std::size_t i = 0, m = 0; i < sorted.size(); ++i, ++m) {
    while (merged[m] != sorted[i]) ++m;
    moved[i] = static_cast<std::uint32_t>(m);
  }
  return moved;
}

template <class T>
std::uint32_t PlaceOf(const std::vector<T>& sorted, const T& v) {
  return static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
}

// A page in name order of a live or snapshot folder of a pool's drive (their
// file systems keep fine times) may come from the names kept. Its entries'
// status is then read one by one (links resolved from the drive root), which
// costs more per entry than a read of the whole folder does: a long page
// reads the folder.
constexpr std::int64_t kLongestKeptPage = 1'000;

// Folders being read to keep their keys at one time beyond those kept.
constexpr std::size_t kWatchesInRead = 16;
// Kept entries per watch of the change log: the kept folders and their
// subfolders.
constexpr std::size_t kEntriesPerWatch = 10;

// The status of an entry that is no link, as the folder's read gives it.
EntryKeys KeysOfStatus(const std::string& name, const struct statx& st) {
  EntryKeys k;
  k.is_dir = S_ISDIR(st.stx_mode);
  k.b_time = StampTime(st.stx_btime);
  k.m_time = StampTime(st.stx_mtime);
  k.size = static_cast<std::int64_t>(st.stx_size);
  k.uid = st.stx_uid;
  k.inode = st.stx_ino;
  const std::size_t dot = name.rfind('.');
  k.extension_size = static_cast<std::uint16_t>(dot == std::string::npos || dot == 0 ? 0 : name.size() - dot);
  return k;
}

EntryKeys KeysOfInfo(const drives::FileInfo& fi) {
  EntryKeys k;
  k.is_dir = fi.is_dir;
  k.is_symlink = fi.is_symlink;
  k.b_time = fi.b_time;
  k.m_time = fi.m_time;
  k.size = fi.size;
  k.uid = fi.uid;
  k.inode = fi.inode;
  k.extension_size = static_cast<std::uint16_t>(fi.extension.size());
  return k;
}

constexpr unsigned kEntryStatus = STATX_BASIC_STATS | STATX_BTIME;

void TakeKeys(ListedEntry& e, const EntryKeys& k) {
  e.state = ListedEntry::State::kPresent;
  e.is_dir = k.is_dir;
  e.is_symlink = k.is_symlink;
  e.b_time = k.b_time;
  e.m_time = k.m_time;
  e.size = k.size;
  e.uid = k.uid;
  e.inode = k.inode;
  e.extension_size = k.extension_size;
}

}  // namespace

struct ListPage::State {
  bool trash = false;
  std::optional<drives::Folder> folder;
  std::shared_ptr<const FolderNames::Names> kept;  // the folder's names kept from an earlier read
  std::shared_ptr<const FolderKeys> keys;  // the keys the page came from, if it did
  std::string cursor_name;
  std::vector<ListedEntry> listed;
  std::vector<std::uint32_t> page_at;  // indices into listed, in answer order
  std::optional<ListCursor> next;

  const std::string& NameOf(const ListedEntry& e) const {
    if (e.entry == kCursorEntry) return cursor_name;
    return kept ? (*kept)[e.entry] : folder->Entries()[e.entry].name;
  }
};

namespace {

// The reading of one page: per entry only what the order and the item need.
class PageReader {
 public:
  PageReader(const zdpath::ServicePaths& paths, const drives::Drive& drive, drives::NFSPermissionRepairer* repairer,
             const ListRequest& request, FolderNames& names, KeptFolderKeys& keys, fswatcher::FolderChanges& changes,
             std::chrono::nanoseconds status_age, const vask::logger::Logger& log, ListPage::State& out)
      : paths_(paths), drive_(drive), repairer_(repairer), req_(request), names_(names), keys_(keys), changes_(changes),
        status_age_(status_age), log_(log), s_(out),
        trash_(request.root.is_trash), abs_(zdpath::ToAbsolute(request.path)) {
    s_.trash = trash_;
    by_status_ = req_.types.has_value() || req_.limit <= 0;
    for (const auto& [key, desc] : req_.order) {
      by_type_ = by_type_ || key == ListKey::kType;
      by_owner_ = by_owner_ || key == ListKey::kOwner;
      by_deleter_ = by_deleter_ || key == ListKey::kDeletedBy;
      by_status_ = by_status_ || (key != ListKey::kName && key != ListKey::kType);
      by_name_ = by_name_ && key == ListKey::kName;
    }
    name_desc_ = !req_.order.empty() && req_.order.front().desc;
  }

  void Read() {
    const model::Time read_start = std::chrono::system_clock::now();
    const bool pool_drive = !trash_ && drive_.type != drives::kDriveTypeUSB;
    keepable_ = pool_drive && by_name_ && !req_.types && req_.limit > 0 && req_.limit <= kLongestKeptPage;
    const bool by_keys = pool_drive;
    if (keepable_ || by_keys) OpenKept();
    std::shared_ptr<const FolderKeys> keys;
    if (by_keys && stamp_) keys = FindKeys();
    if (keys && by_deleter_ && !ReadDeleters(*keys)) {
      keys_.Drop(kept_key_);
      keys.reset();
    }
    if (!keys && keepable_ && stamp_) s_.kept = names_.Find(kept_key_, *stamp_);
    if (s_.kept && !PageFromKept()) {
      names_.Drop(kept_key_);
      s_.kept.reset();
      s_.listed.clear();
      s_.page_at.clear();
      more_ = false;
    }
    // Otherwise the folder is read: a large settled one keeps its names for
    // pages in name order, or the keys of its entries for any other.
    if (!keys && !s_.kept) {
      std::optional<fswatcher::FolderChanges::Mark> mark;
      // Ends this request's fill of the folder's keys, however it ends.
      struct Filling {
        KeptFolderKeys* keys = nullptr;
        const std::string* key = nullptr;
        ~Filling() {
          if (keys) keys->EndFill(*key);
        }
      } filling;
      if (by_keys && !keepable_ && stamp_ && names_.Settled(*stamp_, read_start) && keys_.BeginFill(kept_key_)) {
        filling.keys = &keys_;
        filling.key = &kept_key_;
        // Watched before the read: a change during it voids what it read.
        mark = changes_.Watch(kept_dir_.Get());
      }
      try {
        s_.folder.emplace(drives::OpenFolder(paths_, drive_, req_.root, abs_, repairer_));
      } catch (...) {
        if (mark) changes_.Unwatch(*mark);
        throw;
      }
      if (mark) keys = FillKeys(*mark);
      if (keys && by_deleter_ && !ReadDeleters(*keys)) keys.reset();
      if (!keys) ReadFolder(read_start);
    }
    if (keys) PageFromKeys(std::move(keys));
    if (more_) {
      const ListedEntry& last = s_.listed[s_.page_at.back()];
      s_.next = ListCursor{s_.NameOf(last), last.is_dir, Micros(last.b_time), Micros(last.m_time),
                           last.size,        req_.order_by, static_cast<std::int32_t>(req_.limit)};
    }
  }

 private:
  bool Shown(const drives::FileInfo& fi) const {
    return !req_.types || req_.types->count(ItemCategory(fi.name, fi.is_dir)) > 0;
  }

  void TakeStatus(ListedEntry& e, const drives::FileInfo& fi) {
    e.state = ListedEntry::State::kPresent;
    e.is_dir = fi.is_dir;
    e.is_symlink = fi.is_symlink;
    e.b_time = fi.b_time;
    e.m_time = fi.m_time;
    e.size = fi.size;
    e.uid = fi.uid;
    e.inode = fi.inode;
    e.extension_size = static_cast<std::uint16_t>(fi.extension.size());
    if (trash_) e.delete_ns = Nanos(top_ && top_->delete_by ? top_->c_time : fi.c_time);
  }

  // The status of the entry, read once.
  void ReadStatus(ListedEntry& e) {
    if (e.state != ListedEntry::State::kUnread) return;
    std::optional<drives::FileInfo> fi = s_.folder->Stat(s_.NameOf(e));
    if (!fi || !Shown(*fi)) {
      e.state = ListedEntry::State::kGone;
      return;
    }
    TakeStatus(e, *fi);
  }

  // The deleter of a trash entry: the folder's top entry's when it has one,
  // else the entry's own attribute.
  void ReadDeleter(ListedEntry& e) {
    if (e.deleter_read) return;
    e.deleter_read = true;
    drives::FileInfo fi;
    if (!(top_ && top_->delete_by)) fi.attr_delete_by = s_.folder->DeleteBy(s_.NameOf(e));
    const std::optional<std::string> deleter = TrashFields(fi, top_).second;
    if (!deleter) return;
    if (auto uid = ParseUID(*deleter)) {
      e.has_deleter = true;
      e.deleter_uid = *uid;
    }
  }

  // Reads the status of every entry; vanished ones and those the filter
  // refuses are left out.
  void StatAll() {
    shown_.clear();
    for (std::size_t i = 0; i < s_.listed.size(); ++i) {
      ListedEntry& e = s_.listed[i];
      if (e.entry == kCursorEntry) continue;
      ReadStatus(e);
      if (e.state != ListedEntry::State::kPresent) continue;
      shown_.push_back(static_cast<std::uint32_t>(i));
    }
    by_status_ = true;
  }

  int ByField(ListKey key, std::uint32_t ai, std::uint32_t bi) const {
    const ListedEntry& a = s_.listed[ai];
    const ListedEntry& b = s_.listed[bi];
    switch (key) {
      case ListKey::kName:
        return CompareText(s_.NameOf(a), s_.NameOf(b));
      case ListKey::kSize:
        return Sign(a.size, b.size);
      case ListKey::kType:
        return Sign(a.type_rank, b.type_rank);
      case ListKey::kIsDir:
        return Sign(a.is_dir, b.is_dir);
      case ListKey::kOwner:
        return Sign(a.owner_rank, b.owner_rank);
      case ListKey::kBirthTime:
        return Sign(a.b_time, b.b_time);
      case ListKey::kModifyTime:
        return Sign(a.m_time, b.m_time);
      case ListKey::kDeleteTime:
        return Sign(a.delete_ns, b.delete_ns);
      case ListKey::kDeletedBy:
        return Sign(a.deleter_rank, b.deleter_rank);
    }
    return 0;
  }
  int Order(std::uint32_t a, std::uint32_t b) const {
    return CompareInOrder(req_.order, a, b,
                          [this](ListKey key, std::uint32_t x, std::uint32_t y) { return ByField(key, x, y); });
  }

  // The folder opened beneath the drive root without being read, and its
  // stamp; the names kept for it while it keeps the stamp.
  void OpenKept() {
    kept_key_ = drive_.id + '\0' + req_.root.snapshot_id.value_or("") + '\0' + abs_;
    try {
      zdpath::DrivePathPtr dp = drive_.DrivePath(paths_);
      if (req_.root.snapshot_id) dp->SetSnapshotID(*req_.root.snapshot_id);
      kept_dir_ = zdpath::OpenInDrive(dp->GetDataPath(abs_), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct statx self {};
      if (::statx(kept_dir_.Get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &self) == 0) {
        stamp_ = FolderStamp{self.stx_ino, StampTime(self.stx_mtime), StampTime(self.stx_ctime)};
      }
    } catch (const std::exception&) {
      // The read of the folder reports what is wrong with it.
    }
  }

  // The status of a kept entry through the folder's handle; a link's target
  // as the drive resolves it (only beneath its root).
  void KeptStatus(ListedEntry& e, const std::string& name) {
    struct statx st {};
    if (::statx(kept_dir_.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, kEntryStatus, &st) != 0) {
      throw osext::PathError("statx", name, errno);
    }
    if (S_ISLNK(st.stx_mode)) {
      return TakeStatus(e, drives::StatFile(paths_, drive_, req_.root, abs_ == "/" ? "/" + name : abs_ + "/" + name));
    }
    TakeKeys(e, KeysOfStatus(name, st));
  }

  // The page from the kept names: the entries after the cursor, and one more
  // to tell whether a next page exists. An entry gone means the folder
  // changed after all: false, and it is read again.
  bool PageFromKept() {
    const FolderNames::Names& names = *s_.kept;
    const auto limit = static_cast<std::size_t>(req_.limit);
    std::size_t first = 0, end = names.size();
    if (req_.cursor) {
      const std::string& after = req_.cursor->name;
      if (name_desc_) {
        end = static_cast<std::size_t>(std::lower_bound(names.begin(), names.end(), after) - names.begin());
      } else {
        first = static_cast<std::size_t>(std::upper_bound(names.begin(), names.end(), after) - names.begin());
      }
    }
    const std::size_t after = end - first;
    const std::size_t want = std::min(after, limit + 1);
    s_.listed.resize(want);
    for (std::size_t k = 0; k < want; ++k) {
      ListedEntry& e = s_.listed[k];
      e.entry = static_cast<std::uint32_t>(name_desc_ ? end - 1 - k : first + k);
      try {
        KeptStatus(e, names[e.entry]);
      } catch (const std::exception&) {
        return false;
      }
      s_.page_at.push_back(static_cast<std::uint32_t>(k));
    }
    more_ = limit < after;
    if (s_.page_at.size() > limit) s_.page_at.resize(limit);
    return true;
  }

  const std::string& FullName(std::uint32_t uid) const { return req_.full_name(uid); }

  // The keys kept for the folder, brought up to date: the entries the change
  // log names since they were kept, and those it does not follow (subfolders
  // it could not watch, links, files of several links) whose status moved,
  // are read again and put in their places. Once the keys' statuses are half
  // the status age old, every entry's status is compared (by one request at
  // a time, or by each once they reach the age), so that what the log cannot
  // see is found too. None when the folder must be read as if nothing were
  // kept.
  std::shared_ptr<const FolderKeys> FindKeys() {
    std::optional<KeptFolderKeys::Found> found = keys_.Find(kept_key_);
    if (!found) return nullptr;
    std::shared_ptr<const FolderKeys> k = std::move(found->keys);
    // Another folder moved to the path: what was kept is not its own.
    if (found->stamp.inode != stamp_->inode) {
      keys_.Drop(kept_key_);
      return nullptr;
    }
    // Holds the keys it marks: a refresh may put others in their place.
    struct Rechecking {
      std::shared_ptr<const FolderKeys> keys;
      bool held = false;
      bool Begin() { return held = keys->BeginRecheck(); }
      ~Rechecking() {
        if (held) keys->EndRecheck();
      }
    } rechecking{k};
    const FolderKeys::Clock::time_point now = FolderKeys::Clock::now();
    const auto age = now - k->Checked();
    const bool all = age >= status_age_ / 2 && (rechecking.Begin() || age >= status_age_);
    std::vector<std::string> changed;
    if (all) {
      const std::size_t most = MostPatched(k->names.size());
      for (std::uint32_t i = 0; i < k->names.size() && changed.size() <= most; ++i) {
        if (!SameAsKept(*k, i)) changed.push_back(k->names[i]);
      }
    } else {
      for (std::uint32_t i : k->recheck) {
        if (!SameAsKept(*k, i)) changed.push_back(k->names[i]);
      }
    }
    const bool quiet = found->unchanged && found->stamp == *stamp_;
    if (quiet && changed.empty()) {
      if (all) k->SetChecked(now);
      return k;
    }
    const FolderKeys::Clock::time_point checked = all ? now : k->Checked();
    return RefreshKeys(std::move(k), found->mark, found->stamp, quiet, std::move(changed), checked);
  }

  // The most entries a refresh reads again; past that the folder is read.
  static std::size_t MostPatched(std::size_t entries) { return std::max<std::size_t>(64, entries / 8); }

  // Whether the kept entry `i`, which the change log does not follow, still
  // has the status it was kept with.
  bool SameAsKept(const FolderKeys& k, std::uint32_t i) const {
    const std::string& name = k.names[i];
    struct statx st {};
    if (::statx(kept_dir_.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, kEntryStatus, &st) != 0) return false;
    if (!S_ISLNK(st.stx_mode)) return KeysOfStatus(name, st).SameStatus(k.keys[i]);
    try {
      return KeysOfInfo(drives::StatFile(paths_, drive_, req_.root, ChildPath(name))).SameStatus(k.keys[i]);
    } catch (const std::exception&) {
      return false;
    }
  }

  std::string ChildPath(const std::string& name) const { return abs_ == "/" ? "/" + name : abs_ + "/" + name; }

  // An entry of the folder as the kept keys take it.
  enum class EntryRead { kPresent, kGone, kFailed };
  struct ReadKeys {
    EntryRead state = EntryRead::kGone;
    EntryKeys keys;
    bool recheck = false;  // the change log does not follow it
    std::optional<std::uint32_t> deleter;
  };

  // The keys of the entry `name` through the folder's handle. A subfolder is
  // watched for its own entries (under `mark`) and read again after the
  // watch began; a link's status comes from `link` (the target's, beneath
  // the drive root). Links, files of several links and subfolders that
  // could not be watched are marked to be compared at every request.
  template <class Link>
  ReadKeys ReadEntry(const std::string& name, fswatcher::FolderChanges::Mark mark, const Link& link) {
    ReadKeys out;
    auto missing = [&out] {
      out.state = errno == ENOENT ? EntryRead::kGone : EntryRead::kFailed;
      return out;
    };
    struct statx st {};
    if (::statx(kept_dir_.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, kEntryStatus, &st) != 0) return missing();
    out.recheck = !S_ISDIR(st.stx_mode) && !S_ISLNK(st.stx_mode) && st.stx_nlink > 1;
    if (S_ISDIR(st.stx_mode)) {
      out.recheck = !changes_.WatchBelow(mark, kept_dir_.Get(), name);
      if (!out.recheck && ::statx(kept_dir_.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, kEntryStatus, &st) != 0) {
        return missing();
      }
      out.recheck = out.recheck || !S_ISDIR(st.stx_mode);
    }
    if (S_ISLNK(st.stx_mode)) {
      std::optional<drives::FileInfo> fi;
      try {
        fi = link(name);
      } catch (const std::exception&) {
        out.state = EntryRead::kFailed;
        return out;
      }
      if (!fi) return out;
      out.keys = KeysOfInfo(*fi);
      out.recheck = true;
    } else {
      out.keys = KeysOfStatus(name, st);
    }
    out.state = EntryRead::kPresent;
    return out;
  }

  // Ends this request's refresh of the folder's keys however it ends; the
  // keys it started from are dropped unless they were brought up to date
  // (newer ones another request put in stay).
  struct Refreshing {
    KeptFolderKeys& keys;
    const std::string& key;
    const FolderKeys* from;
    bool done = false;
    ~Refreshing() {
      if (!done) keys.Drop(key, from);
      keys.EndFill(key);
    }
  };

  // The kept keys `k` with the entries that changed since `mark` (and
  // `changed`, whose status moved unseen) read again, kept in their place;
  // the statuses of the others are as of `checked`. The folder is rebuilt as
  // today (none) when the log cannot say what changed, its stamp moved
  // without an entry named, too many entries changed, or an entry cannot be
  // read.
  std::shared_ptr<const FolderKeys> RefreshKeys(std::shared_ptr<const FolderKeys> k, fswatcher::FolderChanges::Mark mark,
                                                const FolderStamp& kept_stamp, bool quiet,
                                                std::vector<std::string> changed,
                                                FolderKeys::Clock::time_point checked) {
    // One request at a time; the others meanwhile read the folder as if
    // nothing were kept (and the keys count as changed for them).
    if (!keys_.BeginFill(kept_key_)) return nullptr;
    Refreshing refreshing{keys_, kept_key_, k.get()};
    bool none_named = false;
    if (!quiet) {
      std::optional<fswatcher::FolderChanges::Changes> since = keys_.ChangesSince(kept_key_, k.get());
      if (!since) return nullptr;
      mark = since->mark;
      none_named = since->names.empty();
      changed.insert(changed.end(), since->names.begin(), since->names.end());
      if (!since->subfolders.empty()) {
        for (std::size_t i = 0; i < k->keys.size(); ++i) {
          const EntryKeys& e = k->keys[i];
          if (e.is_dir && std::binary_search(since->subfolders.begin(), since->subfolders.end(), e.inode)) {
            changed.push_back(k->names[i]);
          }
        }
      }
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    if (changed.size() > MostPatched(k->names.size())) return nullptr;
    // The stamp is read after the log: a change after this point is a later
    // event, whatever the stamp shows.
    struct statx self {};
    if (::statx(kept_dir_.Get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &self) != 0) return nullptr;
    const FolderStamp stamp{self.stx_ino, StampTime(self.stx_mtime), StampTime(self.stx_ctime)};
    if (stamp.inode != kept_stamp.inode) return nullptr;
    // A stamp that moved while the log names nothing is a change the log
    // did not follow. The folder's stamp of now is the one to compare: the
    // request's own was read before it found the keys, which another
    // request may have brought up to date since.
    if (none_named && !(stamp == kept_stamp)) return nullptr;
    const std::shared_ptr<const FolderKeys::Deleters> deleters = k->FindDeleters();
    std::vector<ReadKeys> read;
    read.reserve(changed.size());
    auto link = [this](const std::string& name) -> std::optional<drives::FileInfo> {
      return drives::StatFile(paths_, drive_, req_.root, ChildPath(name));
    };
    for (const std::string& name : changed) {
      ReadKeys& r = read.emplace_back(ReadEntry(name, mark, link));
      if (r.state == EntryRead::kFailed) return nullptr;
      if (r.state == EntryRead::kPresent && deleters) {
        const std::optional<std::string> attr =
            drives::DeleteByAttr(kept_dir_.Get(), name, drives::FilePath(paths_, drive_, req_.root, ChildPath(name)));
        if (attr) r.deleter = ParseUID(*attr);
      }
    }
    std::shared_ptr<const FolderKeys> patched = PatchKeys(*k, changed, read, deleters.get());
    patched->SetChecked(checked);
    if (!keys_.Replace(kept_key_, k.get(), patched, stamp)) return patched;
    refreshing.done = true;
    return patched;
  }

  // A copy of `k` with the entries named `changed` (in byte order) as `read`
  // found them: gone ones left out, the others in their places by name and
  // in every kept index that can still be kept (an order by owner or
  // deleter whose users were joined by a new one is built again when asked).
  std::shared_ptr<const FolderKeys> PatchKeys(const FolderKeys& k, const std::vector<std::string>& changed,
                                              const std::vector<ReadKeys>& read,
                                              const FolderKeys::Deleters* deleters) const {
    constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
    const std::size_t n = k.names.size();
    auto out = std::make_shared<FolderKeys>();
    out->names.reserve(n + changed.size());
    out->keys.reserve(n + changed.size());
    std::vector<std::uint32_t> remap(n, kGone);  // per old place its new one
    std::vector<std::uint32_t> placed;           // the new places of the entries read
    std::vector<const ReadKeys*> placed_read;
    std::vector<std::string> placed_types;
    for (std::size_t i = 0, j = 0; i < n || j < changed.size();) {
      if (j < changed.size() && (i == n || changed[j] <= k.names[i])) {
        if (i < n && changed[j] == k.names[i]) ++i;
        if (read[j].state == EntryRead::kPresent) {
          placed.push_back(static_cast<std::uint32_t>(out->names.size()));
          placed_read.push_back(&read[j]);
          placed_types.push_back(fileops::FileNameToFileType(changed[j]));
          out->names.push_back(changed[j]);
          out->keys.push_back(read[j].keys);
        }
        ++j;
      } else {
        remap[i] = static_cast<std::uint32_t>(out->names.size());
        out->names.push_back(k.names[i]);
        out->keys.push_back(k.keys[i]);
        ++i;
      }
    }
    // New type texts and owners join the sorted ones; the places of those
    // kept move up alike, so the kept indices stay in order.
    std::vector<std::string> new_types;
    for (const std::string& t : placed_types) {
      if (!std::binary_search(k.types.begin(), k.types.end(), t)) new_types.push_back(t);
    }
    std::vector<std::uint32_t> new_uids;
    for (const ReadKeys* r : placed_read) {
      if (!std::binary_search(k.uids.begin(), k.uids.end(), r->keys.uid)) new_uids.push_back(r->keys.uid);
    }
    const bool owners_moved = !new_uids.empty();
    const std::vector<std::uint32_t> type_moved = MergeSorted(k.types, std::move(new_types), out->types);
    const std::vector<std::uint32_t> owner_moved = MergeSorted(k.uids, std::move(new_uids), out->uids);
    for (std::size_t i = 0; i < n; ++i) {
      if (remap[i] == kGone) continue;
      EntryKeys& e = out->keys[remap[i]];
      e.type = type_moved[e.type];
      e.owner = owner_moved[e.owner];
    }
    for (std::size_t p = 0; p < placed.size(); ++p) {
      EntryKeys& e = out->keys[placed[p]];
      e.type = PlaceOf(out->types, placed_types[p]);
      e.owner = PlaceOf(out->uids, e.uid);
    }
    for (std::uint32_t i : k.recheck) {
      if (remap[i] != kGone) out->recheck.push_back(remap[i]);
    }
    for (std::size_t p = 0; p < placed.size(); ++p) {
      if (placed_read[p]->recheck) out->recheck.push_back(placed[p]);
    }
    std::sort(out->recheck.begin(), out->recheck.end());

    std::shared_ptr<const FolderKeys::Deleters> out_deleters;
    bool deleters_moved = false;
    if (deleters) {
      auto d = std::make_shared<FolderKeys::Deleters>();
      std::vector<std::uint32_t> added;
      for (const ReadKeys* r : placed_read) {
        if (r->deleter && !std::binary_search(deleters->uids.begin(), deleters->uids.end(), *r->deleter)) {
          added.push_back(*r->deleter);
        }
      }
      deleters_moved = !added.empty();
      const std::vector<std::uint32_t> moved = MergeSorted(deleters->uids, std::move(added), d->uids);
      d->of.assign(out->names.size(), 0);
      for (std::size_t i = 0; i < n; ++i) {
        if (remap[i] != kGone && deleters->of[i] != 0) d->of[remap[i]] = 1 + moved[deleters->of[i] - 1];
      }
      for (std::size_t p = 0; p < placed.size(); ++p) {
        if (placed_read[p]->deleter) d->of[placed[p]] = 1 + PlaceOf(d->uids, *placed_read[p]->deleter);
      }
      out_deleters = out->KeepDeleters(std::move(d));
    }

    for (const auto& [order_key, index] : k.Indices()) {
      const ListOrder steps = OrderOfKey(order_key);
      if (owners_moved && Compares(steps, ListKey::kOwner)) continue;
      if ((deleters_moved || !out_deleters) && Compares(steps, ListKey::kDeletedBy)) continue;
      auto patched = std::make_shared<FolderKeys::Index>();
      patched->owner_ranks = index->owner_ranks;
      const KeptOrder less(steps, *out, patched->owner_ranks, out_deleters.get());
      std::vector<std::uint32_t> kept;
      kept.reserve(index->order.size());
      for (std::uint32_t e : index->order) {
        if (remap[e] != kGone) kept.push_back(remap[e]);
      }
      std::vector<std::uint32_t> moved = placed;
      std::sort(moved.begin(), moved.end(), less);
      patched->order.resize(kept.size() + moved.size());
      std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), patched->order.begin(), less);
      patched->where.resize(out->names.size());
      for (std::size_t p = 0; p < patched->order.size(); ++p) {
        patched->where[patched->order[p]] = static_cast<std::uint32_t>(p);
      }
      out->KeepIndex(order_key, std::move(patched));
    }
    return out;
  }

  // The keys of every entry of the folder just read, the change log's mark
  // taken before the read; kept when nothing changed meanwhile. None when an
  // entry's status cannot be had: the read of the folder then reports it.
  std::shared_ptr<const FolderKeys> FillKeys(fswatcher::FolderChanges::Mark mark) {
    const auto& entries = s_.folder->Entries();
    auto k = std::make_shared<FolderKeys>();
    bool ok = entries.size() >= FolderNames::kMinEntries;
    if (ok) {
      // The folder read must be the one watched, not another moved to its
      // path meanwhile.
      std::optional<drives::FileInfo> self = s_.folder->Stat(".");
      ok = self && self->inode == stamp_->inode;
    }
    if (ok) {
      std::vector<std::string> names;
      names.reserve(entries.size());
      for (const auto& entry : entries) names.push_back(entry.name);
      std::sort(names.begin(), names.end());
      k->names.reserve(names.size());
      k->keys.reserve(names.size());
      std::map<std::string, std::uint32_t> types;
      std::vector<std::map<std::string, std::uint32_t>::iterator> type_of;
      std::map<std::uint32_t, std::uint32_t> uids;
      auto link = [this](const std::string& name) { return s_.folder->Stat(name); };
      k->SetChecked(FolderKeys::Clock::now());
      for (std::string& name : names) {
        const ReadKeys r = ReadEntry(name, mark, link);
        if (r.state == EntryRead::kGone) continue;  // gone since the read, as a fresh read leaves it out
        if (r.state == EntryRead::kFailed) {
          ok = false;
          break;
        }
        const EntryKeys& x = r.keys;
        const bool recheck = r.recheck;
        type_of.push_back(types.try_emplace(fileops::FileNameToFileType(name), 0).first);
        if (recheck) k->recheck.push_back(static_cast<std::uint32_t>(k->names.size()));
        uids.try_emplace(x.uid, 0);
        k->keys.push_back(x);
        k->names.push_back(std::move(name));
      }
      if (ok) {
        // Types and owners as their places in byte and numeric order.
        for (auto& [text, place] : types) {
          place = static_cast<std::uint32_t>(k->types.size());
          k->types.push_back(text);
        }
        for (auto& [uid, place] : uids) {
          place = static_cast<std::uint32_t>(k->uids.size());
          k->uids.push_back(uid);
        }
        for (std::size_t i = 0; i < k->names.size(); ++i) {
          k->keys[i].type = type_of[i]->second;
          k->keys[i].owner = uids.at(k->keys[i].uid);
        }
      }
    }
    if (!ok) {
      changes_.Unwatch(mark);
      return nullptr;
    }
    // Even when they are not kept (changed meanwhile, or too many), the keys
    // are as good as the read for this page.
    keys_.Keep(kept_key_, *stamp_, mark, k);
    return k;
  }

  // The deleters the entries' attributes name, read once for the kept keys
  // (a change of an attribute is an event of the change log). False when
  // the folder now at the path is not the one kept.
  bool ReadDeleters(const FolderKeys& k) {
    if (k.FindDeleters()) return true;
    if (!s_.folder) s_.folder.emplace(drives::OpenFolder(paths_, drive_, req_.root, abs_, repairer_));
    std::optional<drives::FileInfo> self = s_.folder->Stat(".");
    if (!self || self->inode != stamp_->inode) return false;
    auto d = std::make_shared<FolderKeys::Deleters>();
    d->of.reserve(k.names.size());
    std::map<std::uint32_t, std::uint32_t> uids;
    std::vector<std::int64_t> uid_of;
    uid_of.reserve(k.names.size());
    for (const std::string& name : k.names) {
      drives::FileInfo fi;
      fi.attr_delete_by = s_.folder->DeleteBy(name);
      const std::optional<std::string> deleter = TrashFields(fi, std::nullopt).second;
      std::optional<std::uint32_t> uid = deleter ? ParseUID(*deleter) : std::nullopt;
      uid_of.push_back(uid ? static_cast<std::int64_t>(*uid) : -1);
      if (uid) uids.try_emplace(*uid, 0);
    }
    for (auto& [uid, place] : uids) {
      place = static_cast<std::uint32_t>(d->uids.size());
      d->uids.push_back(uid);
    }
    for (std::int64_t uid : uid_of) d->of.push_back(uid < 0 ? 0 : 1 + uids.at(static_cast<std::uint32_t>(uid)));
    k.KeepDeleters(std::move(d));
    return true;
  }

  // The ranks of texts in byte order; equal texts share one.
  static std::vector<std::uint32_t> RanksOf(const std::vector<std::string>& texts) {
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> ranks;
    ranks.reserve(texts.size());
    for (const std::string& t : texts) {
      ranks.push_back(static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin()));
    }
    return ranks;
  }

  // The full names an order by owner or deleter compares, read for this
  // request, and their ranks.
  struct NameRanks {
    std::vector<std::string> owners;   // per index of the keys' uids
    std::vector<std::string> deleters;  // per Deleters::of value
    std::vector<std::uint32_t> owner_ranks, deleter_ranks;
    const FolderKeys::Deleters* of = nullptr;
  };

  // One field of an entry and the cursor, as ByField compares them.
  int ByCursor(ListKey key, const FolderKeys& k, const NameRanks& names, std::uint32_t i,
               const std::string& cursor_type) const {
    const EntryKeys& a = k.keys[i];
    const ListCursor& c = *req_.cursor;
    switch (key) {
      case ListKey::kName:
        return CompareText(k.names[i], c.name);
      case ListKey::kSize:
        return Sign(a.size, c.size);
      case ListKey::kType:
        return CompareText(k.types[a.type], cursor_type);
      case ListKey::kIsDir:
        return Sign(a.is_dir, c.is_dir);
      case ListKey::kOwner:
        // The cursor carries no owner nor deleter: it stands as the empty
        // name.
        return CompareText(names.owners[a.owner], std::string_view());
      case ListKey::kBirthTime:
        return Sign(a.b_time, FromMicros(c.birth_time_micros));
      case ListKey::kModifyTime:
        return Sign(a.m_time, FromMicros(c.modify_time_micros));
      case ListKey::kDeleteTime:
        return 0;  // no trash folder is kept: no entry has one
      case ListKey::kDeletedBy:
        return CompareText(names.deleters[names.of->of[i]], std::string_view());
    }
    return 0;
  }

  // The entries of the kept keys in the request's order, with the owners'
  // full names ranked as `owner_ranks` says.
  std::shared_ptr<const FolderKeys::Index> BuildIndex(const FolderKeys& k, const NameRanks& names,
                                                      std::vector<std::uint32_t> ranks) const {
    auto index = std::make_shared<FolderKeys::Index>();
    index->order.resize(k.names.size());
    std::iota(index->order.begin(), index->order.end(), 0u);
    const KeptOrder less(req_.order, k, ranks, names.of);
    std::sort(index->order.begin(), index->order.end(), less);
    index->where.resize(k.names.size());
    for (std::size_t p = 0; p < index->order.size(); ++p) index->where[index->order[p]] = static_cast<std::uint32_t>(p);
    index->owner_ranks = std::move(ranks);
    return index;
  }

  // The page from the kept keys: the place after the cursor found in the
  // order's index, and the shown entries from there. Nothing is read.
  void PageFromKeys(std::shared_ptr<const FolderKeys> keys) {
    const FolderKeys& k = *keys;
    NameRanks names;
    if (by_owner_) {
      names.owners.reserve(k.uids.size());
      for (std::uint32_t uid : k.uids) names.owners.push_back(FullName(uid));
      names.owner_ranks = RanksOf(names.owners);
    }
    std::shared_ptr<const FolderKeys::Deleters> deleters;
    if (by_deleter_) {
      deleters = k.FindDeleters();
      names.of = deleters.get();
      names.deleters.emplace_back();  // no deleter: the empty name
      for (std::uint32_t uid : deleters->uids) names.deleters.push_back(FullName(uid));
      names.deleter_ranks = RanksOf(names.deleters);
    }
    // The index holds while the names rank as they did when it was built.
    std::vector<std::uint32_t> ranks = names.owner_ranks;
    if (by_deleter_) {
      ranks.push_back(std::numeric_limits<std::uint32_t>::max());
      ranks.insert(ranks.end(), names.deleter_ranks.begin(), names.deleter_ranks.end());
    }
    const std::string order_key = OrderKey(req_.order);
    std::shared_ptr<const FolderKeys::Index> index = k.FindIndex(order_key, ranks);
    if (!index) index = k.KeepIndex(order_key, BuildIndex(k, names, std::move(ranks)));
    const std::vector<std::uint32_t>& order = index->order;

    bool shown_dirs = true;
    std::vector<char> shown_types(k.types.size(), 1);
    if (req_.types) {
      shown_dirs = req_.types->count("folder") > 0;
      for (std::size_t t = 0; t < k.types.size(); ++t) {
        shown_types[t] = req_.types->count(k.types[t].empty() ? "others" : k.types[t]) > 0;
      }
    }
    auto shown = [&](std::uint32_t i) { return k.keys[i].is_dir ? shown_dirs : shown_types[k.keys[i].type] != 0; };

    std::size_t at = 0;
    if (req_.cursor) {
      // The cursor's entry while it is still there and shown; else where its
      // keys would stand.
      const std::string& name = req_.cursor->name;
      auto it = std::lower_bound(k.names.begin(), k.names.end(), name);
      const auto i = static_cast<std::uint32_t>(it - k.names.begin());
      if (it != k.names.end() && *it == name && shown(i)) {
        at = index->where[i] + 1;
      } else {
        const std::string cursor_type = fileops::FileNameToFileType(name);
        auto by = [&](ListKey key, std::uint32_t x, std::uint32_t) { return ByCursor(key, k, names, x, cursor_type); };
        at = static_cast<std::size_t>(
            std::partition_point(order.begin(), order.end(),
                                 [&](std::uint32_t e) { return CompareInOrder(req_.order, e, e, by) < 0; }) -
            order.begin());
      }
    }
    const std::size_t limit = req_.limit > 0 ? static_cast<std::size_t>(req_.limit) : order.size();
    for (; at < order.size(); ++at) {
      const std::uint32_t i = order[at];
      if (!shown(i)) continue;
      if (s_.listed.size() == limit) {
        more_ = true;
        break;
      }
      ListedEntry& e = s_.listed.emplace_back();
      e.entry = i;
      TakeKeys(e, k.keys[i]);
      s_.page_at.push_back(static_cast<std::uint32_t>(s_.page_at.size()));
    }
    s_.kept = std::shared_ptr<const FolderNames::Names>(keys, &k.names);
    s_.keys = std::move(keys);
  }


  void ReadFolder(model::Time read_start) {
    const auto& entries = s_.folder->Entries();
    if (keepable_ && stamp_ && entries.size() >= FolderNames::kMinEntries && names_.Settled(*stamp_, read_start)) {
      auto names = std::make_shared<FolderNames::Names>();
      names->reserve(entries.size());
      for (const auto& entry : entries) names->push_back(entry.name);
      std::sort(names->begin(), names->end());
      names_.Keep(kept_key_, *stamp_, std::move(names));
    }
    if (trash_) top_ = ReadTrashRoot(paths_, drive_, req_.root, req_.path, log_);
    std::vector<ListedEntry>& listed = s_.listed;
    listed.resize(entries.size());
    shown_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ListedEntry& e = listed[i];
      e.entry = static_cast<std::uint32_t>(i);
      if (by_type_) e.type_rank = types_.Id(fileops::FileNameToFileType(entries[i].name));
      shown_.push_back(static_cast<std::uint32_t>(i));
    }
    if (by_status_) StatAll();
    for (std::uint32_t i : shown_) {
      ListedEntry& e = listed[i];
      if (by_owner_) e.owner_rank = full_names_.Id(FullName(e.uid));
      if (by_deleter_) {
        ReadDeleter(e);
        e.deleter_rank = full_names_.Id(e.has_deleter ? FullName(e.deleter_uid) : std::string());
      }
    }
    PlaceCursor();
    RankTexts();
    CutPage();
    if (trash_) {
      for (std::uint32_t i : s_.page_at) ReadDeleter(listed[i]);
    }
  }

  // The first `want` shown entries after the cursor, in order, into the
  // page: a heap of that size holds the best so far while the entries go by
  // (a page that takes everything is sorted whole). How many come after the
  // cursor.
  template <class Less>
  std::size_t SelectPage(std::size_t want, const Less& less) {
    std::vector<std::uint32_t>& page_at = s_.page_at;
    page_at.clear();
    const bool whole = want >= shown_.size();
    std::size_t after = 0;
    for (std::uint32_t i : shown_) {
      if (cursor_ && Order(i, *cursor_) <= 0) continue;
      ++after;
      if (whole) {
        page_at.push_back(i);
      } else if (page_at.size() < want) {
        page_at.push_back(i);
        std::push_heap(page_at.begin(), page_at.end(), less);
      } else if (less(i, page_at.front())) {
        std::pop_heap(page_at.begin(), page_at.end(), less);
        page_at.back() = i;
        std::push_heap(page_at.begin(), page_at.end(), less);
      }
    }
    if (whole) {
      std::sort(page_at.begin(), page_at.end(), less);
    } else {
      std::sort_heap(page_at.begin(), page_at.end(), less);
    }
    return after;
  }

  // The cursor carries no owner, deleter or delete time, and its times are
  // cut to microseconds: while the cursor's entry is still there it is the
  // cursor, so that a walk neither repeats nor skips entries.
  void PlaceCursor() {
    if (!req_.cursor) return;
    const ListCursor& token = *req_.cursor;
    if (by_status_) {
      for (std::uint32_t i : shown_) {
        if (s_.NameOf(s_.listed[i]) == token.name) {
          cursor_ = i;
          return;
        }
      }
    }
    s_.cursor_name = token.name;
    ListedEntry& e = s_.listed.emplace_back();
    e.entry = kCursorEntry;
    e.state = ListedEntry::State::kPresent;
    e.is_dir = token.is_dir;
    e.b_time = FromMicros(token.birth_time_micros);
    e.m_time = FromMicros(token.modify_time_micros);
    e.size = token.size;
    if (by_type_) e.type_rank = types_.Id(fileops::FileNameToFileType(s_.cursor_name));
    if (by_owner_ || by_deleter_) e.owner_rank = e.deleter_rank = full_names_.Id(std::string());
    cursor_ = static_cast<std::uint32_t>(s_.listed.size() - 1);
  }

  // Every entry has a type id when the order reads types; owners and
  // deleters are read for the shown entries and the cursor alone.
  void RankTexts() {
    if (by_type_) {
      const std::vector<std::uint32_t> rank = types_.Ranks();
      for (ListedEntry& e : s_.listed) e.type_rank = rank[e.type_rank];
    }
    if (by_owner_ || by_deleter_) {
      const std::vector<std::uint32_t> rank = full_names_.Ranks();
      auto to_rank = [&](ListedEntry& e) {
        if (by_owner_) e.owner_rank = rank[e.owner_rank];
        if (by_deleter_) e.deleter_rank = rank[e.deleter_rank];
      };
      for (std::uint32_t i : shown_) to_rank(s_.listed[i]);
      if (cursor_ && s_.listed[*cursor_].entry == kCursorEntry) to_rank(s_.listed[*cursor_]);
    }
  }

  void CutPage() {
    std::vector<std::uint32_t>& page_at = s_.page_at;
    const std::int64_t limit = req_.limit;
    for (;;) {
      // One entry beyond the page tells whether a next page exists.
      const std::size_t want = limit > 0 ? static_cast<std::size_t>(limit) + (by_status_ ? 0 : 1) : shown_.size();
      std::size_t after = 0;
      if (by_name_) {
        // Names alone: they differ within a folder, so they decide at once.
        after = SelectPage(want, [this](std::uint32_t a, std::uint32_t b) {
          const std::string& x = s_.NameOf(s_.listed[a]);
          const std::string& y = s_.NameOf(s_.listed[b]);
          return name_desc_ ? y < x : x < y;
        });
      } else {
        after = SelectPage(want, [this](std::uint32_t a, std::uint32_t b) { return Order(a, b) < 0; });
      }
      more_ = limit > 0 && static_cast<std::size_t>(limit) < after;
      if (by_status_) break;
      bool vanished = false;
      for (std::uint32_t i : page_at) {
        ReadStatus(s_.listed[i]);
        vanished = vanished || s_.listed[i].state != ListedEntry::State::kPresent;
      }
      // An entry gone since the read: the long way, over the status of all.
      if (!vanished) break;
      StatAll();
    }
    if (limit > 0 && page_at.size() > static_cast<std::size_t>(limit)) page_at.resize(static_cast<std::size_t>(limit));
  }

  const zdpath::ServicePaths& paths_;
  const drives::Drive& drive_;
  drives::NFSPermissionRepairer* const repairer_;  // none: no repair
  const ListRequest& req_;
  FolderNames& names_;
  KeptFolderKeys& keys_;
  fswatcher::FolderChanges& changes_;
  const std::chrono::nanoseconds status_age_;
  const vask::logger::Logger& log_;
  ListPage::State& s_;
  const bool trash_;
  const std::string abs_;
  // The order needs the status of every entry unless it reads names alone;
  // a type filter and a whole listing need it anyway.
  bool by_status_ = false, by_owner_ = false, by_deleter_ = false, by_type_ = false;
  bool by_name_ = true, name_desc_ = false;
  bool keepable_ = false;  // a page in name order that the kept names may give
  std::optional<TrashRoot> top_;
  std::vector<std::uint32_t> shown_;  // indices into listed of the entries that may be shown
  TextRanks types_, full_names_;
  std::optional<std::uint32_t> cursor_;  // index into listed
  bool more_ = false;
  std::string kept_key_;
  std::optional<FolderStamp> stamp_;
  zdpath::UniqueFd kept_dir_;  // the folder, opened beneath the drive root without being read
};

}  // namespace

ListOrder ParseListOrder(std::string_view order_by, const vask::logger::Logger& log) {
  static const std::pair<std::string_view, ListKey> kKeys[] = {
      {"name", ListKey::kName},           {"size", ListKey::kSize},
      {"type", ListKey::kType},           {"isDir", ListKey::kIsDir},
      {"owner", ListKey::kOwner},         {"birthTime", ListKey::kBirthTime},
      {"modifyTime", ListKey::kModifyTime}, {"deleteTime", ListKey::kDeleteTime},
      {"deletedBy", ListKey::kDeletedBy}};
  ListOrder steps;
  for (const auto& [field, desc] : OrderFields(order_by)) {
    auto it = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const auto& k) { return k.first == field; });
    if (it == std::end(kKeys)) {
      log.Warnf("got unexpected sorting field '{}'", field);
      continue;
    }
    steps.push_back({it->second, desc});
  }
  return steps;
}

std::string ItemCategory(const std::string& name, bool is_dir) {
  if (is_dir) return "folder";
  std::string t = fileops::FileNameToFileType(name);
  return t.empty() ? "others" : t;
}

std::optional<TrashRoot> ReadTrashRoot(const zdpath::ServicePaths& paths, const drives::Drive& drive,
                                       const model::drivepath::RootType& root, const std::string& path,
                                       const vask::logger::Logger& log) {
  auto elems = zdpath::Elements(zdpath::ToAbsolute(path));
  if (elems.empty()) return std::nullopt;
  try {
    drives::FileInfo fi = drives::StatFile(paths, drive, root, "/" + elems.front());
    return TrashRoot{fi.c_time, fi.attr_delete_by};
  } catch (const std::exception& e) {
    log.Warnf("failed to get trash root info for {}: {}", path, e.what());
    return std::nullopt;
  }
}

std::pair<model::Time, std::optional<std::string>> TrashFields(const drives::FileInfo& fi,
                                                               const std::optional<TrashRoot>& top) {
  const bool from_top = top && top->delete_by;
  return {from_top ? top->c_time : fi.c_time, from_top ? top->delete_by : fi.attr_delete_by};
}

ListPage::ListPage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ListPage::ListPage(ListPage&&) noexcept = default;
ListPage& ListPage::operator=(ListPage&&) noexcept = default;
ListPage::~ListPage() = default;

std::size_t ListPage::Size() const { return state_->page_at.size(); }

ListItem ListPage::Item(std::size_t k) const {
  const ListedEntry& e = state_->listed[state_->page_at[k]];
  ListItem item;
  item.name = state_->NameOf(e);
  item.extension_size = e.extension_size;
  item.is_dir = e.is_dir;
  item.is_symlink = e.is_symlink;
  item.b_time = e.b_time;
  item.m_time = e.m_time;
  item.size = e.size;
  item.uid = e.uid;
  item.inode = e.inode;
  if (state_->trash) {
    item.delete_time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(e.delete_ns));
    if (e.has_deleter) item.deleter_uid = e.deleter_uid;
  }
  if (state_->keys) item.type = &state_->keys->types[state_->keys->keys[e.entry].type];
  return item;
}

const std::optional<ListCursor>& ListPage::Next() const { return state_->next; }

Listing::Listing(const zdpath::ServicePaths& paths, vask::logger::Logger log, std::size_t kept_names,
                 std::chrono::nanoseconds settle, std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer,
                 std::chrono::nanoseconds status_age)
    : paths_(paths),
      log_(std::move(log)),
      nfs_repairer_(std::move(nfs_repairer)),
      status_age_(status_age),
      names_(std::make_unique<FolderNames>(kept_names, settle)),
      // Every kept folder holds a watch and one for each of its subfolders
      // (beyond that, subfolders are compared at every request), and a few
      // more are in the middle of a read.
      changes_(std::make_unique<fswatcher::FolderChanges>(kept_names / kEntriesPerWatch + kWatchesInRead)),
      keys_(std::make_unique<KeptFolderKeys>(kept_names, *changes_)) {}

Listing::~Listing() = default;

ListPage Listing::List(const drives::Drive& drive, const ListRequest& request) const {
  auto state = std::make_unique<ListPage::State>();
  PageReader(paths_, drive, nfs_repairer_.get(), request, *names_, *keys_, *changes_, status_age_, log_, *state).Read();
  return ListPage(std::move(state));
}

std::size_t Listing::KeptNames() const { return names_->KeptEntries(); }

std::size_t Listing::KeptKeys() const { return keys_->KeptEntries(); }

}  // namespace sundrel::filebrowser
