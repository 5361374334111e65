#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vask::database {

using TimePoint = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

// One statement parameter. Values travel to the server apart from the
// statement text (as `$1`, `$2`, ...), so no value can change what a
// statement does. UUIDs and JSON go as text; the server converts them to the
// column's type.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, std::string, std::int64_t, double, bool, Bytes, TimePoint>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(s == nullptr ? Variant(nullptr) : Variant(std::string(s))) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<TimePoint::duration>(t)) {}
  template <typename T>
  Value(const std::optional<T>& o) : Value() {
    if (o) *this = Value(*o);
  }

  const Variant& Get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // The text form sent to the server; none for NULL.
  std::optional<std::string> Text() const;

 private:
  Variant v_;
};

// Conversion of one result cell from the server's text form. Specialised in
// value.cpp for: std::string, bool, the signed and unsigned integer types,
// double, float, Bytes and TimePoint; std::optional<T> of any of them takes
// NULL as none. A NULL into a non-optional type, or text that does not parse,
// throws vask::errors::Error (kind invalid) naming the column.
template <typename T>
struct FromText {
  static T Convert(const std::optional<std::string>& text, std::string_view column);
};

template <typename T>
struct FromText<std::optional<T>> {
  static std::optional<T> Convert(const std::optional<std::string>& text, std::string_view column) {
    if (!text) return std::nullopt;
    return FromText<T>::Convert(text, column);
  }
};

// Text helpers shared with the record layer.
std::string FormatTime(TimePoint t);
TimePoint ParseTime(std::string_view text);  // throws on malformed text

struct ResultData {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::int64_t rows_affected = 0;
};

// One row of a Result. Stays valid as long as any copy of its Result lives.
class Row {
 public:
  Row(std::shared_ptr<const ResultData> data, std::size_t index) : data_(std::move(data)), index_(index) {}

  std::size_t Size() const { return data_->columns.size(); }
  const std::string& ColumnName(std::size_t i) const { return data_->columns.at(i); }
  // Index of a column by name; throws (kind invalid) when there is none.
  std::size_t ColumnIndex(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool IsNull(std::size_t i) const { return !Raw(i).has_value(); }
  bool IsNull(std::string_view name) const { return IsNull(ColumnIndex(name)); }
  const std::optional<std::string>& Raw(std::size_t i) const { return data_->rows.at(index_).at(i); }

  template <typename T>
  T Get(std::size_t i) const {
    return FromText<T>::Convert(Raw(i), ColumnName(i));
  }
  template <typename T>
  T Get(std::string_view name) const {
    return Get<T>(ColumnIndex(name));
  }

 private:
  std::shared_ptr<const ResultData> data_;
  std::size_t index_;
};

// The rows of one statement (possibly none) and its affected-row count.
class Result {
 public:
  class Iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Iterator(const std::shared_ptr<const ResultData>* data, std::size_t i) : data_(data), i_(i) {}
    Row operator*() const { return Row(*data_, i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const std::shared_ptr<const ResultData>* data_;
    std::size_t i_;
  };

  Result() : data_(std::make_shared<const ResultData>()) {}
  explicit Result(std::shared_ptr<const ResultData> data) : data_(std::move(data)) {}

  std::size_t Size() const { return data_->rows.size(); }
  bool Empty() const { return data_->rows.empty(); }
  Row operator[](std::size_t i) const { return Row(data_, i); }
  const std::vector<std::string>& Columns() const { return data_->columns; }
  // Rows inserted, updated or deleted; for a query, rows returned.
  std::int64_t RowsAffected() const { return data_->rows_affected; }
  Iterator begin() const { return Iterator(&data_, 0); }
  Iterator end() const { return Iterator(&data_, data_->rows.size()); }

 private:
  std::shared_ptr<const ResultData> data_;
};

}  // namespace vask::database
