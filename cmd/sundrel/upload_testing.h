#pragma once

// What the upload tests of the running program share: the checksums a client
// sends and compares, and the tus client of scripts/js run with node.

#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"

namespace sundrel::cmd::testing {

// The "checksum" metadata of an upload: CRC-32 as 8 lower-case hex digits.
inline std::string CRC(const std::string& s) {
  return fmt::format("{:08x}", ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline std::string Sha256(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Runs scripts/js/tus_upload.mjs (tus-js-client) with `options` (endpoint,
// file, chunkSize, metadata, headers, uploadUrl, killAfter); the JSON lines
// it printed, one per event.
inline std::vector<nlohmann::json> RunTusClient(const std::string& js_dir, const nlohmann::json& options) {
  sundrel::osext::RunOptions o;
  o.timeout = std::chrono::minutes(3);
  auto r = sundrel::osext::Run({"node", (std::filesystem::path(js_dir) / "tus_upload.mjs").string(), options.dump()}, o);
  EXPECT_TRUE(r.Started()) << r.Failure({"node"});
  std::vector<nlohmann::json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

// The client's line of that event ("url", "progress", "success", "error"),
// or null.
inline nlohmann::json FindEvent(const std::vector<nlohmann::json>& lines, const std::string& event) {
  for (const auto& l : lines) {
    if (l.value("event", "") == event) return l;
  }
  return nullptr;
}

// The path and query of an upload URL, from "/api/" on.
inline std::string ApiPathOf(const std::string& url) {
  const auto at = url.find("/api/");
  return at == std::string::npos ? url : url.substr(at);
}

}  // namespace sundrel::cmd::testing
