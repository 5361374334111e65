#include "internal/nlpgo/permission.h"

#include <gtest/gtest.h>

namespace sundrel::nlpgo {
namespace {

TEST(UserPermissionTest, AssignmentStringsFollowTheFixedOrder) {
  struct Case {
    UserPermission permission;
    std::vector<std::string> strings;
    std::string joined;
  };
  const Case cases[] = {
      {{"u1", true, true, true, true},
       {"drive:local-access", "drive:personal-drive", "drive:shared-drives", "drive:usb-drives"},
       "drive:local-access,drive:personal-drive,drive:shared-drives,drive:usb-drives"},
      {{"u2", false, false, false, false}, {}, ""},
      {{"u3", false, true, false, true}, {"drive:personal-drive", "drive:usb-drives"},
       "drive:personal-drive,drive:usb-drives"},
      {{"u4", true, false, true, false}, {"drive:local-access", "drive:shared-drives"},
       "drive:local-access,drive:shared-drives"},
  };
  for (const auto& c : cases) {
    UserAssignments a = c.permission.ToUserAssignments();
    EXPECT_EQ(a.user_id, c.permission.user_id);
    EXPECT_EQ(a.assignments, c.strings) << c.permission.user_id;
    EXPECT_EQ(c.permission.ToUserAssignmentsString(), c.joined) << c.permission.user_id;
  }
}

}  // namespace
}  // namespace sundrel::nlpgo
