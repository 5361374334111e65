/*
 * Checks that a catalog message takes the fields it declares, ignores calls that do not fit them,
 * and comes out as null when the catalog does not hold its name.
 */
#include "internal/storageevents/message.h"

#include <gtest/gtest.h>

#include "proto/sysevent/settings_fileServices.pb.h"

namespace sundrel::storageevents {
namespace {

TEST(CatalogMessageTest, FillsDeclaredFieldsAndSkipsTheRest) {
  sysevent::PanelDataUser user;
  user.set_id("u1");
  auto m = CatalogMessage("SMBConnectivityEnabledV1")
               .Data("user", std::string("Ada"))
               .Data("nosuch", std::string("x"))
               .DataFlag("user", true)                     // a text field takes no flag
               .Panel("performedBy", PoolPanel("p1"))      // nor another panel type
               .Panel("performedBy", user)
               .Mail("pool_name", std::string("none"))     // no mail part
               .Take();
  ASSERT_NE(m, nullptr);
  // The whole text is compared, so a value let in by one of the ignored calls would fail here.
  EXPECT_EQ(m->ShortDebugString(), R"(data { user: "Ada" } panel_data { performedBy { id: "u1" } })");
}

TEST(CatalogMessageTest, UnknownMessageGivesNull) {
  EXPECT_EQ(CatalogMessage("NoSuchEventV1").Data("user", std::string("Ada")).Take(), nullptr);
}

}  // namespace
}  // namespace sundrel::storageevents
