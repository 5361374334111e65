#include <gtest/gtest.h>

#include "internal/model/driveprop/drive_prop.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::model {
namespace {

TEST(DriveProp, ValidateAndDaemonCodes) {
  DriveProp bad{.data_sync = "fast", .record_size = "512K"};
  try {
    Validate(&bad);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "unknown data sync value: fast\nunknown record size value: 512K");
  }
  DriveProp ok{.data_sync = "disabled", .record_size = "612K", .compression_level = "high", .deduplication = "on"};
  EXPECT_NO_THROW(Validate(&ok));
  EXPECT_NO_THROW(Validate(nullptr));
  auto pb = ToPB(&ok);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->sync(), 3);
  EXPECT_EQ(pb->recordsize(), 11);
  EXPECT_EQ(pb->compression(), 3);
  EXPECT_EQ(pb->dedup(), 2);
  EXPECT_EQ(*NewDrivePropFromPB(pb.get()), ok);

  DriveProp dedup_only{.deduplication = "on"};
  pb = ToPB(&dedup_only);
  EXPECT_EQ(pb->sync(), 0);
  EXPECT_EQ(pb->dedup(), 2);
  DriveProp empty;
  EXPECT_EQ(ToPB(&empty), nullptr);
  EXPECT_TRUE(IsZero(&empty));

  zdc::Prop odd;
  odd.set_sync(zdc::PROP_SYNC_ALWAYS);
  odd.set_compression(static_cast<zdc::PropCompression>(4));
  auto back = NewDrivePropFromPB(&odd);
  EXPECT_EQ(back->data_sync, "");
  EXPECT_EQ(back->compression_level, "");
  EXPECT_FALSE(NewDrivePropFromPB(nullptr));
  EXPECT_EQ(DefaultSharedDriveProp().compression_level, "default");
}

}  // namespace
}  // namespace sundrel::model
