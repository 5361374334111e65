#pragma once

// Starts the S3 front (s3front.mjs: s3rver behind a SigV4-checking front,
// both on 127.0.0.1) as a child process for a test or a benchmark, and
// speaks its control routes. The JavaScript packages come from scripts/js.

#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace sundrel::platform::s3front {

struct Options {
  // scripts/js (its node_modules holds s3rver and the SDK).
  std::string js_dir;
  // platform/s3front (s3front.mjs, s3read.mjs).
  std::string script_dir;
  // Where s3rver keeps the objects; made when missing.
  std::string data_dir;
  int port = 0;
};

inline constexpr const char* kKeyId = "test-key-id";
inline constexpr const char* kSecret = "test-secret-key";

class Front {
 public:
  // Throws vask::errors::Error when node or the front cannot start.
  explicit Front(Options options);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }

  // The request log, oldest first.
  nlohmann::json Log() const;
  void Reset() const;
  void SetFaults(const nlohmann::json& rules) const;
  // The requests a "hold" rule keeps waiting, oldest first
  // ([{"method", "bucket", "key", "query"}]).
  nlohmann::json Held() const;
  // Lets the oldest `count` held requests go on (all when negative); how
  // many went.
  int Release(int count = -1) const;
  void SetKeys(const nlohmann::json& keys) const;
  // Makes a bucket through the front (signed with kKeyId), with a region.
  void CreateBucket(const std::string& bucket, const std::string& region = "") const;

  // Reads objects back with the npm S3 client: one JSON object per key
  // ({"key", "found", "size", "sha256", "metadata", "content"}).
  nlohmann::json ReadBack(const std::string& bucket, const std::vector<std::string>& keys) const;

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body) const;

  Options options_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace sundrel::platform::s3front
