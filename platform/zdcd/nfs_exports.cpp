/*
 * Turns export configurations into the text of an exports file and has exportfs load it.
 * ExportsText checks names, roots and client hosts and builds the lines; ApplyExports writes
 * whatever text it is handed and runs the program, so the checks count only for text that came
 * through ExportsText. SandboxExportsBound is a separate question that ApplyExports does not ask,
 * which leaves asking it to the caller.
 */
#include "platform/zdcd/nfs_exports.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>

#include <fmt/format.h>

#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;
namespace pb = ::sundrel::zdc;

bool SandboxExportsBound() {
  const std::set<std::string> mounts = osext::MountPoints();
  return mounts.contains("/etc/exports") && mounts.contains("/etc/exports.d") && mounts.contains("/var/lib/nfs");
}

bool IsExportClientName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1) return true;
  if (name.front() == '-' || name.front() == '.' || name.back() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {

bool IsPathElement(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    // The name ends up between double quotes on one line of the exports file, so a quote,
    // backslash or line break would change how that line reads. Blanks may stay.
    if (c == '/' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < ' ') return false;
  }
  return true;
}

std::string ClientOptions(const pb::NFSExportClient& c) {
  std::string o = c.readonly() ? "ro" : "rw";
  if (c.no_subtree_check()) o += ",no_subtree_check";
  if (c.crossmnt()) o += ",crossmnt";
  o += c.async() ? ",async" : ",sync";
  // no_root_squash wins when both squash flags are set, and the anonymous ids are then dropped. A
  // read-only client with all_squash and uid 1000 gives "ro,sync,all_squash,anonuid=1000".
  if (c.no_root_squash()) {
    o += ",no_root_squash";
  } else if (c.all_squash()) {
    o += ",all_squash";
    if (c.has_anon_uid()) o += fmt::format(",anonuid={}", c.anon_uid());
    if (c.has_anon_gid()) o += fmt::format(",anongid={}", c.anon_gid());
  }
  return o;
}

}  // namespace

std::string ExportsText(const std::vector<pb::NFSExportConfig>& configs) {
  std::string text;
  for (const auto& cfg : configs) {
    if (!IsPathElement(cfg.name())) throw errors::Invalid(fmt::format("export name {:?} is not a folder name", cfg.name()));
    bool plain = !cfg.root_path().empty() && cfg.root_path().front() == '/';
    for (char c : cfg.root_path()) plain = plain && c != '"' && c != '\\' && static_cast<unsigned char>(c) >= ' ';
    if (!plain) {
      throw errors::Invalid(fmt::format("export root {:?} is not an absolute path", cfg.root_path()));
    }
    const std::string path = cfg.root_path() + "/" + cfg.name() + "/.data";
    // A drive without clients adds no line, though its name and root have been checked by now. One
    // refused client throws away the text of every drive.
    for (const auto& c : cfg.clients()) {
      if (!IsExportClientName(c.hostname())) {
        throw errors::Invalid(fmt::format("client host {:?} is not an address or host name", c.hostname()));
      }
      text += fmt::format("\"{}\" {}({})\n", path, c.hostname(), ClientOptions(c));
    }
  }
  return text;
}

pb::NFSExportfsResult ApplyExports(const std::string& path, const std::string& text) {
  // exportfs gets no file name below, so the text takes effect only if `path` is a file it reads
  // by itself, such as "/etc/exports". The new text stays in place even when exportfs then fails.
  osext::AtomicWriteFile(path, text, 0644);
  osext::RunOptions opts;
  opts.stderr_mode = osext::StderrMode::kMerge;
  opts.timeout = std::chrono::seconds(60);
  osext::RunResult r = osext::Run({"exportfs", "-ra"}, opts);
  pb::NFSExportfsResult out;
  if (r.start_error != 0) {
    out.set_output(fmt::format("exportfs: cannot run: {}", std::strerror(r.start_error)));
    return out;  // no exit code: exportfs did not run
  }
  out.set_exit_code(r.exit_code);
  out.set_output(r.out);
  return out;
}

}  // namespace sundrel::platform::zdcd
