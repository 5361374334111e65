/*
 * Builds route handlers that answer 501 and name the handler they stand in for, in the v1 envelope
 * or the v2 error form.
 */
#include "internal/api/frame/placeholder.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::frame {

vask::http::router::HandlerFunc V1NotImplemented(std::string handler) {
  // The text is joined once at registration; requests only copy it.
  return [msg = "not implemented: " + handler](vask::http::router::Context& c) {
    vask::http::responses::Single out;
    out.type = std::string(vask::http::responses::kSingle);
    out.err = vask::http::responses::Error{msg, {}, std::nullopt};
    c.JSON(501, std::move(out));
  };
}

vask::http::router::GroupHandler V2NotImplemented(std::shared_ptr<const ApiBase> base, std::string handler) {
  // The closure shares ownership of base, which thus lives as long as the route.
  return [base = std::move(base), handler = std::move(handler)](vask::http::router::GroupContext& c) {
    base->AbortWithErrorCodeMeta(c, 501, kErrNotImplemented, "not implemented",
                                 nlohmann::json{{"handler", handler}}, nullptr);
  };
}

}  // namespace sundrel::api::frame
