/*
 * Turns the exit code and error output of a finished rsync run into an error with a code, and
 * reads the details back out of such an error later. ClassifyExit picks the kind by searching the
 * output for known phrases, and the constructor functions write a fixed prefix before that output.
 * StderrOf and FindConnError find the error by its code along the cause chain and cut the same
 * prefix off again. The text is thus the only store of the fields, and the writing and reading
 * sides must change together.
 */
#include "internal/rsyncclient/errors.h"

#include <regex>

#include <fmt/format.h>

#include "vask/strings/strings.h"

namespace sundrel::rsyncclient {

namespace errs = vask::errors;

namespace {

constexpr std::string_view kConnPrefix = "rsync connection failed: ";

struct Typed {
  std::string_view code;
  std::string_view prefix;
};
// These prefixes must match what the constructor functions below write, or StderrOf returns an
// empty string. The partial-transfer error is absent because its prefix holds a varying exit code.
constexpr Typed kTyped[] = {
    {kAuthErrorCode, "rsync auth failed: "},         {kConnErrorCode, kConnPrefix},
    {kSrcNotFoundErrorCode, "rsync source not found: "}, {kDiskFullErrorCode, "rsync disk full: "},
    {kSrcLockedErrorCode, "rsync source locked: "},
};

// Starts at the outermost error and follows the causes, so the outermost match wins. An exception
// of a foreign type gives null.
const errs::Error* FindCode(const std::exception& e, std::string_view code) {
  const auto* err = dynamic_cast<const errs::Error*>(&e);
  for (; err != nullptr; err = err->cause().get()) {
    if (err->code() == code) return err;
  }
  return nullptr;
}

bool Has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool HostKeyText(std::string_view s) {
  return Has(s, "Host key verification failed") || Has(s, "REMOTE HOST IDENTIFICATION HAS CHANGED");
}
bool DaemonAuthText(std::string_view s) {
  return Has(s, "@ERROR: permission denied") || Has(s, "@ERROR: access denied") || Has(s, "@ERROR: auth failed");
}
// Deliberately broad: "password" also occurs in the list of methods ssh prints with a denial.
// ClassifyExit therefore tests narrower phrases first where both could match.
bool AuthText(std::string_view s) {
  return Has(s, "Permission denied") || Has(s, "password") || Has(s, "authentication failure") || DaemonAuthText(s);
}
bool SrcNotFoundText(std::string_view s) {
  return Has(s, "No such file") || Has(s, "does not exist") || Has(s, "failed to stat") || Has(s, "vanished");
}
// "Permission denied" alone also counts as a login failure; the change_dir or link_stat beside it
// ties it to the source folder.
bool SrcLockedText(std::string_view s) {
  return Has(s, "Permission denied") && (Has(s, "change_dir") || Has(s, "link_stat \".\""));
}
bool SrcFolderMissingText(std::string_view s) { return Has(s, "change_dir") && Has(s, "No such file or directory"); }
bool NetworkText(std::string_view s) {
  return Has(s, "No route to host") || Has(s, "Connection refused") || Has(s, "Connection timed out") ||
         Has(s, "Network is unreachable") || Has(s, "Name or service not known");
}
bool ProtocolMismatchText(std::string_view s) {
  return Has(s, "did not see server greeting") || Has(s, "rather than greeting");
}
bool ConnFailureText(std::string_view s) { return NetworkText(s) || HostKeyText(s) || ProtocolMismatchText(s); }
bool DiskFullText(std::string_view s) {
  if (s.empty()) return false;
  // Lower-cased because the two messages differ in their capitals, as in "No space left on device"
  // and "Disk quota exceeded".
  const std::string l = vask::strings::ToLowerAscii(s);
  return Has(l, "disk quota exceeded") || Has(l, "no space left on device");
}

std::string HostKeyFailed(std::string_view s) { return fmt::format("host key verification failed: {}", s); }

}  // namespace

std::string EffectiveTransport(std::string_view t) { return t.empty() ? std::string(kTransportSSH) : std::string(t); }

errs::Error PartialTransferError(int exit_code, std::string_view s) {
  return errs::Error(errs::Kind::kInternal, fmt::format("rsync partial transfer (exit code {}): {}", exit_code, s),
                     std::string(kPartialTransferErrorCode));
}
errs::Error AuthError(std::string_view s) {
  return errs::Error(errs::Kind::kUnauthorized, fmt::format("rsync auth failed: {}", s), std::string(kAuthErrorCode));
}
errs::Error ConnError(std::string_view s, std::string_view detected_transport, int detected_port) {
  std::string text = fmt::format("{}{}", kConnPrefix, s);
  // FindConnError parses this suffix with a regular expression, so its wording and its place at
  // the very end are fixed.
  if (!detected_transport.empty()) text += fmt::format(" (detected {} on port {})", detected_transport, detected_port);
  return errs::Error(errs::Kind::kUnavailable, std::move(text), std::string(kConnErrorCode));
}
errs::Error SrcNotFoundError(std::string_view s) {
  return errs::Error(errs::Kind::kNotFound, fmt::format("rsync source not found: {}", s),
                     std::string(kSrcNotFoundErrorCode));
}
errs::Error DiskFullError(std::string_view s) {
  return errs::Error(errs::Kind::kUnavailable, fmt::format("rsync disk full: {}", s), std::string(kDiskFullErrorCode));
}
errs::Error SrcLockedError(std::string_view s) {
  return errs::Error(errs::Kind::kForbidden, fmt::format("rsync source locked: {}", s),
                     std::string(kSrcLockedErrorCode));
}

// Returns nullopt when no error in the chain has the code, and an empty string when one has it but
// its text lacks the expected prefix.
std::optional<std::string> StderrOf(const std::exception& e, std::string_view code) {
  const errs::Error* err = FindCode(e, code);
  if (err == nullptr) return std::nullopt;
  std::string_view text = err->what();
  if (code == kPartialTransferErrorCode) {
    // Cuts after the first "): ", which closes the exit code: "rsync partial transfer (exit code
    // 23): a: b" gives "a: b".
    const auto at = text.find("): ");
    return at == std::string_view::npos ? std::string() : std::string(text.substr(at + 3));
  }
  for (const auto& t : kTyped) {
    if (t.code != code) continue;
    const auto at = text.find(t.prefix);
    if (at == std::string_view::npos) return std::string();
    return std::string(text.substr(at + t.prefix.size()));
  }
  return std::string();
}

std::optional<ConnErrorFields> FindConnError(const std::exception& e) {
  auto s = StderrOf(e, kConnErrorCode);
  if (!s) return std::nullopt;
  ConnErrorFields f;
  // Anchored at the end, so only the suffix written by ConnError matches: "refused (detected ssh
  // on port 22)" gives "refused", "ssh" and 22. Without a suffix the whole text is kept and the
  // port stays 0.
  static const std::regex kDetected(R"( \(detected (\S+) on port (\d+)\)$)");
  std::smatch m;
  if (std::regex_search(*s, m, kDetected)) {
    f.detected_transport = m[1];
    f.detected_port = std::stoi(m[2]);
    f.stderr_text = s->substr(0, static_cast<std::size_t>(m.position(0)));
  } else {
    f.stderr_text = *s;
  }
  return f;
}

// The search is case-sensitive, so a daemon's "@ERROR: permission denied" does not count.
bool IsExplicitAuthError(const std::exception& e) {
  const auto s = StderrOf(e, kAuthErrorCode);
  return s && Has(*s, "Permission denied");
}

// The order of the tests within each case decides, since one output can hold several of the
// phrases.
errs::Error ClassifyExit(int code, std::string_view s, std::string_view transport) {
  const std::string t = EffectiveTransport(transport);
  switch (code) {
    // Both rsync and sshpass can exit with 3, so only the text tells a missing source from a
    // failed login.
    case 3:
      if (SrcNotFoundText(s)) return SrcNotFoundError(s);
      if (AuthText(s)) return AuthError(s);
      return errs::Internal(fmt::format("rsync/sshpass error (exit code 3): {}", s));
    case 5:
      if (HostKeyText(s)) return ConnError(HostKeyFailed(s));
      if (Has(s, "Unknown module")) return SrcNotFoundError(s);
      // Must come before the login test: a daemon's chdir failure can also say "Permission
      // denied", which AuthText would take for a wrong password.
      if (Has(s, "@ERROR: chdir failed")) return SrcLockedError(s);
      // Output without any known connection phrase counts as a login failure, so "unexpected"
      // becomes an AuthError.
      if (AuthText(s) || !ConnFailureText(s)) return AuthError(s);
      // Over ssh a garbled greeting counts as a failed login unless a network error appears as
      // well. For the daemon transport the same text stays a connection error.
      if ((t == kTransportSSH || t == kTransportSSHPath) && ProtocolMismatchText(s) && !NetworkText(s)) {
        return AuthError(s);
      }
      return ConnError(s);
    // sshpass exits with 6 when the host key is unknown, so the text need not be examined.
    case 6:
      return ConnError(HostKeyFailed(s));
    case 10:
    case 30:
    case 35:
      return ConnError(s);
    case 23:
    case 24:
      // A full disk is tested first, then a locked and a missing source; what remains is a partial
      // transfer that keeps its exit code.
      if (DiskFullText(s)) return DiskFullError(s);
      if (SrcLockedText(s)) return SrcLockedError(s);
      if (SrcFolderMissingText(s)) return SrcNotFoundError(s);
      return PartialTransferError(code, s);
    case 255:
      // ssh's own failure code. Connection phrases go first, so "Connection refused" followed by
      // "password" is not taken for a login failure.
      if (ConnFailureText(s)) return ConnError(s);
      if (AuthText(s)) return AuthError(s);
      return ConnError(s);
    // Also takes -1, a run ended by a signal. A full disk is still recognised here, as it can
    // surface under other codes such as 12.
    default:
      if (DiskFullText(s)) return DiskFullError(s);
      return errs::Internal(fmt::format("rsync failed (exit code {}): {}", code, s));
  }
}

std::string Quote(std::string_view s) { return vask::strings::Quote(s); }

}  // namespace sundrel::rsyncclient
