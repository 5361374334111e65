#pragma once

// What the engine tests read of a run: the drive's files and the reports of
// its progress channel.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/encryption/system/progress.h"
#include "internal/encryption/system/test_modes.h"

namespace sundrel::encryption::system::testing {

// Every regular file below a folder with its bytes.
inline std::map<std::string, std::string> Contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = Slurp(e.path());
  }
  return out;
}

// Reads a run's channel to its end and gives the last report.
inline Progress Drain(const ProgressChannelPtr& ch, std::vector<Progress>* all = nullptr) {
  Progress last;
  while (auto p = ch->Receive()) {
    last = *p;
    if (all) all->push_back(*p);
  }
  return last;
}

// The text of a report's error, empty without one.
inline std::string ErrorText(const Progress& p) {
  if (!p.err) return "";
  try {
    std::rethrow_exception(p.err);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace sundrel::encryption::system::testing
