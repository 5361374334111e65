#pragma once

// A stand-in for the B2 cloud storage API on a loopback port, as far as a
// sync writes and reads small files: "/b2api/v1/" and "/b2api/v2/"
// b2_authorize_account (Basic; 401 "bad_auth_token"), b2_list_buckets,
// b2_create_bucket (400 "duplicate_bucket_name"), b2_list_file_names,
// b2_list_file_versions, b2_get_upload_url, the upload URL (checks
// X-Bz-Content-Sha1), b2_hide_file, b2_delete_file_version,
// b2_get_file_info, and downloads ("/file/<bucket>/<name>",
// b2_download_file_by_id). Errors are {"status", "code", "message"}. Large
// files (the b2_*_large_file calls) are not served.
//
// Control (Control, platformd's "/b2/..."): GET /log, POST /reset,
// PUT /keys {"<key id>": "<application key>"}, PUT /faults [{"op", "code",
// "times"?}] with code "storage_cap_exceeded" or "transaction_cap_exceeded"
// (403) or any other code (400), GET /files/<bucket name> (every version).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vask/http/server/server.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::b2 {

inline constexpr const char* kKeyId = "b2-key-id";
inline constexpr const char* kAppKey = "b2-app-key";

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  vask::logger::Logger logger;
};

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Start();
  void Stop();
  void Reset();
  std::string URL() const;

  std::pair<int, nlohmann::json> Control(const std::string& method, const std::string& path, const std::string& body);

 private:
  struct Version {
    std::string id;
    std::string name;
    std::string action;  // "upload" or "hide"
    std::string content_type;
    std::string sha1;
    std::string data;
    nlohmann::json info;
    std::int64_t timestamp = 0;
  };
  struct Bucket {
    std::string id;
    std::string name;
    std::string type;
    std::vector<Version> versions;  // in upload order
  };

  void Serve(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);
  std::pair<int, nlohmann::json> Api(const std::string& op, const vask::http::server::Request& r,
                                     const std::string& version);
  nlohmann::json FileJSON(const Bucket& b, const Version& v) const;
  Bucket* BucketById(const std::string& id);

  Options options_;
  std::unique_ptr<vask::http::server::Server> http_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::string> tokens_;  // token -> key id
  std::map<std::string, Bucket> buckets_;      // by name
  nlohmann::json faults_;
  nlohmann::json log_;
  std::int64_t next_ = 1;
};

}  // namespace sundrel::platform::b2
