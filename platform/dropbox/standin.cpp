/*
 * Serves a subset of the Dropbox HTTP API from a folder on disk, with one subfolder per account.
 * Handle checks host, path and method, parses the argument, turns the bearer token into an
 * account, then takes the lock, applies injected faults and passes the call to State::Api by
 * function name. Helpers walk paths one name at a time from an open directory without following
 * symbolic links, and throw ApiError, which Handle turns into the answer. The log, fault rules,
 * upload sessions, cursors and caches live in State behind one mutex, which Control also takes;
 * file data and metadata come from the file system itself.
 */
#include "platform/dropbox/standin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>

#include "internal/zdpath/beneath.h"
#include "pkg/osext/osext.h"
#include "vask/files/fd.h"
#include "vask/timeutil/timeutil.h"
#include "vask/strings/strings.h"

namespace sundrel::platform::dropbox {

using msgraph::HttpAnswer;
using msgraph::HttpRequest;
using nlohmann::json;
using UniqueFd = vask::files::UniqueFd;

namespace {

// The block size is part of the content hash: with another value, clients would compute different
// hashes for the same file.
constexpr std::size_t kBlockSize = std::size_t{4} << 20;
// Serves both as the default and as the upper bound of a requested limit.
constexpr std::size_t kDefaultPageSize = 2000;
constexpr std::size_t kMaxCursors = 256;
// Files being written carry this prefix until they are renamed into place;
// listings leave them out (one can only remain after a crash).
constexpr const char* kTempPrefix = ".dbx-upload-";

// An answer other than success, thrown from deep inside a call.
struct ApiError {
  // Lookup and Top fill `body`, BadCall fills `text`. 409 marks a refusal the client can act on,
  // and finish_batch_v2 turns it into a result for one entry.
  int status = 409;
  // Null means that `text` is the answer.
  json body;         // JSON errors
  std::string text;  // plain-text errors (400, 500)
};

// 409 {"error_summary": "<prefix>/<tag>/[<sub>/]..", "error": {".tag": prefix, prefix: {".tag": tag, ...}}}.
ApiError Lookup(const std::string& prefix, const std::string& tag, const std::string& sub = "") {
  // Lookup("path", "conflict", "file") gives the summary "path/conflict/file/.." and the error
  // {".tag": "path", "path": {".tag": "conflict", "conflict": {".tag": "file"}}}.
  json inner = {{".tag", tag}};
  std::string summary = prefix + "/" + tag + "/";
  if (!sub.empty()) {
    inner[tag] = {{".tag", sub}};
    summary += sub + "/";
  }
  summary += "..";
  return ApiError{409, {{"error_summary", summary}, {"error", {{".tag", prefix}, {prefix, inner}}}}, ""};
}

// An error whose tag stands at the top, without a prefix around it. Fields of `extra` are placed
// beside the tag: "incorrect_offset" with {"correct_offset": 10} gives {".tag":
// "incorrect_offset", "correct_offset": 10}.
ApiError Top(int status, const std::string& tag, json extra = json::object()) {
  json err = {{".tag", tag}};
  for (auto& [k, v] : extra.items()) err[k] = v;
  return ApiError{status, {{"error_summary", tag + "/.."}, {"error", err}}, ""};
}

// The null body makes Handle send the text as plain text.
ApiError BadCall(const std::string& function, const std::string& why) {
  return ApiError{400, nullptr, fmt::format("Error in call to API function \"{}\": {}", function, why)};
}

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// Feeds 4 MiB blocks to the outer digest one at a time, so a file is never
// held whole.
class BlockHasher {
 public:
  BlockHasher() : outer_(EVP_MD_CTX_new()), inner_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(outer_, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr);
  }
  ~BlockHasher() {
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(inner_);
  }
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  // Input may arrive in pieces of any size; the cuts do not affect the result. For 5 MiB fed in 1
  // MiB pieces, the fourth piece fills the block and closes it, and the fifth leaves 1 MiB in
  // `in_block_` for Final.
  void Update(const char* p, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, kBlockSize - in_block_);
      EVP_DigestUpdate(inner_, p, take);
      in_block_ += take;
      p += take;
      n -= take;
      if (in_block_ == kBlockSize) EndBlock();
    }
  }
  std::string Final() {
    // Closes a last, partly filled block. Empty input has no block at all, so its hash is the
    // SHA-256 of no bytes. The outer digest is finished here, so a hasher gives one result and is
    // then spent.
    if (in_block_ > 0) EndBlock();
    unsigned char out[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    EVP_DigestFinal_ex(outer_, out, &len);
    return Hex(out, len);
  }

 private:
  // The outer digest takes the 32 raw bytes of each block's SHA-256, not their hex text.
  void EndBlock() {
    unsigned char d[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    EVP_DigestFinal_ex(inner_, d, &len);
    EVP_DigestUpdate(outer_, d, len);
    // A finished digest takes no more data until it is initialised again.
    EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr);
    in_block_ = 0;
  }
  EVP_MD_CTX* outer_;
  EVP_MD_CTX* inner_;
  std::size_t in_block_ = 0;
};

std::string FormatTime(std::int64_t secs) {
  return vask::timeutil::FormatRFC3339(vask::timeutil::TimePoint(std::chrono::seconds(secs)));
}

// "2024-05-01T10:20:30Z", the one form the provider takes; false for anything else.
bool ParseTime(const std::string& s, std::int64_t* out) {
  // The length test turns away forms that RFC 3339 itself allows, such as fractions of a second:
  // "2024-05-01T10:20:30.5Z" has 22 characters.
  if (s.size() != 20 || s.back() != 'Z') return false;
  try {
    *out = std::chrono::duration_cast<std::chrono::seconds>(vask::timeutil::ParseRFC3339(s).time_since_epoch()).count();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// One draw per byte, of which the low 8 bits are used, so 16 bytes give 32 hex digits. Each thread
// has its own generator, which needs no lock.
std::string RandomHex(std::size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}


// The names of an API path: "" is the account's root, else "/a/b". Empty
// names, "." and ".." are refused, as are NUL bytes.
std::vector<std::string> Names(const json& arg, const char* field, const std::string& prefix) {
  // A missing or non-string field is a malformed call (400), while a bad path in a proper field is
  // a 409 worded with `prefix`.
  if (!arg.is_object() || !arg.contains(field) || !arg[field].is_string()) {
    throw ApiError{400, nullptr, fmt::format("Error in call to API function: missing required field '{}'", field)};
  }
  const std::string path = arg[field].get<std::string>();
  std::vector<std::string> names;
  if (path.empty()) return names;
  if (path.front() != '/' || path.find('\0') != std::string::npos) throw Lookup(prefix, "malformed_path");
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(pos, slash - pos);
    // "/a/b/" gives {"a", "b"}. "/a//b" fails on the empty name in the middle, and "/" alone fails
    // because no name has been read before it.
    if (name.empty() && slash == path.size() && !names.empty()) break;  // one trailing "/"
    if (name.empty() || name == "." || name == "..") throw Lookup(prefix, "malformed_path");
    names.push_back(std::move(name));
    pos = slash + 1;
  }
  if (names.empty()) throw Lookup(prefix, "malformed_path");
  return names;
}

// The reverse of Names: {"a", "b"} becomes "/a/b", and the root becomes "".
std::string Display(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "/" + n;
  return out;
}

}  // namespace

// The same hash as State::FileHash gives for a file with these bytes; Commit uses it to check an
// upload before it is stored.
std::string ContentHash(const std::string& data) {
  BlockHasher h;
  h.Update(data.data(), data.size());
  return h.Final();
}

// A rule that makes matching calls fail on purpose. It lets `after` of them through, answers the
// next `times` with `status`, and then has no effect. With `after` 2 and `times` 1, calls one and
// two are served, the third fails and the fourth is served.
struct Fault {
  std::string host;  // "" for both
  std::string path;
  int status = 429;
  // Counted down with each fault; at 0 the rule stays in the list but no longer matches.
  int times = 1;
  int after = 0;
  std::string retry_after;
  // How many calls have been let through so far, up to `after`.
  int seen = 0;
};

struct Session {
  // All bytes received so far. Its size is the offset the client must name in its next call.
  std::string data;
  // Once set, more data is refused, but a finish with an empty body still goes through.
  bool closed = false;
};

// Apart from `options`, the data here is guarded by `mu`. The methods do not lock: Handle holds
// the mutex while it calls them, and taking it a second time in one thread is not allowed.
struct StandIn::State {
  Options options;
  std::mutex mu;
  std::vector<Fault> faults;
  json log = json::array();
  std::map<std::string, Session> sessions;
  // Keeps the log to its newest entries: a long run must not grow it without end.
  void Record(json entry) {
    // The entry that finds 20000 in place removes the oldest 10000 first, which leaves 10001.
    // Dropping many at once avoids shifting the array on each call.
    if (log.size() >= 20000) log.erase(log.begin(), log.begin() + 10000);
    log.push_back(std::move(entry));
  }
  // The entries still to be handed out under each cursor; the deque is empty after the last page.
  std::map<std::string, std::deque<json>> cursors;
  // Cursors in the order they were issued, for dropping the oldest. A cursor already used stays
  // here until its turn, and erasing it again does nothing.
  std::deque<std::string> cursor_order;
  // Identifies one state of one file. The change time is included because clients choose the
  // modification time: a rewrite with the same size and the same client time still gets a new key.
  struct HashKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns, ctime_ns;
    bool operator<(const HashKey& o) const {
      return std::tie(dev, ino, size, mtime_ns, ctime_ns) < std::tie(o.dev, o.ino, o.size, o.mtime_ns, o.ctime_ns);
    }
  };
  std::map<HashKey, std::string> hashes;

  // One call's view of an account's folder.
  struct Account {
    UniqueFd fd;
  };

  Account OpenAccount(const std::string& account);
  json Api(const std::string& host, const std::string& function, const json& arg, const HttpRequest& req, Account& acct,
           HttpAnswer& ans);

  // The names of the path in arg[field]: "/a/b", "" (the root), or an
  // entry's id, alone or followed by a path below it ("id:X/c").
  std::vector<std::string> Resolve(Account& a, const json& arg, const char* field, const std::string& prefix);
  // Where the entry of this id is now, searched from `dirfd` (links not followed).
  bool FindId(int dirfd, const std::string& id, std::vector<std::string>& names);
  std::map<std::string, std::vector<std::string>> id_paths;  // last seen, checked before use
  static std::string IdOf(const struct stat& st);

  // The folder holding the last name (made with its parents when `make`),
  // or the account's folder itself for the root (`names` empty).
  UniqueFd Parent(Account& a, const std::vector<std::string>& names, const std::string& prefix, bool make);
  // The entry's status, no link followed; false when absent.
  static bool StatAt(int dirfd, const std::string& name, struct stat* st);
  json Metadata(int parent, const std::string& name, const std::vector<std::string>& names, const struct stat& st);
  std::string FileHash(int parent, const std::string& name, const struct stat& st);
  // The metadata of an existing file or folder; `prefix` words a missing one.
  json Existing(Account& a, const std::vector<std::string>& names, const std::string& prefix);
  void ListInto(int dirfd, const std::vector<std::string>& names, bool recursive, std::vector<json>& out);
  json Commit(Account& a, const json& commit, const std::string& data);
  void WriteFile(int parent, const std::string& name, const std::string& data, std::int64_t mtime);
  void CopyEntry(int src_parent, const std::string& src, int dst_parent, const std::string& dst);
  std::int64_t UsedBytes(int dirfd);
  json Page(std::deque<json> rest, std::size_t limit);
};

StandIn::State::Account StandIn::State::OpenAccount(const std::string& account) {
  if (account.empty() || account.front() == '.' || account.find('/') != std::string::npos ||
      account.find('\0') != std::string::npos) {
    throw ApiError{500, nullptr, "the account's name cannot name a folder"};
  }
  ::mkdir(options.root.c_str(), 0755);
  // The result of the mkdir above is not looked at, since it fails whenever the folder already
  // exists; this open tells whether the store can be used.
  UniqueFd root(::open(options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) throw ApiError{500, nullptr, fmt::format("open the store: {}", std::strerror(errno))};
  if (::mkdirat(root.Get(), account.c_str(), 0755) != 0 && errno != EEXIST) {
    throw ApiError{500, nullptr, fmt::format("make the account's folder: {}", std::strerror(errno))};
  }
  Account a;
  // O_NOFOLLOW makes the open fail if a link stands in the place of the account's folder.
  a.fd = UniqueFd(::openat(root.Get(), account.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (a.fd.Get() < 0) throw ApiError{500, nullptr, fmt::format("open the account's folder: {}", std::strerror(errno))};
  return a;
}

bool StandIn::State::StatAt(int dirfd, const std::string& name, struct stat* st) {
  if (::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Absence alone gives false. Other errors, such as a denied permission, become a 500, so they
  // are not taken for a missing entry.
  if (errno == ENOENT) return false;
  throw ApiError{500, nullptr, fmt::format("stat {}: {}", name, std::strerror(errno))};
}

UniqueFd StandIn::State::Parent(Account& a, const std::vector<std::string>& names, const std::string& prefix,
                                bool make) {
  // Starts from a duplicate, so that closing the result leaves the account's own descriptor open.
  // {"a", "b", "c.txt"} opens a, then b inside it, and returns b; the last name is left to the
  // caller.
  UniqueFd dir(::fcntl(a.fd.Get(), F_DUPFD_CLOEXEC, 0));
  // Written as `i + 1 < size` because `size - 1` would wrap around for the empty list of the root.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    struct stat st {};
    if (!StatAt(dir.Get(), names[i], &st)) {
      if (!make) throw Lookup(prefix, "not_found");
      // EEXIST is accepted because another process may have made the folder in between; the status
      // is read again to see what is there now.
      if (::mkdirat(dir.Get(), names[i].c_str(), 0755) != 0 && errno != EEXIST) {
        throw ApiError{500, nullptr, fmt::format("mkdir: {}", std::strerror(errno))};
      }
      if (!StatAt(dir.Get(), names[i], &st)) throw Lookup(prefix, "not_found");
    }
    if (S_ISLNK(st.st_mode)) throw Lookup(prefix, "restricted_content");
    // When folders are to be made, a file in the way is a conflict; when one is only looked up,
    // the path simply leads through something that is not a folder.
    if (!S_ISDIR(st.st_mode)) throw make ? Lookup(prefix, "conflict", "file") : Lookup(prefix, "not_folder");
    // The entry may have been replaced since its status was read, so the flags test again that it
    // is a folder and not a link. ELOOP and ENOTDIR report that case.
    UniqueFd next(::openat(dir.Get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) throw Lookup(prefix, "restricted_content");
      throw Lookup(prefix, "not_found");
    }
    dir = std::move(next);
  }
  return dir;
}

// `st` must be the current status of this entry, since it forms the cache key. A file is read once
// per state, in pieces of 1 MiB, however large it is.
std::string StandIn::State::FileHash(int parent, const std::string& name, const struct stat& st) {
  HashKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
              st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  if (auto it = hashes.find(key); it != hashes.end()) return it->second;
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) throw ApiError{500, nullptr, fmt::format("open {}: {}", name, std::strerror(errno))};
  BlockHasher h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ApiError{500, nullptr, fmt::format("read {}: {}", name, std::strerror(errno))};
    if (n == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(n));
  }
  std::string hex = h.Final();
  // Emptying the whole cache keeps it bounded, and costs no more than reading files again.
  if (hashes.size() > 4096) hashes.clear();
  hashes[key] = hex;
  return hex;
}

// `names` is the full path and `name` its last part, looked up in `parent`. Apart from describing
// the entry, this remembers its path by id for Resolve, so listing a folder makes later calls by
// id quick.
json StandIn::State::Metadata(int parent, const std::string& name, const std::vector<std::string>& names,
                              const struct stat& st) {
  const std::string display = Display(names);
  json m = {{"name", name}, {"path_lower", vask::strings::ToLowerAscii(display)}, {"path_display", display}, {"id", IdOf(st)}};
  // Forgetting the paths is harmless, because Resolve then searches the folder tree.
  if (id_paths.size() > 65536) id_paths.clear();
  id_paths[m["id"].get<std::string>()] = names;
  if (S_ISDIR(st.st_mode)) {
    m[".tag"] = "folder";
    return m;
  }
  m[".tag"] = "file";
  // The modification time is what WriteFile set from the client's value; the change time comes
  // from the kernel and stands for the moment the server stored the file.
  m["client_modified"] = FormatTime(st.st_mtim.tv_sec);
  m["server_modified"] = FormatTime(st.st_ctim.tv_sec);
  // The change time in nanoseconds as 16 hex digits: exactly one second gives "000000003b9aca00".
  // A rename or a change of attributes can also move it, not just new content.
  m["rev"] = fmt::format("{:016x}", static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000ULL +
                                        static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  m["size"] = static_cast<std::int64_t>(st.st_size);
  m["is_downloadable"] = true;
  // Reads the whole file unless the hash is cached, so the first listing of a folder costs as much
  // as reading its files.
  m["content_hash"] = FileHash(parent, name, st);
  return m;
}

// Device and inode in hex: device 2049 and inode 255 give "id:801.ff". Moving an entry by rename
// keeps the id, while WriteFile puts a new inode in place and so a new id.
std::string StandIn::State::IdOf(const struct stat& st) {
  return fmt::format("id:{:x}.{:x}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// Searches depth first, with `names` as a stack. On success it holds the path down to the entry;
// on failure each pushed name has been popped, so the caller's list is unchanged.
bool StandIn::State::FindId(int dirfd, const std::string& id, std::vector<std::string>& names) {
  for (const auto& e : osext::ReadDirEntries(dirfd, "list", Display(names))) {
    struct stat st {};
    // An entry may vanish between the listing and this check; it is then passed over.
    if (e.name.starts_with(kTempPrefix) || !StatAt(dirfd, e.name, &st)) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    names.push_back(e.name);
    if (IdOf(st) == id) return true;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Get() >= 0 && FindId(sub.Get(), id, names)) return true;
    }
    names.pop_back();
  }
  return false;
}

std::vector<std::string> StandIn::State::Resolve(Account& a, const json& arg, const char* field,
                                                 const std::string& prefix) {
  // Whatever is not an id goes to Names, which also words the errors for a missing field.
  if (!arg.is_object() || !arg.contains(field) || !arg[field].is_string() ||
      !arg[field].get<std::string>().starts_with("id:")) {
    return Names(arg, field, prefix);
  }
  const std::string text = arg[field].get<std::string>();
  const std::size_t slash = text.find('/');
  // "id:801.ff/c" splits into the id "id:801.ff" and the rest "/c", which adds the name "c" below.
  // Without a slash the whole text is the id.
  const std::string id = text.substr(0, slash);
  std::vector<std::string> names;
  bool found = false;
  if (auto it = id_paths.find(id); it != id_paths.end() && !it->second.empty()) {
    // The remembered path is a hint, used when the entry there still has this id. An error on the
    // way means that the path is out of date, so it is dropped and the search below decides.
    try {
      UniqueFd parent = Parent(a, it->second, prefix, false);
      struct stat st {};
      found = StatAt(parent.Get(), it->second.back(), &st) && IdOf(st) == id &&
              (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
      if (found) names = it->second;
    } catch (const ApiError&) {
    }
  }
  // `names` is still empty here, as it is filled above only on success, so the search builds its
  // path from the account's root.
  if (!found && !FindId(a.fd.Get(), id, names)) throw Lookup(prefix, "not_found");
  if (slash != std::string::npos) {
    for (auto& n : Names(json{{"p", text.substr(slash)}}, "p", prefix)) names.push_back(std::move(n));
  }
  return names;
}

// `names` must not be empty, since its last name is looked up; callers deal with the root first.
json StandIn::State::Existing(Account& a, const std::vector<std::string>& names, const std::string& prefix) {
  UniqueFd parent = Parent(a, names, prefix, false);
  struct stat st {};
  if (!StatAt(parent.Get(), names.back(), &st)) throw Lookup(prefix, "not_found");
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) throw Lookup(prefix, "restricted_content");
  return Metadata(parent.Get(), names.back(), names, st);
}

void StandIn::State::ListInto(int dirfd, const std::vector<std::string>& names, bool recursive,
                              std::vector<json>& out) {
  auto entries = osext::ReadDirEntries(dirfd, "list", Display(names));
  // Directory order is arbitrary. Sorting by name gives the same order each time, and a folder
  // comes just before its contents.
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  for (const auto& e : entries) {
    if (e.name.starts_with(kTempPrefix)) continue;
    struct stat st {};
    if (!StatAt(dirfd, e.name, &st)) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links and the like are not served
    auto child = names;
    child.push_back(e.name);
    out.push_back(Metadata(dirfd, e.name, child, st));
    if (recursive && S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A folder that cannot be opened is still listed, but without its contents.
      if (sub.Get() >= 0) ListInto(sub.Get(), child, true, out);
    }
  }
}

// Moves up to `limit` entries into the answer and keeps the rest under a new cursor. A cursor is
// issued even when nothing is left; continuing from it gives an empty page. Five entries with a
// limit of 2 give a page of 2, and the call that continues, which uses the default size, gives the
// other 3.
json StandIn::State::Page(std::deque<json> rest, std::size_t limit) {
  json entries = json::array();
  while (!rest.empty() && entries.size() < limit) {
    entries.push_back(std::move(rest.front()));
    rest.pop_front();
  }
  const bool more = !rest.empty();
  std::string cursor = RandomHex(16);
  cursors[cursor] = std::move(rest);
  cursor_order.push_back(cursor);
  // The 257th cursor pushes out the oldest; a client still holding that one is told "reset" and
  // has to list again.
  while (cursor_order.size() > kMaxCursors) {
    cursors.erase(cursor_order.front());
    cursor_order.pop_front();
  }
  return {{"entries", std::move(entries)}, {"cursor", cursor}, {"has_more", more}};
}

void StandIn::State::WriteFile(int parent, const std::string& name, const std::string& data, std::int64_t mtime) {
  // The data goes to a temporary name in the same folder and is then renamed, so a reader finds
  // either the old file or the complete new one.
  const std::string tmp = kTempPrefix + RandomHex(8);
  UniqueFd fd(::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.Get() < 0) throw ApiError{500, nullptr, fmt::format("create {}: {}", name, std::strerror(errno))};
  if (vask::files::WriteAll(fd.Get(), data) != data.size()) {
    // Saved first, because the unlink may change errno.
    int err = errno;
    ::unlinkat(parent, tmp.c_str(), 0);
    throw ApiError{500, nullptr, fmt::format("write {}: {}", name, std::strerror(err))};
  }
  // Set before the rename, so the file appears under its name with its final time.
  timespec times[2] = {{static_cast<std::time_t>(mtime), 0}, {static_cast<std::time_t>(mtime), 0}};
  ::futimens(fd.Get(), times);
  if (::renameat(parent, tmp.c_str(), parent, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(parent, tmp.c_str(), 0);
    throw ApiError{500, nullptr, fmt::format("rename {}: {}", name, std::strerror(err))};
  }
}

// Writes an upload's data where its commit ({"path", "mode", "client_modified", ...}) says.
json StandIn::State::Commit(Account& a, const json& commit, const std::string& data) {
  auto names = Resolve(a, commit, "path", "path");
  if (names.empty()) throw Lookup("path", "malformed_path");
  // The time used when the client gives none.
  std::int64_t mtime = std::time(nullptr);
  if (commit.contains("client_modified")) {
    if (!commit["client_modified"].is_string() || !ParseTime(commit["client_modified"].get<std::string>(), &mtime)) {
      throw BadCall("files/upload", "client_modified: not a time such as \"2024-01-31T12:00:00Z\"");
    }
  }
  std::string mode = "add";
  std::string rev;
  if (commit.contains("mode")) {
    // A mode is either a plain string such as "overwrite" or an object such as {".tag": "update",
    // "update": "<rev>"}, where the revision is the one the client expects to replace.
    const json& m = commit["mode"];
    if (m.is_string()) mode = m.get<std::string>();
    if (m.is_object()) mode = m.value(".tag", "add"), rev = m.value("update", "");
  }
  if (mode != "add" && mode != "overwrite" && mode != "update") throw BadCall("files/upload", "mode: unknown tag");
  UniqueFd parent = Parent(a, names, "path", true);
  struct stat st {};
  // The mode matters when something already has this name; a free name is written in all three
  // modes.
  if (StatAt(parent.Get(), names.back(), &st)) {
    if (S_ISDIR(st.st_mode)) throw Lookup("path", "conflict", "folder");
    if (!S_ISREG(st.st_mode)) throw Lookup("path", "restricted_content");
    // "add" refuses an existing file even if its content is the same.
    if (mode == "add") throw Lookup("path", "conflict", "file");
    // The file has changed since the client saw it, so replacing it would lose that change.
    if (mode == "update" && Metadata(parent.Get(), names.back(), names, st)["rev"] != rev) {
      throw Lookup("path", "conflict", "file");
    }
  }
  // Checked before writing, so that data damaged on the way does not replace a good file.
  if (commit.contains("content_hash") && commit["content_hash"].is_string() &&
      commit["content_hash"].get<std::string>() != ContentHash(data)) {
    throw Top(409, "content_hash_mismatch");
  }
  WriteFile(parent.Get(), names.back(), data, mtime);
  // The rename put a new inode in place, so the earlier status would describe the old file.
  if (!StatAt(parent.Get(), names.back(), &st)) throw ApiError{500, nullptr, "the upload vanished"};
  return Metadata(parent.Get(), names.back(), names, st);
}

void StandIn::State::CopyEntry(int src_parent, const std::string& src, int dst_parent, const std::string& dst) {
  struct stat st {};
  // A source that has vanished meanwhile is skipped.
  if (!StatAt(src_parent, src, &st)) return;
  if (S_ISREG(st.st_mode)) {
    UniqueFd in(::openat(src_parent, src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.Get() < 0) throw ApiError{500, nullptr, fmt::format("open {}: {}", src, std::strerror(errno))};
    std::string data;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ApiError{500, nullptr, fmt::format("read {}: {}", src, std::strerror(errno))};
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // The copy keeps the modification time of its source, cut to whole seconds.
    WriteFile(dst_parent, dst, data, st.st_mtim.tv_sec);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;  // links are not copied
  // The folder must not exist yet. Api checks this for the top entry, and below it each folder is
  // new.
  if (::mkdirat(dst_parent, dst.c_str(), 0755) != 0) {
    throw ApiError{500, nullptr, fmt::format("mkdir {}: {}", dst, std::strerror(errno))};
  }
  UniqueFd from(::openat(src_parent, src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd to(::openat(dst_parent, dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.Get() < 0 || to.Get() < 0)
    throw ApiError{500, nullptr, fmt::format("open {}: {}", src, std::strerror(errno))};
  for (const auto& e : osext::ReadDirEntries(from.Get(), "list", src)) {
    if (!e.name.starts_with(kTempPrefix)) CopyEntry(from.Get(), e.name, to.Get(), e.name);
  }
}

// Adds up file sizes through all subfolders. Links add nothing, and files with the temporary
// prefix count here although listings leave them out.
std::int64_t StandIn::State::UsedBytes(int dirfd) {
  std::int64_t total = 0;
  for (const auto& e : osext::ReadDirEntries(dirfd, "list", "account")) {
    struct stat st {};
    if (!StatAt(dirfd, e.name, &st)) continue;
    if (S_ISREG(st.st_mode)) total += st.st_size;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Get() >= 0) total += UsedBytes(sub.Get());
    }
  }
  return total;
}

// Returns the JSON result, which Handle writes out as the body. A branch that builds its own
// answer fills `ans` and returns null; refusals are thrown.
json StandIn::State::Api(const std::string& host, const std::string& function, const json& arg, const HttpRequest& req,
                         Account& a, HttpAnswer& ans) {
  // Each function belongs to one of the two hosts. Called on the other one it matches no branch
  // and ends as unknown.
  const bool content = host == kContentHost;
  if (!content && function == "files/get_metadata") {
    auto names = Resolve(a, arg, "path", "path");
    if (names.empty()) throw BadCall(function, "request body: path: The root folder is unsupported.");
    return Existing(a, names, "path");
  }
  if (!content && function == "files/list_folder") {
    auto names = Resolve(a, arg, "path", "path");
    const bool recursive = arg.value("recursive", false);
    std::size_t limit = kDefaultPageSize;
    // A limit of 0, a negative one or one that is not a number falls back to the default; 5000 is
    // cut to 2000.
    if (arg.contains("limit") && arg["limit"].is_number_unsigned() && arg["limit"].get<std::size_t>() > 0) {
      limit = std::min<std::size_t>(arg["limit"].get<std::size_t>(), kDefaultPageSize);
    }
    UniqueFd dir;
    if (names.empty()) {
      // The root has no name to look up in a parent, so the account's descriptor is duplicated.
      dir = UniqueFd(::fcntl(a.fd.Get(), F_DUPFD_CLOEXEC, 0));
    } else {
      UniqueFd parent = Parent(a, names, "path", false);
      struct stat st {};
      if (!StatAt(parent.Get(), names.back(), &st)) throw Lookup("path", "not_found");
      if (S_ISLNK(st.st_mode)) throw Lookup("path", "restricted_content");
      if (!S_ISDIR(st.st_mode)) throw Lookup("path", "not_folder");
      dir = UniqueFd(::openat(parent.Get(), names.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.Get() < 0) throw Lookup("path", "not_found");
    }
    std::vector<json> all;
    // The whole listing is gathered now and the pages are cut from it, so changes made between
    // pages do not show up in them.
    ListInto(dir.Get(), names, recursive, all);
    return Page(std::deque<json>(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())), limit);
  }
  if (!content && function == "files/list_folder/continue") {
    if (!arg.is_object() || !arg.contains("cursor") || !arg["cursor"].is_string()) {
      throw BadCall(function, "missing required field 'cursor'");
    }
    auto it = cursors.find(arg["cursor"].get<std::string>());
    if (it == cursors.end()) throw Top(409, "reset");
    // A cursor works once: its entries are moved out before it is erased, and the page brings a
    // new one. Using the old one again is answered with "reset".
    std::deque<json> rest = std::move(it->second);
    cursors.erase(it);
    return Page(std::move(rest), kDefaultPageSize);
  }
  if (!content && function == "files/create_folder_v2") {
    auto names = Resolve(a, arg, "path", "path");
    if (names.empty()) throw Lookup("path", "conflict", "folder");
    UniqueFd parent = Parent(a, names, "path", true);
    struct stat st {};
    if (StatAt(parent.Get(), names.back(), &st)) {
      throw Lookup("path", "conflict", S_ISDIR(st.st_mode) ? "folder" : "file");
    }
    if (::mkdirat(parent.Get(), names.back().c_str(), 0755) != 0) {
      throw ApiError{500, nullptr, fmt::format("mkdir: {}", std::strerror(errno))};
    }
    // `st` was not filled for the absent name, and Metadata needs the new folder's inode for the
    // id.
    StatAt(parent.Get(), names.back(), &st);
    return {{"metadata", Metadata(parent.Get(), names.back(), names, st)}};
  }
  if (!content && function == "files/delete_v2") {
    auto names = Resolve(a, arg, "path", "path_lookup");
    if (names.empty()) throw Lookup("path_write", "disallowed_name");
    // Taken before the removal, as afterwards there is nothing left to describe.
    json meta = Existing(a, names, "path_lookup");
    UniqueFd parent = Parent(a, names, "path_lookup", false);
    zdpath::RemoveTreeAt(parent.Get(), names.back(), Display(names));
    return {{"metadata", meta}};
  }
  if (!content && (function == "files/move_v2" || function == "files/copy_v2")) {
    auto from = Resolve(a, arg, "from_path", "from_lookup");
    auto to = Resolve(a, arg, "to_path", "to");
    if (from.empty()) throw Lookup("from_lookup", "malformed_path");
    if (to.empty()) throw Lookup("to", "conflict", "folder");
    // Called for its errors: a missing source is refused before Parent makes folders for the
    // destination.
    Existing(a, from, "from_lookup");
    // Compares whole names, so "/a" to "/a/b" and "/a" to "/a" are refused, while "/a" to "/ab" is
    // allowed.
    if (to.size() >= from.size() && std::equal(from.begin(), from.end(), to.begin())) {
      throw Top(409, function == "files/move_v2" ? "cant_move_folder_into_itself" : "cant_copy_shared_folder");
    }
    UniqueFd src = Parent(a, from, "from_lookup", false);
    UniqueFd dst = Parent(a, to, "to", true);
    struct stat st {};
    // Needed because renameat would silently replace an existing file.
    if (StatAt(dst.Get(), to.back(), &st)) throw Lookup("to", "conflict", S_ISDIR(st.st_mode) ? "folder" : "file");
    if (function == "files/move_v2") {
      // A single rename moves a folder with all its contents, without touching the data.
      if (::renameat(src.Get(), from.back().c_str(), dst.Get(), to.back().c_str()) != 0) {
        throw ApiError{500, nullptr, fmt::format("rename: {}", std::strerror(errno))};
      }
    } else {
      CopyEntry(src.Get(), from.back(), dst.Get(), to.back());
    }
    StatAt(dst.Get(), to.back(), &st);
    return {{"metadata", Metadata(dst.Get(), to.back(), to, st)}};
  }
  if (!content && function == "files/upload_session/finish_batch_v2") {
    if (!arg.is_object() || !arg.contains("entries") || !arg["entries"].is_array()) {
      throw BadCall(function, "missing required field 'entries'");
    }
    json out = json::array();
    for (const auto& e : arg["entries"]) {
      // Each entry has a result of its own, so one refused upload does not stop the others.
      try {
        if (!e.is_object() || !e.contains("cursor") || !e["cursor"].is_object() || !e.contains("commit")) {
          throw BadCall(function, "entries: missing required field 'cursor' or 'commit'");
        }
        const std::string id = e["cursor"].value("session_id", "");
        auto it = sessions.find(id);
        if (it == sessions.end()) throw Lookup("lookup_failed", "not_found");
        // The offset must equal the bytes held, which catches a part that was lost on the way.
        if (e["cursor"].value("offset", std::uint64_t{0}) != it->second.data.size()) {
          throw Lookup("lookup_failed", "incorrect_offset");
        }
        json meta = Commit(a, e["commit"], it->second.data);
        // Erased after the commit has succeeded; a refused entry keeps its session, and the client
        // can try again without sending the data anew.
        sessions.erase(it);
        meta[".tag"] = "success";
        out.push_back(std::move(meta));
      } catch (const ApiError& err) {
        // Other errors concern the call as a whole and end it.
        if (err.status != 409) throw;
        json failure = err.body["error"];
        out.push_back({{".tag", "failure"}, {"failure", failure}});
      }
    }
    return {{"entries", out}};
  }
  if (!content && function == "users/get_space_usage") {
    struct statvfs vfs {};
    std::int64_t allocated = 0;
    // Reports the size of the file system holding the store, or 0 if that cannot be read.
    if (::fstatvfs(a.fd.Get(), &vfs) == 0) allocated = static_cast<std::int64_t>(vfs.f_blocks) * vfs.f_frsize;
    return {{"used", UsedBytes(a.fd.Get())}, {"allocation", {{".tag", "individual"}, {"allocated", allocated}}}};
  }
  if (content && function == "files/upload") return Commit(a, arg, req.body);
  if (content && function == "files/upload_session/start") {
    std::string id = RandomHex(16);
    // The body of this first call is already part of the data, so the next offset is its length.
    sessions[id] = Session{req.body, arg.is_object() && arg.value("close", false)};
    return {{"session_id", id}};
  }
  if (content && (function == "files/upload_session/append_v2" || function == "files/upload_session/finish")) {
    if (!arg.is_object() || !arg.contains("cursor") || !arg["cursor"].is_object()) {
      throw BadCall(function, "missing required field 'cursor'");
    }
    auto it = sessions.find(arg["cursor"].value("session_id", ""));
    // Append and finish share the checks but word errors differently: append puts the tag at the
    // top, finish nests it under "lookup_failed". The empty prefix stands for append from here on.
    const std::string prefix = function.ends_with("finish") ? "lookup_failed" : "";
    if (it == sessions.end()) throw prefix.empty() ? Top(409, "not_found") : Lookup(prefix, "not_found");
    Session& s = it->second;
    const std::uint64_t offset = arg["cursor"].value("offset", std::uint64_t{0});
    if (offset != s.data.size()) {
      // Tells the client where to resume. If 10 bytes are held and the client says 4, nothing is
      // added and it learns 10.
      json extra = {{"correct_offset", s.data.size()}};
      if (prefix.empty()) throw Top(409, "incorrect_offset", extra);
      ApiError err = Lookup(prefix, "incorrect_offset");
      err.body["error"][prefix]["correct_offset"] = s.data.size();
      throw err;
    }
    if (s.closed && !req.body.empty()) throw prefix.empty() ? Top(409, "closed") : Lookup(prefix, "closed");
    s.data += req.body;
    if (prefix.empty()) {
      if (arg.value("close", false)) s.closed = true;
      ans.headers.push_back({"Content-Type", "application/json"});
      // Handle writes this null as the JSON body "null", with the content type set above.
      return nullptr;
    }
    if (!arg.contains("commit")) throw BadCall(function, "missing required field 'commit'");
    json meta = Commit(a, arg["commit"], s.data);
    sessions.erase(it);
    return meta;
  }
  if (content && function == "files/download") {
    auto names = Resolve(a, arg, "path", "path");
    if (names.empty()) throw Lookup("path", "not_file");
    json meta = Existing(a, names, "path");
    if (meta[".tag"] != "file") throw Lookup("path", "not_file");
    UniqueFd parent = Parent(a, names, "path", false);
    UniqueFd fd(::openat(parent.Get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) throw Lookup("path", "not_found");
    std::string data;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ApiError{500, nullptr, fmt::format("read: {}", std::strerror(errno))};
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ans.status = 200;
    const std::string range = req.Header("range");
    unsigned long long first = 0, last = 0;
    // A range in a unit other than bytes is ignored, and the file is sent whole.
    if (range.starts_with("bytes=") && !data.empty()) {
      const std::string spec = range.substr(6);
      bool ok = false;
      if (spec.starts_with("-")) {  // the last N bytes
        // For 10 bytes, "-3" gives first 7 and last 9. A count beyond the size is cut to the whole
        // file, and "-0" is refused.
        unsigned long long n = std::strtoull(spec.c_str() + 1, nullptr, 10);
        n = std::min<unsigned long long>(n, data.size());
        ok = n > 0, first = data.size() - n, last = data.size() - 1;
      } else if (std::sscanf(spec.c_str(), "%llu-%llu", &first, &last) == 2) {
        // Checked before `last` is cut to the end of the file: for 10 bytes, "4-99" becomes 4 to
        // 9, while "10-12" starts past the end and is refused.
        ok = first <= last && first < data.size();
        last = std::min<unsigned long long>(last, data.size() - 1);
      } else if (std::sscanf(spec.c_str(), "%llu-", &first) == 1) {
        ok = first < data.size(), last = data.size() - 1;
      }
      if (!ok) {
        ans.status = 416;
        ans.headers.push_back({"Content-Range", fmt::format("bytes */{}", data.size())});
        ans.headers.push_back({"Content-Type", "text/plain"});
        ans.body = "range not satisfiable";
        return nullptr;
      }
      ans.status = 206;
      ans.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, data.size())});
      // Both ends are included, hence the + 1: 4 to 9 is 6 bytes.
      data = data.substr(first, last - first + 1);
    }
    ans.headers.push_back({"Content-Type", "application/octet-stream"});
    // The last argument escapes characters outside ASCII, because file names may contain them and
    // a header should carry plain ASCII.
    ans.headers.push_back({"Dropbox-API-Result", meta.dump(-1, ' ', true)});
    ans.body = std::move(data);
    return nullptr;
  }
  throw BadCall(function, "Unknown API function");
}

StandIn::StandIn(Options options) : state_(std::make_unique<State>()) { state_->options = std::move(options); }

// Defined here because destroying the unique_ptr needs the complete State.
StandIn::~StandIn() = default;

HttpAnswer StandIn::Handle(const std::string& host, const HttpRequest& req) {
  State& s = *state_;
  HttpAnswer ans;
  json entry = {{"method", req.method}, {"host", host}, {"path", req.path}};
  // Logs and returns an answer decided before the lock is taken below. It locks `mu` itself, so
  // calling it after that point would lock the mutex twice in one thread.
  const auto finish = [&](HttpAnswer a) {
    entry["status"] = a.status;
    std::lock_guard lock(s.mu);
    s.Record(std::move(entry));
    return a;
  };
  const auto error = [&](const ApiError& e) {
    HttpAnswer a;
    a.status = e.status;
    if (e.body.is_null()) {
      a.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
      a.body = e.text;
    } else {
      a.headers.push_back({"Content-Type", "application/json"});
      a.body = e.body.dump();
    }
    return a;
  };

  if (host != kApiHost && host != kContentHost) return finish(error({404, nullptr, "unknown host " + host}));
  if (!req.path.starts_with("/2/")) return finish(error({404, nullptr, "unknown path " + req.path}));
  // "/2/files/upload" becomes "files/upload".
  const std::string function = req.path.substr(3);
  if (req.method != "POST") return finish(error(BadCall(function, "expected POST")));

  // The argument: the header on the content host, the JSON body on the API host.
  json arg = json::object();
  const std::string raw = host == kContentHost ? req.Header("dropbox-api-arg") : req.body;
  // Without an argument `arg` stays an empty object, so functions that need none still work.
  if (!raw.empty()) {
    arg = json::parse(raw, nullptr, false);
    if (arg.is_discarded()) return finish(error(BadCall(function, "could not decode input as JSON")));
  }
  // Notes the paths for the log before the token is checked, so refused calls show them too. Where
  // several are present, "from_path" replaces "path", and a commit's path replaces both.
  if (arg.is_object()) {
    for (const char* k : {"path", "from_path"}) {
      if (arg.contains(k) && arg[k].is_string()) entry["argPath"] = arg[k];
    }
    if (arg.contains("commit") && arg["commit"].is_object() && arg["commit"].contains("path")) {
      entry["argPath"] = arg["commit"]["path"];
    }
    if (arg.contains("to_path") && arg["to_path"].is_string()) entry["toPath"] = arg["to_path"];
  }

  std::string token = req.Header("authorization");
  // The scheme is compared without regard to case. More than 7 characters means that something
  // follows "bearer ".
  if (token.size() > 7 && vask::strings::ToLowerAscii(token.substr(0, 7)) == "bearer ") {
    token = token.substr(7);
  } else {
    token.clear();
  }
  // Without an `account_of` function all tokens are refused. It is called before the lock is
  // taken.
  const std::string account = token.empty() || !s.options.account_of ? "" : s.options.account_of(token);
  if (account.empty()) return finish(error(Top(401, "invalid_access_token")));

  // Held until the answer is ready, so calls that get this far run one at a time.
  std::lock_guard lock(s.mu);
  for (auto& f : s.faults) {
    if (f.path != req.path || (!f.host.empty() && f.host != host) || f.times <= 0) continue;
    if (f.seen < f.after) {
      ++f.seen;
      // A rule still counting down ends the search, so later rules for the same path neither count
      // this call nor fail it.
      break;
    }
    --f.times;
    HttpAnswer a;
    // These three statuses get the JSON shape of a real refusal; others go out as plain text.
    if (f.status == 429) {
      a = error(Top(429, "too_many_requests"));
    } else if (f.status == 401) {
      a = error(Top(401, "expired_access_token"));
    } else if (f.status == 409) {
      a = error(Top(409, "other"));
    } else {
      a = error({f.status, nullptr, fmt::format("stand-in fault {}", f.status)});
    }
    if (!f.retry_after.empty()) a.headers.push_back({"Retry-After", f.retry_after});
    entry["status"] = a.status;
    // Lets a test tell an injected answer from a real one with the same status.
    entry["fault"] = true;
    s.Record(std::move(entry));
    return a;
  }
  try {
    State::Account acct = s.OpenAccount(account);
    json out = s.Api(host, function, arg, req, acct, ans);
    // Api left both body and status alone, so its return value becomes the body. The content type
    // is added unless Api has set one.
    if (ans.body.empty() && ans.status == 200) {
      ans.body = out.dump();
      bool typed = false;
      for (const auto& [k, v] : ans.headers) typed = typed || vask::strings::ToLowerAscii(k) == "content-type";
      if (!typed) ans.headers.push_back({"Content-Type", "application/json"});
    }
  } catch (const ApiError& e) {
    // ApiError does not derive from std::exception, so it needs this handler of its own.
    ans = error(e);
  } catch (const std::exception& e) {
    // Reached by, among others, a JSON value of the wrong type in an argument.
    s.options.logger.Warnf("dropbox stand-in {} err: {}", function, e.what());
    ans = error({500, nullptr, e.what()});
  }
  if (ans.status == 400) s.options.logger.Warnf("dropbox stand-in refused {}: {}", function, ans.body);
  entry["status"] = ans.status;
  s.Record(std::move(entry));
  return ans;
}

// The test side's interface: reads the log, sets fault rules and resets. It takes the same lock as
// Handle, so it does not see a call half done.
std::pair<int, json> StandIn::Control(const std::string& method, const std::string& path, const std::string& body) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (method == "GET" && path == "/requests") return {200, s.log};
  if (method == "POST" && path == "/reset") {
    // Stored files stay, and so do the caches of hashes and paths, which are matched against the
    // current file status when used.
    s.faults.clear();
    s.log = json::array();
    s.sessions.clear();
    s.cursors.clear();
    s.cursor_order.clear();
    return {200, json::object()};
  }
  if (method == "GET" && path == "/faults") {
    json out = json::array();
    for (const auto& f : s.faults) {
      // "after" shows what is left to let through: a rule with 3 that has seen 1 reports 2.
      out.push_back({{"host", f.host},
                     {"path", f.path},
                     {"status", f.status},
                     {"times", f.times},
                     {"after", std::max(0, f.after - f.seen)},
                     {"retryAfter", f.retry_after}});
    }
    return {200, out};
  }
  if (method == "POST" && path == "/faults") {
    json in = json::parse(body, nullptr, false);
    // A single rule may be given without a list around it.
    if (in.is_object()) in = json::array({in});
    if (!in.is_array()) return {400, {{"error", "faults: expected a JSON list of rules"}}};
    // Rules are gathered here and added at the end, so one bad rule leaves the existing ones as
    // they were.
    std::vector<Fault> add;
    for (const auto& r : in) {
      Fault f;
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string() ||
          !r["path"].get<std::string>().starts_with("/")) {
        return {400, {{"error", "faults: every rule needs a \"path\" such as \"/2/files/upload\""}}};
      }
      f.path = r["path"].get<std::string>();
      if (r.contains("host")) {
        if (!r["host"].is_string()) return {400, {{"error", "faults: \"host\" must be a string"}}};
        f.host = r["host"].get<std::string>();
      }
      // An absent field passes and keeps the default from Fault. The range is checked on the wide
      // value, before it is narrowed to int.
      const auto number = [&](const char* k, int lo, int hi, int* out) {
        if (!r.contains(k)) return true;
        if (!r[k].is_number_integer() || r[k].get<long long>() < lo || r[k].get<long long>() > hi) return false;
        *out = r[k].get<int>();
        return true;
      };
      if (!number("status", 100, 599, &f.status)) return {400, {{"error", "faults: \"status\" must be 100 to 599"}}};
      if (!number("times", 1, 1000000, &f.times)) return {400, {{"error", "faults: \"times\" must be at least 1"}}};
      if (!number("after", 0, 1000000, &f.after)) return {400, {{"error", "faults: \"after\" must be 0 or more"}}};
      if (r.contains("retryAfter")) {
        if (r["retryAfter"].is_string()) {
          f.retry_after = r["retryAfter"].get<std::string>();
        } else if (r["retryAfter"].is_number_integer()) {
          f.retry_after = std::to_string(r["retryAfter"].get<long long>());
        } else {
          return {400, {{"error", "faults: \"retryAfter\" must be seconds"}}};
        }
      }
      add.push_back(std::move(f));
    }
    // New rules go last, and the first match decides, so an older active rule for the same path
    // acts first.
    s.faults.insert(s.faults.end(), add.begin(), add.end());
    // The count takes in all rules in the list, those already used up too.
    return {200, {{"faults", s.faults.size()}}};
  }
  return {404, {{"error", fmt::format("unknown route {} {}", method, path)}}};
}

}  // namespace sundrel::platform::dropbox
