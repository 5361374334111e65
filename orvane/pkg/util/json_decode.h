#pragma once

// JSONDecode: copies a decoded JSON value (objects, lists, texts, numbers,
// booleans, null) into a record declared with vask::meta field descriptors.
//
// - A key fills the field of the same JSON name, or else the first whose name
//   matches without regard to letter case; other keys are ignored, fields
//   without a key keep their value, and null leaves a field as it is.
// - Numbers go into integer fields cut toward zero (and into floating-point
//   fields); a text is never turned into a number or a boolean.
// - boost::uuids::uuid fields take a UUID text; the empty text gives the nil
//   UUID. std::chrono::system_clock::time_point fields take RFC 3339 text.
// - Nested objects fill nested records, lists fill vectors, objects fill maps.
// - A failing field does not stop the others; one error names them all.

#include <any>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vask/errors/error.h"
#include "vask/meta/json_io.h"
#include "vask/meta/meta.h"

namespace orvane::util {

namespace detail {

using vask::meta::JsonKind;
using vask::meta::JsonView;
using Failures = std::vector<std::string>;
using DecodeFn = void (*)(const JsonView& in, void* out, Failures& failures);

void Run(const nlohmann::json& in, DecodeFn decode, void* out);
void Run(const std::any& in, DecodeFn decode, void* out);
bool ParseUUID(std::string_view text, boost::uuids::uuid& out, std::string& why);
bool ParseTime(std::string_view text, std::chrono::system_clock::time_point& out, std::string& why);
void Fail(Failures& failures, const std::string& path, std::string_view expected, JsonKind got);
void FailText(Failures& failures, const std::string& path, std::string message);

inline std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class V>
void Decode(const JsonView& in, V& v, const std::string& path, Failures& failures);

template <class T>
bool DecodeMember(T& object, std::string_view key, const JsonView& value, const std::string& path, bool fold,
                  Failures& failures) {
  bool done = false;
  vask::meta::ForEachDesc<T>([&](const auto& d) {
    if (done) return;
    using D = std::decay_t<decltype(d)>;
    if constexpr (requires { d.json_key; }) {
      if (!d.in_json) return;
      if (fold ? vask::meta::EqualFold(d.json_key, key) : d.json_key == key) {
        Decode(value, d.Get(object), Join(path, d.json_key), failures);
        done = true;
      }
    } else {
      done = DecodeMember<typename D::Member>(d.Get(object), key, value, path, fold, failures);
    }
  });
  return done;
}

template <class V>
void Decode(const JsonView& in, V& v, const std::string& path, Failures& failures) {
  const JsonKind kind = in.Kind();
  if constexpr (vask::meta::IsFreeJson<V>) {
    in.CopyTo(v);
  } else if constexpr (std::is_same_v<V, vask::meta::Any>) {
    v = kind == JsonKind::kNull ? vask::meta::Any() : vask::meta::MakeJsonAny(in);
  } else if constexpr (vask::meta::IsOptional<V>::value) {
    if (kind == JsonKind::kNull) {
      v.reset();
    } else {
      if (!v) v.emplace();
      Decode(in, *v, path, failures);
    }
  } else {
    if (kind == JsonKind::kNull) return;
    if constexpr (std::is_same_v<V, bool>) {
      if (kind != JsonKind::kBool) return Fail(failures, path, "bool", kind);
      v = in.Bool();
    } else if constexpr (std::is_integral_v<V>) {
      if (kind != JsonKind::kNumber) return Fail(failures, path, vask::meta::TypeName<V>(), kind);
      if (in.IsInteger() && in.FitsInt64()) {
        std::int64_t i = in.Int();
        if (i < static_cast<std::int64_t>(std::numeric_limits<V>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<V>::max()))) {
          return FailText(failures, path, "number " + in.NumberText() + " overflows " + vask::meta::TypeName<V>());
        }
        v = static_cast<V>(i);
        return;
      }
      if (in.IsInteger() && in.FitsUint64()) {
        std::uint64_t u = in.Uint();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<V>::max())) {
          return FailText(failures, path, "number " + in.NumberText() + " overflows " + vask::meta::TypeName<V>());
        }
        v = static_cast<V>(u);
        return;
      }
      double d = std::trunc(in.Double());
      if (!(d >= static_cast<double>(std::numeric_limits<V>::min()) &&
            d < static_cast<double>(std::numeric_limits<V>::max()) + 1.0)) {
        return FailText(failures, path, "number " + in.NumberText() + " overflows " + vask::meta::TypeName<V>());
      }
      v = static_cast<V>(d);
    } else if constexpr (std::is_floating_point_v<V>) {
      if (kind != JsonKind::kNumber) return Fail(failures, path, vask::meta::TypeName<V>(), kind);
      v = static_cast<V>(in.Double());
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (kind != JsonKind::kString) return Fail(failures, path, "string", kind);
      v = in.String();
    } else if constexpr (std::is_same_v<V, boost::uuids::uuid>) {
      if (kind != JsonKind::kString) return Fail(failures, path, "uuid", kind);
      std::string why;
      if (!ParseUUID(in.String(), v, why)) FailText(failures, path, why);
    } else if constexpr (std::is_same_v<V, std::chrono::system_clock::time_point>) {
      if (kind != JsonKind::kString) return Fail(failures, path, "time", kind);
      std::string why;
      if (!ParseTime(in.String(), v, why)) FailText(failures, path, why);
    } else if constexpr (vask::meta::IsVector<V>::value) {
      if (kind != JsonKind::kArray) return Fail(failures, path, vask::meta::TypeName<V>(), kind);
      V out(in.Size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        Decode(in.At(i), out[i], path + "[" + std::to_string(i) + "]", failures);
      }
      v = std::move(out);
    } else if constexpr (vask::meta::IsStringMap<V>::value) {
      if (kind != JsonKind::kObject) return Fail(failures, path, vask::meta::TypeName<V>(), kind);
      for (const auto& [key, item] : in.Members()) Decode(item, v[std::string(key)], Join(path, key), failures);
    } else if constexpr (vask::meta::IsRecord<V>) {
      if (kind != JsonKind::kObject) return Fail(failures, path, vask::meta::TypeName<V>(), kind);
      for (const auto& [key, item] : in.Members()) {
        if (!DecodeMember(v, key, item, path, false, failures)) DecodeMember(v, key, item, path, true, failures);
      }
    } else {
      static_assert(sizeof(V) == 0, "type cannot be decoded: declare Fields()");
    }
  }
}

}  // namespace detail

// Throws vask::errors::Error (kind invalid) naming every field that failed:
// "2 error(s) decoding:\n\n* 'id': …\n* 'age': …". The fields that could be
// decoded are set even then.
template <class T>
void JSONDecode(const nlohmann::json& input, T& output) {
  detail::Run(
      input, [](const vask::meta::JsonView& in, void* out, detail::Failures& f) {
        detail::Decode(in, *static_cast<T*>(out), std::string(), f);
      },
      &output);
}

// The same for a subject's value: a std::any holding nlohmann::json (or
// nlohmann::ordered_json); anything else is an error.
template <class T>
void JSONDecode(const std::any& input, T& output) {
  detail::Run(
      input, [](const vask::meta::JsonView& in, void* out, detail::Failures& f) {
        detail::Decode(in, *static_cast<T*>(out), std::string(), f);
      },
      &output);
}

}  // namespace orvane::util
