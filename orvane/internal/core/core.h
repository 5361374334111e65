#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/core/errors.h"
#include "orvane/internal/core/topic_loggers.h"
#include "vask/errors/codes.h"
#include "vask/logger/logger.h"

namespace orvane::core {

// The framework core: the configuration file, read once, and the topic
// loggers with the shared error log.
class Core {
 public:
  virtual ~Core() = default;

  // With no name the whole configuration; otherwise the section of the first
  // name (later names are ignored), or JSON null when it does not exist. A
  // name with dots ("http.public") also finds nested sections.
  template <class J = nlohmann::json, class... Names>
  J Config(const Names&... names) const {
    return ConfigOf({std::string_view(names)...});
  }
  virtual nlohmann::json ConfigOf(const std::vector<std::string_view>& names) const = 0;

  // The section, or throws vask::errors::Error (invalid, kErrMissingSection)
  // "configuration has no section "<name>"" so that start-up stops with a
  // message instead of failing later.
  nlohmann::json Require(std::string_view name) const;

  // The topic's logger, made on first use from the section "log" and writing
  // "<folder>/<topic>.log". Unless `with_error_hook` is given and false its
  // error, fatal and panic entries also go to the error log. Later calls for
  // the same topic give the same logger; their flag has no effect.
  virtual vask::logger::Logger Logger(std::string_view topic, std::optional<bool> with_error_hook = std::nullopt) = 0;
};

// Reads the configuration file: a JSON object. Throws vask::errors::Error
// for an empty path, an unreadable file, malformed JSON or a value that is
// not an object.
nlohmann::json LoadConfig(const std::string& path);

// A core over a configuration already read. Throws vask::errors::Error
// (invalid, kErrMissingSection) when it has no section "log".
std::unique_ptr<Core> New(const nlohmann::json& config);

// The start-up form: reads the file; on failure prints
// "core/loadConfig: "<error>"" to standard error and ends the process with
// exit status 1 (likewise "core: "<error>"" for a file without "log").
std::unique_ptr<Core> New(const std::string& config_path);

// The same, with the file's object passed through `complete` (the
// program's defaults) before the core is made; an error `complete` throws
// is reported as one of reading the file.
std::unique_ptr<Core> New(const std::string& config_path,
                          const std::function<nlohmann::json(const nlohmann::json&)>& complete);

}  // namespace orvane::core
