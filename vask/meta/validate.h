#pragma once

// Validation of records by the rule texts of their field descriptors.
//
// Rules are separated by commas and checked in order; the first rule that
// fails is the field's one error. "a|b" passes when either passes.
// Built in: "-" (skip the field), omitempty, required, required_if,
// required_unless, len, min, max, eq, ne, gt, gte, lt, lte, oneof, dive,
// uuid, uuid4, email, alpha, alphanum, numeric, hexadecimal. Others are
// registered by name with RegisterValidation.
//
// Sizes: for texts the number of characters, for lists and maps the number
// of entries, for numbers the value. "required" fails on the zero value, on
// an absent optional and on an empty list or map; an optional that is
// present passes "required" and "omitempty" whatever it holds (use
// std::optional<std::vector<T>> to accept an empty list that was given).
// Nested records are validated field by field; list and map entries only
// after "dive", which applies the rules after it to every entry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vask/errors/error.h"
#include "vask/meta/errors.h"
#include "vask/meta/meta.h"

namespace vask::meta {

// A field's value as rules see it.
struct FieldValue {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kList, kMap, kRecord, kOther };
  Kind kind = Kind::kNil;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string_view s;
  std::size_t len = 0;
  bool zero = true;      // the zero value of its type (or absent)
  bool pointer = false;  // reached through a present optional
};

using SiblingFn = std::function<std::optional<FieldValue>(std::string_view name)>;

// What a rule function is given.
class FieldLevel {
 public:
  FieldLevel(const FieldValue& field, std::string_view param, std::string_view field_name, const SiblingFn& siblings)
      : field_(field), param_(param), field_name_(field_name), siblings_(siblings) {}
  const FieldValue& Field() const { return field_; }
  std::string_view Param() const { return param_; }
  std::string_view FieldName() const { return field_name_; }
  // Another field of the same record, by display name.
  std::optional<FieldValue> Sibling(std::string_view name) const {
    return siblings_ ? siblings_(name) : std::nullopt;
  }

 private:
  const FieldValue& field_;
  std::string_view param_;
  std::string_view field_name_;
  const SiblingFn& siblings_;
};

using RuleFunc = std::function<bool(const FieldLevel&)>;

struct FieldError {
  std::string ns;     // "CreateReq.Name", "[1]", "CreateReq.Members[0].ID"
  std::string field;  // "Name", "[1]", "ID"
  std::string tag;    // "required", "min", "oneof=a b|len=3" for alternatives
  std::string param;  // "1" for min=1
  std::string Error() const;
};

// One line per failed field, "Key: '<ns>' Error:Field validation for
// '<field>' failed on the '<tag>' tag", lines joined by a newline.
class ValidationError : public errors::Error {
 public:
  explicit ValidationError(std::vector<FieldError> fields);
  const std::vector<FieldError>& Fields() const { return fields_; }

 private:
  std::vector<FieldError> fields_;
};

class Validator {
 public:
  Validator();

  // Registers (or replaces) a rule. A rule that is "called even if null" is
  // also run for an absent optional instead of failing it outright. Register
  // before validating concurrently; lookups are safe for concurrent use.
  void RegisterValidation(std::string name, RuleFunc fn, bool call_even_if_null = false);

  // Validates a record. Throws ValidationError.
  template <class T>
  void Struct(const T& record) const {
    std::vector<FieldError> errs;
    WalkRecord(record, std::string(RecordName<T>()), errs);
    if (!errs.empty()) throw ValidationError(std::move(errs));
  }

  // Validates one value with a rule text. Throws ValidationError.
  template <class V>
  void Var(const V& value, std::string_view rules) const {
    std::vector<FieldError> errs;
    Walk(value, rules, "", "", SiblingFn{}, errs, false);
    if (!errs.empty()) throw ValidationError(std::move(errs));
  }

  // A list is validated with "dive,required"; an optional is followed; a
  // record is validated by its fields; anything else cannot be validated
  // ("validator: (nil <type>)", code kInvalidValidationCode).
  template <class V>
  void Validate(const V& value) const {
    if constexpr (IsOptional<V>::value) {
      if (!value) throw errors::Error(errors::Kind::kInvalid, "validator: (nil " + TypeName<V>() + ")",
                                      std::string(kInvalidValidationCode));
      Validate(*value);
    } else if constexpr (IsVector<V>::value) {
      Var(value, "dive,required");
    } else if constexpr (IsRecord<V>) {
      Struct(value);
    } else {
      throw errors::Error(errors::Kind::kInvalid, "validator: (nil " + TypeName<V>() + ")",
                          std::string(kInvalidValidationCode));
    }
  }

 private:
  enum class Outcome { kPass, kSkip, kFail };

  struct Split {
    std::string_view head;  // rules for the value itself
    std::string_view tail;  // rules for entries, after "dive"
    bool dive = false;
  };
  static Split SplitDive(std::string_view rules);

  // Runs the rules of `head` over one value; on failure fills tag and param.
  Outcome Run(std::string_view head, const FieldValue& v, std::string_view field_name, const SiblingFn& sib,
              std::string& tag, std::string& param) const;
  static void AddError(std::vector<FieldError>& errs, const std::string& ns, const std::string& field,
                       std::string tag, std::string param);

  template <class V>
  static FieldValue ValueOf(const V& v) {
    FieldValue fv;
    fv.zero = IsEmpty(v);
    if constexpr (std::is_same_v<V, bool>) {
      fv.kind = FieldValue::Kind::kBool;
      fv.b = v;
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
      fv.kind = FieldValue::Kind::kInt;
      fv.i = v;
    } else if constexpr (std::is_integral_v<V>) {
      fv.kind = FieldValue::Kind::kUint;
      fv.u = v;
    } else if constexpr (std::is_floating_point_v<V>) {
      fv.kind = FieldValue::Kind::kFloat;
      fv.f = v;
    } else if constexpr (std::is_same_v<V, std::string>) {
      fv.kind = FieldValue::Kind::kString;
      fv.s = v;
    } else if constexpr (IsVector<V>::value) {
      fv.kind = FieldValue::Kind::kList;
      fv.len = v.size();
    } else if constexpr (IsStringMap<V>::value) {
      fv.kind = FieldValue::Kind::kMap;
      fv.len = v.size();
    } else if constexpr (IsRecord<V>) {
      fv.kind = FieldValue::Kind::kRecord;
    } else if constexpr (IsOptional<V>::value) {
      if (v) {
        fv = ValueOf(*v);
        fv.pointer = true;
      } else {
        fv.kind = FieldValue::Kind::kNil;
        fv.zero = true;
      }
    } else {
      fv.kind = fv.zero ? FieldValue::Kind::kNil : FieldValue::Kind::kOther;
    }
    return fv;
  }

  template <class T>
  static SiblingFn SiblingsOf(const T& record) {
    return [&record](std::string_view name) -> std::optional<FieldValue> {
      std::optional<FieldValue> found;
      FindField(record, name, found);
      return found;
    };
  }

  template <class T>
  static void FindField(const T& record, std::string_view name, std::optional<FieldValue>& found) {
    ForEachDesc<T>([&](const auto& d) {
      if (found) return;
      if constexpr (requires { d.rules; }) {
        if (d.name == name) found = ValueOf(d.Get(record));
      } else {
        FindField(d.Get(record), name, found);
      }
    });
  }

  template <class T>
  void WalkRecord(const T& record, const std::string& ns, std::vector<FieldError>& errs) const {
    SiblingFn sib = SiblingsOf(record);
    ForEachDesc<T>([&](const auto& d) {
      using D = std::decay_t<decltype(d)>;
      if constexpr (requires { d.rules; }) {
        Walk(d.Get(record), d.rules, ns + "." + std::string(d.name), std::string(d.name), sib, errs, false);
      } else {
        using M = typename D::Member;
        WalkRecord(d.Get(record), ns + "." + std::string(RecordName<M>()), errs);
      }
    });
  }

  template <class V>
  void Walk(const V& v, std::string_view rules, const std::string& ns, const std::string& name,
            const SiblingFn& sib, std::vector<FieldError>& errs, bool pointer) const {
    if (rules == "-") return;
    Split split = SplitDive(rules);
    if constexpr (IsOptional<V>::value) {
      if (v) {
        Walk(*v, rules, ns, name, sib, errs, true);
        return;
      }
    }
    FieldValue fv = ValueOf(v);
    fv.pointer = fv.pointer || pointer;
    if constexpr (IsRecord<V>) {
      WalkRecord(v, ns.empty() ? std::string(RecordName<V>()) : ns, errs);
      return;
    } else {
      std::string tag, param;
      Outcome out = Run(split.head, fv, name, sib, tag, param);
      if (out == Outcome::kFail) {
        AddError(errs, ns, name, std::move(tag), std::move(param));
        return;
      }
      if (out == Outcome::kSkip || !split.dive) return;
      if constexpr (IsVector<V>::value) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          std::string idx = "[" + std::to_string(i) + "]";
          WalkEntry(v[i], split.tail, ns + idx, name + idx, sib, errs);
        }
      } else if constexpr (IsStringMap<V>::value) {
        for (const auto& [key, entry] : v) {
          std::string idx = "[" + key + "]";
          WalkEntry(entry, split.tail, ns + idx, name + idx, sib, errs);
        }
      } else {
        throw errors::Internal("dive error! can't dive on a non slice or map");
      }
    }
  }

  // A list entry that is a record has the entry path as namespace prefix.
  template <class V>
  void WalkEntry(const V& v, std::string_view rules, const std::string& ns, const std::string& name,
                 const SiblingFn& sib, std::vector<FieldError>& errs) const {
    Walk(v, rules, ns, name, sib, errs, false);
  }

  struct Rule {
    RuleFunc fn;
    bool call_even_if_null = false;
  };
  const Rule* Find(std::string_view name) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Rule, std::less<>> rules_;
};

}  // namespace vask::meta
