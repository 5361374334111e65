/*
 * Builds support zips in a background task, one at a time, and lists, prunes and deletes the
 * results in a single folder. Collect picks the key and opens the folder and the temporary file
 * under mu_, then hands them to Run. Run gathers the secret values of the configuration first,
 * writes the redacted documents and logs through them, publishes the zip under its key and prunes
 * older issues; an error on the way leaves a ".failed" note. Finished issues have no record in
 * memory: List and Delete read the folder, and running_ tells them which key is still being
 * collected.
 */
#include "internal/instantsupport/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/archive/jobs/staged_file.h"
#include "vask/timeutil/timeutil.h"
#include "vask/archive/format.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"
#include "vask/logger/redact/redact.h"

namespace sundrel::instantsupport {
namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::files::UniqueFd;

constexpr std::string_view kZip = ".zip";
constexpr std::string_view kFailed = ".failed";
// Secret values shorter than this are not searched for in the logs: they
// would blank ordinary words and numbers.
constexpr std::size_t kMinSecretLength = 4;
// How much of a failure's text is kept beside its key.
constexpr std::size_t kMaxErrorText = 4096;

// For calls that return their error code instead of leaving it in errno.
[[noreturn]] void ThrowCode(int err, std::string what) {
  throw Error(Kind::kUnavailable, fmt::format("{}: {}", what, std::strerror(err)));
}

[[noreturn]] void ThrowErrno(Kind kind, std::string what) {
  throw Error(kind, fmt::format("{}: {}", what, std::strerror(errno)));
}

// Keys are made here: "<UTC time to the millisecond>-<8 hex digits>", as
// 20270101T133506123Z-0a1b2c3d; sorted as text they are sorted by time.
constexpr std::size_t kKeySize = 28;

// Checks shape only: digits before index 18, lower-case hex from index 20. Neither '/' nor '.' can
// pass, so a key plus its suffix is always a single name inside the folder. The digits need not
// form a real date.
bool ValidKey(std::string_view key) {
  if (key.size() != kKeySize || key[8] != 'T' || key[18] != 'Z' || key[19] != '-') return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i == 8 || i == 18 || i == 19) continue;
    const char c = key[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < 19 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The parts add up to kKeySize: 15 characters of date and time, 3 of milliseconds, "Z-" and 8 hex
// digits. The zero padding matters for that sum and for sorting: 7 ms is written as 007. The
// random part makes a clash between two keys of one millisecond unlikely.
std::string MakeKey(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  static thread_local std::mt19937 rng(std::random_device{}());
  return fmt::format("{}{:03}Z-{:08x}", stamp, ms, static_cast<std::uint32_t>(rng()));
}

// Expects a key that passed ValidKey or came from MakeKey; substr throws on one too short to hold
// the fields, and that happens outside the try.
std::chrono::system_clock::time_point KeyTime(std::string_view key) {
  // "20270101T133506123Z-..." read as "2027-01-01T13:35:06.123Z".
  const std::string text = fmt::format("{}-{}-{}T{}:{}:{}.{}Z", key.substr(0, 4), key.substr(4, 2), key.substr(6, 2),
                                       key.substr(9, 2), key.substr(11, 2), key.substr(13, 2), key.substr(15, 3));
  try {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(vask::timeutil::ParseRFC3339(text));
  } catch (const std::exception&) {
    // A key of the right shape can still hold an impossible date. It gets the epoch, so that one
    // odd file name does not make the whole List fail.
    return {};
  }
}

// The support folder: created 0700 when missing, refused when it is a link
// or someone else's, narrowed to 0700 when it is wider.
UniqueFd OpenFolder(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') throw Error(Kind::kInvalid, "support folder must be an absolute path");
  const std::filesystem::path path(dir);
  std::error_code ec;
  // The error is ignored here because a missing parent makes the mkdir below fail, and that
  // failure is reported. Only the last folder is made with mode 0700.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno(Kind::kUnavailable, "create support folder " + dir);
  // The owner and mode are checked on this handle and not on the path, so the folder that was
  // checked is the one used afterwards, even if the path is swapped meanwhile. O_NOFOLLOW concerns
  // the last component only; links higher up are followed.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      throw Error(Kind::kForbidden, "support folder " + dir + " is not a folder of its own (a link or a file)");
    }
    ThrowErrno(Kind::kUnavailable, "open support folder " + dir);
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) ThrowErrno(Kind::kUnavailable, "stat support folder " + dir);
  if (st.st_uid != ::geteuid()) throw Error(Kind::kForbidden, "support folder " + dir + " belongs to another user");
  // The mask takes in the set-id and sticky bits, so 01700 is reset just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) {
    ThrowErrno(Kind::kUnavailable, "narrow support folder " + dir);
  }
  return fd;
}

struct Entry {
  std::string name;
  std::string key;
  std::string_view kind;  // kZip or kFailed
  std::int64_t size = 0;
};

// Files whose name is not a valid key plus a known suffix are left out, as are links and folders,
// so pruning never counts or removes them.
std::vector<Entry> ReadEntries(int folder) {
  // closedir closes the descriptor it was given, hence a duplicate. The duplicate shares its read
  // position with `folder`, so a handle can be listed once; callers open a fresh one for each
  // listing.
  const int dup = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) ThrowErrno(Kind::kUnavailable, "list support folder");
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    ThrowErrno(Kind::kUnavailable, "list support folder");
  }
  std::vector<Entry> out;
  while (dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    for (std::string_view kind : {kZip, kFailed}) {
      if (!name.ends_with(kind)) continue;
      const std::string_view key = name.substr(0, name.size() - kind.size());
      struct stat st{};
      if (!ValidKey(key) || ::fstatat(folder, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        break;
      }
      out.push_back({std::string(name), std::string(key), kind, static_cast<std::int64_t>(st.st_size)});
      break;
    }
  }
  ::closedir(d);
  // Newest first; keys begin with their time.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
  return out;
}

// Gives an empty text when the file cannot be opened, for instance because it was removed after
// the listing. Longer files are cut at `limit`.
std::string ReadSmall(int folder, const std::string& name, std::size_t limit) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  std::string out(limit, '\0');
  const ssize_t n = vask::files::ReadFull(fd.Get(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Every text value under a sensitive key, at any depth.
void CollectSecrets(const json& value, bool sensitive, std::vector<std::string>& out) {
  // The flag is passed down and never cleared: once a key is sensitive, every string of sufficient
  // length beneath it is collected, through nested objects and arrays alike. Numbers and booleans
  // are not collected.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      CollectSecrets(it.value(), sensitive || vask::logger::redact::IsSensitiveKey(it.key()), out);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) CollectSecrets(v, sensitive, out);
  } else if (sensitive && value.is_string() && value.get_ref<const std::string&>().size() >= kMinSecretLength) {
    out.push_back(value.get<std::string>());
  }
}

void ScrubSecrets(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), vask::logger::redact::kRedacted);
      // Searching resumes after the inserted marker. A secret that is itself part of the marker
      // would otherwise be found again without end.
      at += vask::logger::redact::kRedacted.size();
    }
  }
}

// A document with the values of its sensitive keys replaced, indented.
std::string RedactedDocument(const json& value, const std::vector<std::string>& secrets) {
  // A value that is no object is wrapped to give the redactor keys to look at: a source without a
  // read function yields {"value": null}.
  const json object = value.is_object() ? value : json{{"value", value}};
  std::string text = json::parse(vask::logger::redact::Run(object), nullptr, false).dump(2) + "\n";
  // Redaction by key misses a secret repeated under a harmless key, so the finished text is
  // searched for the values as well.
  ScrubSecrets(text, secrets);
  return text;
}

// One log line as the logger would have written it: a JSON line redacted as
// a document, a text line with its JSON part redacted the same way and the
// sensitive parameters of each of its words ("token=...", "...?key=...").
std::string RedactLine(std::string_view line, const std::vector<std::string>& secrets) {
  std::string out;
  // The JSON part is taken from the first '{' to the last '}'. A line such as "set {a} to {b}"
  // gives "{a} to {b}", which does not parse, so it stays as text and goes through the word and
  // secret passes only.
  const std::size_t open = line.find('{');
  const std::size_t close = line.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const json part = json::parse(line.substr(open, close - open + 1), nullptr, false);
    if (part.is_object()) {
      out.append(line.substr(0, open));
      out += vask::logger::redact::Run(part);
      out.append(line.substr(close + 1));
    }
  }
  if (out.empty()) out.assign(line);
  std::string words;
  words.reserve(out.size());
  // Splits at single spaces and puts each one back. For "a  b" the words are "a", an empty one and
  // "b"; at the last word `end` equals the size, so `at` becomes size + 1 and the loop ends.
  for (std::size_t at = 0; at <= out.size();) {
    const std::size_t end = std::min(out.find(' ', at), out.size());
    words += vask::logger::redact::URL(std::string_view(out).substr(at, end - at));
    if (end < out.size()) words += ' ';
    at = end + 1;
  }
  ScrubSecrets(words, secrets);
  return words;
}

struct LogFile {
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// The newest ".log" files of the folder (regular files only, never through
// a link), redacted, within `budget` bytes of their tails.
std::vector<std::pair<std::string, std::string>> ReadLogs(const std::string& folder_path, std::int64_t budget,
                                                          const std::vector<std::string>& secrets,
                                                          const std::stop_token& stop) {
  std::vector<std::pair<std::string, std::string>> out;
  if (folder_path.empty() || budget <= 0) return out;
  UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A log folder that cannot be opened gives a collection without logs; one that opens but cannot
  // be listed fails the collection.
  if (!folder) return out;
  std::vector<LogFile> files;
  {
    const int dup = ::fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
      if (dup >= 0) ::close(dup);
      ThrowErrno(Kind::kUnavailable, "list log folder " + folder_path);
    }
    while (dirent* de = ::readdir(d)) {
      const std::string_view name = de->d_name;
      // Matches anywhere in the name, so rotated files such as "app.log.1" are taken too.
      if (name.find(".log") == std::string_view::npos) continue;
      struct stat st{};
      if (::fstatat(folder.Get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back({std::string(name), static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec});
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name;
  });
  for (const auto& f : files) {
    if (budget <= 0) break;
    if (stop.stop_requested()) throw Error(Kind::kCanceled, "collection stopped");
    // The entry may have been replaced since it was examined: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from hanging on a pipe.
    UniqueFd fd(::openat(folder.Get(), f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    // The newest files use up the budget first. With 100 bytes left and files of 60 and 80, the
    // first is read whole, the second from offset 40, and the loop then ends.
    const std::int64_t take = std::min(f.size, budget);
    const std::int64_t from = f.size - take;
    std::string raw(static_cast<std::size_t>(take), '\0');
    // The size dates from the listing: lines appended since are left out, and a file that shrank
    // gives a shorter read, to which the buffer is cut.
    const ssize_t n = ::pread(fd.Get(), raw.data(), raw.size(), from);
    if (n < 0) continue;
    raw.resize(static_cast<std::size_t>(n));
    std::size_t at = 0;
    // A tail that begins inside a line starts at the next whole one.
    if (from > 0) {
      const std::size_t nl = raw.find('\n');
      at = nl == std::string::npos ? raw.size() : nl + 1;
    }
    std::string text;
    text.reserve(raw.size() - at);
    while (at < raw.size()) {
      std::size_t end = raw.find('\n', at);
      if (end == std::string::npos) end = raw.size();
      text += RedactLine(std::string_view(raw).substr(at, end - at), secrets);
      text += '\n';
      at = end + 1;
    }
    // The budget counts bytes asked from the files, not the length after redaction, which may
    // differ.
    budget -= take;
    out.emplace_back(f.name, std::move(text));
  }
  return out;
}

// Counts what it wrote, for the size of a collection still running.
class FdOutput : public vask::archive::Output {
 public:
  // Borrows both arguments. The counter is the manager's written_, which List reads from other
  // threads while the zip grows, hence the atomic.
  FdOutput(int fd, std::atomic<std::int64_t>& written) : fd_(fd), written_(written) {}
  void Write(std::string_view bytes) override {
    if (vask::files::WriteAll(fd_, bytes) != bytes.size()) ThrowErrno(Kind::kUnavailable, "write support archive");
    written_ += static_cast<std::int64_t>(bytes.size());
  }

 private:
  int fd_;
  std::atomic<std::int64_t>& written_;
};

class TextContent : public vask::archive::Content {
 public:
  // Holds a reference, so the text has to outlive the object; AddText keeps both alive until the
  // entry is written.
  explicit TextContent(const std::string& text) : text_(text) {}
  std::size_t Read(char* buf, std::size_t size) override {
    // `n` never exceeds what is left, so at_ cannot pass the size and the subtraction cannot wrap.
    // At the end the result is 0.
    const std::size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

void AddText(vask::archive::FormatWriter& zip, const std::string& name, const std::string& text,
             std::chrono::system_clock::time_point when) {
  vask::archive::Entry e;
  e.name = name;
  // The entry keeps the path within the zip while the info takes its last part: "logs/app.log"
  // gives "app.log".
  e.info.name = std::filesystem::path(name).filename().string();
  e.info.size = static_cast<std::int64_t>(text.size());
  e.info.mode = S_IFREG | 0600;
  e.info.mtime_sec = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  TextContent content(text);
  zip.Write(e, &content);
}

// A missing or null value gives the fallback; 0, -1, 2.5 and "5" are refused. An unsigned value
// too large for int64 turns negative when read, so it is refused as well.
std::int64_t PositiveIn(const nlohmann::json& section, const char* key, std::int64_t fallback) {
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() < 1) {
    throw Error(Kind::kInvalid, fmt::format("instantSupport.{} must be a positive integer", key));
  }
  return it->get<std::int64_t>();
}

}  // namespace

// Every setting left out keeps the default already in `s`. Whether "dir" is an absolute path is
// checked only when the folder is opened.
Settings ReadSettings(const nlohmann::json& section) {
  Settings s;
  if (section.is_null()) return s;
  if (!section.is_object()) throw Error(Kind::kInvalid, "instantSupport must be an object");
  if (const auto it = section.find("dir"); it != section.end() && !it->is_null()) {
    if (!it->is_string()) throw Error(Kind::kInvalid, "instantSupport.dir must be a text");
    s.dir = it->get<std::string>();
  }
  s.max_issues = PositiveIn(section, "maxIssues", s.max_issues);
  s.max_total_bytes = PositiveIn(section, "maxTotalBytes", s.max_total_bytes);
  s.max_log_bytes = PositiveIn(section, "maxLogBytes", s.max_log_bytes);
  return s;
}

nlohmann::json ToJSON(const Issue& issue) {
  const std::time_t t = std::chrono::system_clock::to_time_t(issue.created_at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime stops at whole seconds, so the fraction is added by hand: 1500 ms after the epoch
  // becomes "1970-01-01T00:00:01.500Z".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(issue.created_at.time_since_epoch()).count() % 1000;
  json out{{"key", issue.key}, {"createdAt", fmt::format("{}.{:03}Z", when, ms)}, {"size", issue.size}, {"state", issue.state}};
  if (!issue.error.empty()) out["error"] = issue.error;
  return out;
}

// The file goes before the folder handle it was made beneath.
struct Manager::Work {
  // Members are destroyed in reverse order, so the file, which works through this handle, must
  // stay declared after it.
  UniqueFd folder;
  std::unique_ptr<archive::jobs::StagedFile> file;
};

Manager::Manager(Settings settings, Deps deps) : settings_(std::move(settings)), deps_(std::move(deps)) {}

// Run uses the manager's members, so the task has to end before any of them is destroyed.
Manager::~Manager() { Stop(); }

std::chrono::system_clock::time_point Manager::Now() const {
  return deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
}

std::string Manager::Collect() {
  std::lock_guard lock(mu_);
  if (stopped_) throw Error(Kind::kUnavailable, "instant support is stopping");
  if (!running_.empty()) return running_;
  // Shared with the task's lambda, which keeps the folder and file open after Collect returns. If
  // the start fails, the last reference goes here and running_ is still empty, so a later request
  // can try again.
  auto work = std::make_shared<Work>();
  work->folder = OpenFolder(settings_.dir);
  work->file = std::make_unique<archive::jobs::StagedFile>(work->folder.Get(), 0600);
  if (work->file->Fd() < 0) {
    // The open error is kept by the file object; it is put back into errno because ThrowErrno
    // reads it there.
    errno = work->file->OpenError();
    ThrowErrno(Kind::kUnavailable, "create support archive");
  }
  std::string key = MakeKey(Now());
  // Reset before the task starts, so that List does not show the previous total. No other Run can
  // still be counting, since running_ was found empty.
  written_ = 0;
  bool started = false;
  try {
    started = tasks_.Start([this, key, work](std::stop_token stop) { Run(std::move(stop), key, *work); });
  } catch (const std::exception& e) {
    throw Error("start support collection", e);
  }
  if (!started) throw Error(Kind::kUnavailable, "instant support is stopping");
  // Set after the start, yet never too late: Run clears running_ under mu_, which is held here, so
  // even a collection that ends at once waits for this assignment.
  running_ = key;
  deps_.log.Infof("support collection {} started", key);
  return key;
}

void Manager::Run(std::stop_token stop, std::string key, Work& work) {
  const int folder = work.folder.Get();
  archive::jobs::StagedFile& file = *work.file;
  const auto started = Now();
  const std::string ready = key + std::string(kZip);
  try {
    // Read before anything is written, because the secrets found in it are needed for every
    // document and log line that follows.
    const json config = deps_.config ? deps_.config() : json::object();
    std::vector<std::string> secrets;
    CollectSecrets(config, false, secrets);
    FdOutput out(file.Fd(), written_);
    auto zip = vask::archive::NewZipWriter();
    zip->Create(out);
    AddText(*zip, "config.json", RedactedDocument(config, secrets), started);
    for (const auto& source : deps_.sources) {
      // Checked outside the inner try: a stop has to end the collection, while a source that
      // throws only gets an error document in its place.
      if (stop.stop_requested()) throw Error(Kind::kCanceled, "collection stopped");
      json doc;
      try {
        doc = source.read ? source.read() : json();
      } catch (const std::exception& e) {
        doc = json{{"error", e.what()}};
      }
      AddText(*zip, source.name + ".json", RedactedDocument(doc, secrets), started);
    }
    for (const auto& [name, text] : ReadLogs(deps_.log_folder, settings_.max_log_bytes, secrets, stop)) {
      AddText(*zip, "logs/" + name, text, started);
    }
    // Writes the zip's closing directory, so it must come before the sync.
    zip->Close();
    // The data is on disk before the file gets its final name, so a ".zip" is never a half-written
    // archive, and the folder sync then makes the rename last. ReadEntries does not see the issue
    // before Publish.
    if (int err = file.Sync()) ThrowCode(err, "sync support archive");
    if (int err = file.Close()) ThrowCode(err, "close support archive");
    if (int err = file.Publish(ready)) ThrowCode(err, "finish support archive");
    if (int err = file.SyncFolder()) ThrowCode(err, "sync support folder");
  } catch (const std::exception& e) {
    deps_.log.Errorf("support collection {} failed: {}", key, e.what());
    const std::string failed = key + std::string(kFailed);
    // Best effort: if the note cannot be written, the failure shows in the log only, and the
    // manager is still freed for the next collection.
    UniqueFd note(::openat(folder, failed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (note) vask::files::WriteAll(note.Get(), std::string_view(e.what()).substr(0, kMaxErrorText));
    // The temporary file is removed before another collection may make it
    // again.
    work.file.reset();
    // Runs while running_ still holds the key, so no new collection starts during the removals.
    Prune(folder, key);
    std::lock_guard lock(mu_);
    running_.clear();
    return;
  }
  work.file.reset();
  Prune(folder, key);
  Issue issue{key, KeyTime(key), 0, std::string(kStateReady), {}};
  // Taken after pruning, which never removes this key. If the stat fails, the size is reported as
  // 0.
  struct stat st{};
  if (::fstatat(folder, ready.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) issue.size = st.st_size;
  {
    // Cleared before on_ready is called, and the lock is released as well, so the callback may
    // itself call List, Delete or Collect.
    std::lock_guard lock(mu_);
    running_.clear();
  }
  deps_.log.Infof("support collection {} ready ({} bytes)", key, issue.size);
  if (deps_.on_ready) {
    try {
      deps_.on_ready(issue);
    } catch (const std::exception& e) {
      deps_.log.Errorf("support collection {} ready, administrators not told: {}", key, e.what());
    }
  }
}

// Must not throw: Run clears running_ only after this returns, and an escaping error would leave
// Collect handing out a finished key from then on.
void Manager::Prune(int folder, const std::string& keep) const {
  try {
    PruneOrThrow(folder, keep);
  } catch (const std::exception& e) {
    deps_.log.Warnf("support issues past their bounds not removed: {}", e.what());
  }
}

// Goes from newest to oldest and takes a removed issue back out of the sums, so a smaller, older
// one may still fit. With a bound of 512 and sizes 300, 400 and 100, the 400 goes and the 100
// stays. `keep` counts too: if it exceeds the total bound alone, everything older is removed.
// Failed notes count towards max_issues like archives.
void Manager::PruneOrThrow(int folder, const std::string& keep) const {
  std::int64_t count = 0, total = 0;
  for (const auto& e : ReadEntries(folder)) {
    ++count;
    total += e.size;
    if (e.key == keep || (count <= settings_.max_issues && total <= settings_.max_total_bytes)) continue;
    // ENOENT means that a Delete got there first; the issue then counts as removed.
    if (::unlinkat(folder, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowErrno(Kind::kUnavailable, "remove support issue " + e.key);
    }
    deps_.log.Infof("support issue {} removed past the bounds", e.key);
    --count;
    total -= e.size;
  }
}

std::vector<Issue> Manager::List() const {
  UniqueFd folder = OpenFolder(settings_.dir);
  std::vector<Issue> out;
  std::string running;
  {
    std::lock_guard lock(mu_);
    running = running_;
    // Put first because its key is the newest. The copy in `running` is used below after the lock
    // is released, so a collection that ends in between is still listed once.
    if (!running.empty()) out.push_back({running, KeyTime(running), written_, std::string(kStateCollecting), {}});
  }
  for (const auto& e : ReadEntries(folder.Get())) {
    // A collection publishes its archive a moment before it ends: until then
    // it is listed once, as collecting.
    if (e.key == running) continue;
    Issue issue{e.key, KeyTime(e.key), e.size, std::string(kStateReady), {}};
    if (e.kind == kFailed) {
      issue.state = kStateFailed;
      issue.error = ReadSmall(folder.Get(), e.name, kMaxErrorText);
      // The size on disk is that of the error text, not of an archive.
      issue.size = 0;
    }
    out.push_back(std::move(issue));
  }
  return out;
}

void Manager::Delete(std::string_view key) {
  if (!ValidKey(key)) throw Error(Kind::kInvalid, "invalid support issue key");
  UniqueFd folder = OpenFolder(settings_.dir);
  // Held to the end, so running_ cannot change between the check and the removals.
  std::lock_guard lock(mu_);
  if (key == running_) throw Error(Kind::kConflict, "support collection " + std::string(key) + " is running");
  bool found = false;
  for (const auto& e : ReadEntries(folder.Get())) {
    // Does not stop at the first match: when the folder sync fails after the publish, one key has
    // both a ".zip" and a ".failed", and both must go.
    if (e.key != key) continue;
    if (::unlinkat(folder.Get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowErrno(Kind::kUnavailable, "remove support issue " + e.key);
    }
    found = true;
  }
  if (!found) throw Error(Kind::kNotFound, "support issue not found");
  deps_.log.Infof("support issue {} deleted", key);
}

void Manager::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Called without mu_, which Run needs in order to finish; waiting under the lock would deadlock.
  // stopped_ is set first, so no collection can start in between.
  tasks_.Stop();
}

}  // namespace sundrel::instantsupport
