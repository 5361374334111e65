#pragma once

// Query parameters shared by the registry's statements.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/model/basic.h"
#include "vask/database/db.h"

namespace sundrel::drives {

// Ids from callers travel as uuid parameters (so that the indexes serve);
// a text that is no uuid matches no row.
inline vask::database::Value UuidParam(const std::string& text) {
  auto id = model::Uuid::Parse(text);
  return id ? vask::database::Value(id->String()) : vask::database::Value();
}

// A uuid[] literal of the texts that are uuids; the others match no row.
inline std::string UuidArrayParam(const std::vector<std::string>& texts) {
  std::vector<std::string> ids;
  for (const auto& t : texts) {
    if (auto id = model::Uuid::Parse(t)) ids.push_back(id->String());
  }
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

}  // namespace sundrel::drives
