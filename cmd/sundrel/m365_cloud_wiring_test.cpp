// The cloud copy of the Microsoft 365 backup through the start-up wiring:
// with the family cloud storage (ncs.apiBaseUrl naming platformd's account
// API stand-in) the running service gets it and starts its cloud copy;
// without it the service has none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "pkg/osext/osext.h"
#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/service/service.h"
#include "pkg/sealedbox/sealedbox.h"

namespace sundrel::cmd {
namespace {

class M365CloudWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    nlohmann::json c = {{"m365backup", {{"credentialKeyFile", (dir_ / "m365_credential.key").string()}}}};
    if (with_cloud_) c["ncs"] = {{"apiBaseUrl", "http://127.0.0.1:11080"}, {"allowPlainHttp", true}};
    return c;
  }
  void WriteKey() {
    sundrel::osext::AtomicWriteFile((dir_ / "m365_credential.key").string(),
                                    sundrel::sealedbox::Box::GenerateKeyText(), 0600);
  }
  bool with_cloud_ = true;
};

TEST_F(M365CloudWiringTest, TheRunningServiceGetsTheCloudStorage) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WriteKey();
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->m365, nullptr) << Logs();
  ASSERT_NE(s_->ncs, nullptr);
  ASSERT_NE(s_->m365->Backup().CloudService(), nullptr);
  EXPECT_NE(Logs().find("cloud backup service started"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("task metadata worker started"), std::string::npos) << Logs();
}

class M365CloudWiringOffTest : public M365CloudWiringTest {
 protected:
  M365CloudWiringOffTest() { with_cloud_ = false; }
};

TEST_F(M365CloudWiringOffTest, WithoutTheCloudStorageThereIsNoCloudCopy) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  WriteKey();
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->m365, nullptr) << Logs();
  EXPECT_EQ(s_->m365->Backup().CloudService(), nullptr);
  EXPECT_NE(Logs().find("no cloud copy of the Microsoft 365 backup: no family cloud storage"), std::string::npos)
      << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
