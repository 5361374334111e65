/*
 * Turns one directory entry into a search item, working from the open handle of its folder rather
 * than from the full path. A walk lists names with ReadEntries, reads an entry's own status with
 * StatEntry, and passes that same statx result to GenSearchItem, which reuses it for size, mode,
 * times and type. Links are opened solely beneath the drive root, so a target outside adds neither
 * times nor content. Trouble reading times or bytes leaves zero times or a blob type and does not
 * fail the search.
 */
#include "internal/filebrowser/search/entry.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "internal/filebrowser/file_type.h"
#include "internal/zdpath/beneath.h"
#include "vask/files/fd.h"

namespace sundrel::filebrowser::search::detail {

namespace {

using vask::files::UniqueFd;

model::Time ToTime(const struct statx_timestamp& ts) {
  // The cast drops whatever is finer than the tick of model::Time.
  return model::Time{std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec))};
}

struct timespec ToTimespec(const struct statx_timestamp& ts) {
  struct timespec out {};
  out.tv_sec = ts.tv_sec;
  out.tv_nsec = ts.tv_nsec;
  return out;
}

// Up to kSniffLength first bytes; false when the entry cannot be opened or
// read. Non-blocking, so that a pipe or device never holds the search.
bool ReadFirstBytes(const EntryRef& e, const struct statx& st, std::string& out) {
  out.clear();
  UniqueFd fd;
  if (S_ISLNK(st.stx_mode)) {
    try {
      // Resolved from the drive root, not the folder handle, so a link may lead elsewhere in the
      // drive but not out of it.
      fd = zdpath::OpenBeneath(*e.root, e.rel, O_RDONLY | O_NONBLOCK);
    } catch (const std::exception&) {
      return false;
    }
  } else {
    // The entry was no link when its status was taken. O_NOFOLLOW makes the open fail if one has
    // replaced it since.
    fd.Reset(::openat(e.dir_fd, e.name->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
  }
  return ReadSniffBytes(fd.Get(), out);
}

std::string DetectType(const EntryRef& e, const struct statx& st, const std::string& extension, std::int64_t size,
                       ContentSniffer& sniffer) {
  if (S_ISDIR(st.stx_mode)) return "";
  // Decided before opening, as a pipe has no stored content to examine.
  if (S_ISFIFO(st.stx_mode)) return std::string(kTypeBlob);
  std::string mime = MimeTypeByExtension(extension);
  std::string bytes;
  // This comes before the MIME type is used, so an unreadable photo.jpg is a blob and not an
  // image.
  if (!ReadFirstBytes(e, st, bytes)) return std::string(kTypeBlob);
  // The sniffer runs just when the extension gives no MIME type; the bytes and size go to
  // ClassifyType either way.
  return ClassifyType(mime.empty() ? sniffer.Sniff(bytes) : mime, bytes, size);
}

// The access, birth and change times of the entry (a link's target's when
// it is reached beneath the root); what cannot be read stays zero.
void SetTimes(model::Item& item, const EntryRef& e, const struct statx& own, const vask::logger::Logger& logger) {
  struct statx st = own;
  if (S_ISLNK(own.stx_mode)) {
    try {
      UniqueFd fd = zdpath::OpenBeneath(*e.root, e.rel, O_PATH);
      if (::statx(fd.Get(), "", AT_EMPTY_PATH, kStatxMask, &st) != 0) {
        logger.Debugf("failed to get file time: statx {}: {}", *e.path, std::strerror(errno));
        return;
      }
    } catch (const std::exception& err) {
      logger.Debugf("failed to get file time: statx {}: {}", *e.path, err.what());
      return;
    }
  }
  // The kernel sets a mask bit for each field it filled in. Birth time is missing on some
  // filesystems, so it must not be taken unchecked.
  if (st.stx_mask & STATX_ATIME) item.access_time = ToTime(st.stx_atime);
  if (st.stx_mask & STATX_CTIME) item.change_time = ToTime(st.stx_ctime);
  if (st.stx_mask & STATX_BTIME) {
    item.birth_time = ToTime(st.stx_btime);
  } else {
    logger.Debugf("failed to get file time: get btime {}: not supported", *e.path);
  }
}

}  // namespace

std::vector<NameAndType> ReadEntries(int dir_fd, const std::string& path) {
  auto out = osext::ReadDirEntries(dir_fd, "readdirent", path);
  // std::string compares as unsigned bytes, so the order does not depend on the locale: "B" comes
  // before "a".
  std::sort(out.begin(), out.end(), [](const NameAndType& a, const NameAndType& b) { return a.name < b.name; });
  return out;
}

bool StatEntry(const EntryRef& e, struct statx& st) {
  return ::statx(e.dir_fd, e.name->c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) == 0;
}

osext::FileInfo ToFileInfo(const struct statx& st) {
  osext::FileInfo fi{};
  // statx reports device numbers as major and minor parts, which makedev packs back into the
  // single value that stat uses.
  fi.st_dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  fi.st_ino = st.stx_ino;
  fi.st_mode = st.stx_mode;
  fi.st_nlink = st.stx_nlink;
  fi.st_uid = st.stx_uid;
  fi.st_gid = st.stx_gid;
  fi.st_rdev = makedev(st.stx_rdev_major, st.stx_rdev_minor);
  fi.st_size = static_cast<off_t>(st.stx_size);
  fi.st_blksize = static_cast<blksize_t>(st.stx_blksize);
  fi.st_blocks = static_cast<blkcnt_t>(st.stx_blocks);
  fi.st_atim = ToTimespec(st.stx_atime);
  fi.st_mtim = ToTimespec(st.stx_mtime);
  fi.st_ctim = ToTimespec(st.stx_ctime);
  return fi;
}

model::Item GenSearchItem(const EntryRef& e, const struct statx& st, const TransformSearchItemFunc& transform,
                          bool brief, ContentSniffer& sniffer, const vask::logger::Logger& logger) {
  model::Item item;
  item.name = *e.name;
  item.extension = ExtensionOf(item.name);
  item.is_dir = S_ISDIR(st.stx_mode);
  item.is_symlink = S_ISLNK(st.stx_mode);
  item.mode = ModeValue(st.stx_mode);
  item.path = *e.path;
  item.size = static_cast<std::int64_t>(st.stx_size);
  // The transform runs before times and type are filled in, so it sees those empty, but anything
  // it changes in extension or size affects the type detected below.
  if (transform) transform(item, ToFileInfo(st));
  // A brief item opens no file, which spares the costly part of a hit.
  if (brief) return item;
  SetTimes(item, e, st, logger);
  item.modify_time = ToTime(st.stx_mtime);
  item.type = DetectType(e, st, item.extension, item.size, sniffer);
  return item;
}

}  // namespace sundrel::filebrowser::search::detail
