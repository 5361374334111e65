/*
 * Reads typed values out of one JSON object. The constructor makes sure that value_ holds an
 * object, the getters look a key up through Find, which treats null like absent, and then either
 * convert the value, return the fallback or throw an error of kind invalid with the section and
 * key in its text.
 */
#include "vask/config/section.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace vask::config {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

}  // namespace

// Starts from an empty object and replaces it only with another object, so null leaves the section
// empty and lookups never meet another JSON type.
Section::Section(std::string name, const nlohmann::json& value)
    : name_(std::move(name)), value_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
  if (value.is_object()) {
    *value_ = value;
  } else if (!value.is_null()) {
    throw Error(Kind::kInvalid, fmt::format("config section {}: want an object", name_));
  }
}

// Defined here because the header only forward-declares the JSON type, which unique_ptr must see
// complete to delete.
Section::~Section() = default;
// Copies are deep. Declaring them suppresses the implicit moves, so std::move on a section copies
// too and value_ is never left null.
Section::Section(const Section& other) : name_(other.name_), value_(std::make_unique<nlohmann::json>(*other.value_)) {}
Section& Section::operator=(const Section& other) {
  if (this != &other) {
    name_ = other.name_;
    *value_ = *other.value_;
  }
  return *this;
}

const nlohmann::json& Section::Raw() const { return *value_; }

// An empty text counts as present here, although Text returns the fallback for it.
bool Section::Has(std::string_view key) const {
  auto it = value_->find(key);
  return it != value_->end() && !it->is_null();
}

namespace {

// The pointer refers into the section's own object and is valid only while that object is
// unchanged.
const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string Section::Text(std::string_view key, std::string fallback) const {
  const auto* v = Find(*value_, key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) throw Error(Kind::kInvalid, fmt::format("config {}.{}: want a text", name_, key));
  const auto& s = v->get_ref<const std::string&>();
  return s.empty() ? fallback : s;
}

std::int64_t Section::Integer(std::string_view key, std::int64_t fallback) const {
  const auto* v = Find(*value_, key);
  if (v == nullptr) return fallback;
  if (v->is_number_integer()) {
    // JSON numbers above INT64_MAX are held as unsigned, and converting them would wrap: 2^63
    // would come out negative.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw Error(Kind::kInvalid, fmt::format("config {}.{}: out of range", name_, key));
    }
    return v->get<std::int64_t>();
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return fallback;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text has to be used up: "7" gives 7, while "7s" stops at the "s" and falls through
    // to the error. from_chars also takes no leading space or plus sign.
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  throw Error(Kind::kInvalid, fmt::format("config {}.{}: want an integer", name_, key));
}

std::int64_t Section::IntegerIn(std::string_view key, std::int64_t fallback, std::int64_t min, std::int64_t max) const {
  // The fallback is checked as well, so with a range of [1, 65535] and a fallback of 0 an absent
  // key throws.
  std::int64_t v = Integer(key, fallback);
  if (v < min || v > max) {
    throw Error(Kind::kInvalid, fmt::format("config {}.{}: {} out of range [{}, {}]", name_, key, v, min, max));
  }
  return v;
}

bool Section::Bool(std::string_view key, bool fallback) const {
  const auto* v = Find(*value_, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) throw Error(Kind::kInvalid, fmt::format("config {}.{}: want true or false", name_, key));
  return v->get<bool>();
}

std::chrono::nanoseconds Section::Duration(std::string_view key, std::chrono::nanoseconds fallback) const {
  const auto* v = Find(*value_, key);
  if (v == nullptr) return fallback;
  if (v->is_number_integer()) return std::chrono::nanoseconds(v->get<std::int64_t>());
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return fallback;
    try {
      return vask::timeutil::ParseDuration(s);
    } catch (const Error& e) {
      // Passes the parser's error on as the cause, so the message names the key as well as what
      // was wrong with the text.
      throw Error(Kind::kInvalid, fmt::format("config {}.{}", name_, key), e);
    }
  }
  throw Error(Kind::kInvalid, fmt::format("config {}.{}: want a duration", name_, key));
}

}  // namespace vask::config
