// The update bodies keep an absent key apart from an empty value, and the
// conversions carry exactly what was given.
#include "internal/api/iscsiapi/request.h"

#include <gtest/gtest.h>

namespace sundrel::api::iscsiapi {
namespace {

const iscsi::PerformedBy kBy{"00000000-0000-4000-8000-000000000001", "ann"};

TEST(ISCSIRequest, LUNUpdateTellsAbsentFromEmpty) {
  struct Case {
    const char* body;
    std::optional<std::string> name;
    std::optional<std::int64_t> quota;
    std::optional<std::size_t> host_groups;  // the list's size when present
  } cases[] = {
      {"{}", std::nullopt, std::nullopt, std::nullopt},
      {R"({"name":"","quota":0,"hostGroupIds":[]})", "", 0, 0},
      {R"({"name":null,"hostGroupIds":null})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"name":"b","quota":30,"hostGroupIds":["9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"],"other":1})", "b", 30, 1},
  };
  for (const auto& c : cases) {
    auto o = ToUpdateLUNOptions(Decode<UpdateLUNRequest>(c.body), kBy);
    EXPECT_EQ(o.name, c.name) << c.body;
    EXPECT_EQ(o.quota_gb, c.quota) << c.body;
    EXPECT_EQ(o.host_group_ids.has_value(), c.host_groups.has_value()) << c.body;
    if (o.host_group_ids && c.host_groups) EXPECT_EQ(o.host_group_ids->size(), *c.host_groups) << c.body;
    EXPECT_EQ(o.performed_by_user.username, "ann");
  }
}

TEST(ISCSIRequest, HostGroupConversions) {
  auto create = ToCreateHostGroupOptions(
      Decode<CreateHostGroupRequest>(R"({"name":"g","targetIqn":"iqn.2026-01.com.example:t","enabled":true,
        "interfaces":[{"interfaceName":"eth0","ip":"10.0.0.9"}],
        "hostInitiators":[{"iqn":"iqn.1991-05.com.example:h","os":"windows"}]})"),
      kBy);
  EXPECT_EQ(create.name, "g");
  EXPECT_TRUE(create.enabled);
  // Only the interface name is taken from the request.
  EXPECT_EQ(create.interfaces, (std::vector<iscsi::NetworkInterface>{{.interface_name = "eth0"}}));
  EXPECT_EQ(create.initiators, (std::vector<iscsi::HostInitiator>{{"iqn.1991-05.com.example:h", "windows"}}));
  EXPECT_TRUE(create.lun_ids.empty());

  auto none = ToUpdateHostGroupOptions(Decode<UpdateHostGroupRequest>("{}"), kBy);
  EXPECT_FALSE(none.name || none.target_iqn || none.enabled || none.interfaces || none.initiators || none.lun_ids);
  auto cleared = ToUpdateHostGroupOptions(
      Decode<UpdateHostGroupRequest>(R"({"interfaces":[],"hostInitiators":[],"lunIds":[],"enabled":false})"), kBy);
  ASSERT_TRUE(cleared.interfaces && cleared.initiators && cleared.lun_ids && cleared.enabled);
  EXPECT_TRUE(cleared.interfaces->empty() && cleared.initiators->empty() && cleared.lun_ids->empty());
  EXPECT_FALSE(*cleared.enabled);
  EXPECT_FALSE(cleared.name.has_value());
}

}  // namespace
}  // namespace sundrel::api::iscsiapi
