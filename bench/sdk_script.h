// Runs one of the S3 front's SDK scripts and reads the seconds it measured
// itself, or a negative number when it failed (its output on stderr).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"

namespace sundrel::bench {

inline double SdkScriptSeconds(const std::vector<std::string>& argv) {
  sundrel::osext::RunOptions ro;
  ro.timeout = std::chrono::minutes(30);
  const auto res = sundrel::osext::Run(argv, ro);
  if (!res.Succeeded()) {
    std::fprintf(stderr, "sdk upload failed: %s\n%s\n", res.Failure(argv).c_str(), res.err.c_str());
    return -1;
  }
  return nlohmann::json::parse(res.out)["seconds"].get<double>();
}

}  // namespace sundrel::bench
