#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/logger/logger.h"

namespace sundrel::log {

// Settings of one structured (JSON line) logger.
struct Config {
  std::string level;      // configuration name of the level ("info", "debug", ...)
  std::string file_path;  // the log file
  int max_size = 0;       // MiB before rotation; 0 means 100
  int max_backups = 0;    // rotated files kept; 0 keeps all
  int max_age = 0;        // days rotated files are kept; 0 keeps them regardless
  // Standard key ("time", "level", "msg") to the name written in its place.
  std::map<std::string, std::string> field_map;

  // A rotating file writer over file_path with the three rotation settings.
  std::shared_ptr<vask::logger::Writer> GenWriter() const;
};

// Changes a Config before the logger is built.
using Option = std::function<void(Config&)>;

// Sets the field map: WithFieldMap({{"msg", "path"}}) writes the message under "path".
Option WithFieldMap(std::map<std::string, std::string> field_map);

// Gives one logger per topic, made on the first request.
class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  // The topic's logger (field "topic" bound). The options apply only when the
  // topic is new; an existing logger is given unchanged.
  virtual vask::logger::Logger Logger(std::string_view topic, const std::vector<Option>& options = {}) = 0;
};

// A factory of JSON line loggers from the configuration section `log`: keys
// "level", "folder", "maxSize", "maxBackups", "maxAge" (a missing key reads as
// "" or 0). Each topic writes "<folder>/<topic>.log".
std::shared_ptr<LoggerFactory> NewStructuredLogger(const nlohmann::json& section);

// A JSON line logger from a Config: level from its name (unknown: panic only),
// output the rotating file, preceded by standard output for "debug" and "trace".
vask::logger::Logger NewLogger(const Config& config);

// One JSON object per line: the entry's fields, then "time" (RFC 3339 with up
// to nine fraction digits), "msg" and "level" (printed name), each of those
// three under its name in the field map when it has one. A field that would
// collide with one of them is written as "fields.<name>". Keys in byte order;
// <, >, & escaped. From the entry's context it adds "requestID" (the text
// under kRequestIDKey) and "userID" (the authenticated user's unique id)
// unless the entry has them already.
class CustomJSONFormatter : public vask::logger::Formatter {
 public:
  explicit CustomJSONFormatter(std::map<std::string, std::string> field_map = {})
      : field_map_(std::move(field_map)) {}
  std::string Format(vask::logger::Entry& entry) override;

 private:
  std::string Resolve(const std::string& key) const;

  std::map<std::string, std::string> field_map_;
};

}  // namespace sundrel::log
