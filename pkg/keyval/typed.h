#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/keyval/keyval.h"
#include "vask/errors/error.h"

namespace sundrel::keyval {

// Typed forms of DBKeyVal's operations for any type with JSON conversions.

template <typename T>
void Get(DBKeyVal& kv, std::string_view key, T& dest) {
  nlohmann::json j;
  kv.Get(key, j);
  try {
    dest = j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, fmt::format("unmarshal value failed: {}", e.what()));
  }
}

template <typename T>
void GetOrCreate(DBKeyVal& kv, std::string_view key, T& value) {
  nlohmann::json j = value;
  kv.GetOrCreate(key, j);
  try {
    value = j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, fmt::format("unmarshal value failed: {}", e.what()));
  }
}

template <typename T>
void Store(DBKeyVal& kv, std::string_view key, const T& value) {
  kv.Store(key, nlohmann::json(value));
}

}  // namespace sundrel::keyval
