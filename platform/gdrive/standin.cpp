/*
 * Answers Drive v3 style HTTP requests from ordinary files on the local disk, with one folder per
 * account and trashed items kept apart under their ids. Handle finds the account, takes the lock,
 * applies fault rules and routes to Serve or ServeUpload, whose helpers throw Error for Handle to
 * turn into a JSON reply. The disk holds content, sizes and times, while ids, names, parents and
 * flags live in memory. Children reconciles the two, so it runs before a name is claimed or a
 * folder is listed. Control works under the same lock.
 */
#include "platform/gdrive/standin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <random>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/gdrive/query.h"
#include "vask/files/fd.h"
#include "vask/http/requests/requests.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::platform::gdrive {

using msgraph::HttpAnswer;
using msgraph::HttpRequest;
using nlohmann::json;

// Carries what an API error reply needs through the call stack. Handle catches it and passes the
// four fields to ErrorAnswer, so code below Handle can give up at any depth by throwing. Another
// exception type reaches the client as a plain 500 instead.
class StandIn::Error : public std::exception {
 public:
  Error(int status, std::string reason, std::string message, std::string domain = "global")
      : status(status), reason(std::move(reason)), message(std::move(message)), domain(std::move(domain)) {}
  const char* what() const noexcept override { return message.c_str(); }
  int status;
  std::string reason;
  std::string message;
  std::string domain;
};

namespace {

// ValidName refuses names with this prefix, so a half-written upload does not show up in Children
// and no client can create an item that looks like one.
constexpr const char* kTempPrefix = ".gdrive-upload-";
// Sits beside the account folders under the root. ValidAccount refuses a leading dot, so no
// account can be given this folder as its own.
constexpr const char* kTrashFolder = ".trash";

using Fd = vask::files::UniqueFd;

// Reads errno at the moment of the call, so it has to run before cleanup such as unlinkat or close
// can change the value. Callers that clean up first save errno and put it back.
std::string Errno(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The message appears twice, at the top and in the single entry of "errors". json::array is
// spelled out there because a bare brace list could be read as an object.
json ErrorBody(int status, const std::string& domain, const std::string& reason, const std::string& message) {
  return {{"error",
           {{"errors", json::array({{{"domain", domain}, {"reason", reason}, {"message", message}}})},
            {"code", status},
            {"message", message}}}};
}

// The replace handler swaps invalid UTF-8 for the replacement character. With the default handler
// dump would throw on a disk name that is not UTF-8, and one such file would fail a whole listing.
HttpAnswer JsonAnswer(int status, const json& body) {
  HttpAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  a.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return a;
}

// Names on the disk and paths of requests need not be UTF-8; JSON must be.
std::string Utf8Safe(const std::string& s) {
  // Dumping with the replace handler repairs the bytes, and parsing the result back undoes the
  // quoting and escapes, which leaves a plain string that a later dump accepts.
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

HttpAnswer ErrorAnswer(int status, const std::string& domain, const std::string& reason, const std::string& message) {
  auto a = JsonAnswer(status, ErrorBody(status, domain, reason, message));
  if (status == 401) {
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=invalid_token");
  }
  return a;
}

std::string NotFound(const std::string& id) { return fmt::format("File not found: {}.", id); }

// A name becomes exactly one path component below an open folder, so a slash, "." and ".." are
// refused. A NUL is refused because c_str() would end there and the disk name would differ from
// the recorded one. The same test filters requests and directory entries.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && !name.starts_with(kTempPrefix);
}

// The account is used directly as a folder name. The ban on a leading dot covers ".", ".." and the
// trash folder in one test.
bool ValidAccount(const std::string& account) {
  return !account.empty() && account[0] != '.' && account.find('/') == std::string::npos &&
         account.find('\0') == std::string::npos;
}

// Cuts the nanoseconds down to milliseconds without rounding: 1 s and 500999999 ns after the epoch
// gives 1970-01-01T00:00:01.500Z.
std::string FormatTime(const struct timespec& ts) {
  std::tm tm{};
  const std::time_t secs = ts.tv_sec;
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, ts.tv_nsec / 1000000);
}

// Returns nullopt for text that does not parse, and leaves it to MetaTime to turn that into a 400.
std::optional<struct timespec> ParseTime(const std::string& s) {
  vask::timeutil::TimePoint t;
  try {
    t = vask::timeutil::ParseRFC3339(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto ns = t.time_since_epoch().count();
  struct timespec ts {};
  ts.tv_sec = static_cast<std::time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which a
  // timespec may not hold. For -500000000 ns the quotient is 0 and the remainder -500000000; the
  // adjustment gives tv_sec -1 and tv_nsec 500000000.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  return ts;
}

// With create set, a folder that already exists is fine and only other mkdir failures throw. A
// failed open is returned as a negative descriptor with errno set, because callers answer it
// differently: 500 for an account folder, 404 for an item. The caller owns the descriptor.
// O_NOFOLLOW makes a symbolic link fail to open rather than lead out of the tree.
int OpenDirAt(int dirfd, const std::string& name, bool create) {
  if (create && ::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
    throw StandIn::Error(500, "internalError", Errno("mkdir " + name));
  }
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// Deletes depth first, since rmdir needs an empty folder. An entry that is already gone counts as
// done. Links are unlinked themselves and not followed, because both fstatat and openat are told
// not to.
void RemoveTree(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.Get() < 0) throw StandIn::Error(500, "internalError", Errno("open " + name));
    // The names are collected before anything is deleted, so the folder does not change under
    // readdir. fdopendir takes over the descriptor it is given and closedir closes it, hence the
    // dup: sub must stay open for the recursive calls.
    std::vector<std::string> names;
    {
      DIR* d = ::fdopendir(::dup(sub.Get()));
      if (!d) throw StandIn::Error(500, "internalError", Errno("list " + name));
      while (auto* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    for (const auto& n : names) RemoveTree(sub.Get(), n);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) throw StandIn::Error(500, "internalError", Errno("rmdir " + name));
  } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
    throw StandIn::Error(500, "internalError", Errno("unlink " + name));
  }
}

// Writes a file beside its final name and renames it into place.
void WriteFile(int dirfd, const std::string& name, const std::string& data, std::uint64_t n) {
  const std::string tmp = fmt::format("{}{}", kTempPrefix, n);
  Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.Get() < 0) throw StandIn::Error(500, "internalError", Errno("create " + name));
  if (vask::files::WriteAll(fd.Get(), data) != data.size()) {
    // unlinkat may overwrite errno, so the write's own error is kept aside for the message.
    const int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    errno = e;
    throw StandIn::Error(500, "internalError", Errno("write " + name));
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    // Renaming a file over a directory fails with EISDIR. That is a clash the client can act on,
    // so it becomes a 409 and not a 500.
    if (e == EISDIR) throw StandIn::Error(409, "conflict", fmt::format("A folder named {} is in the way.", name));
    errno = e;
    throw StandIn::Error(500, "internalError", Errno("rename " + name));
  }
}

// Opens a regular file of a folder for reading; a link or a vanished entry
// is no longer the item.
int OpenFileAt(int dirfd, const std::string& name, const std::string& id) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed in the folder; the fstat check then
  // rejects it as not a regular file. The descriptor returned belongs to the caller.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    // A valid descriptor here means the entry opened but is no regular file. Together with a link,
    // a missing entry or a missing folder it is a 404, while errors such as a lack of permission
    // stay a 500.
    if (fd >= 0 || e == ELOOP || e == ENOENT || e == ENOTDIR) throw StandIn::Error(404, "notFound", NotFound(id));
    errno = e;
    throw StandIn::Error(500, "internalError", Errno("open " + name));
  }
  return fd;
}

std::string ReadFile(int dirfd, const std::string& name, const std::string& id) {
  Fd fd(OpenFileAt(dirfd, name, id));
  std::string out;
  char buf[65536];
  for (;;) {
    const auto r = ::read(fd.Get(), buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, and the same
    // read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw StandIn::Error(500, "internalError", Errno("read " + name));
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Feeds the digest in 64 KiB pieces, so the size of the file does not matter for memory, unlike
// ReadFile, which returns the whole content. The result is 32 lowercase hex digits for the 16
// bytes of MD5.
std::string Md5Of(int dirfd, const std::string& name, const std::string& id) {
  Fd fd(OpenFileAt(dirfd, name, id));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  char buf[65536];
  for (;;) {
    const auto r = ::read(fd.Get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw StandIn::Error(500, "internalError", Errno("read " + name));
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(r));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Sets the access time along with the modification time. ItemJSON later reads the modification
// time back from the disk, so the file itself is where a client's modifiedTime is kept.
void SetTime(int dirfd, const std::string& name, const struct timespec& ts) {
  const struct timespec times[2] = {ts, ts};
  if (::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw StandIn::Error(500, "internalError", Errno("set the time of " + name));
  }
}

// A missing or non-string modifiedTime means no change, but a string that does not parse is a 400.
// Create and Update call this before they touch the disk, so a bad time leaves no file behind.
std::optional<struct timespec> MetaTime(const json& meta) {
  if (!meta.is_object() || !meta.contains("modifiedTime") || !meta["modifiedTime"].is_string()) return std::nullopt;
  auto ts = ParseTime(meta["modifiedTime"].get<std::string>());
  if (!ts) throw StandIn::Error(400, "invalid", "Invalid value for modifiedTime: " + meta["modifiedTime"].get<std::string>());
  return ts;
}

// A blank body counts as empty metadata, since requests may leave it out. Parsing runs without
// exceptions, and both bad JSON and JSON that is not an object end as the same 400, so callers can
// rely on getting an object.
json ParseMeta(const std::string& body) {
  if (vask::strings::Trim(body).empty()) return json::object();
  auto meta = json::parse(body, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) throw StandIn::Error(400, "parseError", "Parse Error");
  return meta;
}

// One section of a multipart body. Header names are stored in lower case, so lookups must use that
// form, as in "content-type".
struct Part {
  std::map<std::string, std::string> headers;
  std::string body;
};

// multipart/related: the metadata part, then the media part.
std::vector<Part> ParseMultipart(const std::string& content_type, const std::string& body) {
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) throw StandIn::Error(400, "badContent", "Missing multipart boundary.");
  // The 9 is the length of "boundary=". Further parameters after a semicolon are cut off and
  // surrounding quotes removed, so boundary="abc"; charset=x gives abc and the delimiter --abc.
  std::string boundary = content_type.substr(at + 9);
  if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  std::vector<Part> parts;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) throw StandIn::Error(400, "badContent", "Malformed multipart body.");
  // At the top of each round pos stands on a delimiter. After it comes "--" for the end of the
  // body or a line break for another part; anything else is malformed.
  for (;;) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) throw StandIn::Error(400, "badContent", "Malformed multipart body.");
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) throw StandIn::Error(400, "badContent", "Malformed multipart body.");
    Part part;
    for (auto line : vask::strings::Split(std::string_view(body).substr(pos, head_end - pos), '\n')) {
      line = vask::strings::Trim(line);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      part.headers[vask::strings::ToLowerAscii(line.substr(0, colon))] = std::string(vask::strings::Trim(line.substr(colon + 1)));
    }
    // The part ends at a line break followed by the delimiter, so line breaks inside the media are
    // kept and the one before the delimiter is not counted as content. The search starts after the
    // blank line that closes the headers.
    const auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) throw StandIn::Error(400, "badContent", "Malformed multipart body.");
    part.body = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips the line break only, so that pos is on the delimiter again when the next round begins.
    pos = next + 2;
  }
  return parts;
}

// Prepares the query for the request log, which Control hands out, so that a token sent in the URL
// is not recorded there. For a=1&access_token=x&b=2 the log shows a=1&b=2.
std::string QueryWithoutToken(const std::string& raw) {
  std::vector<std::string> kept;
  for (const auto& part : vask::strings::SplitToStrings(raw, '&')) {
    if (part.starts_with("access_token=") || part == "access_token") continue;
    kept.push_back(part);
  }
  return vask::strings::Join(kept, "&");
}

bool IsFolder(const StandIn::Node& n) { return n.mime == kFolderMime; }

}  // namespace

StandIn::StandIn(Options options) : options_(std::move(options)) {
  // The result of the mkdir that follows is not looked at: the folder usually exists already, and
  // a real failure shows as a 500 when OpenAccountRoot tries to open it.
  if (options_.root.empty()) throw std::invalid_argument("gdrive: a root folder is needed");
  ::mkdir(options_.root.c_str(), 0755);
}

StandIn::~StandIn() = default;

// Makes ids for items and for upload sessions: "1" and then 32 characters from a set of 64, 33 in
// total. As 64 divides the generator's range evenly, the remainder favours no character.
std::string StandIn::NewId() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string id = "1";
  for (int i = 0; i < 32; ++i) id += kChars[gen() % 64];
  return id;
}

// Opens the account's folder and creates it on first use. The store is opened on each call, so
// nothing here depends on a descriptor kept between requests. The caller owns the result.
int StandIn::OpenAccountRoot(const std::string& account) {
  Fd root(::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.Get() < 0) throw Error(500, "internalError", Errno("open the store"));
  const int fd = OpenDirAt(root.Get(), account, true);
  if (fd < 0) throw Error(500, "internalError", Errno("open the account's folder"));
  return fd;
}

// The trash has a folder per account too, so a walk over one account's trash does not meet
// another's items.
int StandIn::OpenTrash(const std::string& account) {
  Fd root(::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.Get() < 0) throw Error(500, "internalError", Errno("open the store"));
  Fd trash(OpenDirAt(root.Get(), kTrashFolder, true));
  if (trash.Get() < 0) throw Error(500, "internalError", Errno("open the trash"));
  const int fd = OpenDirAt(trash.Get(), account, true);
  if (fd < 0) throw Error(500, "internalError", Errno("open the account's trash"));
  return fd;
}

// Returns the id of the account's top folder, and on first use registers its node and creates the
// folder on disk. An empty parent is what marks a node as the root throughout this class, and the
// root has no entry in by_name_.
std::string StandIn::RootId(const std::string& account) {
  auto it = roots_.find(account);
  if (it != roots_.end()) return it->second;
  // The same id for the account after a restart: a client may keep it.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(account.data(), account.size(), md, &len, EVP_sha256(), nullptr);
  std::string id = "0A";
  // 15 bytes of the digest make 30 hex digits, so the id has 32 characters with its prefix. About
  // relies on the prefix being two characters long.
  for (unsigned int i = 0; i < 15; ++i) id += fmt::format("{:02x}", md[i]);
  nodes_[id] = Node{account, "", "My Drive", kFolderMime, false, false};
  roots_[account] = id;
  Fd fd(OpenAccountRoot(account));
  return id;
}

// Accepts the alias "root" as well as real ids. An id of another account gives the same 404 as an
// unknown one. The reference points into nodes_, so it must not be used after Forget has erased
// the item.
const StandIn::Node& StandIn::Find(const std::string& account, const std::string& id) {
  if (id == "root") return nodes_.at(RootId(account));
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.account != account) throw Error(404, "notFound", NotFound(id));
  return it->second;
}

// Turns an id into an open folder by climbing the parents, collecting names, and then opening them
// from the top down. The climb ends at the root or at a trashed ancestor, whichever comes first.
// For folder c inside a trashed folder with id X, the names are c and X, and the opened path is
// the account's trash, then X, then c.
int StandIn::OpenFolder(const std::string& account, const std::string& id) {
  std::vector<std::string> names;
  std::string cur = id == "root" ? RootId(account) : id;
  Fd base;
  for (;;) {
    const Node& n = Find(account, cur);
    if (n.parent.empty()) {
      base = Fd(OpenAccountRoot(account));
      break;
    }
    if (n.trashed) {
      base = Fd(OpenTrash(account));
      // In the trash an entry is named by its id, not by its name.
      names.push_back(cur);
      break;
    }
    names.push_back(n.name);
    cur = n.parent;
  }
  std::reverse(names.begin(), names.end());
  for (const auto& name : names) {
    // Opening one component at a time with no links followed keeps the path inside the store even
    // if a folder is swapped for a link. Assigning to base lets go of the folder above.
    Fd next(OpenDirAt(base.Get(), name, false));
    if (next.Get() < 0) throw Error(404, "notFound", NotFound(id));
    base = std::move(next);
  }
  return base.Release();
}

// Opens the folder that holds the item's disk entry. For a trashed item that is the trash, where
// the entry is called by its id, so callers pair this with the name "trashed ? id : name". An item
// inside a trashed folder is not itself marked and is reached through OpenFolder.
int StandIn::OpenParent(const std::string& account, const std::string& id) {
  const Node& n = Find(account, id);
  if (n.trashed) return OpenTrash(account);
  if (n.parent.empty()) throw Error(403, "insufficientPermissions", "The root folder cannot be changed.");
  return OpenFolder(account, n.parent);
}

// Gives an entry the id it already has, or a new one. If a file was replaced on disk by a folder
// of the same name, or the reverse, the id stays and the mime type is corrected, since IsFolder
// looks at nothing else.
std::string StandIn::IdFor(const std::string& account, const std::string& parent, const std::string& name, bool folder) {
  auto it = by_name_.find({parent, name});
  if (it != by_name_.end()) {
    Node& n = nodes_.at(it->second);
    if (folder && !IsFolder(n)) n.mime = kFolderMime;
    if (!folder && IsFolder(n)) n.mime = "application/octet-stream";
    return it->second;
  }
  const std::string id = NewId();
  nodes_[id] = Node{account, parent, name, folder ? kFolderMime : "application/octet-stream", false, false};
  by_name_[{parent, name}] = id;
  return id;
}

// Brings the records of one folder in line with the disk and returns the ids of its items. New
// entries get ids and vanished ones are forgotten. A file renamed on disk from a to b therefore
// appears as a new item b, and the id of a becomes unknown.
std::vector<std::string> StandIn::Children(const std::string& account, const std::string& folder_id) {
  const std::string fid = folder_id == "root" ? RootId(account) : folder_id;
  Fd fd(OpenFolder(account, fid));
  std::vector<std::pair<std::string, bool>> entries;
  // closedir closes the duplicate, while fd stays open for the fstatat calls. The two share one
  // read position, so a second listing through the same descriptor would start at the end.
  DIR* d = ::fdopendir(::dup(fd.Get()));
  if (!d) throw Error(500, "internalError", Errno("list a folder"));
  while (auto* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!ValidName(name)) continue;
    struct stat st {};
    if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links and devices are not items
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  std::set<std::string> present;
  std::vector<std::string> ids;
  for (const auto& [name, dir] : entries) {
    ids.push_back(IdFor(account, fid, name, dir));
    present.insert(name);
  }
  // Items removed from the disk behind the stand-in's back.
  std::vector<std::string> gone;
  // Keys sort by parent and then by name, so the entries of this folder lie together and start at
  // the empty name. The ids are gathered first because Forget erases from by_name_ and would break
  // the iterator.
  for (auto it = by_name_.lower_bound({fid, ""}); it != by_name_.end() && it->first.first == fid; ++it) {
    if (!present.contains(it->first.second)) gone.push_back(it->second);
  }
  for (const auto& id : gone) Forget(id);
  return ids;
}

// Builds the reply for an item from its node and a fresh stat, so edits made directly on the disk
// show at once. It throws a 404 if the entry has gone, which List uses to skip the item. Both
// times come from the modification time.
json StandIn::ItemJSON(const std::string& id) {
  const Node& n = nodes_.at(id);
  json j = {{"kind", "drive#file"},
            {"id", id},
            {"name", n.name},
            {"mimeType", n.mime},
            {"trashed", n.trashed},
            {"explicitlyTrashed", n.trashed},
            {"starred", n.starred},
            {"ownedByMe", true},
            {"version", "1"},
            {"webViewLink", fmt::format("https://drive.google.com/{}/d/{}/view", IsFolder(n) ? "drive/folders" : "file", id)},
            {"capabilities", {{"canEdit", true}, {"canTrash", true}, {"canDelete", true}, {"canDownload", true}}}};
  if (!n.parent.empty()) j["parents"] = json::array({n.parent});
  struct stat st {};
  if (n.parent.empty()) {
    Fd fd(OpenAccountRoot(n.account));
    if (::fstat(fd.Get(), &st) != 0) throw Error(500, "internalError", Errno("stat"));
  } else {
    Fd fd(OpenParent(n.account, id));
    const std::string disk = n.trashed ? id : n.name;
    if (::fstatat(fd.Get(), disk.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error(404, "notFound", NotFound(id));
    if (!IsFolder(n)) {
      // The checksum is recomputed only when inode, size or modification time differ from the last
      // time. WriteFile puts a new inode in place, so a replaced file is noticed even if its size
      // and time match the old ones.
      const std::string stamp = fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      auto& cached = md5_cache_[id];
      if (cached.first != stamp) cached = {stamp, Md5Of(fd.Get(), disk, id)};
      // Sizes go out as strings, as the Drive API does with 64-bit numbers, which JSON readers
      // that use doubles could not hold exactly.
      j["size"] = std::to_string(st.st_size);
      j["quotaBytesUsed"] = std::to_string(st.st_size);
      j["md5Checksum"] = cached.second;
      j["originalFilename"] = n.name;
    }
  }
  j["modifiedTime"] = FormatTime(st.st_mtim);
  j["createdTime"] = FormatTime(st.st_mtim);
  return j;
}

// Drops an item and everything below it from memory; the disk is left alone. Child ids are
// collected before the recursion, because that erases from nodes_ while the loop would still be
// walking it.
void StandIn::Forget(const std::string& id) {
  std::vector<std::string> children;
  for (const auto& [cid, n] : nodes_) {
    if (n.parent == id) children.push_back(cid);
  }
  for (const auto& c : children) Forget(c);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // A trashed item gave up its name when it was trashed. Another item may hold that name by now,
  // and erasing the key here would remove that one's entry.
  if (!it->second.trashed) by_name_.erase({it->second.parent, it->second.name});
  md5_cache_.erase(id);
  nodes_.erase(it);
}

HttpAnswer StandIn::Handle(const std::string& host_in, const HttpRequest& req) {
  std::string host = vask::strings::ToLowerAscii(host_in);
  // Drops a port, so host:443 compares equal to the bare host name.
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  const auto query = vask::http::requests::ParseQueryFirst(req.raw_query).value_or(std::map<std::string, std::string>{});
  std::string token;
  const std::string auth = req.Header("authorization");
  // The 7 is the length of "Bearer " with its space. A header with that scheme wins over the
  // access_token parameter.
  if (auth.size() > 7 && vask::strings::EqualFoldAscii(auth.substr(0, 7), "Bearer ")) {
    token = std::string(vask::strings::Trim(auth.substr(7)));
  } else if (auto it = query.find("access_token"); it != query.end()) {
    token = it->second;
  }
  std::string account;
  try {
    // Runs before the lock is taken, so a slow token check does not hold up other requests. If it
    // throws, the account stays empty and the request ends as a 401.
    if (!token.empty() && options_.account_of) account = options_.account_of(token);
  } catch (const std::exception& e) {
    options_.logger.Warnf("gdrive: the token check failed: {}", e.what());
  }

  // Held until the answer is logged. The methods called from here use the maps without locking and
  // count on it, and so must not take it themselves.
  std::lock_guard lock(mu_);
  json entry = {{"method", Utf8Safe(req.method)}, {"path", Utf8Safe(req.path)}, {"query", Utf8Safe(QueryWithoutToken(req.raw_query))}};
  HttpAnswer answer;
  bool faulted = false;
  // Fault rules come before the checks of host and token, so a rule can also hit a request that
  // would have been refused. The first rule that fires decides the answer.
  for (auto& f : faults_) {
    if (f.times <= 0) continue;
    if (!f.method.empty() && !vask::strings::EqualFoldAscii(f.method, req.method)) continue;
    // A rule covers its path and what lies below it: /drive/v3/files matches /drive/v3/files/x but
    // not /drive/v3/filesx.
    if (req.path != f.path && !req.path.starts_with(f.path + "/")) continue;
    // Counts down the matches to let through, then the loop goes on to later rules, so one request
    // can advance several. With after 2 and times 1, the first two matching requests pass, the
    // third fails and the fourth passes again.
    if (f.after > 0) {
      --f.after;
      continue;
    }
    --f.times;
    // The cut-off "imit" matches both "Limit" and "limit", as in userRateLimitExceeded and
    // limitExceeded.
    const bool limit = f.reason.find("imit") != std::string::npos || f.reason.find("quota") != std::string::npos;
    std::string message = f.reason;
    if (f.reason == "userRateLimitExceeded") message = "User Rate Limit Exceeded";
    if (f.reason == "rateLimitExceeded") message = "Rate Limit Exceeded";
    answer = ErrorAnswer(f.status, limit ? "usageLimits" : "global", f.reason, message);
    entry["fault"] = f.reason;
    faulted = true;
    break;
  }
  if (!faulted) {
    if (host != kHost) {
      answer = ErrorAnswer(404, "global", "notFound", "Not Found");
    } else if (account.empty() || !ValidAccount(account)) {
      answer = ErrorAnswer(401, "global", "authError", "Invalid Credentials");
    } else {
      try {
        answer = req.path.starts_with("/upload/") ? ServeUpload(account, req, query) : Serve(account, req, query);
      } catch (const Error& e) {
        answer = ErrorAnswer(e.status, e.domain, e.reason, e.message);
      } catch (const std::exception& e) {
        // What is not an Error was not foreseen by the handlers. Its text goes to the log, and the
        // client gets a general message.
        options_.logger.Errorf("gdrive: {} {}: {}", req.method, req.path, e.what());
        answer = ErrorAnswer(500, "global", "backendError", "Backend Error");
      }
    }
  }
  entry["status"] = answer.status;
  log_.push_back(std::move(entry));
  return answer;
}

// Routes by path and method. What follows the files prefix is split at the first slash, so
// /drive/v3/files/X/copy gives the id X and the action copy. A known path with a wrong method is a
// 405, an unknown path or action a 404.
HttpAnswer StandIn::Serve(const std::string& account, const HttpRequest& req,
                          const std::map<std::string, std::string>& query) {
  static const std::string kFiles = "/drive/v3/files";
  const std::string& path = req.path;
  if (path == "/drive/v3/about") {
    if (req.method != "GET") throw Error(405, "methodNotAllowed", "Method Not Allowed");
    return About(account);
  }
  if (path == kFiles) {
    if (req.method == "GET") return List(account, query);
    if (req.method == "POST") return Create(account, ParseMeta(req.body), nullptr, "");
    throw Error(405, "methodNotAllowed", "Method Not Allowed");
  }
  if (path.starts_with(kFiles + "/")) {
    std::string rest = path.substr(kFiles.size() + 1);
    std::string action;
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
      action = rest.substr(slash + 1);
      rest.resize(slash);
    }
    const std::string id = rest == "root" ? RootId(account) : rest;
    if (action.empty()) {
      if (req.method == "GET") return Get(account, id, req, query);
      if (req.method == "PATCH") return Update(account, id, ParseMeta(req.body), query, nullptr);
      if (req.method == "DELETE") return Delete(account, id);
      throw Error(405, "methodNotAllowed", "Method Not Allowed");
    }
    if (action == "copy" && req.method == "POST") {
      // Taken by value, because Create refreshes folders and may forget nodes before it finishes.
      const Node src = Find(account, id);
      if (IsFolder(src)) throw Error(403, "fileNotCopyable", "Folders cannot be copied.");
      json meta = ParseMeta(req.body);
      // Fields absent from the request are filled in from the source. A copy that names neither a
      // new name nor a new folder thus asks for the source's own place, which Create answers with
      // a 409 while the source is still there.
      if (!meta.contains("name")) meta["name"] = src.name;
      if (!meta.contains("parents")) meta["parents"] = json::array({src.parent});
      if (!meta.contains("mimeType")) meta["mimeType"] = src.mime;
      std::string data;
      {
        Fd fd(OpenParent(account, id));
        data = ReadFile(fd.Get(), src.trashed ? id : src.name, id);
      }
      return Create(account, meta, &data, src.mime);
    }
  }
  throw Error(404, "notFound", "Not Found");
}

// Handles three ways to send content: media in one body, multipart with metadata, and resumable,
// where a first request opens a session and later ones bring the bytes. An upload_id marks the
// later ones and is looked at first. All of them end in Create or, when the path has a file id, in
// Update.
HttpAnswer StandIn::ServeUpload(const std::string& account, const HttpRequest& req,
                                const std::map<std::string, std::string>& query) {
  static const std::string kUpload = "/upload/drive/v3/files";
  // The later requests of a resumable upload.
  if (auto it = query.find("upload_id"); it != query.end()) {
    auto up = uploads_.find(it->second);
    if (up == uploads_.end() || up->second.account != account) throw Error(404, "notFound", "Upload session not found.");
    Upload& u = up->second;
    const std::string range = req.Header("content-range");
    // Without a Content-Range the body is added at the end of what has been received, and is taken
    // to be the last piece.
    std::int64_t start = static_cast<std::int64_t>(u.data.size());
    bool status_only = false;
    if (!range.empty()) {
      long long a = 0, b = 0;
      char total[32] = {0};
      if (std::sscanf(range.c_str(), "bytes */%31s", total) == 1) {
        status_only = true;
      } else if (std::sscanf(range.c_str(), "bytes %lld-%lld/%31s", &a, &b, total) == 3) {
        start = a;
        // Both ends of the range are inclusive: bytes 5-9/10 needs a body of 5 bytes.
        if (b - a + 1 != static_cast<long long>(req.body.size())) throw Error(400, "badContent", "Content-Range does not match the body.");
      } else {
        throw Error(400, "badContent", "Malformed Content-Range.");
      }
      // A star means the client does not know the total yet, and whatever total was set earlier
      // stays.
      if (std::string(total) != "*") {
        char* end = nullptr;
        const long long t = std::strtoll(total, &end, 10);
        if (end == total || *end != '\0' || t < 0) throw Error(400, "badContent", "Malformed Content-Range.");
        u.total = t;
      }
    } else {
      u.total = static_cast<std::int64_t>(u.data.size() + req.body.size());
    }
    if (!status_only) {
      if (start > static_cast<std::int64_t>(u.data.size())) throw Error(400, "badContent", "The chunk starts past the received bytes.");
      // Cuts back to the start of the chunk before appending, so a client may send bytes again.
      // With 5 bytes held, a chunk of 3-9/10 keeps the first 3 and adds 7, and the data is
      // complete at 10.
      u.data.resize(static_cast<std::size_t>(start));
      u.data += req.body;
    }
    if (u.total && static_cast<std::int64_t>(u.data.size()) > *u.total) throw Error(400, "badContent", "More bytes than the upload declared.");
    // The session stays open while the total is unknown or not reached. The 308 names the last
    // byte held, so after 5 bytes it says bytes=0-4; with nothing received the header is left out.
    if (!u.total || static_cast<std::int64_t>(u.data.size()) < *u.total) {
      HttpAnswer a;
      a.status = 308;
      if (!u.data.empty()) a.headers.emplace_back("Range", fmt::format("bytes=0-{}", u.data.size() - 1));
      return a;
    }
    // The session is taken out of the table before the item is written, so its id is spent even if
    // Create or Update then throws.
    Upload done = std::move(u);
    uploads_.erase(up);
    if (done.file_id.empty()) return Create(account, done.metadata, &done.data, done.mime);
    return Update(account, done.file_id, done.metadata, {}, &done.data);
  }
  std::string file_id;
  if (req.path.starts_with(kUpload + "/")) {
    file_id = req.path.substr(kUpload.size() + 1);
    if (req.method != "PATCH" && req.method != "PUT") throw Error(405, "methodNotAllowed", "Method Not Allowed");
    // Called only for its 404, so an upload to an unknown file fails before any session is opened.
    Find(account, file_id);
  } else if (req.path != kUpload || req.method != "POST") {
    throw Error(404, "notFound", "Not Found");
  }
  const std::string type = query.contains("uploadType") ? query.at("uploadType") : "media";
  if (type == "multipart") {
    auto parts = ParseMultipart(req.Header("content-type"), req.body);
    if (parts.size() != 2) throw Error(400, "badContent", "A multipart upload has a metadata part and a media part.");
    const json meta = ParseMeta(parts[0].body);
    // The media part's own type is passed on as a fallback; a mimeType in the metadata takes
    // precedence in Create.
    const std::string mime = parts[1].headers.contains("content-type") ? parts[1].headers["content-type"] : "";
    if (file_id.empty()) return Create(account, meta, &parts[1].body, mime);
    return Update(account, file_id, meta, query, &parts[1].body);
  }
  if (type == "media") {
    if (file_id.empty()) return Create(account, json::object(), &req.body, req.Header("content-type"));
    return Update(account, file_id, json::object(), query, &req.body);
  }
  if (type == "resumable") {
    Upload u;
    u.account = account;
    u.file_id = file_id;
    u.metadata = ParseMeta(req.body);
    u.mime = req.Header("x-upload-content-type");
    if (const auto len = req.Header("x-upload-content-length"); !len.empty()) {
      char* end = nullptr;
      const long long t = std::strtoll(len.c_str(), &end, 10);
      if (end == len.c_str() || *end != '\0' || t < 0) throw Error(400, "badContent", "Malformed X-Upload-Content-Length.");
      u.total = t;
    }
    if (!file_id.empty()) {
      // Moves asked for with the update apply when it completes.
      if (query.contains("addParents")) u.metadata["$addParents"] = query.at("addParents");
      if (query.contains("removeParents")) u.metadata["$removeParents"] = query.at("removeParents");
    }
    const std::string sid = NewId();
    uploads_[sid] = std::move(u);
    HttpAnswer a;
    a.status = 200;
    // The path is repeated from the request, so an update session keeps its file id in the
    // address. The later requests are matched by upload_id alone.
    a.headers.emplace_back("Location", fmt::format("https://{}{}?uploadType=resumable&upload_id={}", kHost, req.path, sid));
    return a;
  }
  throw Error(400, "invalid", "Invalid value for uploadType: " + type);
}

// Gathers candidate ids, builds each item's JSON, filters by the query, sorts and then cuts out
// one page. Nothing is kept between pages: each request computes the list anew.
HttpAnswer StandIn::List(const std::string& account, const std::map<std::string, std::string>& query) {
  Query q;
  try {
    q = Query::Parse(query.contains("q") ? query.at("q") : "");
  } catch (const QueryError& e) {
    throw Error(400, "invalid", std::string("Invalid Value: ") + e.what());
  }
  std::vector<std::string> candidates;
  if (auto parents = q.Parents()) {
    for (const auto& p : *parents) {
      const std::string pid = p == "root" ? RootId(account) : p;
      auto it = nodes_.find(pid);
      // A parent that is unknown, foreign or no folder adds nothing, so such a query gives an
      // empty list and not an error.
      if (it == nodes_.end() || it->second.account != account || !IsFolder(it->second)) continue;
      auto kids = Children(account, pid);
      candidates.insert(candidates.end(), kids.begin(), kids.end());
    }
  } else {
    // Every item of the account, trashed ones too.
    std::deque<std::string> folders{RootId(account)};
    for (const auto& [id, n] : nodes_) {
      if (n.account == account && n.trashed) {
        candidates.push_back(id);
        if (IsFolder(n)) folders.push_back(id);
      }
    }
    while (!folders.empty()) {
      const std::string f = folders.front();
      folders.pop_front();
      for (const auto& kid : Children(account, f)) {
        candidates.push_back(kid);
        if (IsFolder(nodes_.at(kid))) folders.push_back(kid);
      }
    }
  }
  std::vector<json> matches;
  std::set<std::string> seen;
  for (const auto& id : candidates) {
    // An id may come up twice, for instance through "root" and the root's real id, and a later
    // refresh may have dropped one collected earlier.
    if (!seen.insert(id).second || !nodes_.contains(id)) continue;
    const Node& n = nodes_.at(id);
    json item;
    try {
      // Built before the filter runs, because the times that the query compares come from the
      // disk.
      item = ItemJSON(id);
    } catch (const Error&) {
      continue;  // gone from the disk meanwhile
    }
    QueryItem qi;
    qi.name = n.name;
    qi.mime_type = n.mime;
    qi.trashed = n.trashed;
    qi.starred = n.starred;
    qi.modified_time = item["modifiedTime"];
    qi.created_time = item["createdTime"];
    if (!n.parent.empty()) qi.parents = {n.parent};
    if (q.Matches(qi)) matches.push_back(std::move(item));
  }
  // Page tokens are positions in this list, so the order must be the same on each request. The id
  // settles equal names from different folders.
  std::sort(matches.begin(), matches.end(), [](const json& a, const json& b) {
    return std::pair(a["name"].get<std::string>(), a["id"].get<std::string>()) <
           std::pair(b["name"].get<std::string>(), b["id"].get<std::string>());
  });
  std::size_t page = 100;
  if (query.contains("pageSize")) {
    try {
      page = std::stoul(query.at("pageSize"));
    } catch (const std::exception&) {
      throw Error(400, "invalid", "Invalid value for pageSize: " + query.at("pageSize"));
    }
    if (page < 1 || page > 1000) throw Error(400, "invalid", "Invalid value for pageSize: " + query.at("pageSize"));
  }
  std::size_t offset = 0;
  if (query.contains("pageToken") && !query.at("pageToken").empty()) {
    const std::string& t = query.at("pageToken");
    if (!t.starts_with("p") || t.size() < 2 || t.find_first_not_of("0123456789", 1) != std::string::npos) {
      throw Error(400, "invalid", "Invalid Value: pageToken");
    }
    offset = std::stoul(t.substr(1));
  }
  // With 250 matches and a page size of 100 the tokens are p100 and p200, and the third page
  // carries none. A token past the end of a list that has since shrunk gives an empty page.
  json out = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", json::array()}};
  for (std::size_t i = offset; i < matches.size() && i < offset + page; ++i) out["files"].push_back(matches[i]);
  if (offset + page < matches.size()) out["nextPageToken"] = fmt::format("p{}", offset + page);
  return JsonAnswer(200, out);
}

HttpAnswer StandIn::Get(const std::string& account, const std::string& id, const HttpRequest& req,
                        const std::map<std::string, std::string>& query) {
  const Node n = Find(account, id);
  if (!query.contains("alt") || query.at("alt") != "media") return JsonAnswer(200, ItemJSON(id));
  if (IsFolder(n)) throw Error(403, "fileNotDownloadable", "Only files with binary content can be downloaded.");
  std::string data;
  {
    Fd fd(OpenParent(account, id));
    data = ReadFile(fd.Get(), n.trashed ? id : n.name, id);
  }
  HttpAnswer a;
  a.headers.emplace_back("Content-Type", n.mime);
  const std::string range = req.Header("range");
  long long from = 0, to = -1;
  // A match of 1 means an open range, with to left at -1. For 10 bytes, bytes=0-3 returns 4 bytes
  // and bytes=4- returns 6, with to set to 9. A header that does not fit the pattern is ignored
  // and the whole file is sent.
  if (!range.empty() && std::sscanf(range.c_str(), "bytes=%lld-%lld", &from, &to) >= 1) {
    const long long size = static_cast<long long>(data.size());
    if (to < 0 || to >= size) to = size - 1;
    // A start at or past the end is a 416 that reports the size; for an empty file this holds for
    // every start from 0 up.
    if (from >= size || from > to) {
      a.status = 416;
      a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return a;
    }
    a.status = 206;
    a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, to, size));
    a.body = data.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
    return a;
  }
  a.status = 200;
  a.body = std::move(data);
  return a;
}

// Creates a file or folder; a null data makes an empty file. The checks come first, then the disk,
// then the record, so a failed write leaves no id for something that does not exist.
HttpAnswer StandIn::Create(const std::string& account, const json& meta, const std::string* data,
                           const std::string& mime) {
  std::string parent = RootId(account);
  // Only the first parent counts, as an item has one place on disk. Without parents the item goes
  // into the root.
  if (meta.contains("parents") && meta["parents"].is_array() && !meta["parents"].empty()) {
    if (!meta["parents"][0].is_string()) throw Error(400, "invalid", "Invalid value for parents.");
    parent = meta["parents"][0].get<std::string>();
    if (parent == "root") parent = RootId(account);
  }
  const Node& p = Find(account, parent);
  if (!IsFolder(p)) throw Error(400, "invalid", "The parent is not a folder.");
  if (p.trashed) throw Error(400, "invalid", "The parent folder is in the trash.");
  const std::string name = meta.value("name", std::string("Untitled"));
  if (!ValidName(name)) throw Error(400, "invalid", "Invalid file name: " + name);
  // The type in the metadata wins over that of the upload, and the general binary type is the last
  // resort. The folder type is what makes the item a folder.
  std::string item_mime = meta.contains("mimeType") && meta["mimeType"].is_string() ? meta["mimeType"].get<std::string>() : mime;
  if (item_mime.empty()) item_mime = "application/octet-stream";
  const bool folder = item_mime == kFolderMime;
  if (folder && data && !data->empty()) throw Error(400, "invalid", "A folder has no content.");
  const auto mtime = MetaTime(meta);
  Children(account, parent);  // items placed on the disk directly get their ids first
  // The rename in WriteFile would replace an existing file, so a taken name has to be caught here.
  // The refresh just before makes by_name_ include files put on the disk by other means.
  if (by_name_.contains({parent, name})) {
    throw Error(409, "conflict", fmt::format("An item named {} is already in this folder.", name));
  }
  Fd fd(OpenFolder(account, parent));
  if (folder) {
    if (::mkdirat(fd.Get(), name.c_str(), 0755) != 0) throw Error(500, "internalError", Errno("mkdir " + name));
  } else {
    WriteFile(fd.Get(), name, data ? *data : std::string(), ++counter_);
  }
  // Comes after the write, which sets the time to now.
  if (mtime) SetTime(fd.Get(), name, *mtime);
  const std::string id = IdFor(account, parent, name, folder);
  Node& n = nodes_.at(id);
  n.mime = item_mime;
  n.starred = meta.value("starred", false);
  return JsonAnswer(200, ItemJSON(id));
}

// Applies the changes in a fixed order: content, trash or restore, move or rename, type and star,
// time. The disk name is worked out again at each step, since trashing and moving change it.
HttpAnswer StandIn::Update(const std::string& account, const std::string& id, const json& meta_in,
                           const std::map<std::string, std::string>& query, const std::string* data) {
  json meta = meta_in;
  Find(account, id);
  Node& n = nodes_.at(id);
  // The root has no entry in a parent folder that could be replaced, moved or renamed. A star can
  // still be set on it.
  if (n.parent.empty() && (data || meta.contains("trashed") || meta.contains("name") || query.contains("addParents"))) {
    throw Error(403, "insufficientPermissions", "The root folder cannot be changed.");
  }
  const auto mtime = MetaTime(meta);
  if (data) {
    if (IsFolder(n)) throw Error(400, "invalid", "A folder has no content.");
    Fd fd(OpenParent(account, id));
    WriteFile(fd.Get(), n.trashed ? id : n.name, *data, ++counter_);
  }
  if (meta.contains("trashed") && meta["trashed"].is_boolean() && meta["trashed"].get<bool>() != n.trashed) {
    Fd trash(OpenTrash(account));
    if (meta["trashed"].get<bool>()) {
      Fd fd(OpenFolder(account, n.parent));
      // The entry is renamed to its id, so two trashed items of the same name do not collide. The
      // node keeps its name and parent for a later restore, while the by_name_ key goes away and
      // frees the name for a new item.
      if (::renameat(fd.Get(), n.name.c_str(), trash.Get(), id.c_str()) != 0) throw Error(500, "internalError", Errno("trash " + n.name));
      by_name_.erase({n.parent, n.name});
      n.trashed = true;
    } else {
      const Node& p = Find(account, n.parent);
      if (p.trashed) throw Error(400, "invalid", "The parent folder is in the trash.");
      Children(account, n.parent);
      // The name may have been taken while the item was in the trash. renameat would replace a
      // file there without a word, so this is checked after a refresh.
      if (by_name_.contains({n.parent, n.name})) throw Error(409, "conflict", fmt::format("An item named {} is already in this folder.", n.name));
      Fd fd(OpenFolder(account, n.parent));
      if (::renameat(trash.Get(), id.c_str(), fd.Get(), n.name.c_str()) != 0) throw Error(500, "internalError", Errno("restore " + n.name));
      by_name_[{n.parent, n.name}] = id;
      n.trashed = false;
    }
  }
  // The query is used if it has the parameter; otherwise the value stored by a resumable session
  // applies.
  std::string add = query.contains("addParents") ? query.at("addParents") : meta.value("$addParents", std::string());
  const std::string remove = query.contains("removeParents") ? query.at("removeParents") : meta.value("$removeParents", std::string());
  if (const auto comma = add.find(','); comma != std::string::npos) throw Error(400, "invalid", "An item has one parent.");
  if (add == "root") add = RootId(account);
  std::string new_parent = n.parent;
  if (!add.empty()) {
    // A move must name the old parent as well. For an item in A, adding B and removing A moves it,
    // adding B alone is a 403, and adding A again changes nothing. Removing without adding leaves
    // the item where it is.
    const auto removed = vask::strings::SplitToStrings(remove, ',');
    const bool leaves = std::any_of(removed.begin(), removed.end(), [&](const std::string& r) {
      return r == n.parent || (r == "root" && n.parent == RootId(account));
    });
    if (add != n.parent && !leaves) throw Error(403, "cannotAddParent", "An item has one parent: remove the old one.");
    new_parent = add;
  }
  const std::string new_name = meta.contains("name") && meta["name"].is_string() ? meta["name"].get<std::string>() : n.name;
  if (new_parent != n.parent || new_name != n.name) {
    if (!ValidName(new_name)) throw Error(400, "invalid", "Invalid file name: " + new_name);
    const Node& p = Find(account, new_parent);
    if (!IsFolder(p)) throw Error(400, "invalid", "The parent is not a folder.");
    // Climbs from the new parent to the root, whose empty parent ends the loop. Moving A into its
    // own child B visits B and then A, finds the item itself and refuses; otherwise A would become
    // its own ancestor and climbs like the one in OpenFolder would not end.
    for (std::string up = new_parent; !up.empty(); up = nodes_.at(up).parent) {
      if (up == id) throw Error(400, "invalid", "A folder cannot be moved into itself.");
    }
    if (!n.trashed) {
      if (p.trashed) throw Error(400, "invalid", "The parent folder is in the trash.");
      Children(account, new_parent);
      if (by_name_.contains({new_parent, new_name})) {
        throw Error(409, "conflict", fmt::format("An item named {} is already in this folder.", new_name));
      }
      Fd from(OpenFolder(account, n.parent));
      Fd to(OpenFolder(account, new_parent));
      // RENAME_NOREPLACE makes the kernel refuse if an entry has appeared under the new name since
      // the refresh.
      if (::renameat2(from.Get(), n.name.c_str(), to.Get(), new_name.c_str(), RENAME_NOREPLACE) != 0) {
        throw Error(500, "internalError", Errno("move " + n.name));
      }
      // Only the moved item's own key changes. Items inside a folder are keyed by its id, which
      // stays the same.
      by_name_.erase({n.parent, n.name});
      by_name_[{new_parent, new_name}] = id;
    }
    // A trashed item gets here without a disk rename, since its entry is named by id. The new name
    // and parent then take effect when it is restored.
    n.parent = new_parent;
    n.name = new_name;
  }
  if (meta.contains("mimeType") && meta["mimeType"].is_string()) {
    const std::string m = meta["mimeType"];
    // The mime type is the only mark of a folder, so letting it cross between the kinds would make
    // the record disagree with the disk.
    if ((m == kFolderMime) != IsFolder(n)) throw Error(400, "invalid", "The mime type of a folder or file cannot switch kinds.");
    n.mime = m;
  }
  if (meta.contains("starred") && meta["starred"].is_boolean()) n.starred = meta["starred"].get<bool>();
  // Done last, because writing new content would set the time to now, and because the entry must
  // be found under its final name.
  if (mtime) {
    Fd fd(OpenParent(account, id));
    SetTime(fd.Get(), n.trashed ? id : n.name, *mtime);
  }
  return JsonAnswer(200, ItemJSON(id));
}

// Removes the item for good, whether or not it was in the trash, with everything inside it. The
// disk goes first: if that throws, the records remain and the next refresh sorts out what is gone.
HttpAnswer StandIn::Delete(const std::string& account, const std::string& id) {
  const Node n = Find(account, id);
  if (n.parent.empty()) throw Error(403, "insufficientPermissions", "The root folder cannot be deleted.");
  {
    Fd fd(OpenParent(account, id));
    RemoveTree(fd.Get(), n.trashed ? id : n.name);
  }
  Forget(id);
  HttpAnswer a;
  a.status = 204;
  return a;
}

HttpAnswer StandIn::About(const std::string& account) {
  std::int64_t used = 0;
  std::int64_t trashed = 0;
  // Adds up the sizes of regular files below a folder. What cannot be read is skipped, so the
  // totals are a best effort and the request does not fail. Subfolders are noted and visited after
  // the listing is closed, which keeps one descriptor open per level.
  std::function<void(int, std::int64_t&)> walk = [&](int dirfd, std::int64_t& sum) {
    DIR* d = ::fdopendir(::dup(dirfd));
    if (!d) return;
    std::vector<std::string> dirs;
    while (auto* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) sum += st.st_size;
      if (S_ISDIR(st.st_mode)) dirs.push_back(name);
    }
    ::closedir(d);
    for (const auto& name : dirs) {
      Fd sub(OpenDirAt(dirfd, name, false));
      if (sub.Get() >= 0) walk(sub.Get(), sum);
    }
  };
  {
    Fd root(OpenAccountRoot(account));
    walk(root.Get(), used);
    Fd trash(OpenTrash(account));
    walk(trash.Get(), trashed);
  }
  const std::string root_id = RootId(account);
  json out = {{"kind", "drive#about"},
              {"user",
               {{"kind", "drive#user"},
                {"displayName", account},
                {"emailAddress", account},
                {"me", true},
                {"permissionId", root_id.substr(2, 20)}}},
              {"storageQuota",
               {{"limit", std::to_string(options_.quota_bytes)},
                {"usage", std::to_string(used + trashed)},
                {"usageInDrive", std::to_string(used)},
                {"usageInDriveTrash", std::to_string(trashed)}}},
              {"rootFolderId", root_id}};
  return JsonAnswer(200, out);
}

// The control side, apart from the Drive routes: it returns a status and a JSON body and asks for
// no token. It takes the same lock as Handle, so the log and the rules do not change while they
// are read.
std::pair<int, json> StandIn::Control(const std::string& method, const std::string& path, const std::string& body) {
  std::lock_guard lock(mu_);
  if (method == "GET" && path == "/requests") return {200, log_};
  // Clears rules, log and open upload sessions. Items keep their ids and files, so ids that a
  // client holds still work.
  if (method == "POST" && path == "/reset") {
    faults_.clear();
    log_ = json::array();
    uploads_.clear();
    return {200, {{"reset", true}}};
  }
  if (path == "/faults") {
    if (method == "GET") {
      json out = json::array();
      for (const auto& f : faults_) {
        // times and after are the live counters, so this shows what is left of a rule. A spent
        // rule stays in the list with times at 0.
        out.push_back({{"path", f.path}, {"method", f.method}, {"status", f.status}, {"reason", f.reason},
                       {"times", f.times}, {"after", f.after}});
      }
      return {200, out};
    }
    if (method != "POST") return {405, {{"error", "GET or POST"}}};
    auto rules = json::parse(body, nullptr, false);
    // A single rule may be sent without the list. Text that is not JSON parses to a discarded
    // value, which is no array either and ends in the 400 below.
    if (rules.is_object()) rules = json::array({rules});
    if (!rules.is_array()) return {400, {{"error", "a JSON list of fault rules"}}};
    std::vector<Fault> added;
    for (const auto& r : rules) {
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string() || !r["path"].get<std::string>().starts_with("/")) {
        return {400, {{"error", "every rule needs a \"path\" beginning with \"/\""}}};
      }
      Fault f;
      f.path = r["path"];
      f.method = r.value("method", std::string());
      f.status = r.value("status", 403);
      // The default reason follows the status: 429 gives rateLimitExceeded, while another status,
      // such as the default 403, gives userRateLimitExceeded.
      f.reason = r.value("reason", std::string(f.status == 429 ? "rateLimitExceeded" : "userRateLimitExceeded"));
      f.times = r.value("times", 1);
      f.after = r.value("after", 0);
      if (f.status < 400 || f.status > 599 || f.times < 0 || f.after < 0 || f.reason.empty()) {
        return {400, {{"error", "status 400-599, a reason, times and after not negative"}}};
      }
      added.push_back(std::move(f));
    }
    // Rules are collected in added and joined on only when the whole list has passed, so one bad
    // rule means that none is taken. New rules go to the end, and older ones are tried first.
    faults_.insert(faults_.end(), added.begin(), added.end());
    return {200, {{"faults", faults_.size()}}};
  }
  return {404, {{"error", "unknown control route " + method + " " + path}}};
}

}  // namespace sundrel::platform::gdrive
