#include "internal/protect/msgraph/requests.h"

#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/json_scan.h"

namespace sundrel::protect::msgraph::detail {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

void Annotation(OData& o, const std::string& key, std::string_view value) {
  auto text = [&]() {
    auto j = nlohmann::json::parse(value, nullptr, false);
    return j.is_string() ? j.get<std::string>() : std::string();
  };
  if (key == "@odata.context") {
    o.context = text();
  } else if (key == "@odata.nextLink") {
    o.next_link = text();
  } else if (key == "@odata.deltaLink") {
    o.delta_link = text();
  } else if (key == "@odata.count") {
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (j.is_number_integer()) o.count = j.get<std::int64_t>();
  }
}

}  // namespace

OData DecodeOData(std::string_view body) {
  OData o;
  for (const auto& m : ScanObject(body)) {
    if (m.key.starts_with("@odata.")) Annotation(o, m.key, m.value);
  }
  return o;
}

OData DecodeCollection(std::string_view body, std::vector<std::string_view>& elements) {
  OData o;
  for (const auto& m : ScanObject(body)) {
    if (m.key == "value") {
      if (m.value == "null") continue;
      elements = ScanArray(m.value);
    } else if (m.key.starts_with("@odata.")) {
      Annotation(o, m.key, m.value);
    }
  }
  return o;
}

Response ExecChecked(Request& request, const vask::ctx::Context& ctx) {
  Response resp;
  try {
    resp = request.Execute(ctx);
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "request failed", e);
  }
  if (!resp.IsSuccess()) throw ParseGraphAPIErrorResponse(resp.status, resp.body);
  return resp;
}

void CheckLinkHost(const Request& request) {
  if (!IsFullURL(request.url())) return;
  if (OriginOf(request.url()) != OriginOf(request.client()->BaseURL())) {
    throw Error(Kind::kInvalid, "unexpected link host", std::string(kErrUnexpectedLinkHost));
  }
}

}  // namespace sundrel::protect::msgraph::detail
