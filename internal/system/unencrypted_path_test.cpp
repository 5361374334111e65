#include "internal/system/unencrypted_path.h"

#include <gtest/gtest.h>

#include "internal/zdpath/service_path.h"

namespace sundrel::system {
namespace {

TEST(GetUnencryptedPathTest, MapsTheSubFolderBelowTheDrive) {
  // The service folders are the slot's; the legacy layout knows none of
  // them, so there these would all lie outside every one.
  zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths("/volume"), [] { return std::string("p1"); }));
  const std::string S = "/volume/p1/.srv/.sundrel";
  const std::string id = "0b1a4a51-4c4b-4e0c-9f0e-0a1b2c3d4e5f";
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{S + "/Projects/.trashcan/x", S + "/Projects/.unencrypted/.trashcan/x"},
           Case{S + "/team.data/.data/a", S + "/team.data/.unencrypted/.data/a"},
           Case{S + "/team.data/.uploads/x.uploads", S + "/team.data/.unencrypted/.uploads/x.uploads"},
           Case{S + "/Projects/.data/x.uploads/.trashcan", S + "/Projects/.unencrypted/.data/x.uploads/.trashcan"},
           Case{S + "/homes/user1/.data", S + "/homes/user1/.unencrypted/.data"},
           Case{S + "/homes/.data/.data/f", S + "/homes/.data/.unencrypted/.data/f"},
           Case{S + "/.snapshot/Projects/" + id + "/.data/f", S + "/.snapshot/Projects/" + id + "/.unencrypted/.data/f"},
           Case{S + "/.snapshot/homes/u/" + id + "/.data", S + "/.snapshot/homes/u/" + id + "/.unencrypted/.data"},
           Case{S + "/.trashcan/homes/old/.trashcan/f", S + "/.trashcan/homes/old/.unencrypted/.trashcan/f"},
           Case{S + "/Projects/docs/.data/f", S + "/Projects/docs/.data/f"},
           Case{S + "/Projects", S + "/Projects"},
           Case{S + "/.thumbnails/Projects/.data/a", S + "/.thumbnails/Projects/.data/a"},
           // Outside every service folder: the first exact component.
           Case{"/tmp/t/a.data/d/.data/x/.trashcan/y", "/tmp/t/a.data/d/.unencrypted/.data/x/.trashcan/y"},
           Case{"/tmp/t/a/.trashcan/y/.uploads", "/tmp/t/a/.unencrypted/.trashcan/y/.uploads"},
           Case{"/tmp/t/a/plain/file.data", "/tmp/t/a/plain/file.data"},
       }) {
    EXPECT_EQ(GetUnencryptedPath(paths, c.in), c.out) << c.in;
  }
  const zdpath::ServicePaths legacy;
  EXPECT_EQ(GetUnencryptedPath(legacy, S + "/Projects/docs/.data/f"), S + "/Projects/docs/.unencrypted/.data/f")
      << "the legacy paths know no such service folder";
}

}  // namespace
}  // namespace sundrel::system
