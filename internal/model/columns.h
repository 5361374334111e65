#pragma once

// Column builders of the model's table descriptors. Internal to the model
// library.
//
// A field is reached through `access`: a member pointer (&R::name) or a
// function returning a reference to it (for embedded records such as
// `r.run.basic` or `r.remote.ip`).

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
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

inline db::Value UuidValue(const Uuid& id) { return db::Value(id.String()); }
// The nil id as NULL.
inline db::Value OptUuidValue(const Uuid& id) { return id.IsNil() ? db::Value() : db::Value(id.String()); }
// NULL as the nil id.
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

// The field of `r` that `access` reaches. Reading a value goes through the
// same accessor as writing it, hence the const_cast.
template <class T, class A>
decltype(auto) Field(const A& access, const T& r) {
  return std::invoke(access, const_cast<T&>(r));
}

// A column of a field written through `to_value` and read through `from_cell`.
template <class T, class A, class ToValue, class FromCell>
Col<T> Mapped(std::string name, A access, ToValue to_value, FromCell from_cell, unsigned flags = 0) {
  return db::Table<T>::Custom(
      std::move(name), [access, to_value](const T& r) { return to_value(Field(access, r)); },
      [access, from_cell](T& r, const db::Row& row, std::size_t i) { std::invoke(access, r) = from_cell(row, i); },
      flags);
}

// A column of a field of a type that db::Value and Row::Get know. V names the
// field's type where the accessor does not make it plain.
template <class T, class V = void, class A>
Col<T> At(std::string name, A access, unsigned flags = 0) {
  using F = std::conditional_t<std::is_void_v<V>, std::remove_cvref_t<std::invoke_result_t<A&, T&>>, V>;
  return Mapped<T>(
      std::move(name), access, [](const F& v) { return db::Value(v); },
      [](const db::Row& row, std::size_t i) { return row.Get<F>(i); }, flags);
}

// A uuid column (NULL reads as the nil id, as Row::Get<Uuid> does).
template <class T, class A>
Col<T> Id(std::string name, A access, unsigned flags = 0) {
  return Mapped<T>(std::move(name), access, UuidValue, UuidCell, flags);
}

// A nullable uuid column: the nil id is stored as NULL.
template <class T, class A>
Col<T> NullableId(std::string name, A access, unsigned flags = 0) {
  return Mapped<T>(std::move(name), access, OptUuidValue, UuidCell, flags);
}

// A text column read as the empty text when NULL.
template <class T, class A>
Col<T> Text(std::string name, A access, unsigned flags = 0) {
  return Mapped<T>(
      std::move(name), access, [](const std::string& text) { return db::Value(text); }, TextCell, flags);
}

// A nullable time column: the zero time is stored as NULL.
template <class T, class A>
Col<T> NullableTime(std::string name, A access, unsigned flags = 0) {
  return Mapped<T>(std::move(name), access, OptTimeValue, TimeCell, flags);
}

template <class T>
std::vector<Col<T>> Concat(std::vector<Col<T>> a, std::vector<Col<T>> b) {
  for (auto& c : b) a.push_back(std::move(c));
  return a;
}
template <class T>
std::vector<Col<T>> Concat(std::vector<Col<T>> a, std::vector<Col<T>> b, std::vector<Col<T>> c) {
  return Concat<T>(Concat<T>(std::move(a), std::move(b)), std::move(c));
}

// created_at and updated_at of the record `times` reaches (JoinTimes or Basic).
template <class T, class A>
std::vector<Col<T>> TimeCols(A times) {
  return {At<T, Time>("created_at", [times](T& r) -> Time& { return std::invoke(times, r).created_at; }, db::kCreateTime),
          At<T, Time>("updated_at", [times](T& r) -> Time& { return std::invoke(times, r).updated_at; }, db::kUpdateTime)};
}
// The times of a join row, embedded as `times`.
template <class T>
std::vector<Col<T>> TimeCols() {
  return TimeCols<T>(&T::times);
}

// id, created_at and updated_at of the Basic record `basic` reaches.
template <class T, class A>
std::vector<Col<T>> BasicCols(A basic) {
  return Concat<T>({Id<T>("id", [basic](T& r) -> Uuid& { return std::invoke(basic, r).id; }, db::kPrimaryKey)},
                   TimeCols<T>(basic));
}
// The Basic record embedded as `basic`.
template <class T>
std::vector<Col<T>> BasicCols() {
  return BasicCols<T>(&T::basic);
}

// The schedule_* columns of the IntervalSchedule `schedule` reaches.
template <class T, class A>
std::vector<Col<T>> ScheduleCols(A schedule) {
  auto field = [schedule](auto member) {
    return [schedule, member](T& r) -> decltype(auto) { return std::invoke(member, std::invoke(schedule, r)); };
  };
  using S = std::remove_cvref_t<std::invoke_result_t<A&, T&>>;
  return {At<T>("schedule_interval", field(&S::interval)),
          At<T>("schedule_weekdays", field(&S::weekdays)),
          At<T>("schedule_monthdays", field(&S::monthdays)),
          At<T>("schedule_first_run_time", field(&S::first_run_time)),
          At<T>("schedule_last_run_time", field(&S::last_run_time)),
          At<T>("schedule_enable", field(&S::enable))};
}

// The columns of TaskRun, for the tables that embed it as `run`.
template <class T>
std::vector<Col<T>> TaskRunCols() {
  using Tb = db::Table<T>;
  return Concat<T>(
      BasicCols<T>([](T& r) -> Basic& { return r.run.basic; }),
      {Tb::Custom(
           "trigger", [](const T& r) { return r.run.trigger.empty() ? db::Value() : db::Value(r.run.trigger); },
           [](T& r, const db::Row& row, std::size_t i) { r.run.trigger = TextCell(row, i); }),
       At<T>("status", [](T& r) -> std::string& { return r.run.status; }),
       Tb::Custom(
           "error_codes", [](const T& r) { return db::Value(EncodeTextList(r.run.error_codes)); },
           [](T& r, const db::Row& row, std::size_t i) { r.run.error_codes = DecodeTextList(TextCell(row, i)); }),
       NullableTime<T>("started_at", [](T& r) -> Time& { return r.run.started_at; }),
       NullableTime<T>("finished_at", [](T& r) -> Time& { return r.run.finished_at; })});
}

}  // namespace sundrel::model::cols
