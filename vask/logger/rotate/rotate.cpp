/*
 * Appends log bytes to one file and, when the next write would take it past the size limit,
 * renames it to a timestamped backup and starts an empty one. Write, Rotate and Close take mu_,
 * which guards fd_ and size_; the private helpers rely on that lock and must not call those three,
 * as a std::mutex cannot be locked twice by one thread. An fd_ below zero means closed, and the
 * next Write then opens the file. Backups are found again by their names alone, so FormatTime and
 * ParseTime must agree on the format.
 */
#include "vask/logger/rotate/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace vask::logger::rotate {

namespace fs = std::filesystem;

namespace {

// Being 64-bit, it makes the product in MaxBytes 64-bit too: a max_size of 4096 gives 4294967296
// bytes, more than a 32-bit int holds.
constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSize = 100;
// "2006-01-02T15-04-05.000": 23 characters.
constexpr std::size_t kTimeTextLen = 23;

vask::errors::Error SysError(std::string_view what, const std::string& path, int err) {
  return vask::errors::Newf(vask::errors::Kind::kInternal, "{} {}: {}", what, path, std::strerror(err));
}

// Splits "dir/http.log" into "http-" (the backup prefix) and ".log".
std::pair<std::string, std::string> PrefixAndExt(std::string_view filename) {
  fs::path p{std::string(filename)};
  return {p.stem().string() + "-", p.extension().string()};
}

// Fixed width and UTC, so backup names sort by time and ParseTime can read each field by its
// position.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 ms
  // gives 0 s and -1, corrected here to -1 s and 999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// The rotation time written in a backup name, or nothing when the name is not
// one of ours.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  if (text.size() != kTimeTextLen) return std::nullopt;
  // A 'd' stands for a digit; the other characters must match exactly. num below subtracts '0'
  // unchecked, so it depends on this test having passed.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kTimeTextLen; ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, matching gmtime_r in FormatTime; mktime would shift the age of
  // each backup by the local zone.
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

// Creates the missing folders of `dir`, each with permission 0755.
void MakeDirs(const fs::path& dir) {
  if (dir.empty()) return;
  fs::path current;
  // For "/var/log/x" this tries "/", "/var", "/var/log" and "/var/log/x" in turn. Folders already
  // there report EEXIST and keep their permissions.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) {
      throw SysError("can't make directories for new logfile", current.string(), errno);
    }
  }
  // mkdir reports EEXIST for a plain file of that name too, so the end result is checked to be a
  // folder.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw SysError("can't make directories for new logfile", dir.string(), ENOTDIR);
  }
}

}  // namespace

std::string BackupFileName(std::string_view filename, std::chrono::system_clock::time_point t) {
  fs::path p{std::string(filename)};
  auto [prefix, ext] = PrefixAndExt(filename);
  return (p.parent_path() / (prefix + FormatTime(t) + ext)).string();
}

RotatingFileWriter::RotatingFileWriter(Options options) : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() { CloseFile(); }

std::int64_t RotatingFileWriter::MaxBytes() const {
  return static_cast<std::int64_t>(options_.max_size > 0 ? options_.max_size : kDefaultMaxSize) * kMegabyte;
}

std::chrono::system_clock::time_point RotatingFileWriter::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::string RotatingFileWriter::BackupName(std::chrono::system_clock::time_point t) const {
  return BackupFileName(options_.filename, t);
}

void RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto len = static_cast<std::int64_t>(bytes.size());
  // Checked before anything is opened, so a refused write neither creates a file nor rotates one.
  if (len > MaxBytes()) {
    throw vask::errors::Newf(vask::errors::Kind::kInvalid, "write length {} exceeds maximum file size {}", len,
                             MaxBytes());
  }
  if (fd_ < 0) OpenExistingOrNew(bytes.size());
  // Filling the file to exactly the limit is allowed. Right after OpenExistingOrNew this is never
  // true, since the file was found to fit or is new and empty, so one write cannot rotate twice.
  if (size_ + len > MaxBytes()) {
    OpenNew();
    // Comes after OpenNew so that the backup just made counts towards max_backups.
    RemoveOldBackups();
  }
  const std::size_t written = vask::files::WriteAll(fd_, bytes);
  // Added before the failure is thrown, so size_ also covers the bytes of a partial write.
  size_ += static_cast<std::int64_t>(written);
  if (written < bytes.size()) throw SysError("write log file", options_.filename, errno);
}

void RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  OpenNew();
  RemoveOldBackups();
}

void RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  CloseFile();
}

// Resetting fd_ keeps a second call from closing a descriptor number that the system may have
// given to another file since.
void RotatingFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void RotatingFileWriter::OpenExistingOrNew(std::size_t write_len) {
  if (options_.filename.empty()) {
    throw vask::errors::Invalid("log file name is empty");
  }
  // Runs even when no rotation follows, so backups that passed the age limit while nothing was
  // written go at the first write.
  RemoveOldBackups();
  struct stat st{};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno != ENOENT) throw SysError("error getting log file info", options_.filename, errno);
    OpenNew();
    return;
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) > MaxBytes()) {
    OpenNew();
    RemoveOldBackups();
    return;
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // An unreadable or vanished file: start a new one rather than lose the entries.
    OpenNew();
    return;
  }
  fd_ = fd;
  size_ = st.st_size;
}

void RotatingFileWriter::OpenNew() {
  // Closed first, so a failure below leaves fd_ at -1 and the next Write starts again from
  // OpenExistingOrNew.
  CloseFile();
  const fs::path name{options_.filename};
  MakeDirs(name.parent_path());

  mode_t mode = 0600;
  bool existed = false;
  struct stat st{};
  if (::stat(name.c_str(), &st) == 0) {
    existed = true;
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond would give one name; move the time
    // on rather than overwrite the earlier backup.
    auto t = Now();
    std::string backup = BackupName(t);
    struct stat taken{};
    // lstat does not follow links, so a dangling link with the backup's name also counts as taken.
    while (::lstat(backup.c_str(), &taken) == 0) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      throw SysError("can't rename log file", name.string(), errno);
    }
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) throw SysError("can't open new logfile", name.string(), errno);
  // open filters the mode through the umask: 0660 under umask 022 would come out as 0640. fchmod
  // puts the old bits back exactly.
  if (existed) {
    ::fchmod(fd, mode);
    // Keeping the owner needs privileges we may not have; the file stays ours then.
    [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
  }
  fd_ = fd;
  size_ = 0;
}

void RotatingFileWriter::RemoveOldBackups() {
  if (options_.max_backups <= 0 && options_.max_age <= 0) return;
  const fs::path name{options_.filename};
  fs::path dir = name.parent_path();
  if (dir.empty()) dir = ".";
  auto [prefix, ext] = PrefixAndExt(options_.filename);

  struct Backup {
    std::chrono::system_clock::time_point time;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string file = it->path().filename().string();
    // The length test comes first so that prefix and extension cannot overlap and the offsets
    // below cannot wrap around.
    if (file.size() < prefix.size() + ext.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    // "http-notatime.log" leaves "notatime", which is not 23 characters long, so such files are
    // neither counted nor removed.
    auto t = ParseTime(std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - ext.size()));
    if (t) backups.push_back({*t, it->path()});
  }
  // Newest first, which makes the index in the next loop the rank: with max_backups 2 and four
  // backups, 0 and 1 stay, 2 and 3 go.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> keep;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    if (options_.max_backups > 0 && i >= static_cast<std::size_t>(options_.max_backups)) {
      // Errors are ignored, so a failed clean-up does not fail the write; a file left behind is
      // tried again on the next pass.
      fs::remove(backups[i].path, ec);
    } else {
      keep.push_back(backups[i]);
    }
  }
  if (options_.max_age > 0) {
    // With max_age 2 the cutoff is 48 hours ago; a backup exactly that old stays.
    auto cutoff = Now() - std::chrono::hours(24) * options_.max_age;
    for (const auto& b : keep) {
      if (b.time < cutoff) fs::remove(b.path, ec);
    }
  }
}

vask::logger::Logger NewLogger(std::string_view level, std::string file_path, int max_size, int max_backups,
                               int max_age) {
  std::shared_ptr<Writer> out = std::make_shared<RotatingFileWriter>(
      Options{.filename = std::move(file_path), .max_size = max_size, .max_backups = max_backups, .max_age = max_age});
  if (level == "debug" || level == "trace") {
    // The list copies the file writer's pointer before out is replaced, so the MultiWriter keeps
    // that writer alive.
    out = std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{std::make_shared<FdWriter>(1), out});
  }
  return vask::logger::Logger(LevelFromName(level), std::move(out), std::make_shared<LogFormatter>());
}

}  // namespace vask::logger::rotate
