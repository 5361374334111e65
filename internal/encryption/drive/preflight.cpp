/*
 * Tests whether a drive can be encrypted and turns failures into stored codes. One check compares
 * quota figures from the daemon; the other walks the drive's data and trash folders, gathers
 * too-long names in one shared vector and writes them to a list file. Both throw errors carrying a
 * kErr text as their code, which ToEncryptionError later looks for to choose the stored code and
 * metadata.
 */
#include "internal/encryption/drive/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/encryption/system/drives.h"
#include "internal/encryption/system/phase.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/files/fd.h"

namespace sundrel::encryption::drive {

namespace errs = vask::errors;
using vask::files::UniqueFd;

vask::errors::Error FileNameTooLongError(std::int64_t count) {
  // The count must stay at the start of the text, because ToEncryptionError parses it back from
  // there.
  return errs::Error(errs::Kind::kInvalid, fmt::format("{} of file names too long", count), std::string(kErrFileNamesTooLong));
}

void CheckDriveAndPoolLeftSpace(client::Daemon& zdc, const std::string& drive_path, const std::string& service_path) {
  std::optional<client::QuotaInfo> drive, pool;
  try {
    drive = zdc.DriveQuotaGet(drive_path, false);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("get quota of {} err", drive_path), e);
  }
  try {
    pool = zdc.DriveQuotaGroupGet(service_path, client::QuotaGroup::kGlobal, false);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("get quota group of {} err", service_path), e);
  }
  client::QuotaInfo d = drive.value_or(client::QuotaInfo{});
  client::QuotaInfo p = pool.value_or(client::QuotaInfo{});
  // A drive without a limit has no quota to use up.
  if (d.limit > 0 && d.usage >= d.limit) {
    throw errs::Error(errs::Kind::kConflict, std::string(kErrInsufficientSpace), std::string(kErrInsufficientSpace));
  }
  // With a usage of 100, an avail of 150 passes and 149 fails. Working in double keeps the
  // fraction that integer arithmetic would drop.
  if (static_cast<double>(d.usage) * 1.5 > static_cast<double>(p.avail)) {
    throw errs::Error(errs::Kind::kConflict, std::string(kErrInsufficientPoolSpace), std::string(kErrInsufficientPoolSpace));
  }
}

bool IsFileNameLengthTooLong(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::size_t count = 0;
  // Each pass counts one code point and moves past its bytes. The lead byte gives the length: 0xC3
  // 0xA9 is a two-byte sequence and counts once, while 0xFF or a sequence cut off by the end of
  // the name moves on by a single byte. The length test precedes the loop over the following
  // bytes, so nothing past the end is read.
  for (std::size_t i = 0; i < name.size(); ++count) {
    auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= name.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(name[i + k]) >> 6) == 0x2;
    i += valid ? len : 1;
  }
  return count > kMaxFileNameLength;
}

namespace {

// Depth-first walk relative to dir_fd. abs is the real path, used in error texts; rel is the path
// below the root, which is joined to prefix for the list, such as "Trash/Team/a/name". A folder
// with a too-long name is listed and still entered.
void WalkNames(int dir_fd, const std::string& abs, const std::string& rel, const std::string& prefix,
               std::vector<std::string>& found) {
  for (const std::string& name : system::SortedNames(dir_fd, abs)) {
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (IsFileNameLengthTooLong(name)) found.push_back(zdpath::Clean(prefix + "/" + child_rel));
    struct stat st {};
    // Not following links makes a link to a folder show up as a link, so its own name is measured
    // but its target is not walked.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("lstat", abs + "/" + name, errno);
    if (!S_ISDIR(st.st_mode)) continue;
    // The flags make the open fail if the entry has become a link or a non-folder since the
    // fstatat call.
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) throw osext::PathError("open", abs + "/" + name, errno);
    WalkNames(sub.Get(), abs + "/" + name, child_rel, prefix, found);
  }
}

std::int64_t CheckFileNamesInDir(const std::string& prefix, const std::string& root, std::vector<std::string>& found) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw osext::PathError("open", root, errno);
  // found already holds names from earlier calls, so the difference in size gives this root's
  // share.
  std::size_t before = found.size();
  WalkNames(fd.Get(), zdpath::Clean(root), "", prefix, found);
  return static_cast<std::int64_t>(found.size() - before);
}

// Creates (or empties) the list file from its folder's handle, never
// through a link.
UniqueFd CreateList(const std::string& path) {
  UniqueFd dir(::open(zdpath::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw osext::PathError("open", zdpath::Dir(path), errno);
  // The creation mode is narrowed by the umask and ignored for an existing file, hence the fchmod
  // that follows.
  UniqueFd f(::openat(dir.Get(), zdpath::Base(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!f) throw osext::PathError("open", path, errno);
  ::fchmod(f.Get(), 0640);
  return f;
}

}  // namespace

void CheckFileNamesInDrive(const vask::logger::Logger& logger, const std::string& drive_name, const std::string& drive_path,
                           bool removed_personal_drive, const std::string& list_path) {
  if (removed_personal_drive) {
    throw errs::Invalid(std::string(kErrCannotEncryptRemovedPersonalDrive), std::string(kErrCannotEncryptRemovedPersonalDrive));
  }
  UniqueFd list;
  try {
    // Failing to create the list is only logged; the names are still checked and a too-long one
    // still fails the drive.
    list = CreateList(list_path);
  } catch (const std::exception& e) {
    logger.Errorf("failed to create encryption error list file: {}", e.what());
  }
  std::vector<std::string> found;
  std::int64_t count = 0;
  std::exception_ptr failure;
  // A walk error is held back so that the names found up to then still reach the list. It is
  // rethrown before the count is looked at, so it takes precedence over FileNameTooLongError, and
  // the list file stays in place in both cases.
  try {
    count += CheckFileNamesInDir(drive_name, zdpath::Join({drive_path, zdpath::kDataRoot}), found);
    count += CheckFileNamesInDir("Trash/" + drive_name, zdpath::Join({drive_path, zdpath::kTrashcanDir}), found);
  } catch (...) {
    failure = std::current_exception();
  }
  if (list) {
    std::string text;
    for (const auto& f : found) text += f + "\n";
    vask::files::WriteAll(list.Get(), text);
    list.Reset();
  }
  if (failure) std::rethrow_exception(failure);
  if (count > 0) throw FileNameTooLongError(count);
  // ENOENT is no cause for a warning, as the list may never have been created.
  if (::unlink(list_path.c_str()) != 0 && errno != ENOENT) {
    logger.Warnf("failed to remove temporary error list file {}: {}", list_path, std::strerror(errno));
  }
}

bool IsInsufficientConsoleCapacityError(const std::exception& err) {
  // Recognises a full disk by the English ENOSPC text in the copy's output.
  const auto* copy = system::FindCopyError(err);
  return copy != nullptr && copy->output().find("No space left on device") != std::string::npos;
}

std::pair<std::string, model::JSONMap> ToEncryptionError(const std::exception& err) {
  // Null for exceptions of other types, which leaves them only the copy-output test before
  // E_INTERNAL.
  const auto* e = dynamic_cast<const errs::Error*>(&err);
  if (e && e->Has(kErrInsufficientSpace)) return {std::string(kCodeInsufficientSpace), {}};
  if (e && e->Has(kErrFileNamesTooLong)) {
    // Has looks for the code, but the count stands in the text of the error that carries it, so
    // the cause chain is searched for that one. "12 of file names too long" yields 12, as
    // from_chars stops at the space, and is stored as the string "12".
    for (const errs::Error* x = e; x != nullptr; x = x->cause().get()) {
      if (x->code() != kErrFileNamesTooLong) continue;
      std::string_view text = x->what();
      std::int64_t n = 0;
      std::from_chars(text.data(), text.data() + text.size(), n);
      model::JSONMap meta;
      meta.Set("errFileCnt", std::to_string(n));
      return {std::string(kCodeFileNameTooLong), meta};
    }
  }
  if (IsInsufficientConsoleCapacityError(err) || (e && e->Has(kErrInsufficientPoolSpace))) {
    return {std::string(kCodeInsufficientConsoleCapacity), {}};
  }
  return {std::string(kCodeInternal), {}};
}

std::string GetDriveEncryptionErrListPath(const std::string& service_path, const model::Uuid& drive_id) {
  // Naming the file by drive id keeps the lists of equally named drives apart.
  return zdpath::Join({service_path, kErrorListDir, drive_id.String() + ".log"});
}

}  // namespace sundrel::encryption::drive
