// The family cloud storage clients as the start-up builds them: made when
// ncs.apiBaseUrl is set, asking the account API stand-in with the device
// identity of the sandbox console core's cloud status; none without it. The
// test-only remote endpoints are kept by kind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/cloudapi/manager.h"
#include "internal/ncs/api_client.h"
#include "internal/ncs/ncs.h"
#include "internal/ncs/storage.h"
#include "internal/storage/service.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

class NcsWiringTest : public testing::WiringPlatformdTest {
 protected:
  json ExtraConfig() const override {
    return {{"ncs", {{"apiBaseUrl", "http://127.0.0.1:11080"}, {"allowPlainHttp", true}}},
            {"remoteBackup", {{"s3", {{"endpoints", {{"s3", "http://127.0.0.1:9"}, {"gcs", "http://127.0.0.1:10"}}}}}}}};
  }
};

TEST_F(NcsWiringTest, ClientsSpeakWithTheConsolesDevice) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  s_->ncs = WireNCS(*app_, s_->remote_backup_test_endpoints, s_->late_cloud_api);
  ASSERT_TRUE(s_->ncs);
  const auto& api = s_->ncs->SharedAPI();
  const auto& storage = s_->ncs->SharedStorage();
  ASSERT_TRUE(api);
  ASSERT_TRUE(storage);
  EXPECT_EQ(s_->remote_backup_test_endpoints, (std::map<std::string, std::string>{{"s3", "http://127.0.0.1:9"}}));
  // Before the cloud API exists the clients fail, not crash.
  EXPECT_THROW(api->GetSubscription({}), vask::errors::Error);
  s_->http_api = std::make_unique<HTTPAPIFamily>();
  s_->http_api->BuildCloudAPI(*app_, s_->late_cloud_api);
  EXPECT_EQ(api->GetCredentials({}).prefix, "consoles/device-1/");
  EXPECT_TRUE(api->GetSubscription({}).is_active);
  // The stand-in's storage points at a closed port: the storage is unreachable.
  try {
    storage->StatObject({}, "x");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(ncs::IsCloudUnreachable(e)) << e.what();
  }
}

class NcsWiringOffTest : public testing::WiringPlatformdTest {};

TEST_F(NcsWiringOffTest, NoClientsWithoutTheAccountAPI) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  s_->ncs = WireNCS(*app_, s_->remote_backup_test_endpoints, s_->late_cloud_api);
  EXPECT_FALSE(s_->ncs);
  EXPECT_TRUE(s_->remote_backup_test_endpoints.empty());
}

}  // namespace
}  // namespace sundrel::cmd
