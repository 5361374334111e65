#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/meta/meta.h"

namespace vask::http::router {

template <class T>
void RecordSchema(meta::JsonOut& props);

// The schema of a type, OpenAPI 3 style, written from its meta declaration.
template <class V>
void SchemaOf(meta::JsonOut& out) {
  auto put = [&out](std::string_view type, std::string_view format = {}) {
    out.Member("type").String(type);
    if (!format.empty()) out.Member("format").String(format);
  };
  if constexpr (std::is_same_v<V, bool>) {
    put("boolean");
  } else if constexpr (std::is_integral_v<V>) {
    put("integer", sizeof(V) <= 4 ? "int32" : "int64");
    if constexpr (std::is_unsigned_v<V>) out.Member("minimum").Int(0);
  } else if constexpr (std::is_floating_point_v<V>) {
    put("number", sizeof(V) <= 4 ? "float" : "double");
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, const char*>) {
    put("string");
  } else if constexpr (meta::IsOptional<V>::value) {
    SchemaOf<typename V::value_type>(out);
    out.Member("nullable").Bool(true);
  } else if constexpr (meta::IsVector<V>::value) {
    put("array");
    meta::JsonOut items = out.Member("items");
    items.EmptyObject();
    SchemaOf<typename V::value_type>(items);
  } else if constexpr (meta::IsStringMap<V>::value) {
    put("object");
    meta::JsonOut extra = out.Member("additionalProperties");
    extra.EmptyObject();
    SchemaOf<typename V::mapped_type>(extra);
  } else if constexpr (meta::IsRecord<V>) {
    put("object");
    meta::JsonOut props = out.Member("properties");
    props.EmptyObject();
    RecordSchema<V>(props);
  } else if constexpr (meta::HasCodec<V> || meta::IsFreeJson<V> || std::is_same_v<V, meta::Any>) {
    out.EmptyObject();  // any value
  } else {
    static_assert(sizeof(V) == 0, "no schema for this type: declare Fields()");
  }
}

template <class T>
void RecordSchema(meta::JsonOut& props) {
  meta::ForEachDesc<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if constexpr (requires { d.json_key; }) {
      if (!d.in_json) return;
      meta::JsonOut slot = props.Member(d.json_key);
      slot.EmptyObject();
      SchemaOf<typename D::Member>(slot);
    } else {
      RecordSchema<typename D::Member>(props);
    }
  });
}

// A documentation value: an example whose type gives the schema.
class DocValue {
 public:
  template <class T>
  DocValue(const T& value)  // NOLINT: documentation arguments convert implicitly
      : schema_([](const void*, meta::JsonOut& out) {
          out.EmptyObject();
          SchemaOf<std::decay_t<T>>(out);
        }),
        example_(ToAny(value)),
        type_name_(meta::TypeName<std::decay_t<T>>()) {
    if constexpr (std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, const char*>) {
      is_text_ = true;
      text_ = value;
    }
  }
  DocValue(const char* text) : DocValue(std::string(text)) {}  // NOLINT

  bool IsText() const { return is_text_; }
  const std::string& Text() const { return text_; }
  const meta::Any& Example() const { return example_; }
  meta::FillFn Schema() const { return schema_; }
  const std::string& TypeName() const { return type_name_; }

 private:
  template <class T>
  static meta::Any ToAny(const T& v) {
    if constexpr (std::is_same_v<std::decay_t<T>, const char*>) {
      return std::string(v);
    } else {
      return v;
    }
  }
  meta::FillFn schema_;
  meta::Any example_;
  std::string type_name_;
  bool is_text_ = false;
  std::string text_;
};

// The OpenAPI 3 document of a router. Copies made with WithPrefix share the
// document, so a router and its sub-routers record into one.
class Doc {
 public:
  explicit Doc(std::string prefix);

  Doc WithPrefix(std::string prefix) const;
  const std::string& Prefix() const { return prefix_; }

  // Records an operation for the method at the prefix followed by the path,
  // and makes it the current one. Methods other than GET, PUT, HEAD, POST,
  // PATCH, TRACE, DELETE and CONNECT record nothing.
  void Record(std::string_view method, std::string_view path, const std::vector<DocValue>& path_params);

  // Annotations of the current operation (no effect when there is none).
  void Tag(const std::vector<std::string>& tags);
  void Summary(std::string_view text);
  void Description(std::string_view text);
  void OperationID(std::string_view text);
  void Parameter(std::string_view in, std::string_view name, const DocValue& example, bool required);
  void RequestBody(std::string_view media_type, const DocValue& example);
  void ResponseJSON(int status, std::string_view description, const DocValue& value);
  void ResponseJSONRef(int status, std::string_view description, std::string_view ref);

  void Configure(std::string_view description, std::string_view version, std::string_view title,
                 const std::vector<DocValue>& models);

  // The document as JSON (compact, <, > and & escaped).
  std::string ToJSON() const;
  const nlohmann::json& Document() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string prefix_;
  nlohmann::json* operation_ = nullptr;
};

}  // namespace vask::http::router
