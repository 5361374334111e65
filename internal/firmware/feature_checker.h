#pragma once

// Whether the running kernel was built with a feature, from the kernel's
// build configuration file.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/firmware/errors.h"

namespace sundrel::firmware {

using Feature = std::string;
inline constexpr char kFeatureEncryption[] = "encryption";

class FeatureChecker {
 public:
  virtual ~FeatureChecker() = default;
  // Whether the feature is supported; throws kErrUnknownFeature for a
  // feature other than "encryption", and the read error when the file could
  // not be read at construction and still cannot.
  virtual bool IsSupported(const Feature& feature) = 0;
};

// Reads the file once; after a failed first read every IsSupported reads it
// again.
std::unique_ptr<FeatureChecker> NewFeatureChecker(std::string config_path);

// The features that a kernel configuration text turns on.
std::map<Feature, bool> ParseKernelConfig(const std::string& text);

}  // namespace sundrel::firmware
