/*
 * Fills and renders trash entries. FillInfo first asks FindDeletedBy for a deleter recorded on the
 * trash path or above it, then runs FillEntry on the folder's own entry and on each listed item,
 * using that deleter when there is one. Errors are collected along the way and thrown after the
 * last entry, so a caller that catches them still has the filled data. Account names from the
 * system are turned into full names through the OwnerMap.
 */
#include "internal/model/trash.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/xattr/xattr.h"
#include "pkg/osext/osext.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

using vask::errors::Error;
using vask::errors::Kind;

std::string LookupUsernameByUID(const std::string& uid_text) {
  char* end = nullptr;
  errno = 0;
  unsigned long uid = std::strtoul(uid_text.c_str(), &end, 10);
  // strtoul stops at the first character it can't read, so "12a" leaves end on 'a' and is refused.
  // Empty text would leave *end at '\0' and needs its own test; errno catches overflow of unsigned
  // long, and the last test keeps the cast to uid_t from cutting off high bits.
  if (uid_text.empty() || errno != 0 || end == nullptr || *end != '\0' || uid > 0xffffffffUL) {
    throw Error(Kind::kInvalid, fmt::format("invalid user id {:?}", uid_text));
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit. The size is just a first guess, since the
  // loop below doubles the buffer for as long as ERANGE comes back.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &out)) == ERANGE) buf.resize(buf.size() * 2);
  // getpwuid_r returns its error number instead of setting errno. An unknown id is no error to it:
  // rc is 0 and out stays null.
  if (rc != 0) throw Error(Kind::kInternal, fmt::format("user: lookup userid {}: {}", uid_text, std::strerror(rc)));
  if (out == nullptr) throw Error(Kind::kNotFound, fmt::format("user: unknown userid {}", uid_text));
  // pw_name points into buf, so the name must be copied into the returned string before buf goes
  // away.
  return out->pw_name;
}

namespace {

std::string GetDeletedFrom(const std::string& path) {
  try {
    return xattr::Get(path, kXattrDeleteFrom);
  } catch (const std::exception& e) {
    throw Error("get deleted from err", e);
  }
}

std::string GetDeletedBy(const std::string& path) {
  std::string uid;
  try {
    uid = xattr::Get(path, kXattrDeleteBy);
  } catch (const std::exception& e) {
    throw Error("get deleted by err", e);
  }
  try {
    return LookupUsernameByUID(uid);
  } catch (const std::exception& e) {
    throw Error("get deleted by err: lookup user", e);
  }
}

UserFullName Lookup(const OwnerMap& owners, const std::string& name) {
  auto f = owners.find(name);
  return f == owners.end() ? UserFullName{} : f->second;
}

// Fills one entry; returns the failures that matter (owner and change time).
void FillEntry(TrashItem& t, const OwnerMap& owners, const UserFullName& deleter, ErrorList& errs) {
  try {
    t.item.owner = Lookup(owners, osext::GetOwner(t.item.path));
  } catch (const std::exception& e) {
    errs.Add(e);
    t.item.owner = Lookup(owners, "");
  }
  try {
    t.deleted_at = osext::GetChangeTime(t.item.path);
  } catch (const std::exception& e) {
    errs.Add(e);
    t.deleted_at = Time{};
  }
  // A missing origin attribute is not reported; the field is just left empty. The same holds for
  // the deleter below, unlike owner and change time.
  try {
    t.deleted_from = GetDeletedFrom(t.item.path);
  } catch (const std::exception&) {
    t.deleted_from.clear();
  }
  if (!deleter.IsEmpty()) {
    t.deleted_by = deleter;
    return;
  }
  try {
    t.deleted_by = Lookup(owners, GetDeletedBy(t.item.path));
  } catch (const std::exception&) {
    t.deleted_by = Lookup(owners, "");
  }
}

std::string FindDeletedBy(zdpath::DrivePath& drive, const std::string& trash_path) {
  std::optional<zdpath::DriveFilePath> file;
  try {
    file = drive.ParseFilePath(trash_path);
  } catch (const std::exception&) {
    return {};
  }
  // Tries the path itself, then each parent, and stops at the first readable deleter. For the file
  // path "/a/b" that means "/a/b", then "/a"; the root itself is not tried.
  while (!file->FilePath().empty() && file->FilePath() != "/") {
    try {
      return GetDeletedBy(file->String());
    } catch (const std::exception&) {
    }
    file = file->Dir();
  }
  return {};
}

}  // namespace

View TrashItem::ToBrief() const {
  View v = item.ToBrief();
  v["deletedAt"] = TimeOrNull(deleted_at);
  v["deletedFrom"] = deleted_from;
  v["deletedBy"] = deleted_by.ToView();
  return v;
}

std::string TrashItem::MarshalJSON() const { return vask::meta::Marshal(ToBrief()); }

View Trash::ToBrief() const {
  return ListingBrief(entry, items, num_dirs, num_files);
}

void Trash::FillInfo(zdpath::DrivePath& drive, const OwnerMap& owners) {
  UserFullName deleter = Lookup(owners, FindDeletedBy(drive, entry.item.path));
  std::vector<Error> all;
  auto fill = [&](TrashItem& t) {
    ErrorList errs;
    FillEntry(t, owners, deleter, errs);
    for (const auto& e : errs.Errors()) all.push_back(Error(fmt::format("file path {}", t.item.path), e));
  };
  fill(entry);
  for (auto& c : items) fill(c);
  // A lone failure keeps its own error type; two or more are wrapped together. One entry can add
  // two, for owner and for change time.
  if (all.size() == 1) throw all.front();
  if (!all.empty()) throw CombinedError(std::move(all));
}

// Rewrites just the item paths; deleted_from stays as it is. FillInfo reads the file system
// through item.path, so a mapping to any other kind of path has to come after it.
void Trash::MapPath(const PathFunc& f) {
  entry.item.path = f(entry.item.path);
  for (auto& c : items) c.item.path = f(c.item.path);
}

}  // namespace sundrel::model
