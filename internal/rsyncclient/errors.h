#pragma once

// The rsync client's typed errors. Each keeps rsync's error output and is
// found along a wrapping chain by its code; its fields are read back from
// its text.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::rsyncclient {

inline constexpr std::string_view kPartialTransferErrorCode = "rsync.partial_transfer";
inline constexpr std::string_view kAuthErrorCode = "rsync.auth";
inline constexpr std::string_view kConnErrorCode = "rsync.conn";
inline constexpr std::string_view kSrcNotFoundErrorCode = "rsync.src_not_found";
inline constexpr std::string_view kDiskFullErrorCode = "rsync.disk_full";
inline constexpr std::string_view kSrcLockedErrorCode = "rsync.src_locked";

// How rsync reaches the server.
using Transport = std::string;
inline constexpr std::string_view kTransportSSH = "ssh";
inline constexpr std::string_view kTransportDaemon = "daemon";
inline constexpr std::string_view kTransportSSHPath = "sshPath";
// "ssh" for the empty transport.
std::string EffectiveTransport(std::string_view t);

vask::errors::Error PartialTransferError(int exit_code, std::string_view stderr_text);
vask::errors::Error AuthError(std::string_view stderr_text);
vask::errors::Error ConnError(std::string_view stderr_text, std::string_view detected_transport = {},
                              int detected_port = 0);
vask::errors::Error SrcNotFoundError(std::string_view stderr_text);
vask::errors::Error DiskFullError(std::string_view stderr_text);
vask::errors::Error SrcLockedError(std::string_view stderr_text);

// The fields of the ConnError along e's chain.
struct ConnErrorFields {
  std::string stderr_text;
  std::string detected_transport;
  int detected_port = 0;
};
std::optional<ConnErrorFields> FindConnError(const std::exception& e);
// The error output kept by the typed error of `code` along e's chain.
std::optional<std::string> StderrOf(const std::exception& e, std::string_view code);

// An AuthError whose output holds "Permission denied".
bool IsExplicitAuthError(const std::exception& e);

// A finished run's failure by exit code (-1 for a signal) and the captured
// error output.
vask::errors::Error ClassifyExit(int exit_code, std::string_view stderr_text, std::string_view transport);

// A value as Go's %q prints it: quoted, with escapes.
std::string Quote(std::string_view s);

}  // namespace sundrel::rsyncclient
