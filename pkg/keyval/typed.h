#pragma once

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "pkg/keyval/keyval.h"
#include "vask/errors/error.h"

namespace sundrel::keyval {

// Typed forms of DBKeyVal's operations for any type with JSON conversions.
// The JSON type is a template parameter so that this header needs only the
// forward declarations; a caller includes <nlohmann/json.hpp> itself.

template <typename T, typename Json = nlohmann::json>
void Get(DBKeyVal& kv, std::string_view key, T& dest) {
  Json j;
  kv.Get(key, j);
  try {
    dest = j.template get<T>();
  } catch (const typename Json::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, fmt::format("unmarshal value failed: {}", e.what()));
  }
}

template <typename T, typename Json = nlohmann::json>
void GetOrCreate(DBKeyVal& kv, std::string_view key, T& value) {
  Json j = value;
  kv.GetOrCreate(key, j);
  try {
    value = j.template get<T>();
  } catch (const typename Json::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, fmt::format("unmarshal value failed: {}", e.what()));
  }
}

template <typename T, typename Json = nlohmann::json>
void Store(DBKeyVal& kv, std::string_view key, const T& value) {
  kv.Store(key, Json(value));
}

}  // namespace sundrel::keyval
