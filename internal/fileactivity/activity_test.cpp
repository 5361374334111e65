/*
 * Checks the payload accessors, the protobuf schema, the path comparison, the expiring cache and
 * the conversion of a system log query into options. The cache test moves a clock variable by
 * hand, so expiry is exact and nothing sleeps. The schema checks pin names, numbers and counts,
 * because the service writes actions and sub-actions to the table as plain integers.
 */
#include "internal/fileactivity/activity.h"

#include <gtest/gtest.h>

#include "internal/fileactivity/expiring_lru.h"
#include "internal/fileactivity/service.h"
#include "internal/fileactivity/token.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::fileactivity {
namespace {

TEST(ActivityTest, AccessorsDecodeThePayloadWhateverTheAction) {
  vask::logger::testing::LogCapture log;
  SetAccessorLogger(log.Logger());
  Info::Copied copied;
  copied.set_dst_drive_id("d2");
  copied.set_dst_path("/b");
  FileActivity row;
  row.ID = 7;
  row.Action = ACTION_MOVE;  // the accessors do not look at it
  row.Data = copied.SerializeAsString();
  EXPECT_EQ(row.GetInfoCopied().dst_path(), "/b");
  // The same wire form read as another payload of the same shape.
  EXPECT_EQ(row.GetDeleteMoveToOtherDrive().dst_drive_id(), "d2");

  FileActivity empty;
  EXPECT_EQ(empty.GetCreateCopy().src_path(), "");
  EXPECT_EQ(empty.GetTakeSnapshot().snapshot_timestamp(), 0);
  EXPECT_EQ(empty.GetPreviousRootType(), 0);
  EXPECT_EQ(empty.GetPreviousPath(), "");
  EXPECT_TRUE(log.Lines().empty());

  FileActivity broken;
  broken.ID = 57;
  // Each byte has the varint continuation bit set, so the first field tag never ends and parsing
  // fails. The accessor must then return an empty message and log the row's ID.
  broken.Data = std::string("\xff\xff\xff", 3);
  EXPECT_EQ(broken.GetRestoreSnapshot().snapshot_id(), "");
  EXPECT_TRUE(log.Contains("fileactivity: failed to unmarshal RestoreSnapshot data for activity 57:"));
  // The accessor logger is set outside the rows, so it is put back before the local capture is
  // destroyed.
  SetAccessorLogger({});
}

TEST(ActivityTest, EnumTextsAreTheSchemaNames) {
  EXPECT_EQ(Action_Name(ACTION_MOVE), "ACTION_MOVE");
  EXPECT_EQ(RootType_Name(ROOT_TYPE_TRASH), "ROOT_TYPE_TRASH");
  EXPECT_EQ(Delete::Action_Name(Delete::MOVE_TO_OTHER_DRIVE), "MOVE_TO_OTHER_DRIVE");
  EXPECT_EQ(Info::DOWNLOAD, 5);
  EXPECT_EQ(Create::RESTORE_FROM_SNAPSHOT, 4);
  EXPECT_EQ(ACTION_RESTORE_SNAPSHOT, 7);
  const auto* file = Create::descriptor()->file();
  int messages = 0, enums = file->enum_type_count();
  std::function<void(const google::protobuf::Descriptor*)> count = [&](const google::protobuf::Descriptor* d) {
    // Walks nested messages too, since payloads such as Info::Copied are declared inside another
    // message; std::function lets the lambda call itself.
    ++messages;
    enums += d->enum_type_count();
    for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) count(file->message_type(i));
  EXPECT_EQ(messages, 12);
  EXPECT_EQ(enums, 6);
}

TEST(ActivityTest, SameDirComparesLexicalParents) {
  // The doubled separator in /docs//x/a collapses, so it shares a parent with /docs/x/b, while
  // /docs/sub/a lies one level deeper than /docs/a.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/docs/a.txt", "/docs/b.txt", true},  {"/a.txt", "/b.txt", true},      {"/docs/a", "/other/a", false},
      {"/docs//x/a", "/docs/x/b", true},     {"a", "b", true},                {"", "/a", false},
      {"/docs/a", "/docs/sub/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameDir(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(ExpiringLRUTest, ExpiresAfterTheTimeAndDropsTheLeastRecentlyUsed) {
  std::chrono::steady_clock::time_point now{};
  ExpiringLRU<std::string, int> cache(2, std::chrono::seconds(10), [&] { return now; });
  cache.Add("a", 1);
  cache.Add("b", 2);
  EXPECT_EQ(cache.Get("a"), 1);  // a is now the most recent
  // The cache holds two entries, so this one pushes out b, which the read of a left as the oldest.
  cache.Add("c", 3);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  now += std::chrono::seconds(9);
  EXPECT_EQ(cache.Get("a"), 1);  // reading does not extend the expiry
  // Ten seconds have now passed, and an entry exactly as old as its lifetime counts as expired.
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("c"), std::nullopt);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(TokenQueryOptionsTest, BoundsOnlyWhenPresentAndNanosecondsCarry) {
  FileActivitySysLogQuery q;
  q.set_start_id(42);
  q.set_limit(7);
  // The limit argument wins over the 7 in the query.
  SysLogQueryOptions none = ToQueryOptions(q, 1000);
  EXPECT_EQ(none.Limit, 1000);
  EXPECT_EQ(none.StartID, 42);
  EXPECT_EQ(none.DriveID, "");
  EXPECT_FALSE(none.Before);
  EXPECT_FALSE(none.After);

  q.mutable_before()->set_sec(10);
  // 1,500,000,000 ns is 1.5 s, which added to 10 s gives the 11,500 ms expected below.
  q.mutable_before()->set_nsec(1500000000);
  q.mutable_after()->set_sec(0);
  q.set_drive_id("d1");
  SysLogQueryOptions o = ToQueryOptions(q, 7);
  ASSERT_TRUE(o.Before);
  EXPECT_EQ(o.Before->time_since_epoch(), std::chrono::milliseconds(11500));
  ASSERT_TRUE(o.After);  // present at the epoch is a bound
  EXPECT_EQ(o.After->time_since_epoch().count(), 0);
  EXPECT_EQ(o.DriveID, "d1");
}

}  // namespace
}  // namespace sundrel::fileactivity
