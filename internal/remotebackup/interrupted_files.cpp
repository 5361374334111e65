#include "internal/remotebackup/interrupted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/zdpath/beneath.h"
#include "pkg/osext/osext.h"
#include "vask/files/fd.h"

namespace sundrel::remotebackup {

namespace {

using vask::files::UniqueFd;

constexpr std::string_view kSuffix = ".inflight";

std::string RecordName(std::size_t index) { return fmt::format("{}{}", index, kSuffix); }

// The run's folder of export logs, opened without following a link; none
// when it does not exist (or with `create`, when it cannot be made).
UniqueFd OpenRunDir(const std::string& log_dir, const std::string& run_id, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);  // the export log folder, as its writer makes it
  }
  UniqueFd logs(::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!logs) return {};
  if (create && ::mkdirat(logs.Get(), run_id.c_str(), 0750) != 0 && errno != EEXIST) return {};
  return UniqueFd(::openat(logs.Get(), run_id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes the run's folder when nothing else is in it.
void RemoveRunDirIfEmpty(const std::string& log_dir, const std::string& run_id) {
  UniqueFd logs(::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (logs) ::unlinkat(logs.Get(), run_id.c_str(), AT_REMOVEDIR);
}

// The elements of a relative name, or none when it is not one that stays
// beneath its folder.
std::optional<std::vector<std::string>> Elements(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= name.size()) {
    const auto slash = std::min(name.find('/', at), name.size());
    const std::string_view e = name.substr(at, slash - at);
    if (e.empty() || e == "." || e == "..") return std::nullopt;
    out.emplace_back(e);
    at = slash + 1;
  }
  return out;
}

std::string JoinRel(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  return fmt::format("{}/{}", a, b);
}

// The parent folder of `rel` beneath `root` and the last element, with no
// link followed on the way.
struct Parent {
  UniqueFd fd;
  std::string last;
};
std::optional<Parent> OpenParent(const std::string& root, const std::string& rel) {
  auto elems = Elements(rel);
  if (!elems) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < elems->size(); ++i) parent = JoinRel(parent, (*elems)[i]);
  try {
    Parent p{zdpath::OpenBeneathNoLinks(root, parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC),
             elems->back()};
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t Nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The job's source folder as a name beneath "/".
std::string SourceBeneathRoot(const InFlightJob& job) {
  std::string_view src_dir = job.source;
  while (!src_dir.empty() && src_dir.front() == '/') src_dir.remove_prefix(1);
  return std::string(src_dir);
}

// The status of the source of `name`, reached beneath "/" with no link
// followed; none when there is no such entry.
std::optional<struct stat> SourceStat(const InFlightJob& job, const std::string& name) {
  if (job.source.empty()) return std::nullopt;
  auto src = OpenParent("/", JoinRel(SourceBeneathRoot(job), name));
  if (!src) return std::nullopt;
  struct stat s {};
  if (::fstatat(src->fd.Get(), src->last.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return s;
}

bool WholeCopyOf(const struct stat& dst, const std::optional<struct stat>& src) {
  return src && S_ISREG(src->st_mode) && src->st_size == dst.st_size && SameTime(src->st_mtim, dst.st_mtim);
}

// Files rclone may have begun after its last statistics line: regular files
// of the destination folder (walked through handles, no link followed)
// changed since the job began, whose source is a regular file they are no
// whole copy of.
constexpr int kMaxWalkDepth = 256;
constexpr std::int64_t kCoarseClockSlackNs = 1'000'000'000;

void RemoveChangedSince(const InFlightJob& job, int dir_fd, const std::string& rel, int depth,
                        std::vector<std::string>& removed, const vask::logger::Logger& log) {
  if (depth > kMaxWalkDepth) return;
  std::vector<osext::DirEntry> entries;
  try {
    entries = osext::ReadDirEntries(dir_fd, "readdirent", JoinRel(job.dir, rel));
  } catch (const std::exception& e) {
    log.Warnf("failed to look for interrupted copies in {}: {}", JoinRel(job.dir, rel), e.what());
    return;
  }
  for (const auto& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    const std::string name = JoinRel(rel, e.name);
    struct stat d {};
    if (::fstatat(dir_fd, e.name.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(d.st_mode)) {
      UniqueFd sub(::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) RemoveChangedSince(job, sub.Get(), name, depth + 1, removed, log);
      continue;
    }
    if (!S_ISREG(d.st_mode) || Nanos(d.st_mtim) < job.started_ns - kCoarseClockSlackNs) continue;
    const auto src = SourceStat(job, name);
    if (!src || !S_ISREG(src->st_mode) || WholeCopyOf(d, src)) continue;
    if (::unlinkat(dir_fd, e.name.c_str(), 0) != 0) {
      if (errno != ENOENT) log.Errorf("failed to remove interrupted copy {}: {}", JoinRel(job.dir, name), std::strerror(errno));
      continue;
    }
    log.Infof("removed interrupted copy {} ({} bytes) beneath {}", JoinRel(job.dir, name), d.st_size, job.root);
    removed.push_back(JoinRel(job.dir, name));
  }
}

// Takes away what one record names, and with its start what the job
// changed without finishing; returns what went.
std::vector<std::string> CleanJob(const InFlightJob& job, const vask::logger::Logger& log) {
  std::vector<std::string> removed;
  if (job.root.empty()) return removed;
  for (const auto& name : job.names) {
    const auto elems = Elements(name);
    if (!elems) {
      log.Warnf("in-flight name {:?} leaves its folder: left alone", name);
      continue;
    }
    const std::string rel = JoinRel(job.dir, name);
    auto dst = OpenParent(job.root, rel);
    if (!dst) continue;  // gone, or a link on the way: nothing of ours there
    struct stat d {};
    if (::fstatat(dst->fd.Get(), dst->last.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(d.st_mode)) continue;
    // A whole copy is kept: its source is a regular file of the same size
    // and time, which rclone gives a copy only at its end.
    if (WholeCopyOf(d, SourceStat(job, name))) continue;
    if (::unlinkat(dst->fd.Get(), dst->last.c_str(), 0) != 0) {
      if (errno != ENOENT) log.Errorf("failed to remove interrupted copy {}: {}", rel, std::strerror(errno));
      continue;
    }
    log.Infof("removed interrupted copy {} ({} bytes) beneath {}", rel, d.st_size, job.root);
    removed.push_back(rel);
  }
  if (job.started_ns > 0) {
    try {
      UniqueFd top =
          zdpath::OpenBeneathNoLinks(job.root, job.dir.empty() ? "." : job.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (top) RemoveChangedSince(job, top.Get(), "", 0, removed, log);
    } catch (const std::exception&) {
      // No destination folder (or a link in its place): nothing of ours there.
    }
  }
  return removed;
}

std::optional<InFlightJob> ReadRecord(int run_dir, const std::string& name) {
  UniqueFd f(::openat(run_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) return std::nullopt;
  std::string body;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(f.Get(), buf, sizeof buf)) > 0) body.append(buf, static_cast<std::size_t>(n));
  try {
    const auto j = nlohmann::json::parse(body);
    InFlightJob job;
    job.root = j.at("root").get<std::string>();
    job.dir = j.at("dir").get<std::string>();
    job.source = j.at("source").get<std::string>();
    for (const auto& v : j.at("names")) job.names.insert(v.get<std::string>());
    job.started_ns = j.value("started", std::int64_t{0});
    return job;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

InFlightRecord::InFlightRecord(std::string log_dir, std::string run_id, std::size_t index, std::string root,
                               std::string dir, std::string source)
    : log_dir_(std::move(log_dir)), run_id_(std::move(run_id)), file_(RecordName(index)) {
  job_.root = std::move(root);
  job_.dir = std::move(dir);
  job_.source = std::move(source);
}

void InFlightRecord::Begin() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  job_.started_ns = Nanos(now);
  begun_ = true;
  Write();
}

void InFlightRecord::Update(const std::vector<std::string>& transferring) {
  std::set<std::string> now(transferring.begin(), transferring.end());
  if (now == job_.names) return;
  job_.names = std::move(now);
  Write();
}

void InFlightRecord::Completed(const std::string& name) {
  if (job_.names.erase(name) > 0) Write();
}

void InFlightRecord::Write() {
  if (job_.names.empty() && !written_ && !begun_) return;
  const nlohmann::json j = {{"root", job_.root},
                            {"dir", job_.dir},
                            {"source", job_.source},
                            {"started", job_.started_ns},
                            {"names", std::vector<std::string>(job_.names.begin(), job_.names.end())}};
  const std::string body = j.dump();
  const std::string tmp = file_ + ".tmp";
  const auto fail = [&](std::string_view what) {
    if (!failed_) {
      failed_ = true;
      last_error_ = fmt::format("{} {}/{}/{}: {}", what, log_dir_, run_id_, file_, std::strerror(errno));
    }
  };
  UniqueFd run = OpenRunDir(log_dir_, run_id_, true);
  if (!run) return fail("open run folder of");
  UniqueFd f(::openat(run.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return fail("create");
  if (vask::files::WriteAll(f.Get(), body) != body.size() || ::fsync(f.Get()) != 0) return fail("write");
  f.Reset();
  if (::renameat(run.Get(), tmp.c_str(), run.Get(), file_.c_str()) != 0) return fail("rename");
  ::fsync(run.Get());
  written_ = true;
}

void InFlightRecord::Discard() {
  job_.names.clear();
  begun_ = false;
  if (!written_) return;
  if (UniqueFd run = OpenRunDir(log_dir_, run_id_, false)) {
    ::unlinkat(run.Get(), file_.c_str(), 0);
    ::unlinkat(run.Get(), (file_ + ".tmp").c_str(), 0);
  }
  RemoveRunDirIfEmpty(log_dir_, run_id_);
  written_ = false;
}

std::vector<std::string> InFlightRecord::RemoveLeftovers(const vask::logger::Logger& log) {
  auto removed = CleanJob(job_, log);
  Discard();
  return removed;
}

std::vector<std::string> RemoveInterruptedFiles(const std::string& log_dir, const std::string& run_id,
                                                const vask::logger::Logger& log) {
  std::vector<std::string> removed;
  UniqueFd run = OpenRunDir(log_dir, run_id, false);
  if (!run) return removed;
  static const std::regex kRecord("^[0-9]+\\.inflight(\\.tmp)?$");
  std::vector<std::string> records;
  try {
    for (const auto& e : osext::ReadDirEntries(run.Get(), "readdirent", log_dir + "/" + run_id)) {
      if (std::regex_match(e.name, kRecord)) records.push_back(e.name);
    }
  } catch (const std::exception& e) {
    log.Errorf("failed to read in-flight records of task run {}: {}", run_id, e.what());
    return removed;
  }
  for (const auto& name : records) {
    // A ".tmp" was never renamed into place: the record before it (if any)
    // is read on its own; the unfinished one only goes.
    if (!name.ends_with(".tmp")) {
      if (auto job = ReadRecord(run.Get(), name)) {
        auto gone = CleanJob(*job, log);
        removed.insert(removed.end(), gone.begin(), gone.end());
      } else {
        log.Warnf("unreadable in-flight record {} of task run {}: removed", name, run_id);
      }
    }
    ::unlinkat(run.Get(), name.c_str(), 0);
  }
  run.Reset();
  RemoveRunDirIfEmpty(log_dir, run_id);
  return removed;
}

}  // namespace sundrel::remotebackup
