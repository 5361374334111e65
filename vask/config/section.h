#pragma once

// One section of the program's configuration, read with one rule for every
// key: a key that is absent or null (or an empty text) gives the caller's
// fallback; a key of the wrong type is an error of kind invalid that names
// the section and the key, so a typo in the configuration stops start-up
// with a message instead of turning into a zero.
//
//   vask::config::Section db("database", core.Config("database"));
//   int port = db.Integer("port", 5432);
//   std::string host = db.Text("hostname");

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vask::config {

class Section {
 public:
  // `value` is the section's object; null or absent reads as an empty
  // section, anything else that is not an object is an error.
  Section(std::string name, const nlohmann::json& value);
  ~Section();
  Section(const Section& other);
  Section& operator=(const Section& other);

  const std::string& Name() const { return name_; }
  bool Has(std::string_view key) const;

  std::string Text(std::string_view key, std::string fallback = {}) const;
  // A JSON integer, or a text holding a decimal integer.
  std::int64_t Integer(std::string_view key, std::int64_t fallback) const;
  // Integer within [min, max]; outside is an error naming the key.
  std::int64_t IntegerIn(std::string_view key, std::int64_t fallback, std::int64_t min, std::int64_t max) const;
  bool Bool(std::string_view key, bool fallback) const;
  // A JSON integer of nanoseconds, or a duration text such as "1h30m".
  std::chrono::nanoseconds Duration(std::string_view key, std::chrono::nanoseconds fallback) const;
  // The section's whole object.
  const nlohmann::json& Raw() const;

 private:
  std::string name_;
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace vask::config
