/*
 * Loads the JSON configuration and builds the core that hands out its sections and the topic
 * loggers. The start-up form of New reads the file, passes it through the caller's completion and
 * then builds the core, ending the process with a quoted message if a step throws. New over a
 * ready configuration throws instead, which suits callers that handle the error themselves. The
 * configuration stays constant once the core exists, so lookups take no lock.
 */
#include "orvane/internal/core/core.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::core {

namespace {

using nlohmann::json;

// The text in double quotes with Go-style escapes, as start-up messages show it.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because as negative chars the bytes of UTF-8 text would fall below 0x20 and be
  // escaped. An escape byte becomes \x1b, while bytes from 0x80 up pass unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The result points into `config` and is valid only as long as that is. Null means not found.
const json* FindSection(const json& config, std::string_view name) {
  if (!config.is_object()) return nullptr;
  // A key that itself contains the dots wins over the nested path.
  if (auto it = config.find(name); it != config.end()) return &*it;
  // "http.public": walk the dotted path.
  const json* at = &config;
  std::size_t start = 0;
  // For "http.public" the first round takes "http" and moves start to 5; the second finds no
  // further dot and returns "public" inside it. The bound includes the size so that a name ending
  // in a dot looks up an empty last key instead of leaving the loop.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
  return nullptr;
}

class CoreImpl final : public Core {
 public:
  // config_ must stay declared before loggers_, which is built from its "log" section; at() throws
  // if that is absent, so New checks first.
  explicit CoreImpl(json config) : config_(std::move(config)), loggers_(config_.at("log")) {}

  json ConfigOf(const std::vector<std::string_view>& names) const override {
    if (names.empty()) return config_;
    const json* section = FindSection(config_, names.front());
    return section == nullptr ? json() : *section;
  }

  vask::logger::Logger Logger(std::string_view topic, std::optional<bool> with_error_hook) override {
    // TopicLoggers makes lookup and creation one step under its own lock.
    return loggers_.Logger(topic, with_error_hook);
  }

 private:
  const json config_;  // not changed after start, so read without a lock
  TopicLoggers loggers_;
};

vask::errors::Error MissingSection(std::string_view name) {
  return vask::errors::Error(vask::errors::Kind::kInvalid,
                             fmt::format("configuration has no section \"{}\"", name), std::string(kErrMissingSection));
}

}  // namespace

json Core::Require(std::string_view name) const {
  json section = Config(name);
  // A section present in the file with the value null counts as missing too.
  if (section.is_null()) throw MissingSection(name);
  return section;
}

json LoadConfig(const std::string& path) {
  if (path.empty()) throw vask::errors::Invalid("no configuration file given");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vask::errors::Newf(vask::errors::Kind::kNotFound, "open {}: cannot read the file", path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // An empty file is not a read error; it fails in the parser below as invalid.
  if (in.bad()) throw vask::errors::Newf(vask::errors::Kind::kUnavailable, "read {}: read error", path);
  json config;
  try {
    config = json::parse(buffer.str());
  } catch (const json::exception& e) {
    throw vask::errors::Newf(vask::errors::Kind::kInvalid, "parse {}: {}", path, e.what());
  }
  if (!config.is_object()) throw vask::errors::Newf(vask::errors::Kind::kInvalid, "parse {}: not a JSON object", path);
  return config;
}

std::unique_ptr<Core> New(const json& config) {
  if (!config.is_object() || !config.contains("log")) throw MissingSection("log");
  return std::make_unique<CoreImpl>(config);
}

std::unique_ptr<Core> New(const std::string& config_path) {
  return New(config_path, [](const json& config) { return config; });
}

std::unique_ptr<Core> New(const std::string& config_path, const std::function<json(const json&)>& complete) {
  // Declared outside the two try blocks, which are separate so that a load failure and a build
  // failure print different prefixes. The exit in the first means the second runs only with a
  // complete configuration.
  json config;
  try {
    config = complete(LoadConfig(config_path));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "core/loadConfig: %s\n", Quote(e.what()).c_str());
    std::exit(1);
  }
  try {
    return New(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "core: %s\n", Quote(e.what()).c_str());
    std::exit(1);
  }
}

}  // namespace orvane::core
