/*
 * Reads and writes the small JSON file that keeps a snapshot's creation time. Both directions
 * first turn the full path into one relative to the service path and go on from a directory
 * handle, so that a symbolic link below that path cannot lead elsewhere. Reading treats each
 * failure it catches as "no metadata", while writing reports failures as errors with a prefix
 * naming the step.
 */
#include "internal/snapshot/core/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "internal/model/uuid/uuid.h"
#include "pkg/osext/osext.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::snapshot::core {

namespace {
// Far above what one time stamp needs; a bigger file is damaged.
constexpr std::size_t kMaxMetadataBytes = 4096;
}  // namespace

std::optional<Metadata> ReadSnapshotMetadata(const path::SnapshotPath& sp) {
  auto file = sp.SnapshotMetadataFileFullPath();
  if (!file) return std::nullopt;
  std::string rel;
  if (!zdpath::Rel(sp.ServicePath(), *file, rel)) return std::nullopt;
  try {
    auto fd = zdpath::OpenBeneathNoLinks(sp.ServicePath(), rel, O_RDONLY | O_CLOEXEC);
    // One byte more than allowed, so that an oversized file shows: 4096 bytes read is accepted,
    // 4097 means there is too much.
    std::string data(kMaxMetadataBytes + 1, '\0');
    ssize_t n = vask::files::ReadFull(fd.Get(), data.data(), data.size());
    if (n < 0 || static_cast<std::size_t>(n) > kMaxMetadataBytes) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    auto json = nlohmann::json::parse(data);
    if (!json.is_object() || !json.contains("createdAt") || !json["createdAt"].is_string()) return std::nullopt;
    // A string that is no time makes the parser throw, which ends in the catch below like broken
    // JSON does.
    return Metadata{vask::timeutil::ParseRFC3339(json["createdAt"].get<std::string>())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WriteSnapshotMetadata(const path::SnapshotPath& sp, const Metadata& meta) {
  auto dir = sp.SnapshotMetadataDirFullPath();
  if (!dir) return;
  std::string rel;
  if (!zdpath::Rel(sp.ServicePath(), *dir, rel)) {
    throw vask::errors::Error("create snapshot metadata dir err",
                              vask::errors::Invalid(*dir + " is not below " + sp.ServicePath()));
  }
  std::string json = nlohmann::json{{"createdAt", vask::timeutil::FormatRFC3339Nano(meta.created_at)}}.dump();

  zdpath::UniqueFd at;
  try {
    at = zdpath::UniqueFd(::open(sp.ServicePath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.Get() < 0) throw osext::PathError("open", sp.ServicePath(), errno);
    std::string walked = sp.ServicePath();
    // Goes down one folder at a time, with the handle always on the last one reached. For "a/b" it
    // makes and opens a, then makes and opens b inside a.
    for (const auto& elem : zdpath::Elements(rel)) {
      walked += "/" + elem;
      // EEXIST is no failure, as the folder may be left from an earlier write. What exists might
      // still be a link or a file, which the openat below refuses.
      if (::mkdirat(at.Get(), elem.c_str(), 0755) != 0 && errno != EEXIST) throw osext::PathError("mkdir", walked, errno);
      zdpath::UniqueFd next(::openat(at.Get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.Get() < 0) throw osext::PathError("open", walked, errno);
      at = std::move(next);
    }
  } catch (const std::exception& e) {
    throw vask::errors::Error("create snapshot metadata dir err", e);
  }

  std::string file = zdpath::Join({*dir, path::kMetadataFile});
  // A random name in the same folder keeps parallel writers apart and lets the rename stay within
  // one file system.
  std::string tmp = "." + std::string(path::kMetadataFile) + "." + model::Uuid::NewRandom().String();
  try {
    zdpath::UniqueFd fd(::openat(at.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.Get() < 0) throw osext::PathError("open", file, errno);
    // The mode given to openat is cut by the umask; fchmod sets exactly 0644. The sync comes
    // before the rename, so the final name does not point at unwritten data.
    bool ok = ::fchmod(fd.Get(), 0644) == 0 && vask::files::WriteAll(fd.Get(), json) == json.size() &&
              ::fsync(fd.Get()) == 0;
    // Saved at once, because unlinkat may overwrite errno.
    int err = errno;
    if (!ok || ::renameat(at.Get(), tmp.c_str(), at.Get(), std::string(path::kMetadataFile).c_str()) != 0) {
      if (ok) err = errno;
      ::unlinkat(at.Get(), tmp.c_str(), 0);
      throw osext::PathError("write", file, err);
    }
  } catch (const std::exception& e) {
    throw vask::errors::Error("write snapshot err", e);
  }
}

}  // namespace sundrel::snapshot::core
