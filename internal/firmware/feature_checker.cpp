/*
 * Tells whether a kernel feature is on by turning a build configuration text into a map of
 * features set to true. The checker parses its file on construction; if that succeeds, the map
 * stays fixed and later calls only look it up. If it fails, the checker is still built, and each
 * call reads the file anew and stores the result under the mutex.
 */
#include "internal/firmware/feature_checker.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::firmware {

namespace {

constexpr std::pair<const char*, const char*> kKernelKeys[] = {{"CONFIG_ECRYPT_FS", kFeatureEncryption}};
constexpr std::size_t kMaxLine = 64 * 1024;

// Only blanks and carriage returns: other control bytes are part of a value.
constexpr std::string_view kBlanks = " \t\r";

std::map<Feature, bool> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw vask::errors::Error(vask::errors::Kind::kUnavailable,
                              fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  return ParseKernelConfig(buf.str());
}

class Checker : public FeatureChecker {
 public:
  explicit Checker(std::string path) : path_(std::move(path)) {
    try {
      features_ = ReadFile(path_);
      parsed_ = true;
    } catch (const vask::errors::Error&) {
      parsed_ = false;
    }
  }

  bool IsSupported(const Feature& feature) override {
    std::map<Feature, bool> features;
    if (!parsed_) {
      // Replaced as a whole under the lock, so concurrent calls see one map.
      auto fresh = ReadFile(path_);
      std::lock_guard lock(mu_);
      features_ = std::move(fresh);
      features = features_;
    } else {
      // No lock: once parsed_ is true, nothing writes features_ after construction.
      features = features_;
    }
    // Comes after the read, so while the file stays unreadable an unknown feature gets the read
    // error instead.
    if (feature != kFeatureEncryption) throw vask::errors::Invalid(kErrUnknownFeature, kErrUnknownFeature);
    auto it = features.find(feature);
    return it != features.end() && it->second;
  }

 private:
  std::string path_;
  bool parsed_ = false;  // written only by the constructor
  std::mutex mu_;
  std::map<Feature, bool> features_;
};

}  // namespace

std::map<Feature, bool> ParseKernelConfig(const std::string& text) {
  std::map<Feature, bool> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) continue;
    // Looks at column 0 only; an indented " # CONFIG_ECRYPT_FS=y" yields the key "#
    // CONFIG_ECRYPT_FS", which matches nothing.
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(vask::strings::Trim(std::string_view(line).substr(0, eq), kBlanks));
    std::string value(vask::strings::Trim(std::string_view(line).substr(eq + 1), kBlanks));
    for (const auto& [k, feature] : kKernelKeys) {
      // Features that are off get no entry, which IsSupported reads as false. A later "=n" does
      // not undo an earlier "=y".
      if (key == k && (value == "y" || value == "m")) out[feature] = true;
    }
  }
  return out;
}

std::unique_ptr<FeatureChecker> NewFeatureChecker(std::string config_path) {
  return std::make_unique<Checker>(std::move(config_path));
}

}  // namespace sundrel::firmware
