/*
 * Builds the column descriptors that tell the database layer how to write a record field to a cell
 * and read it back. Each helper takes a member pointer, or relies on a fixed member name, and
 * pairs a writer with a reader. Tables are put together by joining such column lists, and the
 * helpers differ mainly in how they treat NULL and empty values.
 */
#pragma once

// Column helpers of the table descriptors of the shared-drive, encryption and
// settings records (internal to the model library).

#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "vask/database/model.h"

namespace sundrel::model::columns {

namespace db = vask::database;

// The nil id is written as its text, not as NULL, though a NULL cell still reads as nil. Use
// NullableId where the column must hold NULL. The member pointer is captured by value because the
// lambdas outlive this call.
template <class T>
typename db::Table<T>::Column Id(std::string name, Uuid T::*m, unsigned flags = 0) {
  return db::Table<T>::Custom(
      std::move(name), [m](const T& r) { return db::Value((r.*m).String()); },
      [m](T& r, const db::Row& row, std::size_t i) {
        r.*m = row.IsNull(i) ? Uuid{} : row.Get<Uuid>(i);
      },
      flags);
}

// A nullable uuid column: the nil id is stored as NULL.
template <class T>
typename db::Table<T>::Column NullableId(std::string name, Uuid T::*m) {
  return db::Table<T>::Custom(
      std::move(name), [m](const T& r) { return (r.*m).IsNil() ? db::Value() : db::Value((r.*m).String()); },
      [m](T& r, const db::Row& row, std::size_t i) { r.*m = row.IsNull(i) ? Uuid{} : row.Get<Uuid>(i); });
}

// NULL reads as empty text, but empty text is written back as empty text, so NULL does not survive
// a load and save.
template <class T>
typename db::Table<T>::Column Text(std::string name, std::string T::*m) {
  return db::Table<T>::Custom(
      std::move(name), [m](const T& r) { return db::Value(r.*m); },
      [m](T& r, const db::Row& row, std::size_t i) { r.*m = row.Get<std::optional<std::string>>(i).value_or(""); });
}

// The default Time stands for "not set" and is stored as NULL, so that exact instant cannot be
// stored as a real value.
template <class T>
typename db::Table<T>::Column NullableTime(std::string name, Time T::*m) {
  return db::Table<T>::Custom(
      std::move(name), [m](const T& r) { return r.*m == Time{} ? db::Value() : db::Value(r.*m); },
      [m](T& r, const db::Row& row, std::size_t i) { r.*m = row.Get<std::optional<Time>>(i).value_or(Time{}); });
}

// Requires a member named basic. The id is read without a NULL check, unlike in Id, since it is
// the primary key.
template <class T>
std::vector<typename db::Table<T>::Column> Basics() {
  return {db::Table<T>::Custom(
              "id", [](const T& r) { return db::Value(r.basic.id.String()); },
              [](T& r, const db::Row& row, std::size_t i) { r.basic.id = row.Get<Uuid>(i); }, db::kPrimaryKey),
          db::Table<T>::Custom(
              "created_at", [](const T& r) { return db::Value(r.basic.created_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.basic.created_at = row.Get<Time>(i); }, db::kCreateTime),
          db::Table<T>::Custom(
              "updated_at", [](const T& r) { return db::Value(r.basic.updated_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.basic.updated_at = row.Get<Time>(i); }, db::kUpdateTime)};
}

// For join rows, which keep their times in a member named times and have no id; their key columns
// come from Id with the primary-key flag.
template <class T>
std::vector<typename db::Table<T>::Column> JoinTimeCols() {
  return {db::Table<T>::Custom(
              "created_at", [](const T& r) { return db::Value(r.times.created_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.times.created_at = row.Get<Time>(i); }, db::kCreateTime),
          db::Table<T>::Custom(
              "updated_at", [](const T& r) { return db::Value(r.times.updated_at); },
              [](T& r, const db::Row& row, std::size_t i) { r.times.updated_at = row.Get<Time>(i); }, db::kUpdateTime)};
}

// Keeps the order, with b after a: three basic columns and two others give five. Both lists are
// taken by value, so the elements of b can be moved.
template <class T>
std::vector<typename db::Table<T>::Column> Concat(std::vector<typename db::Table<T>::Column> a,
                                                  std::vector<typename db::Table<T>::Column> b) {
  for (auto& c : b) a.push_back(std::move(c));
  return a;
}

}  // namespace sundrel::model::columns
