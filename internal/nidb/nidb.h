#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace sundrel::nidb {

struct Images {
  std::string default_image;  // JSON key "default"
  std::string nopadding;
  std::string topology;
};

struct Product {
  std::string abbrev;
  std::string name;
};

// The console's entry in the maker's public device database.
struct Info {
  std::string guid;
  std::string id;
  Images images;
  Product product;
};

// {"guid", "id", "images": {"default", "nopadding", "topology"},
//  "product": {"abbrev", "name"}}.
std::string ToJSON(const Info& info);

struct Settings {
  std::string host;                              // base URL of the static content service
  std::map<std::int64_t, std::string> models;    // hardware system id -> device GUID
  std::chrono::milliseconds timeout{10000};
  std::size_t max_body = std::size_t{1} << 20;
};

// Finds the device entry of a hardware system id: the model table gives its
// GUID, the public device list (or, failing that, the GUID's own document)
// its entry. Entries are cached for 24 hours per GUID; a failed fetch caches
// nothing. Requests go only to the configured host, with a time-out and a
// bounded body. Safe for concurrent use; no lock is held while fetching.
class Lookup {
 public:
  using ClockFn = std::function<std::chrono::system_clock::time_point()>;
  explicit Lookup(Settings settings, ClockFn now = nullptr);

  // On failure the error is thrown; callers log it and use an empty Info.
  // Errors: "invalid sysid", "fetch public devices: ...", "decode public:
  // ...", "get internal device: ...", "decode device: ...", "device with
  // GUID <guid> not found".
  Info GetNIDBInfo(std::int64_t sysid);

 private:
  Info Fetch(const std::string& guid) const;

  Settings settings_;
  ClockFn now_;
  std::mutex mu_;
  struct Entry {
    Info info;
    std::chrono::system_clock::time_point at;
  };
  std::map<std::string, Entry> cache_;
};

inline constexpr std::chrono::hours kCacheTTL{24};

}  // namespace sundrel::nidb
