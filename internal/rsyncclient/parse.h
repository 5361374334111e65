#pragma once

// Validation of remote settings and parsing of rsync's listings and
// progress lines: pure functions, no process and no network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rsyncclient/errors.h"

namespace sundrel::rsyncclient {

struct RemoteModule {
  std::string name;
  std::string comment;
  bool is_read_only = false;  // the listing never tells
};

struct DirEntry {
  std::string name;
  std::string path;  // equal to name
  bool is_dir = false;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mod_time{};  // zero when unreadable
};

struct SyncProgress {
  std::int64_t bytes_transferred = 0;
  double progress = 0;  // 0 to 1
  std::string speed;    // as rsync printed it
  double speed_bps = 0;
  std::int64_t eta = 0;  // seconds
};

// Throws kInvalid with the messages of the checks, first failure first.
void ValidateRemoteConfig(std::string_view host, int port, std::string_view user, std::string_view password,
                          std::string_view transport);
bool ContainsDotDot(std::string_view path);
bool IsModuleName(std::string_view s);
bool IsSubPath(std::string_view s);
// An IPv6 literal in brackets, anything else unchanged.
std::string RsyncHost(std::string_view host);
bool IsIPLiteral(std::string_view host);

std::vector<RemoteModule> ParseModuleList(std::string_view out);
std::vector<DirEntry> ParseDirList(std::string_view out);
std::optional<DirEntry> ParseDirLine(std::string_view line);
std::optional<SyncProgress> ParseProgress(std::string_view token);
double ParseSpeedBps(std::string_view speed);
std::int64_t ParseETA(std::string_view eta);

}  // namespace sundrel::rsyncclient
