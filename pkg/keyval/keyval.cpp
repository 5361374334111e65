/*
 * Keeps JSON values by name in the table key_values. Values are turned into text by Marshal before
 * any SQL runs, and text read from a row goes back through Unmarshal, so JSON failures leave as
 * errors of kind invalid. The key and the text travel as statement parameters.
 */
#include "pkg/keyval/keyval.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::keyval {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// dump() throws on strings that are not valid UTF-8.
std::string Marshal(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("marshal value failed: {}", e.what()));
  }
}

void Unmarshal(const std::string& text, nlohmann::json& dest) {
  try {
    dest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("unmarshal value failed: {}", e.what()));
  }
}

}  // namespace

void DBKeyVal::Get(std::string_view key, nlohmann::json& dest) {
  auto row = db_->QueryRow("SELECT value FROM key_values WHERE key = $1 LIMIT 1", {key});
  if (!row) throw vask::database::RecordNotFound();
  Unmarshal(row->Get<std::string>(0), dest);
}

void DBKeyVal::GetOrCreate(std::string_view key, nlohmann::json& value) {
  std::string text = Marshal(value);
  auto row = db_->QueryRow("SELECT value FROM key_values WHERE key = $1 ORDER BY key LIMIT 1", {key});
  if (!row) {
    // A concurrent caller may insert first; then its row is the answer.
    auto now = std::chrono::system_clock::now();
    // DO NOTHING returns no row on a conflict. If two callers both find the key missing, one
    // inserts and gets its value back, while the other gets nothing and must select again.
    row = db_->QueryRow(
        "INSERT INTO key_values (key, created_at, updated_at, value) VALUES ($1, $2, $3, $4::jsonb)"
        " ON CONFLICT (key) DO NOTHING RETURNING value",
        {key, now, now, text});
    if (!row) row = db_->QueryRow("SELECT value FROM key_values WHERE key = $1 LIMIT 1", {key});
    // The row can be deleted between the conflict and the second select.
    if (!row) throw vask::database::RecordNotFound();
  }
  Unmarshal(row->Get<std::string>(0), value);
}

void DBKeyVal::Store(std::string_view key, const nlohmann::json& value) {
  std::string text = Marshal(value);
  auto now = std::chrono::system_clock::now();
  // A single statement, so no other writer can come between a check and the write.
  db_->Exec(
      "INSERT INTO key_values (key, created_at, updated_at, value) VALUES ($1, $2, $3, $4::jsonb)"
      " ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, now, now, text});
}

}  // namespace sundrel::keyval
