/*
 * Builds a folder download, either streamed into the response or handed to the archive store as a
 * background task. ParseFiles turns the request into drive paths, a common folder and entry names;
 * DownloadDir picks the root that the archive's file system opens; ArchiveDir joins both into the
 * writer's parameters and returns an HTTP status. Paths are absolute on disk until InRoot makes
 * them relative to the opened root, so the root must be known before any path reaches the writer.
 */
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/archive/errors.h"
#include "internal/archive/file_system.h"
#include "internal/archive/writer.h"
#include "internal/model/drivepath/path.h"
#include "internal/filebrowser/archive_writer.h"
#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/download.h"
#include "internal/fileops/file.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
namespace http = vask::http::server;

namespace {

// Limits the whole file name, suffix included: with a four-byte suffix the base name gets at most
// 139 bytes.
constexpr std::size_t kMaxArchiveNameBytes = 143;

std::string SlashClean(const std::string& p) { return zdpath::Clean(p.starts_with("/") ? p : "/" + p); }


// A single path is returned as it is, even if it is a file; ArchiveDir corrects that case. The
// slash added to each path makes the comparison respect whole names: "/a/b/" and "/a/bc/" share
// "/a/b", cut at the last slash to "/a", while "/a/b" and "/a/b/c" give "/a/b". Paths sharing only
// the root give an empty string.
std::string CommonDir(const std::vector<std::string>& paths) {
  if (paths.size() == 1) return paths.front();
  std::string prefix;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string p = zdpath::Clean(paths[i]) + "/";
    if (i == 0) {
      prefix = p;
      continue;
    }
    std::size_t n = 0;
    while (n < prefix.size() && n < p.size() && prefix[n] == p[n]) ++n;
    prefix.resize(n);
  }
  auto slash = prefix.rfind('/');
  return slash == std::string::npos ? std::string() : prefix.substr(0, slash);
}

// The archive bytes of a streamed download, passed to the response in
// pieces large enough not to cost a write per tar block.
class ResponseOutput : public archive::Output {
 public:
  explicit ResponseOutput(http::ResponseWriter& w) : w_(w) {}
  void Write(std::string_view bytes) override {
    buf_.append(bytes);
    if (buf_.size() >= kFlushAt) Flush();
  }
  // The destructor does not flush, so the user must call this after the last Write or lose up to
  // 256 KiB less one byte.
  void Flush() {
    if (buf_.empty()) return;
    w_.Write(buf_);
    buf_.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = 256 * 1024;
  http::ResponseWriter& w_;
  std::string buf_;
};

// Local time, with month names from a fixed table so the locale has no effect, for example
// "Mar-05-2024_09-07-03".
std::string TimeSuffix() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}-{:02}-{:04}_{:02}-{:02}-{:02}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A path of the drive as a path of the archive's file system, rooted at the
// drive's root folder.
std::string InRoot(const std::string& root, const std::string& path) {
  // Cuts by length without comparing, so the path must lie under root: with root "/srv/team",
  // "/srv/team/a" becomes "/a" and the root itself becomes "/".
  std::string rel = path.size() > root.size() ? path.substr(root.size()) : std::string();
  return rel.empty() ? std::string("/") : rel;
}

}  // namespace

// Names are claimed in lower case, so "A.txt" and "a.txt" clash. The number goes before the last
// extension: three times "a.txt" gives "a.txt", "a (1).txt" and "a (2).txt". The returned
// candidate is claimed too, so a later file really named "a (1).txt" is renamed in turn.
std::string FixDuplicatedNames(std::map<std::string, bool>& seen, const std::string& name) {
  if (seen.emplace(vask::strings::ToLowerAscii(name), true).second) return name;
  const auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot in a folder name is no extension: "v1.2/readme" becomes "v1.2/readme (1)" and not "v1
  // (1).2/readme".
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (seen.emplace(vask::strings::ToLowerAscii(candidate), true).second) return candidate;
  }
}

ArchiveSelection ParseFiles(const std::string& dir_in, const ArchiveOpt& opt) {
  ArchiveSelection sel;
  const std::string dir = dir_in.empty() ? dir_in : zdpath::Clean(dir_in);
  if (opt.files.empty()) {
    sel.common_dir = dir;
    sel.paths = {dir};
    return sel;
  }
  std::set<std::string> seen_paths;
  std::map<std::string, bool> seen_names;
  std::map<std::string, std::string> by_path;
  for (const auto& f : opt.files) {
    const std::string joined = zdpath::Join({dir, SlashClean(f)});
    // The slash in the prefix test keeps siblings out: for "/team", "/team/a" passes and
    // "/teams/a" is refused.
    if (!dir.empty() && dir != "/" && joined != dir && !joined.starts_with(dir + "/")) throw model::drivepath::ErrInvalidPath();
    // "a" and "/a" join to the same path. Skipping the repeat here keeps it from being packed
    // twice or claiming a second name.
    if (!seen_paths.insert(joined).second) continue;
    sel.paths.push_back(joined);
    // Looked up by the caller's own spelling of the file, not the joined path. Custom and
    // flattened names share seen_names, so they cannot clash with each other.
    if (auto it = opt.custom_file_paths.find(f); it != opt.custom_file_paths.end()) {
      by_path[joined] = FixDuplicatedNames(seen_names, it->second);
    } else if (opt.flatten) {
      by_path[joined] = FixDuplicatedNames(seen_names, zdpath::Base(joined));
    }
  }
  sel.common_dir = CommonDir(sel.paths);
  // When the common folder is itself selected, its key would be empty; moving to the parent gives
  // it one. Selecting just "/t/a" yields the common folder "/t" and the key "a".
  if (opt.flatten && std::find(sel.paths.begin(), sel.paths.end(), sel.common_dir) != sel.paths.end()) {
    sel.common_dir = zdpath::Dir(sel.common_dir);
  }
  for (auto& [p, name] : by_path) {
    // Keys are relative to the common folder without a leading slash: "/t/a/b" under "/t" becomes
    // "a/b".
    std::string key = p.starts_with(sel.common_dir) ? p.substr(sel.common_dir.size()) : p;
    if (key.starts_with("/")) key.erase(0, 1);
    sel.names[key] = std::move(name);
  }
  return sel;
}

// The callback sets `root` and returns the file system opened there; both must describe the same
// folder, as ArchiveDir strips `root` from each path.
int Client::DownloadDir(http::Request& req, http::ResponseWriter& w, const std::string& path,
                        const ArchiveOpt& opt) const {
  return ArchiveDir(req, w, path, opt, [&](std::string& root) {
    if (!opt.walk_root) {
      const Bounded b = Locate(paths_, path);
      root = b.root;
      return archive::NewBeneathFileSystem(b.root);
    }
    // The walk root stands at "/<its name>" ("/" for a whole drive), so that
    // entry names are those of the same download from the drive's root.
    const WalkRoot& walk = *opt.walk_root;
    const std::string top = zdpath::Clean(walk.path);
    std::string mount;
    // For a walk root "/srv/team/x" within a drive, root becomes "/srv/team" and mount "x", so its
    // files appear under "/x".
    if (Locate(paths_, top).rel.empty()) {
      root = top;
    } else {
      root = zdpath::Dir(top);
      mount = zdpath::Base(top);
    }
    // Duplicates the descriptor because the file system owns and closes the one it is given, while
    // the walk root keeps its own. Without a descriptor, -1 makes fcntl fail and the error is
    // thrown below.
    const int fd = ::fcntl(walk.fd ? walk.fd->Get() : -1, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw osext::PathError("open", top, errno);
    return archive::NewHandleFileSystem(vask::files::UniqueFd(fd), mount);
  });
}

int Client::ArchiveDir(http::Request& req, http::ResponseWriter& w, const std::string& path, const ArchiveOpt& opt,
                       const ArchiveRootFn& open_root) const {
  ArchiveSelection sel;
  try {
    sel = ParseFiles(path, opt);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to download directory, parse files err: {}", e.what());
    return 500;
  }
  Archiver archiver;
  try {
    archiver = NewArchiver(opt.algo);
  } catch (const std::exception& e) {
    // A format the caller named that no writer knows is the caller's mistake.
    logger_.Errorf("failed to download directory, parse algorithm err: {}", e.what());
    return vask::errors::KindOf(e) == vask::errors::Kind::kUnsupported ? 400 : 500;
  }
  std::string base = zdpath::Base(sel.common_dir);
  // An empty or root common folder offers no usable name, so the requested path supplies it.
  if (base.empty() || base == "." || base == "/") base = zdpath::Base(path);
  // Fewer than two selected files keep the plain name; a larger selection adds the time, as in
  // "docs-Mar-05-2024_09-07-03.zip".
  const std::string suffix =
      opt.files.size() < 2 ? "." + archiver.extension : fmt::format("-{}.{}", TimeSuffix(), archiver.extension);
  // The min keeps the unsigned subtraction from wrapping round when the suffix alone exceeds the
  // limit.
  const std::string name =
      TruncateUTF8String(kMaxArchiveNameBytes - std::min(suffix.size(), kMaxArchiveNameBytes),
                         opt.name.empty() ? base : opt.name) +
      suffix;

  archive::WriteArchiveParam param;
  try {
    std::string root;
    // Fills `root` as well, so it must run before the InRoot calls below.
    param.fs = open_root(root);
    param.ar = archiver.writer;
    param.name = name;
    param.common_dir = InRoot(root, sel.common_dir);
    for (const auto& p : sel.paths) param.selected_files.push_back(InRoot(root, p));
    param.custom_file_paths = sel.names;
    // A single selected file is its own common folder: the writer names it
    // from the folder holding it.
    if (sel.paths.size() == 1 && param.common_dir != "/") {
      // Stays true if Stat throws, so a path that cannot be examined is treated as a folder.
      bool is_dir = true;
      try {
        is_dir = param.fs->Stat(param.common_dir).IsDir();
      } catch (const std::exception&) {
      }
      if (!is_dir) {
        // The custom name of a single file sits under the empty key, its path being the common
        // folder. For "/a/b.txt" renamed to "c.txt", the folder becomes "/a" and the entry moves
        // from "" to "b.txt".
        auto named = param.custom_file_paths.extract("");
        param.common_dir = zdpath::Dir(param.common_dir);
        if (!named.empty()) param.custom_file_paths[zdpath::Base(sel.paths.front())] = named.mapped();
      }
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to download directory: {}", e.what());
    return ErrToStatusCode(&e);
  }

  if (opt.streaming) {
    w.Header().Set("Content-Disposition", ContentDispositionValue(name));
    // Asks a proxy that honours this header to pass bytes on as they come. Headers are set before
    // the first piece is written.
    w.Header().Set("X-Accel-Buffering", "no");
    try {
      ResponseOutput out(w);
      // The request's stop token reaches the writer, so packing can end when the request is
      // cancelled.
      archive::ArchiveWriter(std::move(param), logger_).Write(out, req.context.StopToken());
      out.Flush();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to download directory: {}", e.what());
      return 500;
    }
    return 200;
  }

  archive::ArchivePath created;
  try {
    // Without a store the error is caught below and answered with 500.
    if (!archives_) throw vask::errors::Unavailable("no archive store");
    archive::CreateArchiveParam create;
    create.write = std::move(param);
    create.id = opt.id;
    create.creator = opt.creator;
    create.on_progress = opt.on_progress;
    create.on_complete = opt.on_complete;
    created = archives_->CreateArchive(std::move(create));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create temp archive, err: {}", e.what());
    // Conditions the caller can act on get their own status; anything else is 500.
    if (osext::IsNoSpaceLeftOnDevice(&e)) return 507;
    if (vask::errors::HasCode(e, archive::kErrArchiveAlreadyExists)) return 409;
    if (vask::errors::HasCode(e, archive::kErrTooManyArchives)) return 429;
    return 500;
  }
  // The raw path keeps the request's own escaping, while the new id and name are escaped here.
  // Request "/d", id "7" and name "x.zip" give "/d/7/x.zip".
  const std::string base_url = req.raw_path.empty() ? req.path : req.raw_path;
  w.Header().Set("Location",
                 zdpath::Join({base_url, fileops::EscapeUrlPathSegments(created.id + "/" + created.name)}));
  return 202;
}

}  // namespace sundrel::filebrowser
