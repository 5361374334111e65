#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace vask::http::responses {

// Envelope kinds.
inline constexpr std::string_view kSingle = "single";
inline constexpr std::string_view kCollection = "collection";

// Record forms.
enum class Type { kBrief, kDetail };
inline constexpr std::string_view kBrief = "brief";
inline constexpr std::string_view kDetail = "detail";

// The error object of an answer.
struct Error {
  std::string message;
  std::vector<meta::Any> data;
  std::optional<std::map<std::string, meta::Any>> metadata;

  static constexpr auto Fields() {
    using meta::F;
    return meta::Record("Error", F("Message", "msg", &Error::message), F("Data", "data", &Error::data),
                        F("Metadata", "metadata", &Error::metadata));
  }
};

struct BaseResponse {
  std::optional<Error> err;
  std::string type;
  meta::Any data;
  std::string trace_id;

  bool IsType(std::string_view kind) const { return type == kind; }

  static constexpr auto Fields() {
    using meta::F;
    return meta::Record("BaseResponse", F("Err", "err", &BaseResponse::err), F("Type", "type", &BaseResponse::type),
                        F("Data", "data", &BaseResponse::data),
                        F("TraceID", "trace_id,omitempty", &BaseResponse::trace_id));
  }
};

struct Single : BaseResponse {
  static constexpr auto Fields() { return meta::Record<Single>("Single", meta::Base<BaseResponse>()); }
};

struct Collection : BaseResponse {
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  std::uint32_t total = 0;

  void SetPaging(std::uint32_t new_offset, std::uint32_t new_limit, std::uint32_t new_total) {
    offset = new_offset;
    limit = new_limit;
    total = new_total;
  }

  static constexpr auto Fields() {
    using meta::F;
    return meta::Record<Collection>("Collection", meta::Base<BaseResponse>(),
                                    F("Offset", "offset", &Collection::offset),
                                    F("Limit", "limit", &Collection::limit), F("Total", "total", &Collection::total));
  }
};

// A record that renders in a brief and a detail form. Either may throw.
template <class T>
concept DataTransfer = requires(const T& t) {
  { t.ToBrief() } -> std::convertible_to<meta::Any>;
  { t.ToDetail() } -> std::convertible_to<meta::Any>;
};

// Applied to a value after its form was chosen; throws on failure.
using Transform = std::function<meta::Any(meta::Any)>;

// Throws vask::errors::Error "dataType <form> not supported" for any form
// but "brief" and "detail" (compared byte-wise).
void CheckForm(std::string_view form);

namespace detail {
template <class T>
const auto& Deref(const T& item) {
  if constexpr (requires { *item; item == nullptr; }) {
    return *item;
  } else {
    return item;
  }
}

template <class T>
meta::Any Render(const T& item, std::string_view form, const std::vector<Transform>& transforms) {
  const auto& record = Deref(item);
  meta::Any value = form == kBrief ? meta::Any(record.ToBrief()) : meta::Any(record.ToDetail());
  if (!transforms.empty()) value = transforms.front()(std::move(value));
  return value;
}
}  // namespace detail

// The single-object envelope of an item in the given form ("brief" or
// "detail"). Only the first transform is used. Failures of the form or the
// transform propagate and no envelope is made.
template <class T>
Single NewSingleResponse(const T& item, std::string_view form, const std::vector<Transform>& transforms = {}) {
  CheckForm(form);
  Single out;
  out.type = std::string(kSingle);
  out.data = detail::Render(item, form, transforms);
  return out;
}

// The collection envelope of the items in the given form; total is the
// number of items, offset and limit 0 (see Collection::SetPaging).
template <class Range>
Collection NewCollectionResponse(const Range& items, std::string_view form,
                                 const std::vector<Transform>& transforms = {}) {
  CheckForm(form);
  std::vector<meta::Any> values;
  for (const auto& item : items) values.push_back(detail::Render(item, form, transforms));
  Collection out;
  out.type = std::string(kCollection);
  out.total = static_cast<std::uint32_t>(values.size());
  out.data = std::move(values);
  return out;
}

}  // namespace vask::http::responses
