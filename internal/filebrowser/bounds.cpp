/*
 * Splits OS paths into a trusted-form root and a remainder, and opens items beneath that root.
 * Locate produces the Bounded that OpenItem and OpenParent work from, so a path is judged once and
 * then opened by its two parts. LocateUnusedDriveFolder handles the folders that lie in no drive
 * root and opens nothing itself.
 */
#include "internal/filebrowser/bounds.h"

#include <fcntl.h>

#include <vector>

#include <fmt/format.h>

#include "internal/zdpath/beneath.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "pkg/osext/osext.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

namespace {

[[noreturn]] void Refuse(const std::string& path) {
  throw Error(Kind::kForbidden, fmt::format("{}: {}", codes::kPathEscapesRoot, path), std::string(codes::kPathEscapesRoot));
}

// The raw path, element by element, must first spell the root and then
// never climb above it.
void CheckWritten(const std::string& raw, const std::string& root) {
  // Without ".." nothing can climb. A name such as "a..b" also gets past this test and simply
  // takes the full check.
  if (raw.find("..") == std::string::npos) return;
  std::vector<std::string> elems;
  for (auto& e : zdpath::Elements(raw)) {
    if (e != ".") elems.push_back(std::move(e));
  }
  std::vector<std::string> root_elems = zdpath::Elements(root);
  if (elems.size() < root_elems.size()) Refuse(raw);
  for (std::size_t i = 0; i < root_elems.size(); ++i) {
    // The comparison is literal, so a ".." before the end of the root is refused even if the path
    // cleans to the right place: for root "/p/.data", "/p/../p/.data/x" fails at its second
    // element.
    if (elems[i] != root_elems[i]) Refuse(raw);
  }
  // These are views into elems, which must stay unchanged until they are joined.
  std::vector<std::string_view> rest(elems.begin() + static_cast<std::ptrdiff_t>(root_elems.size()), elems.end());
  try {
    zdpath::ValidateRelPath(vask::strings::Join(rest, "/"));
  } catch (const Error&) {
    Refuse(raw);
  }
}

}  // namespace
Bounded Locate(const zdpath::ServicePaths& paths, const std::string& path) {
  // Checked first, because system calls end a path at its first NUL and would open another name
  // than the one judged here.
  if (path.find('\0') != std::string::npos) {
    throw Error(Kind::kInvalid, fmt::format("{}: path holds a NUL byte", codes::kInvalidPathInput),
                std::string(codes::kInvalidPathInput));
  }
  Bounded b;
  b.path = zdpath::ToAbsolute(path);
  try {
    zdpath::DriveFilePath file = zdpath::ParseDriveFilePath(paths, b.path);
    b.root = file.RootDir();
    // The root is always written as "", the form OpenParent tests for.
    b.rel = file.FilePath() == "/" ? std::string() : file.FilePath();
    b.trash = file.IsTrash();
  } catch (const std::exception&) {
    Refuse(b.path);
  }
  // Takes the path as given, since the cleaned b.path no longer shows its ".." elements.
  CheckWritten(path, b.root);
  return b;
}

UnusedDriveFolder LocateUnusedDriveFolder(const zdpath::ServicePaths& paths, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || zdpath::Clean(path) != path) Refuse(path);
  UnusedDriveFolder f;
  std::vector<std::string> rest;
  try {
    zdpath::SplitServicePath split = paths.ParseServicePath(path);
    f.service = split.service_path->String();
    rest = zdpath::Elements(split.rest);
  } catch (const std::exception&) {
    Refuse(path);
  }
  // The whole shape must match, element count included, so a folder inside an unused drive, such
  // as "homes/u/docs", is refused.
  const bool removed = rest.size() == 3 && rest[0] == zdpath::kTrashcanDir && rest[1] == zdpath::kHomesDir;
  const bool deactivated = rest.size() == 2 && rest[0] == zdpath::kHomesDir;
  if (!removed && !deactivated) Refuse(path);
  try {
    zdpath::ValidateFileName(rest.back());
  } catch (const std::exception&) {
    Refuse(path);
  }
  // Has no leading "/", unlike Bounded::rel.
  f.rel = vask::strings::Join(rest, "/");
  f.removed = removed;
  return f;
}

namespace {

vask::files::UniqueFd OpenBelow(const Bounded& b, const std::string& rel, int flags) {
  std::string_view r = rel.empty() ? std::string_view("/") : std::string_view(rel);
  if (b.trash) return zdpath::OpenBeneathNoLinks(b.root, r, flags | O_CLOEXEC);
  return zdpath::OpenBeneath(b.root, r, flags | O_CLOEXEC);
}

}  // namespace

vask::files::UniqueFd OpenItem(const Bounded& b, int flags) { return OpenBelow(b, b.rel, flags); }

vask::files::UniqueFd OpenParent(const Bounded& b, int flags) {
  // The root's parent lies outside the bounds, so it is refused before anything is opened.
  if (b.rel.empty()) throw osext::PathError("open", b.path, EBUSY);
  std::string parent = zdpath::Dir(b.rel);
  // For "/x" the parent "/" becomes "", which OpenBelow turns back into the root. O_DIRECTORY
  // makes the open fail if the parent is not a folder.
  return OpenBelow(b, parent == "/" ? std::string() : parent, flags | O_DIRECTORY);
}

}  // namespace sundrel::filebrowser
