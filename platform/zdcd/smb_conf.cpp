/*
 * Renders a complete smb.conf from share documents and writes files by rename. RenderSmbConf
 * passes each document through ShareFromDocument, which parses and checks it, and adds text only
 * after all documents and the personal drives' settings have been accepted, so bad input throws
 * before there is any output. The checks carry the rendering: names and paths are pasted into the
 * text without escaping. WriteFileByRename is independent of the rest and writes any text it is
 * given.
 */
#include "platform/zdcd/smb_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;
using nlohmann::json;

namespace {

constexpr std::string_view kLegacyServicePath = "/srv/.sundrel";
constexpr std::string_view kVolumePrefix = "/volume/";
constexpr std::string_view kServiceSuffix = "/.srv/.sundrel";

// A name that can stand in a section header and in a quoted list item: no
// control character, none of `[]%"',` and no blank at either end.
void CheckName(std::string_view what, const std::string& name) {
  if (name.empty()) throw errors::Invalid(fmt::format("{} is empty", what));
  for (unsigned char c : name) {
    // Brackets would break the section header, quotes and commas the user lists, and "%" starts a
    // Samba substitution such as "%U". The unsigned type matters: bytes of UTF-8 letters are 0x80
    // and above and pass, while as signed values they would count as below 0x20.
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '%' || c == '"' || c == '\'' || c == ',') {
      throw errors::Invalid(fmt::format("{} {:?} holds a character SMB cannot take", what, name));
    }
  }
  if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t') {
    throw errors::Invalid(fmt::format("{} {:?} begins or ends with a blank", what, name));
  }
}

bool SinglePathElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

void CheckRootPath(const std::string& root) {
  if (root == kLegacyServicePath) return;
  // The size must exceed prefix plus suffix, 8 + 14 = 22, which also means the pool name is not
  // empty. "/volume/.srv/.sundrel" has 21 characters and satisfies both the prefix and the suffix
  // test by sharing one slash; without the size test the length computed below would wrap around.
  if (root.size() > kVolumePrefix.size() + kServiceSuffix.size() && root.starts_with(kVolumePrefix) &&
      root.ends_with(kServiceSuffix)) {
    // For "/volume/p1/.srv/.sundrel", 24 characters long, this takes 24 - 8 - 14 = 2 characters
    // from position 8: "p1".
    const std::string pool =
        root.substr(kVolumePrefix.size(), root.size() - kVolumePrefix.size() - kServiceSuffix.size());
    // A line break in the pool name would start a new line of the configuration, since the root
    // becomes part of a "path =" line.
    bool printable = std::none_of(pool.begin(), pool.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (SinglePathElement(pool) && printable) return;
  }
  throw errors::Invalid(fmt::format("root_path {:?} is no service folder of a pool", root));
}

void CheckUser(const std::string& name) {
  CheckName("user name", name);
  // "@staff", "+staff" and "&staff" name every member of a group.
  if (name.front() == '@' || name.front() == '+' || name.front() == '&') {
    throw errors::Invalid(fmt::format("user name {:?} would name a group", name));
  }
}

// A missing key and a null both mean an empty list. Any other value that is not a list is refused,
// and one bad entry refuses the whole document rather than being skipped.
std::vector<std::string> Users(const json& share, const char* key) {
  std::vector<std::string> out;
  auto it = share.find(key);
  if (it == share.end() || it->is_null()) return out;
  if (!it->is_array()) throw errors::Invalid(fmt::format("{} is no list", key));
  for (const auto& u : *it) {
    if (!u.is_string()) throw errors::Invalid(fmt::format("{} holds a value that is no name", key));
    const std::string name = u.get<std::string>();
    CheckUser(name);
    out.push_back(name);
  }
  return out;
}

// The quotes keep a name with a blank together as one item: ann and bob b become "ann", "bob b".
// This relies on CheckName having refused names that contain quotes.
std::string Quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += '"' + n + '"';
  }
  return out;
}

}  // namespace

SmbShare ShareFromDocument(std::string_view document) {
  // With exceptions switched off, malformed text gives a discarded value, so it ends in the same
  // kind of error as a document of the wrong shape.
  const json doc = json::parse(document, nullptr, false);
  // The order matters: `doc` is const, and reading a missing key of a const object with [] is
  // undefined, so contains has to come first. The fields below follow the same pattern.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("share_drive") || !doc["share_drive"].is_object()) {
    throw errors::Invalid("share document is not a share configuration");
  }
  const json& share = doc["share_drive"];
  SmbShare out;
  if (!share.contains("name") || !share["name"].is_string()) throw errors::Invalid("share name is no text");
  out.name = share["name"].get<std::string>();
  CheckName("share name", out.name);
  if (!SinglePathElement(out.name)) throw errors::Invalid(fmt::format("share name {:?} is no folder name", out.name));
  static const std::set<std::string> reserved = {"global", "homes", "printers", "ipc$"};
  // Compared in lower case because SMB share names ignore case: "Homes" is refused like "homes".
  if (reserved.contains(vask::strings::ToLowerAscii(out.name))) {
    throw errors::Invalid(fmt::format("share name {:?} is a section of the server's own", out.name));
  }
  if (!share.contains("root_path") || !share["root_path"].is_string()) throw errors::Invalid("root_path is no text");
  const std::string root = share["root_path"].get<std::string>();
  CheckRootPath(root);
  out.path = root + "/" + out.name + "/.data";
  out.write_list = Users(share, "write_list");
  // With write list ann, bob and read list bob, cy the valid users become ann, bob, cy. A user in
  // both lists keeps write access, as write_list itself is left untouched.
  for (const auto& list : {out.write_list, Users(share, "read_list")}) {
    for (const auto& u : list) {
      if (std::find(out.valid_users.begin(), out.valid_users.end(), u) == out.valid_users.end()) {
        out.valid_users.push_back(u);
      }
    }
  }
  out.available = !out.valid_users.empty();
  return out;
}

// Only builds the paths and creates nothing. The names have to match the folders in the [global]
// section of RenderSmbConf, so a change to one needs the same change in the other.
std::vector<std::string> SmbStateFolders(const std::string& state_dir) {
  std::vector<std::string> out;
  for (const char* d : {"private", "lock", "state", "cache", "run", "ncalrpc", "bind-dns", "log"}) {
    out.push_back(state_dir + "/" + d);
  }
  return out;
}

std::string RenderSmbConf(const std::string& state_dir, const std::vector<std::string>& documents,
                          const SmbPersonalDrive& personal) {
  std::vector<SmbShare> shares;
  std::set<std::string> names;
  std::vector<std::string> personal_users;
  // Without a service folder the personal users are ignored altogether, not even checked.
  if (!personal.service.empty()) {
    CheckRootPath(personal.service);
    for (const auto& u : personal.users) {
      CheckUser(u);
      if (std::find(personal_users.begin(), personal_users.end(), u) == personal_users.end()) {
        personal_users.push_back(u);
      }
    }
    // Claimed before any document is looked at, so a share called "personal-drive" in whatever
    // case fails as a duplicate below.
    names.insert(vask::strings::ToLowerAscii(kPersonalDriveShare));
  }
  for (const auto& d : documents) {
    SmbShare s = ShareFromDocument(d);
    // insert reports false when the lower-case name is already there, so "Team" and "team"
    // collide.
    if (!names.insert(vask::strings::ToLowerAscii(s.name)).second) {
      throw errors::Invalid(fmt::format("two shares are named {:?}", s.name));
    }
    shares.push_back(std::move(s));
  }
  const std::string& d = state_dir;
  std::string out = fmt::format(
      "# Written by the configuration daemon stand-in; every change replaces the whole file.\n"
      "[global]\n"
      "\tserver role = standalone server\n"
      "\tmap to guest = never\n"
      "\trestrict anonymous = 2\n"
      "\tinterfaces = lo\n"
      "\tbind interfaces only = yes\n"
      "\tsmb ports = 445\n"
      "\tdisable netbios = yes\n"
      "\tpassdb backend = tdbsam:{0}/private/passdb.tdb\n"
      "\tprivate dir = {0}/private\n"
      "\tlock directory = {0}/lock\n"
      "\tstate directory = {0}/state\n"
      "\tcache directory = {0}/cache\n"
      "\tpid directory = {0}/run\n"
      "\tncalrpc dir = {0}/ncalrpc\n"
      "\tbinddns dir = {0}/bind-dns\n"
      "\tlog file = {0}/log/smbd.log\n"
      "\tmax log size = 1000\n"
      "\tload printers = no\n"
      "\tprinting = bsd\n"
      "\tprintcap name = /dev/null\n"
      "\tdisable spoolss = yes\n"
      "\tunix extensions = no\n"
      "\tusershare max shares = 0\n",
      d);
  for (const auto& s : shares) {
    // Each share starts out read-only; the write list further down is the exception Samba makes
    // for the users it names.
    out += fmt::format("\n[{}]\n\tpath = {}\n\tguest ok = no\n\tread only = yes\n", s.name, s.path);
    if (!s.available) {
      out += "\tavailable = no\n";
      // Skips the user lines, so that no empty "valid users" is written. The section itself stays,
      // and the share is listed in the file but switched off.
      continue;
    }
    out += fmt::format("\tvalid users = {}\n", Quoted(s.valid_users));
    // Left out when nobody may write; "read only = yes" then holds for every valid user.
    if (!s.write_list.empty()) out += fmt::format("\twrite list = {}\n", Quoted(s.write_list));
    // The stand-in's drive folders belong to root, as the program that
    // writes them runs as root; links are never followed out of the share.
    out += "\tforce user = root\n\tfollow symlinks = no\n\twide links = no\n";
  }
  if (!personal.service.empty()) {
    // "%U" goes into the file as it stands, since fmt replaces only braces. Samba puts in the
    // session's user name on connecting, so ann reaches "<service>/homes/ann/.data".
    out += fmt::format("\n[{}]\n\tpath = {}/homes/%U/.data\n\tguest ok = no\n", kPersonalDriveShare,
                       personal.service);
    if (personal_users.empty()) {
      out += "\tread only = yes\n\tavailable = no\n";
    } else {
      // Writable for every valid user and without a write list, because the path leads each of
      // them to a folder of their own.
      out += fmt::format("\tread only = no\n\tvalid users = {}\n", Quoted(personal_users));
      out += "\tforce user = root\n\tfollow symlinks = no\n\twide links = no\n";
    }
  }
  return out;
}

// The temporary file lies in the same folder because a rename is atomic only within one file
// system. Its name is fixed, so two writers of the same path must not run at once.
void WriteFileByRename(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw errors::Internal(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too; otherwise the loop could repeat without getting
    // any further.
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw errors::Internal(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The order is what protects the old file: the rename is reached only if fsync and close both
  // succeeded, so the name never moves to data that failed to reach the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw errors::Internal(fmt::format("replace {}: {}", path, std::strerror(err)));
  }
}

}  // namespace sundrel::platform::zdcd
