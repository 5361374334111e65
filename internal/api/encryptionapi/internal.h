#pragma once

// The names the sources of this package share.

#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/http/router/context.h"

namespace sundrel::api::encryptionapi {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

}  // namespace sundrel::api::encryptionapi
