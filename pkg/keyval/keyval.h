#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vask/database/db.h"

namespace sundrel::keyval {

// One row of the table "key_values".
struct DBKeyValRecord {
  std::string Key;
  vask::database::TimePoint CreatedAt{};
  vask::database::TimePoint UpdatedAt{};
  std::string Value;  // JSON text

  static constexpr std::string_view TableName() { return "key_values"; }
};

// Named JSON values in the main database. Errors of the handle pass
// unchanged; a missing key in Get is the handle's kErrRecordNotFound.
// JSON that cannot be encoded or decoded gives "marshal value failed: ..."
// or "unmarshal value failed: ..." (kind invalid). Typed forms of these
// operations are in "pkg/keyval/typed.h".
class DBKeyVal {
 public:
  explicit DBKeyVal(std::shared_ptr<vask::database::DB> db) : db_(std::move(db)) {}

  // The value stored under `key`.
  void Get(std::string_view key, nlohmann::json& dest);
  // Stores `value` when the key has none yet; then `value` holds what is
  // stored under the key.
  void GetOrCreate(std::string_view key, nlohmann::json& value);
  // Inserts or replaces the value; created_at keeps its first value.
  void Store(std::string_view key, const nlohmann::json& value);

 private:
  std::shared_ptr<vask::database::DB> db_;
};

}  // namespace sundrel::keyval
