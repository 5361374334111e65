/*
 * Maps an error kind to a fixed status and message by scanning a small constant table.
 */
#include "vask/http/router/error_status.h"

#include <array>

namespace vask::http::router {

namespace {

using errors::Kind;

constexpr std::array<ErrorStatus, 8> kTable{{
    {Kind::kInvalid, 400, "Bad Request"},
    {Kind::kUnauthorized, 401, "Unauthorized"},
    {Kind::kForbidden, 403, "Forbidden"},
    {Kind::kNotFound, 404, "Not found"},
    {Kind::kConflict, 409, "Duplicated resource"},
    {Kind::kUnsupported, 501, "Not Implemented"},
    {Kind::kUnavailable, 503, "Service Unavailable"},
    {Kind::kTimeout, 504, "Gateway Timeout"},
}};

}  // namespace

const ErrorStatus* FindErrorStatus(Kind kind) {
  for (const auto& row : kTable) {
    // The row lives in a constant with static storage, so the pointer stays valid and the caller
    // must not free it.
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace vask::http::router
