#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vask/database/value.h"

namespace vask::database {

// Column flags of a table descriptor.
inline constexpr unsigned kPrimaryKey = 1u << 0;
// Filled with the current time on insert when the record holds the zero time.
inline constexpr unsigned kCreateTime = 1u << 1;
// As kCreateTime, and set to the current time by every Update.
inline constexpr unsigned kUpdateTime = 1u << 2;

// The untyped part of a table descriptor: the table's name and its columns,
// in order. Names are written by the program, never taken from input; they
// are quoted as identifiers in every statement.
class TableInfo {
 public:
  struct ColumnInfo {
    std::string name;
    unsigned flags = 0;
  };

  TableInfo(std::string name, std::vector<ColumnInfo> columns) : name_(std::move(name)), columns_(std::move(columns)) {}

  const std::string& Name() const { return name_; }
  const std::vector<ColumnInfo>& Columns() const { return columns_; }
  // Indexes of the primary-key columns (at least one for Delete and Update).
  std::vector<std::size_t> PrimaryKey() const {
    std::vector<std::size_t> pk;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].flags & kPrimaryKey) pk.push_back(i);
    }
    return pk;
  }
  // Index of a column by name, or -1.
  std::ptrdiff_t Find(std::string_view column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].name == column) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

 private:
  std::string name_;
  std::vector<ColumnInfo> columns_;
};

// A table descriptor for records of type T: per column, how to read the
// value out of a record and how to store a result cell into one.
//
//   struct KeyVal { std::string key; std::string value; TimePoint created_at; };
//   const Table<KeyVal> kKeyVals("key_values", {
//       Table<KeyVal>::Col("key", &KeyVal::key, kPrimaryKey),
//       Table<KeyVal>::Col("value", &KeyVal::value),
//       Table<KeyVal>::Col("created_at", &KeyVal::created_at, kCreateTime),
//   });
template <typename T>
class Table : public TableInfo {
 public:
  struct Column {
    std::string name;
    unsigned flags = 0;
    std::function<Value(const T&)> get;
    std::function<void(T&, const Row&, std::size_t)> set;
  };

  // A column bound to a member of a type that Value and Row::Get know.
  template <typename M>
  static Column Col(std::string name, M T::*member, unsigned flags = 0) {
    return Column{std::move(name), flags, [member](const T& r) { return Value(r.*member); },
                  [member](T& r, const Row& row, std::size_t i) { r.*member = row.Get<M>(i); }};
  }
  // A column with its own conversions (enumerations, JSON, lists).
  static Column Custom(std::string name, std::function<Value(const T&)> get,
                       std::function<void(T&, const Row&, std::size_t)> set, unsigned flags = 0) {
    return Column{std::move(name), flags, std::move(get), std::move(set)};
  }

  Table(std::string name, std::vector<Column> columns) : TableInfo(std::move(name), Infos(columns)), columns_(std::move(columns)) {}

  std::vector<Value> Values(const T& record) const {
    std::vector<Value> out;
    out.reserve(columns_.size());
    for (const auto& c : columns_) out.push_back(c.get(record));
    return out;
  }
  // Stores the cells of `row` whose names are columns of this table.
  void Load(T& record, const Row& row) const {
    for (std::size_t i = 0; i < row.Size(); ++i) {
      for (const auto& c : columns_) {
        if (c.name == row.ColumnName(i)) {
          c.set(record, row, i);
          break;
        }
      }
    }
  }

 private:
  static std::vector<ColumnInfo> Infos(const std::vector<Column>& columns) {
    std::vector<ColumnInfo> out;
    for (const auto& c : columns) out.push_back({c.name, c.flags});
    return out;
  }
  std::vector<Column> columns_;
};

// A type-erased reference to one record and its table, for the record
// operations. Lives no longer than the record and the descriptor.
class Model {
 public:
  template <typename T>
  Model(const Table<T>& table, T& record)
      : info_(&table),
        values_([&table, &record] { return table.Values(record); }),
        load_([&table, &record](const Row& row) { table.Load(record, row); }) {}

  const TableInfo& Info() const { return *info_; }
  std::vector<Value> Values() const { return values_(); }
  void Load(const Row& row) const { load_(row); }

 private:
  const TableInfo* info_;
  std::function<std::vector<Value>()> values_;
  std::function<void(const Row&)> load_;
};

// A type-erased reference to a list of records of one table.
class ModelList {
 public:
  template <typename T>
  ModelList(const Table<T>& table, std::vector<T>& records)
      : info_(&table),
        clear_([&records] { records.clear(); }),
        append_([&table, &records](const Row& row) {
          T record{};
          table.Load(record, row);
          records.push_back(std::move(record));
        }) {}

  const TableInfo& Info() const { return *info_; }
  void Clear() const { clear_(); }
  void Append(const Row& row) const { append_(row); }

 private:
  const TableInfo* info_;
  std::function<void()> clear_;
  std::function<void(const Row&)> append_;
};

// A condition of First and Find: an SQL fragment written by the program with
// its own placeholders $1, $2, ... and the values for them. The empty
// condition matches every row.
struct Where {
  std::string clause;
  std::vector<Value> args;
};

// Column assignments of Update, by column name. Names must be columns of the
// model's table; anything else is refused.
using Assignments = std::vector<std::pair<std::string, Value>>;

}  // namespace vask::database
