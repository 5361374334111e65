// The expansion of a storage pool is one of the mailed events: once stored,
// its mail data reaches the mail sender under the alarm and template of its
// definition, and the mail template reads `is_plural` by its presence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "internal/syseventservice/mailing_service_testing.h"
#include "platform/testing/eventually.h"
#include "proto/sysevent/storage_storagePool.pb.h"

namespace sundrel::syseventservice {
namespace {

using namespace std::chrono_literals;
using Expanded = sysevent::StoragePoolExpandedV1;

std::unique_ptr<Expanded> Expansion(const std::vector<std::string>& slots) {
  auto m = std::make_unique<Expanded>();
  std::vector<std::string> names;
  for (const auto& slot : slots) {
    names.push_back("HDD " + slot);
    auto* drive = m->mutable_panel_data()->mutable_drives()->add_drives();
    drive->set_name(names.back());
    drive->set_id(slot);
  }
  const std::string list = names.size() == 1 ? names[0] : names[0] + " and " + names[1];
  m->mutable_data()->set_storagepool("Storage Pool 1");
  m->mutable_data()->set_drives(list + " on console");
  m->mutable_panel_data()->mutable_storagepool()->set_id("pool-1");
  m->mutable_mail_data()->set_pool_name("Storage Pool 1");
  m->mutable_mail_data()->set_disk_names(list);
  m->mutable_mail_data()->set_location("Console");
  m->mutable_mail_data()->set_is_plural(slots.size() > 1);
  return m;
}

using StoragePoolMailTest = MailingServiceTest;

TEST_F(StoragePoolMailTest, ExpansionMailCarriesItsDataAndIsPluralOnlyForSeveralDrives) {
  service_->Report(Expansion({"1"}));
  service_->Report(Expansion({"2", "3"}));
  ASSERT_TRUE(platform::testing::Eventually([&] { return mail_->Sent().size() == 2; }, 10s));
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM system_events WHERE event_name = $1", {"StoragePoolExpandedV1"})
                .Get<std::int64_t>(0),
            2);

  // Mails of one batch go out in tasks of their own, in no fixed order.
  Expanded::MailData one;
  Expanded::MailData two;
  std::string one_bytes;
  for (const auto& m : mail_->Sent()) {
    EXPECT_EQ(m.alarm_id, "storage.pool.expanded");
    EXPECT_EQ(m.template_name, "drive-app-storage-pool-expanded");
    EXPECT_EQ(m.type, "sundrel.sysevent.StoragePoolExpandedV1.MailData");
    Expanded::MailData parsed;
    ASSERT_TRUE(parsed.ParseFromString(m.bytes));
    (parsed.disk_names() == "HDD 1" ? one : two) = parsed;
    if (parsed.disk_names() == "HDD 1") one_bytes = m.bytes;
  }
  EXPECT_EQ(one.ShortDebugString(), R"(pool_name: "Storage Pool 1" disk_names: "HDD 1" location: "Console")");
  EXPECT_EQ(two.ShortDebugString(),
            R"(pool_name: "Storage Pool 1" disk_names: "HDD 2 and HDD 3" location: "Console" is_plural: true)");
  // The one-drive mail data as handed over holds fields 1 to 3 and no field 4.
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(one_bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace sundrel::syseventservice
