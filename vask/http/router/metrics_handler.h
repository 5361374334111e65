#pragma once

// The HTTP answer of a metrics registry, for a route such as "/metrics".
//
//   mux.Path("/metrics").Handler(router::MetricsHandler(metrics::DefaultRegistry()));

#include "vask/http/server/http.h"
#include "vask/metrics/metrics.h"

namespace vask::http::router {

// Serves the registry in the text format, or as OpenMetrics when the
// client's Accept asks for "application/openmetrics-text". A registry that
// cannot be gathered answers 500 with the reason as plain text.
vask::http::server::Handler MetricsHandler(metrics::Registry& registry);

}  // namespace vask::http::router
