// The family cloud storage clients of the start-up: the account API client
// and the object storage over the credentials it hands out, made only when
// "ncs"."apiBaseUrl" names the account API; and the test-only S3 and B2
// endpoints of the remote backup ("remoteBackup"."s3"."endpoints").
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "internal/ncs/api_client.h"
#include "internal/ncs/storage.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

// Collects the test endpoints first and builds the family second, so the map is filled even when
// Build returns null because no account API is configured.
std::unique_ptr<NCSFamily> WireNCS(orvane::application::Application& app,
                                   std::map<std::string, std::string>& remote_backup_test_endpoints,
                                   const Late<orvane::cloudapi::Manager>& late_cloud_api) {
  auto log = app.Logger("ncs");
  const auto rb = Section(app, "remoteBackup").Raw();
  // The const operator[] of the JSON library must not be used on a missing key, so every level is
  // tested with contains before it is read.
  if (rb.is_object() && rb.contains("s3") && rb["s3"].is_object() && rb["s3"].contains("endpoints") &&
      rb["s3"]["endpoints"].is_object()) {
    for (const auto& [kind, url] : rb["s3"]["endpoints"].items()) {
      if (!url.is_string() || url.get<std::string>().empty()) continue;
      if (kind != "s3" && kind != "b2") {
        log.Warnf("remoteBackup.s3.endpoints: unknown kind {} left out", kind);
        continue;
      }
      log.Warnf("remote backup {} remotes use the test endpoint {}", kind, url.get<std::string>());
      // An entry already in the map under the same kind is replaced; other entries stay.
      remote_backup_test_endpoints[kind] = url.get<std::string>();
    }
  }

  return NCSFamily::Build(app, {.late_cloud_api = late_cloud_api});
}

std::unique_ptr<NCSFamily> NCSFamily::Build(orvane::application::Application& app, const Peers& peers) {
  auto log = app.Logger("ncs");
  const auto section = Section(app, "ncs");
  ncs::APIClientOptions options;
  options.base_url = section.Text("apiBaseUrl", "");
  options.allow_plain_http = section.Bool("allowPlainHttp", false);
  if (options.base_url.empty()) {
    log.Info("no family cloud storage: ncs.apiBaseUrl is empty");
    return nullptr;
  }
  // The cloud API manager is made later in the start-up; the clients ask it
  // only when they are used.
  auto status = [cloud = &peers.late_cloud_api](const vask::ctx::Context& ctx) {
    // Stays empty when Call does not run the callback, which is how a manager that is not there
    // yet turns into the Unavailable error below.
    std::optional<orvane::cloudapi::CloudStatus> out;
    cloud->Call([&](orvane::cloudapi::Manager& c) { out = c.GetCloudStatus(ctx); });
    if (!out) throw vask::errors::Unavailable("ncs: the cloud API is not ready");
    return *out;
  };
  std::shared_ptr<ncs::CloudAPIClient> api;
  // A client that refuses its options costs the family, not the start-up: the caller gets null,
  // just as with an empty base URL.
  try {
    api = std::make_shared<ncs::CloudAPIClient>(log, options, status);
  } catch (const vask::errors::Error& e) {
    log.Errorf("no family cloud storage: {}", e.what());
    return nullptr;
  }
  ncs::S3Options storage;
  storage.allow_plain_http = options.allow_plain_http;
  // Credentials are asked of the account client through a closure that shares its ownership, so
  // the client lives at least as long as that closure.
  auto objects = std::make_shared<ncs::S3Storage>(
      log, [api](const vask::ctx::Context& ctx) { return api->GetCredentials(ctx); }, storage);
  log.Infof("family cloud storage account API at {}", options.base_url);
  return std::unique_ptr<NCSFamily>(new NCSFamily(std::move(api), std::move(objects)));
}

NCSFamily::NCSFamily(std::shared_ptr<ncs::CloudAPIClient> api, std::shared_ptr<ncs::CloudStorage> storage)
    : api_(std::move(api)), storage_(std::move(storage)) {}

// Hands out weak pointers, so a holder can see whether a part is still alive without prolonging
// its life. The backup and the backend are listed once WireBackup has made them: a family wired
// without a task manager yields three entries, with no "ncs backend".
std::vector<std::pair<const char*, std::weak_ptr<const void>>> NCSFamily::Lifetimes() const {
  std::vector<std::pair<const char*, std::weak_ptr<const void>>> out = {{"ncs api", api_}, {"ncs storage", storage_}};
  if (backup_) out.emplace_back("ncs backup", backup_);
  if (backend_) out.emplace_back("ncs backend", backend_);
  return out;
}

}  // namespace sundrel::cmd
