#pragma once

// The bodies the framework uploads to the maker's trace and crash-report
// services. Keys are written in the order the services read them.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvane::analytics {

// What identifies the console and the application; every member is left out
// of the JSON when it is empty or false.
struct Metainfo {
  std::string console_model;
  std::string console_firmware_version;
  std::string anonymous_console_id;
  std::string anonymous_application_id;
  std::string application_version;
  bool is_internal = false;

  nlohmann::ordered_json ToJSON() const;
};

struct Meta {
  std::string namespace_;
  std::string type;
  Metainfo meta;

  nlohmann::ordered_json ToJSON() const;
};

// One trace: the caller's metadata (null: none, and it is left out) and its
// payload, already encoded as JSON and carried as text under "data".
struct Trace {
  std::shared_ptr<const nlohmann::ordered_json> meta;
  std::string payload_data;

  nlohmann::ordered_json ToJSON() const;
};

// The body of a trace upload: "meta" and a list holding exactly one trace.
struct TraceRequest {
  Meta meta;
  Trace trace;

  nlohmann::ordered_json ToJSON() const;
};

// The body of a crash report; all ten keys are always written.
struct CrashReport {
  std::string product_line;
  std::string type;
  std::string console_model;
  std::string console_firmware_version;
  std::string anonymous_console_id;
  std::string anonymous_application_id;
  std::string version;
  bool is_internal = false;
  std::string system_time;
  std::string crash_log;

  nlohmann::ordered_json ToJSON() const;
};

}  // namespace orvane::analytics
