#pragma once

// Column builders shared by the snapshot, remote backup, file sharing and
// account secret tables. Internal to the model library.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/basic.h"
#include "vask/database/model.h"

namespace sundrel::model::cols {

namespace db = vask::database;

// The list of texts of one column, as one CSV record ended by a line break.
std::string EncodeTextList(const std::vector<std::string>& items);
// Throws kind invalid on a malformed record.
std::vector<std::string> DecodeTextList(const std::string& text);

template <class T>
using Col = typename db::Table<T>::Column;

// A column reached through an accessor (embedded records, prefixed columns).
template <class T, class V>
Col<T> At(std::string name, V& (*access)(T&), unsigned flags = 0) {
  return db::Table<T>::Custom(
      std::move(name), [access](const T& r) { return db::Value(access(const_cast<T&>(r))); },
      [access](T& r, const db::Row& row, std::size_t i) { access(r) = row.Get<V>(i); }, flags);
}

inline db::Value UuidValue(const Uuid& id) { return db::Value(id.String()); }
// The nil id as NULL.
inline db::Value OptUuidValue(const Uuid& id) { return id.IsNil() ? db::Value() : db::Value(id.String()); }
inline Uuid UuidCell(const db::Row& row, std::size_t i) {
  return row.IsNull(i) ? Uuid{} : row.Get<Uuid>(i);
}
inline db::Value OptTimeValue(Time t) { return t == Time{} ? db::Value() : db::Value(t); }
inline Time TimeCell(const db::Row& row, std::size_t i) {
  return row.Get<std::optional<Time>>(i).value_or(Time{});
}
inline std::string TextCell(const db::Row& row, std::size_t i) {
  return row.Get<std::optional<std::string>>(i).value_or("");
}

template <class T>
std::vector<Col<T>> BasicCols() {
  using Tb = db::Table<T>;
  return {Tb::Custom(
              "id", [](const T& r) { return UuidValue(r.basic.id); },
              [](T& r, const db::Row& row, std::size_t i) { r.basic.id = row.Get<Uuid>(i); }, db::kPrimaryKey),
          Tb::Custom(
              "created_at", [](const T& r) { return db::Value(r.basic.created_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.basic.created_at = row.Get<Time>(i); }, db::kCreateTime),
          Tb::Custom(
              "updated_at", [](const T& r) { return db::Value(r.basic.updated_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.basic.updated_at = row.Get<Time>(i); }, db::kUpdateTime)};
}

template <class T>
std::vector<Col<T>> Concat(std::vector<Col<T>> a, std::vector<Col<T>> b) {
  for (auto& c : b) a.push_back(std::move(c));
  return a;
}

// The columns of TaskRun, for the tables that embed it as `run`.
template <class T>
std::vector<Col<T>> TaskRunCols() {
  using Tb = db::Table<T>;
  return {Tb::Custom(
              "id", [](const T& r) { return UuidValue(r.run.basic.id); },
              [](T& r, const db::Row& row, std::size_t i) { r.run.basic.id = row.Get<Uuid>(i); }, db::kPrimaryKey),
          Tb::Custom(
              "created_at", [](const T& r) { return db::Value(r.run.basic.created_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.run.basic.created_at = row.Get<Time>(i); },
              db::kCreateTime),
          Tb::Custom(
              "updated_at", [](const T& r) { return db::Value(r.run.basic.updated_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.run.basic.updated_at = row.Get<Time>(i); },
              db::kUpdateTime),
          Tb::Custom(
              "trigger", [](const T& r) { return r.run.trigger.empty() ? db::Value() : db::Value(r.run.trigger); },
              [](T& r, const db::Row& row, std::size_t i) { r.run.trigger = TextCell(row, i); }),
          At<T, std::string>("status", +[](T& r) -> std::string& { return r.run.status; }),
          Tb::Custom(
              "error_codes", [](const T& r) { return db::Value(EncodeTextList(r.run.error_codes)); },
              [](T& r, const db::Row& row, std::size_t i) { r.run.error_codes = DecodeTextList(TextCell(row, i)); }),
          Tb::Custom(
              "started_at", [](const T& r) { return OptTimeValue(r.run.started_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.run.started_at = TimeCell(row, i); }),
          Tb::Custom(
              "finished_at", [](const T& r) { return OptTimeValue(r.run.finished_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.run.finished_at = TimeCell(row, i); })};
}


}  // namespace sundrel::model::cols
