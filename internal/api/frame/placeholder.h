#pragma once

// Answers of the routes whose handler family is not built yet, so that the
// whole URL surface is registered and a client learns which handler is
// missing instead of getting "route not found".
//
//   v1.GET("/v1/shares", frame::V1NotImplemented("sharesAPI.listShares"));
//   drives.GET("/:driveId", {guard, frame::V2NotImplemented(base, "drivesAPI.getDrive")});

#include <memory>
#include <string>

#include "internal/api/frame/base.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"

namespace sundrel::api::frame {

// 501 with the v1 single envelope whose err.msg is
// "not implemented: <handler>".
vask::http::router::HandlerFunc V1NotImplemented(std::string handler);

// 501 {"err": {"msg": "not implemented", "code": "ErrNotImplemented",
// "meta": {"handler": "<handler>"}}}, logged once as every v2 abort is.
vask::http::router::GroupHandler V2NotImplemented(std::shared_ptr<const ApiBase> base, std::string handler);

}  // namespace sundrel::api::frame
