// The analytics statistics: the client connections of the internal server
// and the upload server, stored in the table `connections` for the report,
// the routes' latency counts (both servers count into the one collector the
// internal router's "analytics.operations" fills) sent with each report, and
// the tracing span of every request. After the route tables, whose routes
// the operations count.

#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/upload_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/connections.h"
#include "internal/analytics/operations.h"
#include "internal/analytics/report.h"
#include "internal/api/frame/api.h"
#include "internal/api/middleware/tracing.h"
#include "internal/api/v2routes/v2routes.h"
#include "internal/uploadserver/server.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "vask/http/router/router.h"

namespace sundrel::cmd {

void HTTPAPIFamily::RecordConnections(orvane::application::Application& app, Teardowns& teardowns) {
  connections_ = std::make_shared<sundrel::analytics::ConnectionRecorder>(
      app.Logger("analytics"), app.RawDB(),
      sundrel::analytics::ReadConnectionSettings(app.Core().Config("analytics")));
  connections_->Start();
  // Its last counts are written before the database goes.
  teardowns.Add("stopping analytics connection records...", [c = connections_] { c->Stop(); });
}

void WireAnalyticsStatistics(orvane::application::Application& app, HTTPAPIFamily* http_api,
                             const UploadFamily* uploads, Teardowns& teardowns) {
  if (!http_api || !http_api->API()) return;
  HTTPAPIFamily& family = *http_api;
  auto log = app.Logger("app");
  family.RecordConnections(app, teardowns);

  // "analytics.operations" is on the internal router since the route tables
  // (HTTPAPIFamily::MeasureOperations); its counts go with each report.
  if (family.SharedReporter() && family.Operations()) family.SharedReporter()->SetOperations(family.Operations());

  const auto connection = sundrel::analytics::ConnectionTrace(family.Connections());
  app.InternalRouter().Use(connection.middleware);
  log.Infof("Initialize customized middleware: {}", connection.name);
  app.InternalRouter().Use(sundrel::api::middleware::TracingMiddleware());
  log.Infof("Initialize customized middleware: {}", sundrel::api::middleware::kTracingMiddleware);

  if (!uploads || !uploads->SharedServer()) return;
  std::vector<sundrel::uploadserver::NamedMiddleware> upload;
  upload.push_back({connection.name, connection.middleware});
  if (family.Operations()) {
    auto operations = sundrel::api::v2routes::OperationsMiddleware(*family.API(), family.Operations());
    upload.push_back({std::move(operations.name), std::move(operations.middleware)});
  }
  upload.push_back({std::string(sundrel::api::middleware::kTracingMiddleware),
                    sundrel::api::middleware::TracingMiddleware()});
  uploads->SharedServer()->AddMiddlewares(std::move(upload));
}

}  // namespace sundrel::cmd
