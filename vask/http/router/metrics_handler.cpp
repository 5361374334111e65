/*
 * Gathers a metrics registry on each request and writes it in the format negotiated from the
 * Accept header.
 */
#include "vask/http/router/metrics_handler.h"

#include <exception>
#include <string>

#include <fmt/format.h>

namespace vask::http::router {

vask::http::server::Handler MetricsHandler(metrics::Registry& registry) {
  // The registry is held by reference and must outlive the handler.
  return [&registry](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
    metrics::Format format = metrics::Format::kText;
    std::string accept;
    // Repeated Accept headers are joined into one comma-separated list before negotiating.
    for (const auto& v : r.headers.Values("Accept")) accept += (accept.empty() ? "" : ",") + v;
    std::string content_type = metrics::NegotiateContentType(accept, &format);
    std::string body;
    // The whole body is encoded before any header goes out, so a failure can still become a 500.
    try {
      body = metrics::Encode(registry.Gather(), format);
    } catch (const std::exception& e) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(500);
      w.Write(fmt::format("An error has occurred while serving metrics:\n\n{}\n", e.what()));
      return;
    }
    w.Header().Set("Content-Type", content_type);
    w.WriteHeader(200);
    w.Write(body);
  };
}

}  // namespace vask::http::router
