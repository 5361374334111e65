/*
 * Edits the passwd, group and shadow files of one folder as lists of colon-separated lines. Each
 * change loads the files it needs, makes its checks on the lists in memory, and only then writes,
 * so a refused change leaves the files as they were. The order of the writes matters: an account
 * gets its shadow line before passwd shows it, and leaves passwd before its other lines go.
 * Nothing here locks the files, and nothing is cached between calls.
 */
#include "platform/zdcd/accounts.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;

namespace {

// The ids Add may hand out, both ends included.
constexpr unsigned kFirstUid = 1000;
constexpr unsigned kLastUid = 59999;

// Empty fields are kept, so "a::b" gives three and Join with ':' restores the line exactly. Even
// an empty line gives one empty field, so f[0] always exists.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = line.find(':', start);
    out.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

std::string Join(const std::vector<std::string>& fields, char sep) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += sep;
    out += fields[i];
  }
  return out;
}

std::string NameOf(const std::string& line) { return line.substr(0, line.find(':')); }

// Gives 0 for a missing or non-numeric field as well as for a real 0. In Add such a 0 blocks no
// id, as it lies below kFirstUid.
unsigned NumberField(const std::vector<std::string>& f, std::size_t i) {
  if (f.size() <= i) return 0;
  try {
    return static_cast<unsigned>(std::stoul(f[i]));
  } catch (...) {
    return 0;
  }
}

// The shadow file dates a password change in whole days: 1641600000 s / 86400 = 19000.
long DaysSinceEpoch() { return static_cast<long>(::time(nullptr) / 86400); }

}  // namespace

bool AccountFilesAreCopies(const std::string& dir, const std::string& copies) {
  for (const char* name : {"passwd", "group", "shadow"}) {
    struct stat a {}, b {};
    std::string in_dir = dir + "/" + name, in_copies = copies + "/" + name;
    if (::stat(in_dir.c_str(), &a) != 0 || ::stat(in_copies.c_str(), &b) != 0) return false;
    // A bind mount shows the same device and inode as its source, whereas a mere copy with equal
    // content has another inode.
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  }
  return true;
}

bool IsAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// A missing file reads as no lines, but any other failure throws, including a symbolic link, which
// O_NOFOLLOW refuses. Blank lines are dropped, so the next Write of the list removes them from the
// file too.
std::vector<std::string> AccountFiles::Read(const char* file) const {
  std::string path = dir_ + "/" + file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw errors::Internal(fmt::format("read {}: {}", path, std::strerror(errno)));
  }
  vask::files::UniqueFd owned(fd);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(owned.Get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errors::Internal(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Writing into the existing file keeps its inode, owner and mode; create_mode counts only when the
// file has to be created. There is no O_TRUNC, as that would show readers an empty file before the
// new text arrives.
void AccountFiles::Write(const char* file, const std::vector<std::string>& lines, unsigned create_mode) const {
  std::string path = dir_ + "/" + file;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, create_mode);
  if (fd < 0) throw errors::Internal(fmt::format("write {}: {}", path, std::strerror(errno)));
  vask::files::UniqueFd owned(fd);
  // Others reading the file (look-ups of the program under test) see the
  // new text over the old, then the cut; the whole text goes in one write.
  std::size_t done = 0;
  while (done < text.size()) {
    // The explicit offset lets a short write resume where it stopped: after 100 of 250 bytes, the
    // next call writes 150 bytes at offset 100.
    ssize_t n = ::pwrite(owned.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errors::Internal(fmt::format("write {}: {}", path, std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The cut removes what is left of a longer old text: 90 new bytes over 120 old ones leave a tail
  // of 30.
  if (::ftruncate(owned.Get(), static_cast<off_t>(text.size())) != 0 || ::fsync(owned.Get()) != 0) {
    throw errors::Internal(fmt::format("write {}: {}", path, std::strerror(errno)));
  }
}

std::optional<AccountFiles::Account> AccountFiles::Find(const std::string& name) const {
  for (const auto& line : Read("passwd")) {
    auto f = Fields(line);
    if (f[0] == name) return Account{name, NumberField(f, 2), NumberField(f, 3)};
  }
  return std::nullopt;
}

std::string AccountFiles::PasswordHash(const std::string& name) const {
  for (const auto& line : Read("shadow")) {
    auto f = Fields(line);
    if (f[0] == name && f.size() > 1) return f[1];
  }
  throw errors::NotFound(fmt::format("account {} has no shadow entry", name));
}

// Takes a finished hash and stores it verbatim. The name must be free in both passwd and group,
// since the account gets a group of the same name.
AccountFiles::Account AccountFiles::Add(const std::string& name, const std::string& password_hash) {
  if (!IsAccountName(name)) throw errors::Invalid(fmt::format("user name {:?} is not valid", name));
  auto passwd = Read("passwd");
  auto group = Read("group");
  auto shadow = Read("shadow");
  std::set<unsigned> uids, gids;
  for (const auto& line : passwd) {
    auto f = Fields(line);
    if (f[0] == name) throw errors::Conflict(fmt::format("user {} exists already", name));
    uids.insert(NumberField(f, 2));
  }
  for (const auto& line : group) {
    auto f = Fields(line);
    if (f[0] == name) throw errors::Conflict(fmt::format("group {} exists already", name));
    gids.insert(NumberField(f, 2));
  }
  // User and group share one number, so it must be free in both sets: with 1000 taken in either,
  // the search moves on to 1001.
  unsigned uid = kFirstUid;
  while (uid <= kLastUid && (uids.contains(uid) || gids.contains(uid))) ++uid;
  if (uid > kLastUid) throw errors::Internal("no free user id left");
  passwd.push_back(fmt::format("{}:x:{}:{}::/nonexistent:/usr/sbin/nologin", name, uid, uid));
  group.push_back(fmt::format("{}:x:{}:", name, uid));
  // A shadow line left over under this name would otherwise stand before the new one, and
  // PasswordHash returns the first match.
  std::erase_if(shadow, [&](const std::string& l) { return NameOf(l) == name; });
  shadow.push_back(
      fmt::format("{}:{}:{}:0:99999:7:::", name, password_hash.empty() ? "!" : password_hash, DaysSinceEpoch()));
  // Shadow first: an account that shows in passwd has its shadow entry.
  Write("shadow", shadow, 0640);
  Write("group", group, 0644);
  Write("passwd", passwd, 0644);
  return Account{name, uid, uid};
}

void AccountFiles::Remove(const std::string& name) {
  auto passwd = Read("passwd");
  auto before = passwd.size();
  std::erase_if(passwd, [&](const std::string& l) { return NameOf(l) == name; });
  if (passwd.size() == before) throw errors::NotFound(fmt::format("user {} does not exist", name));
  auto group = Read("group");
  std::erase_if(group, [&](const std::string& l) { return NameOf(l) == name; });
  // Takes the name out of the member lists: without bob, "staff:x:50:bob,dave" becomes
  // "staff:x:50:dave". Lines with fewer than four fields have no such list and stay as they are.
  for (auto& line : group) {
    auto f = Fields(line);
    if (f.size() < 4) continue;
    std::vector<std::string> kept;
    std::stringstream ss(f[3]);
    for (std::string m; std::getline(ss, m, ',');) {
      if (m != name) kept.push_back(m);
    }
    f[3] = Join(kept, ',');
    line = Join(f, ':');
  }
  auto shadow = Read("shadow");
  std::erase_if(shadow, [&](const std::string& l) { return NameOf(l) == name; });
  // Passwd goes first, the reverse of Add, so that the account stops showing before its group and
  // shadow lines disappear.
  Write("passwd", passwd, 0644);
  Write("group", group, 0644);
  Write("shadow", shadow, 0640);
}

void AccountFiles::Rename(const std::string& from, const std::string& to) {
  if (!IsAccountName(to)) throw errors::Invalid(fmt::format("user name {:?} is not valid", to));
  // Without this case, the check below would find the account's own line and report a conflict.
  if (from == to) {
    if (!Find(from)) throw errors::NotFound(fmt::format("user {} does not exist", from));
    return;
  }
  auto passwd = Read("passwd");
  auto group = Read("group");
  auto shadow = Read("shadow");
  bool found = false;
  for (const auto& line : passwd) {
    if (NameOf(line) == to) throw errors::Conflict(fmt::format("user {} exists already", to));
    if (NameOf(line) == from) found = true;
  }
  if (!found) throw errors::NotFound(fmt::format("user {} does not exist", from));
  for (const auto& line : group) {
    if (NameOf(line) == to) throw errors::Conflict(fmt::format("group {} exists already", to));
  }
  // Changes the name field and leaves the ids, the home and the hash alone. Only in group is the
  // fourth field a member list; in passwd it is the group id and in shadow an age limit, hence the
  // flag.
  auto rename = [&](std::vector<std::string>& lines, bool members) {
    for (auto& line : lines) {
      auto f = Fields(line);
      if (f[0] == from) f[0] = to;
      if (members && f.size() >= 4) {
        std::vector<std::string> list;
        std::stringstream ss(f[3]);
        for (std::string m; std::getline(ss, m, ',');) list.push_back(m == from ? to : m);
        f[3] = Join(list, ',');
      }
      line = Join(f, ':');
    }
  };
  rename(passwd, false);
  rename(group, true);
  rename(shadow, false);
  // As in Add, the shadow line carries the new name before passwd does.
  Write("shadow", shadow, 0640);
  Write("group", group, 0644);
  Write("passwd", passwd, 0644);
}

// Passwd decides whether the account exists; a missing shadow line is no error and is added at the
// end.
void AccountFiles::SetPasswordHash(const std::string& name, const std::string& hash) {
  if (!Find(name)) throw errors::NotFound(fmt::format("user {} does not exist", name));
  auto shadow = Read("shadow");
  bool found = false;
  for (auto& line : shadow) {
    auto f = Fields(line);
    if (f[0] != name) continue;
    found = true;
    // A short line is padded so that fields 1 and 2 can be set: "bob" becomes "bob:!:19000" when
    // locked on day 19000. Fields after the third are kept.
    if (f.size() < 3) f.resize(3);
    f[1] = hash.empty() ? "!" : hash;
    f[2] = std::to_string(DaysSinceEpoch());
    line = Join(f, ':');
  }
  if (!found) shadow.push_back(fmt::format("{}:{}:{}:0:99999:7:::", name, hash.empty() ? "!" : hash, DaysSinceEpoch()));
  Write("shadow", shadow, 0640);
}

}  // namespace sundrel::platform::zdcd
