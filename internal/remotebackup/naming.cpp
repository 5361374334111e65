/*
 * Builds the folder a run writes into, in two steps: a placeholder at the end of the stored folder
 * is resolved to the console's name, then one cleaned element made of console and task name is
 * added. For "backups/Sundrel_{consoleName}", "Office" and "Daily" that gives
 * "backups/Sundrel_Office/Office_Daily". Slashes in either name become "_", so a name cannot add
 * path levels.
 */
#include "internal/remotebackup/naming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sundrel::remotebackup {

namespace {

constexpr std::string_view kResolvedPrefix = "Sundrel_";

// Go's path join of two parts: cleaned, "" parts left out.
std::string JoinSlash(std::string_view dir, std::string_view name) {
  // Trailing slashes are dropped down to a lone "/", which stays as the root: "bucket1/" and "x"
  // give "bucket1/x", "/" and "x" give "/x".
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return std::string(name);
  if (d == "/") return "/" + std::string(name);
  return d + "/" + std::string(name);
}

bool IsS3Type(std::string_view t) { return t == "s3" || t == "wasabi" || t == "b2"; }
bool IsOAuth2Type(std::string_view t) { return t == "dropbox" || t == "googleDrive" || t == "oneDrive"; }

}  // namespace

std::string ResolveDestinationDir(std::string_view stored, std::string_view console_name) {
  const auto slash = stored.rfind('/');
  // The whole last element is compared, so a placeholder in the middle of the folder is left as it
  // stands.
  const std::string_view last = slash == std::string_view::npos ? stored : stored.substr(slash + 1);
  if (last != kConsoleNamePlaceholder) return std::string(stored);
  // A console name is one path element here: "x/../../d2" must not leave
  // the stored folder.
  std::string element(kResolvedPrefix);
  for (char c : console_name) element += (c == '/' || c == '\\') ? '_' : c;
  if (slash == std::string_view::npos) return element;
  return JoinSlash(stored.substr(0, slash), element);
}

std::string ParseS3ConsoleNameFromDstDir(std::string_view dir) {
  // The first slash ends the bucket, so "bucket1/x/y" yields "x/y".
  const auto slash = dir.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view rest = dir.substr(slash + 1);
  // A rest of just "Sundrel_" becomes empty, which the caller treats as no name found.
  if (rest.substr(0, kResolvedPrefix.size()) == kResolvedPrefix) rest.remove_prefix(kResolvedPrefix.size());
  return std::string(rest);
}

std::string GenFinalDestination(std::string_view remote_type, std::string_view dir, std::string_view task_name,
                                std::string_view console_name) {
  std::string name(console_name);
  // An OAuth2 drive names its folders from its root without a leading "/"
  // ("/folder" would reach it as "//folder"), whatever the caller gave.
  if (IsOAuth2Type(remote_type)) {
    while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  }
  if (IsS3Type(remote_type)) {
    // Without a name in the folder, as in "bucket1" or "bucket1/", the given console name stays.
    if (std::string s3 = ParseS3ConsoleNameFromDstDir(dir); !s3.empty()) name = std::move(s3);
  }
  // Cleaning comes after the parts are put together, so "x/y" and "Daily" end up as the single
  // element "x_y_Daily".
  return JoinSlash(dir, SafeFilename(name + "_" + std::string(task_name)));
}

std::string GenFinalDestinationDir(std::string_view remote_type, std::string_view task_name,
                                   std::string_view stored_dir, std::string_view console_name) {
  return GenFinalDestination(remote_type, ResolveDestinationDir(stored_dir, console_name), task_name, console_name);
}

std::string SafeFilename(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // This moves i past the sequence even when it is malformed, so the loop always advances; c is
    // then negative.
    U8_NEXT(p, i, n, c);
    if (c < 0 || c == 0xFFFD) continue;
    // Space separators count as graphic, so blanks survive, while tabs and zero-width format
    // characters do not.
    constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK;
    if ((U_GET_GC_MASK(c) & kGraphic) == 0) continue;
    switch (c) {
      case '!': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out += '_';
        break;
      default:
        // The original bytes are copied, so multi-byte characters pass through unchanged.
        out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace sundrel::remotebackup
