#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "internal/filebrowser/client.h"
#include "internal/filebrowser/errno_chain.h"
#include "internal/filebrowser/utf8.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
namespace codes = vask::errors::codes;

namespace {

constexpr int kMaxErrno = 160;

// Symbolic names ("ENOENT") to numbers, as path errors carry them.
const std::map<std::string, int, std::less<>>& ErrnoByName() {
  static const std::map<std::string, int, std::less<>> table = [] {
    std::map<std::string, int, std::less<>> m;
    for (int n = 1; n < kMaxErrno; ++n) {
      if (const char* name = strerrorname_np(n)) m.emplace(name, n);
    }
    return m;
  }();
  return table;
}

int PathErrno(const Error& e) {
  const auto& table = ErrnoByName();
  auto it = table.find(e.code());
  return it == table.end() ? 0 : it->second;
}

// A link error wrapped in a chain keeps only its text, which ends in the
// system's message for its number.
int LinkErrnoFromText(const Error& e) {
  std::string_view text = e.what();
  for (int n : {ENOENT, EACCES, EPERM, EEXIST, ENOTEMPTY, ENOSPC, EXDEV, EDQUOT, ENAMETOOLONG, ENOTDIR, EISDIR, ELOOP,
                EINVAL}) {
    std::string suffix = std::string(": ") + std::strerror(n);
    if (text.ends_with(suffix)) return n;
  }
  return 0;
}

// The path of a path error ("<op> <path>: <system message>").
std::optional<std::string> PathOf(const Error& e, int err_no) {
  std::string_view text = e.what();
  std::string suffix = std::string(": ") + std::strerror(err_no);
  if (!text.ends_with(suffix)) return std::nullopt;
  text.remove_suffix(suffix.size());
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos || space + 1 >= text.size()) return std::nullopt;
  return std::string(text.substr(space + 1));
}

bool Locked(const Error& top, DriveLockChecker* locks) {
  for (const Error* e = &top; e != nullptr; e = e->cause().get()) {
    int n = PathErrno(*e);
    if (n == 0) continue;
    // Only the first path error of the chain is asked about; its text is
    // that of the element that made it, below any that carry its code on.
    while (e->cause() && e->cause()->code() == e->code()) e = e->cause().get();
    if (n != ENOENT && n != EACCES) return false;
    std::optional<std::string> path = PathOf(*e, n);
    if (!path) return false;
    try {
      return locks->CheckIfResourceDriveLocked(*path);
    } catch (const std::exception&) {
      return true;  // a drive that cannot be checked is not usable
    }
  }
  return false;
}

}  // namespace

int ElementErrno(const Error& e) {
  if (int n = PathErrno(e)) return n;
  if (e.code() != codes::kLinkError) return 0;
  if (const auto* link = dynamic_cast<const osext::LinkError*>(&e)) return link->err_no();
  return LinkErrnoFromText(e);
}

int TopErrno(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return ElementErrno(*err);
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    const auto& cat = fe->code().category();
    if (cat == std::generic_category() || cat == std::system_category()) return fe->code().value();
  }
  return 0;
}

bool ChainHasErrno(const std::exception& top, std::initializer_list<int> numbers) {
  auto in = [&](int n) {
    for (int x : numbers) {
      if (n != 0 && x == n) return true;
    }
    return false;
  };
  if (in(TopErrno(top))) return true;
  const auto* e = dynamic_cast<const Error*>(&top);
  for (; e != nullptr; e = e->cause().get()) {
    if (in(ElementErrno(*e))) return true;
  }
  return false;
}

int ErrToStatusCode(const std::exception* err, DriveLockChecker* locks) {
  if (err == nullptr) return 200;
  const auto* e = dynamic_cast<const Error*>(err);
  if (locks != nullptr && e != nullptr && Locked(*e, locks)) return 423;
  // Permission counts only at the top: a failure wrapped in a context phrase
  // is the operation's own failure.
  int top = TopErrno(*err);
  if (top == EACCES || top == EPERM) return 403;
  if (e != nullptr && e->code() == codes::kPathEscapesRoot) return 403;
  if (ChainHasErrno(*err, {ENOENT})) return 404;
  if (ChainHasErrno(*err, {EEXIST, ENOTEMPTY})) return 409;
  if (osext::IsQuotaExceededError(err)) return 403;
  if (ChainHasErrno(*err, {ENOSPC})) return 507;
  if (osext::IsFileNameTooLongError(err)) return 403;
  // What the caller asked for cannot be: a link on the way that is not
  // followed (one that loops, or one the walk refuses) is refused as the
  // listing refuses it; a path through a file names nothing; a move of a
  // folder into itself and the like are invalid requests.
  if (ChainHasErrno(*err, {ELOOP})) return 403;
  if (ChainHasErrno(*err, {ENOTDIR})) return 404;
  if (ChainHasErrno(*err, {EINVAL})) return 400;
  return 500;
}

int Client::ErrToStatusCode(const std::exception* err) const { return filebrowser::ErrToStatusCode(err, locks_.get()); }

std::string TruncateUTF8String(std::size_t max_bytes, std::string_view text) {
  while (text.size() > max_bytes) text.remove_suffix(utf8::DecodeLast(text).size);
  return std::string(text);
}

bool HasNameTooLong(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::size_t length = slash == std::string_view::npos ? path.size() : slash;
    if (length > NAME_MAX) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace sundrel::filebrowser
