#pragma once

// Graph request builders: a single-item request, a collection request that
// walks OData pages by their next links, a request without a response body,
// and responses that keep both the decoded record and its exact JSON bytes.
//
//   auto req = drive->GetRootDelta(saved_link);
//   req.WithHeader("Prefer", "deltashowremovedasdeleted");
//   for (;;) {
//     CollectionResponse<DriveItem> page;
//     try { page = req.Next(ctx); } catch (const vask::errors::Error& e) {
//       if (e.Has(kErrEndOfPagination)) break; throw;
//     }
//     for (auto& item : page.value) Store(item.JSONString());
//   }
//
// A next or delta link must have the base URL's scheme, host and port;
// another fails with "unexpected link host" before any request is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/protect/msgraph/errors.h"
#include "internal/protect/msgraph/records.h"
#include "internal/protect/msgraph/transport.h"

namespace sundrel::protect::msgraph {

struct OData {
  std::string context, next_link, delta_link;
  std::optional<std::int64_t> count;
  bool HasNextPage() const { return !next_link.empty(); }
  bool HasDeltaLink() const { return !delta_link.empty(); }
};

template <typename T>
struct GraphItem {
  T data;
  std::string raw;  // the bytes of the JSON object it was decoded from
  const std::string& JSONString() const { return raw; }
  void UnmarshalJSON(std::string_view json) {
    raw.assign(json.data(), json.size());
    DecodeRecord(raw, data);
  }
};

template <typename T>
struct ItemResponse {
  OData odata;
  GraphItem<T> item;  // its raw bytes are the whole body
  bool HasNextPage() const { return odata.HasNextPage(); }
  bool HasDeltaLink() const { return odata.HasDeltaLink(); }
};

template <typename T>
struct CollectionResponse {
  OData odata;
  std::vector<GraphItem<T>> value;  // each element's raw bytes are that element only
  bool HasNextPage() const { return odata.HasNextPage(); }
  bool HasDeltaLink() const { return odata.HasDeltaLink(); }
};

namespace detail {
// The annotations of a body, and (for a collection) its "value" elements byte for byte.
OData DecodeOData(std::string_view body);
OData DecodeCollection(std::string_view body, std::vector<std::string_view>& elements);
// Execute with "request failed: %w" around failures and typed errors for
// statuses outside 200-299.
Response ExecChecked(Request& request, const vask::ctx::Context& ctx);
// Throws "unexpected link host" unless a full URL has the client's origin.
void CheckLinkHost(const Request& request);
}  // namespace detail

template <typename T>
class ItemRequest {
 public:
  explicit ItemRequest(Request request) : request_(std::move(request)) {}

  ItemRequest& WithSelect(std::string fields) {
    request_.SetQuery("$select", std::move(fields));
    return *this;
  }
  ItemRequest& WithPermissions() {
    request_.SetQuery("$expand", "permissions");
    return *this;
  }
  ItemRequest& WithHeader(std::string_view key, std::string value) {
    request_.SetHeader(key, std::move(value));
    return *this;
  }
  Request& request() { return request_; }

  ItemResponse<T> Exec(const vask::ctx::Context& ctx) {
    auto out = std::make_shared<ItemResponse<T>>();
    request_.SetResult([out](std::string_view body) {
      out->odata = detail::DecodeOData(body);
      out->item.UnmarshalJSON(body);
    });
    detail::ExecChecked(request_, ctx);
    return std::move(*out);
  }

 private:
  Request request_;
};

template <typename T>
class CollectionRequest {
 public:
  explicit CollectionRequest(Request request) : request_(std::move(request)) {}

  CollectionRequest& WithSelect(std::string v) { return WithQuery("$select", std::move(v)); }
  CollectionRequest& WithFilter(std::string v) { return WithQuery("$filter", std::move(v)); }
  CollectionRequest& WithOrderBy(std::string v) { return WithQuery("$orderby", std::move(v)); }
  CollectionRequest& WithTop(std::int64_t n) { return WithQuery("$top", std::to_string(n)); }
  CollectionRequest& WithQuery(std::string_view key, std::string value) {
    if (request_) request_->SetQuery(key, std::move(value));
    return *this;
  }
  CollectionRequest& WithHeader(std::string_view key, std::string value) {
    if (request_) request_->SetHeader(key, std::move(value));
    return *this;
  }
  CollectionRequest& WithEventualConsistencyLevel() { return WithHeader("ConsistencyLevel", "eventual"); }
  CollectionRequest& ReplaceURL(std::string url) {
    if (request_) request_->set_url(std::move(url));
    return *this;
  }
  bool Exhausted() const { return !request_.has_value(); }

  // The next page; ErrEndOfPagination (code kErrEndOfPagination) after the
  // last. A failed page leaves the request as it was, so calling again
  // repeats it.
  CollectionResponse<T> Next(const vask::ctx::Context& ctx) {
    if (!request_) throw vask::errors::Error(vask::errors::Kind::kNotFound, "end of pagination",
                                             std::string(kErrEndOfPagination));
    detail::CheckLinkHost(*request_);
    auto out = std::make_shared<CollectionResponse<T>>();
    request_->SetResult([out](std::string_view body) {
      std::vector<std::string_view> elements;
      out->odata = detail::DecodeCollection(body, elements);
      out->value.resize(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) out->value[i].UnmarshalJSON(elements[i]);
    });
    detail::ExecChecked(*request_, ctx);
    if (out->odata.HasNextPage()) {
      Request next(request_->client(), request_->method(), out->odata.next_link);
      for (const auto& [k, vs] : request_->headers().All()) {
        for (const auto& v : vs) next.SetHeader(k, v);
      }
      request_.emplace(std::move(next));
    } else {
      request_.reset();
    }
    return std::move(*out);
  }

 private:
  std::optional<Request> request_;
};

class NoContentRequest {
 public:
  explicit NoContentRequest(Request request) : request_(std::move(request)) {}
  void Exec(const vask::ctx::Context& ctx) { detail::ExecChecked(request_, ctx); }
  Request& request() { return request_; }

 private:
  Request request_;
};

}  // namespace sundrel::protect::msgraph
