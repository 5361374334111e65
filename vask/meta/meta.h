#pragma once

// Field descriptors for records. A record declares its fields once, in a
// static Fields() function:
//
//   struct CreateReq {
//     std::string name;
//     std::optional<std::int64_t> quota;
//     static constexpr auto Fields() {
//       using vask::meta::F;
//       return vask::meta::Record("CreateReq",
//           F("Name", "name", &CreateReq::name, "required,notblank"),
//           F("Quota", "quota,omitempty", &CreateReq::quota, "omitempty,gt=0"));
//     }
//   };
//
// From that declaration the record is decoded from JSON (exact key first,
// then without regard to letter case; unknown keys ignored), encoded in
// declaration order, and validated (vask/meta/validate.h).
//
// Value mapping:
//   bool, integers, floating point, std::string   the JSON scalars
//   std::optional<T>                              T, or null / absent
//   std::vector<T>                                an array (empty: [], never null)
//   std::map<std::string, T>                      an object, keys in byte order
//   nlohmann::json / nlohmann::ordered_json       any JSON value, unchanged
//   vask::meta::Any                               any encodable value (decodes to nlohmann::json)
//   records with Fields()                         objects
//   types with a Codec<T> specialisation          whatever the codec says
//
// The JSON key text takes the option ",omitempty" (leave the member out when
// the value is empty: false, 0, "", an empty list or map, an absent optional,
// a null Any) and the key "-" (never in JSON). An empty key uses the display
// name.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "vask/errors/error.h"
#include "vask/meta/json_io.h"

namespace vask::meta {

// ---------------------------------------------------------------------------
// Descriptors

template <class T, class M>
struct FieldDesc {
  using Owner = T;
  using Member = M;
  std::string_view name;      // display name, used in validation messages
  std::string_view json_key;  // key in JSON
  bool omitempty = false;
  bool in_json = true;
  std::string_view rules;     // validation rules
  M T::*member;
  std::string_view column;    // database column, for mappings built on top

  // F(...).Column("storage_pool_id")
  constexpr FieldDesc WithColumn(std::string_view name) const {
    FieldDesc d = *this;
    d.column = name;
    return d;
  }

  const M& Get(const T& object) const { return object.*member; }
  M& Get(T& object) const { return object.*member; }
};

// A record member whose own fields are written inline, as if declared here.
template <class T, class M>
struct EmbedDesc {
  using Owner = T;
  using Member = M;
  M T::*member;
  const M& Get(const T& object) const { return object.*member; }
  M& Get(T& object) const { return object.*member; }
};

// A base class whose fields are written inline before or among the record's.
template <class B>
struct BaseDesc {
  using Owner = void;
  using Member = B;
  template <class T>
  const B& Get(const T& object) const { return static_cast<const B&>(object); }
  template <class T>
  B& Get(T& object) const { return static_cast<B&>(object); }
};

template <class T, class... Fs>
struct RecordDesc {
  using Type = T;
  std::string_view name;
  std::tuple<Fs...> fields;
};

// F(display name, json key, member, rules).
template <class T, class M>
constexpr FieldDesc<T, M> F(std::string_view name, std::string_view json, M T::*member,
                            std::string_view rules = {}) {
  FieldDesc<T, M> d{name, json, false, true, rules, member, {}};
  if (auto comma = json.find(','); comma != std::string_view::npos) {
    std::string_view opts = json.substr(comma + 1);
    d.json_key = json.substr(0, comma);
    while (!opts.empty()) {
      auto next = opts.find(',');
      std::string_view opt = opts.substr(0, next);
      if (opt == "omitempty") d.omitempty = true;
      opts = next == std::string_view::npos ? std::string_view{} : opts.substr(next + 1);
    }
  }
  if (d.json_key == "-" && json.find(',') == std::string_view::npos) d.in_json = false;
  if (d.json_key.empty()) d.json_key = name;
  return d;
}

template <class T, class M>
constexpr EmbedDesc<T, M> Embed(M T::*member) {
  return EmbedDesc<T, M>{member};
}

template <class B>
constexpr BaseDesc<B> Base() {
  return BaseDesc<B>{};
}

namespace detail {
struct Deduce {};

template <class... Fs>
struct FirstOwner {
  using type = void;
};
template <class F0, class... Fs>
struct FirstOwner<F0, Fs...> {
  using type = std::conditional_t<std::is_void_v<typename F0::Owner>,
                                  typename FirstOwner<Fs...>::type, typename F0::Owner>;
};
}  // namespace detail

// Record(type name, fields...). The record type is taken from the first
// field with a member pointer; give it explicitly (Record<T>("T")) when the
// record has no such field.
template <class T = detail::Deduce, class... Fs>
constexpr auto Record(std::string_view name, Fs... fields) {
  using Owner = std::conditional_t<std::is_same_v<T, detail::Deduce>,
                                   typename detail::FirstOwner<Fs...>::type, T>;
  static_assert(!std::is_void_v<Owner>, "name the record type: Record<T>(\"T\", ...)");
  return RecordDesc<Owner, Fs...>{name, std::tuple<Fs...>(fields...)};
}

template <class T>
concept IsRecord = requires { T::Fields(); };

template <class T>
std::string_view RecordName() {
  return T::Fields().name;
}

// Calls fn(descriptor) for each entry of T's declaration.
template <class T, class Fn>
void ForEachDesc(Fn&& fn) {
  static constexpr auto desc = T::Fields();
  std::apply([&](const auto&... d) { (fn(d), ...); }, desc.fields);
}

// ---------------------------------------------------------------------------
// Custom codecs. Specialise for types the mapping does not cover:
//
//   template <> struct vask::meta::Codec<Uuid> {
//     static constexpr std::string_view kName = "uuid";
//     static void Encode(const Uuid& v, JsonOut& out);
//     static void Decode(const JsonView& in, Uuid& v);   // throw on bad input
//     static bool IsEmpty(const Uuid& v);                // optional
//   };
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires { Codec<T>::kName; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept IsFreeJson = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

class Any;

// ---------------------------------------------------------------------------
// Any: a shared, type-erased value that can be encoded (an interface value).
// Copies share the value.

class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}  // NOLINT
  Any(const char* text) : Any(std::string(text)) {}  // NOLINT
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Any> && !std::is_same_v<std::decay_t<T>, std::nullptr_t> &&
             !std::is_same_v<std::decay_t<T>, const char*>)
  Any(T&& value)  // NOLINT: implicit like an interface value
      : holder_(std::make_shared<Holder<std::decay_t<T>>>(std::forward<T>(value))) {}

  bool IsNull() const { return holder_ == nullptr; }
  explicit operator bool() const { return holder_ != nullptr; }

  // The held value when it is a T, else null.
  template <class T>
  T* Get() const {
    if (holder_ == nullptr || holder_->Type() != typeid(T)) return nullptr;
    return static_cast<T*>(holder_->Ptr());
  }
  const std::type_info& Type() const { return holder_ ? holder_->Type() : typeid(void); }
  void Encode(JsonOut& out) const {
    if (holder_ == nullptr) {
      out.Null();
    } else {
      holder_->Encode(out);
    }
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual const std::type_info& Type() const = 0;
    virtual void* Ptr() = 0;
    virtual void Encode(JsonOut& out) const = 0;
  };
  template <class T>
  struct Holder final : Concept {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    void* Ptr() override { return &value; }
    void Encode(JsonOut& out) const override;
    T value;
  };
  std::shared_ptr<Concept> holder_;
};

// ---------------------------------------------------------------------------
// Type names for messages.

template <class V>
std::string TypeName() {
  using T = std::remove_cv_t<V>;
  if constexpr (HasCodec<T>) {
    return std::string(Codec<T>::kName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("float{}", sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsRecord<T>) {
    return std::string(RecordName<T>());
  } else if constexpr (IsFreeJson<T> || std::is_same_v<T, Any>) {
    return "interface {}";
  } else {
    return typeid(T).name();
  }
}

bool JsonIsNull(const nlohmann::json& v);
bool JsonIsNull(const nlohmann::ordered_json& v);
// Wraps a copy of a JSON value as an Any holding nlohmann::json.
Any MakeJsonAny(const JsonView& in);

// ---------------------------------------------------------------------------
// Emptiness (for ",omitempty" and the zero-value tests of validation).

template <class V>
bool IsEmpty(const V& v) {
  if constexpr (HasCodec<V>) {
    if constexpr (requires { Codec<V>::IsEmpty(v); }) {
      return Codec<V>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == V{};
  } else if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<V>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<V>::value || IsStringMap<V>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, Any>) {
    return v.IsNull();
  } else if constexpr (IsFreeJson<V>) {
    return JsonIsNull(v);
  } else {
    return false;  // records are never empty
  }
}

// ---------------------------------------------------------------------------
// Encoding

template <class V>
void EncodeValue(const V& v, JsonOut& out);

template <class T>
void EncodeRecordFields(const T& object, JsonOut& out) {
  ForEachDesc<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if constexpr (requires { d.json_key; }) {
      if (!d.in_json) return;
      const auto& value = d.Get(object);
      if (d.omitempty && IsEmpty(value)) return;
      JsonOut slot = out.Member(d.json_key);
      EncodeValue(value, slot);
    } else {
      using M = typename D::Member;
      EncodeRecordFields<M>(d.Get(object), out);
    }
  });
}

template <class V>
void EncodeValue(const V& v, JsonOut& out) {
  if constexpr (HasCodec<V>) {
    Codec<V>::Encode(v, out);
  } else if constexpr (std::is_same_v<V, bool>) {
    out.Bool(v);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    out.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<V>) {
    out.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    out.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    out.String(v);
  } else if constexpr (std::is_same_v<V, const char*>) {
    out.String(v);
  } else if constexpr (IsOptional<V>::value) {
    if (v) {
      EncodeValue(*v, out);
    } else {
      out.Null();
    }
  } else if constexpr (IsVector<V>::value) {
    out.EmptyArray();
    for (const auto& e : v) {
      JsonOut slot = out.Append();
      EncodeValue(e, slot);
    }
  } else if constexpr (IsStringMap<V>::value) {
    out.EmptyObject();
    for (const auto& [k, e] : v) {
      JsonOut slot = out.Member(k);
      EncodeValue(e, slot);
    }
  } else if constexpr (IsFreeJson<V>) {
    out.Json(v);
  } else if constexpr (std::is_same_v<V, Any>) {
    v.Encode(out);
  } else if constexpr (IsRecord<V>) {
    out.EmptyObject();
    EncodeRecordFields(v, out);
  } else if constexpr (requires { v.get(); v == nullptr; }) {  // smart pointers
    if (v == nullptr) {
      out.Null();
    } else {
      EncodeValue(*v, out);
    }
  } else {
    static_assert(sizeof(V) == 0, "type cannot be encoded: declare Fields() or a Codec");
  }
}

template <class T>
void Any::Holder<T>::Encode(JsonOut& out) const {
  EncodeValue(value, out);
}

// Serialises a value the way clients read it. Throws vask::errors::Error
// (kind invalid) for values JSON cannot hold.
template <class V>
std::string Marshal(const V& v) {
  return MarshalWith([](const void* p, JsonOut& out) { EncodeValue(*static_cast<const V*>(p), out); }, &v);
}

template <class V>
void ToJson(const V& v, nlohmann::ordered_json& out) {
  ToOrderedJson([](const void* p, JsonOut& o) { EncodeValue(*static_cast<const V*>(p), o); }, &v, out);
}

// ---------------------------------------------------------------------------
// Decoding

// Where a decoding error happened, for its message.
struct DecodePath {
  std::string_view record;  // innermost record type name, empty at the top
  std::string path;         // JSON keys from that record down
};

[[noreturn]] void ThrowTypeMismatch(std::string_view what, const std::string& type, const DecodePath& at);

template <class V>
void DecodeValue(const JsonView& in, V& v, const DecodePath& at);

// The index of the field to fill for a JSON key: an exact key match first,
// then the first field whose key equals it without regard to letter case.
bool EqualFold(std::string_view a, std::string_view b);

template <class T>
bool DecodeMember(T& object, std::string_view key, const JsonView& value, const DecodePath& at, bool fold) {
  bool done = false;
  ForEachDesc<T>([&](const auto& d) {
    if (done) return;
    using D = std::decay_t<decltype(d)>;
    if constexpr (requires { d.json_key; }) {
      if (!d.in_json) return;
      if (fold ? EqualFold(d.json_key, key) : d.json_key == key) {
        DecodePath inner{RecordName<T>(), std::string(d.json_key)};
        DecodeValue(value, d.Get(object), inner);
        done = true;
      }
    } else {
      using M = typename D::Member;
      done = DecodeMember<M>(d.Get(object), key, value, at, fold);
    }
  });
  return done;
}

template <class T>
void DecodeRecord(const JsonView& in, T& object, const DecodePath& at) {
  for (const auto& [key, value] : in.Members()) {
    if (!DecodeMember(object, key, value, at, false)) DecodeMember(object, key, value, at, true);
  }
}

template <class V>
void DecodeValue(const JsonView& in, V& v, const DecodePath& at) {
  [[maybe_unused]] const JsonKind kind = in.Kind();
  if constexpr (HasCodec<V>) {
    Codec<V>::Decode(in, v);
  } else if constexpr (IsFreeJson<V>) {
    in.CopyTo(v);
  } else if constexpr (std::is_same_v<V, Any>) {
    if (kind == JsonKind::kNull) {
      v = Any();
    } else {
      v = MakeJsonAny(in);
    }
  } else if constexpr (IsOptional<V>::value) {
    if (kind == JsonKind::kNull) {
      v.reset();
    } else {
      if (!v) v.emplace();
      DecodeValue(in, *v, at);
    }
  } else {
    // A null leaves a value that cannot be null unchanged.
    if (kind == JsonKind::kNull) return;
    if constexpr (std::is_same_v<V, bool>) {
      if (kind != JsonKind::kBool) ThrowTypeMismatch(JsonKindName(kind), TypeName<V>(), at);
      v = in.Bool();
    } else if constexpr (std::is_integral_v<V>) {
      if (kind != JsonKind::kNumber) ThrowTypeMismatch(JsonKindName(kind), TypeName<V>(), at);
      bool ok = in.IsInteger();
      if constexpr (std::is_signed_v<V>) {
        ok = ok && in.FitsInt64() && in.Int() >= std::numeric_limits<V>::min() &&
             in.Int() <= std::numeric_limits<V>::max();
        if (ok) v = static_cast<V>(in.Int());
      } else {
        ok = ok && in.FitsUint64() && in.Uint() <= std::numeric_limits<V>::max();
        if (ok) v = static_cast<V>(in.Uint());
      }
      if (!ok) ThrowTypeMismatch("number " + in.NumberText(), TypeName<V>(), at);
    } else if constexpr (std::is_floating_point_v<V>) {
      if (kind != JsonKind::kNumber) ThrowTypeMismatch(JsonKindName(kind), TypeName<V>(), at);
      double d = in.Double();
      if (std::isinf(static_cast<V>(d))) ThrowTypeMismatch("number " + in.NumberText(), TypeName<V>(), at);
      v = static_cast<V>(d);
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (kind != JsonKind::kString) ThrowTypeMismatch(JsonKindName(kind), TypeName<V>(), at);
      v = in.String();
    } else if constexpr (IsVector<V>::value) {
      if (kind != JsonKind::kArray) ThrowTypeMismatch(JsonKindName(kind), TypeName<V>(), at);
      V out;
      out.resize(in.Size());
      for (std::size_t i = 0; i < out.size(); ++i) DecodeValue(in.At(i), out[i], at);
      v = std::move(out);
    } else if constexpr (IsStringMap<V>::value) {
      if (kind != JsonKind::kObject) ThrowTypeMismatch(JsonKindName(kind), TypeName<V>(), at);
      // Like an existing map in Go's decoder: entries not in the JSON stay.
      for (const auto& [key, value] : in.Members()) {
        DecodeValue(value, v[std::string(key)], at);
      }
    } else if constexpr (IsRecord<V>) {
      if (kind != JsonKind::kObject) ThrowTypeMismatch(JsonKindName(kind), TypeName<V>(), at);
      DecodeRecord(in, v, at);
    } else {
      static_assert(sizeof(V) == 0, "type cannot be decoded: declare Fields() or a Codec");
    }
  }
}

// Decodes the first JSON value of `text` into `v`. Throws
// vask::errors::Error (kind invalid) on malformed input or a type mismatch.
template <class V>
void Unmarshal(std::string_view text, V& v) {
  UnmarshalWith(text, [](const JsonView& in, void* p) { DecodeValue(in, *static_cast<V*>(p), DecodePath{}); }, &v);
}

template <class V>
void FromJson(const nlohmann::ordered_json& in, V& v) {
  FromOrderedJson(in, [](const JsonView& j, void* p) { DecodeValue(j, *static_cast<V*>(p), DecodePath{}); }, &v);
}

}  // namespace vask::meta
