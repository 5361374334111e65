// Deprecated fields and values are exercised on purpose: they stay on the wire.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "internal/contracts/bindings.h"

#include <zlib.h>

#include <cctype>
#include <set>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/norvi/core/cloud_proxy/v1/api.pb.h"
#include "proto/norvi/core/common/v1/systemlog.pb.h"
#include "proto/norvi/core/console/v1/api.pb.h"
#include "proto/norvi/core/console/v1/device_tags.pb.h"
#include "proto/norvi/core/speed_test/v1/api.pb.h"
#include "proto/norvi/firmware/accessory/v1/api.pb.h"
#include "proto/norvi/firmware/file_service/v1/api.pb.h"
#include "proto/norvi/firmware/hardware/v1/psu.pb.h"
#include "proto/norvi/firmware/storage/v1/api.pb.h"
#include "proto/norvi/firmware/storage/v2/api.pb.h"
#include "vask/errors/error.h"

namespace sundrel::contracts {
namespace {

namespace pb = google::protobuf;
namespace common = norvi::core::common::v1;
namespace console = norvi::core::console::v1;
namespace cloud_proxy = norvi::core::cloud_proxy::v1;
namespace sv1 = norvi::firmware::storage::v1;
namespace sv2 = norvi::firmware::storage::v2;
namespace fs = norvi::firmware::file_service::v1;
namespace hw = norvi::firmware::hardware::v1;

// Builds a binary string from numeric bytes, keeping embedded zeros that a C string literal would
// end at. Only the low eight bits of each number survive the cast.
std::string Bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Inflates one gzip stream in a single call. The output buffer is fixed at 1 MiB, so a larger
// result would not reach Z_STREAM_END and the expectation would report it.
std::string Gunzip(std::string_view in) {
  // Zeroed on purpose: zlib reads the allocator and input fields during init, and null allocators
  // select its defaults.
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept only a gzip wrapper, so raw or
  // zlib-wrapped data fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Drops the unused tail of the buffer; otherwise the trailing zeros would be parsed as part of
  // the message.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// "VFSOperation" -> "VFS_OPERATION", "SDCardState" -> "SD_CARD_STATE".
std::string UpperSnake(const std::string& name) {
  // Works from a character and its two neighbours. In "VFSOperation" the F and S have no
  // lower-case letter after them and stay joined, while O follows a capital and precedes "p", so
  // the underscore goes before O.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = std::isupper(static_cast<unsigned char>(c));
    // The index check keeps a leading capital from producing a leading underscore.
    if (i > 0 && upper) {
      char prev = name[i - 1];
      // Marks the last capital of a run as the start of a new word. At the end of the name it is
      // false, so a trailing acronym stays whole.
      bool next_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      // A capital after a lower-case letter or digit also starts a word: "Raid5Level" would give
      // "RAID5_LEVEL".
      if (std::islower(static_cast<unsigned char>(prev)) || std::isdigit(static_cast<unsigned char>(prev)) ||
          (std::isupper(static_cast<unsigned char>(prev)) && next_lower)) {
        out.push_back('_');
      }
    }
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// Drops each underscore and raises the character after it, leaving the rest as written:
// "md5_checksum" becomes "md5Checksum". A digit after an underscore is unchanged by toupper.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

// Shares one RegisterAll result among the tests of this suite. It is static because GoogleTest
// makes a new fixture object for each test; the tests only read it.
class ContractRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = RegisterAll(); }
  static std::vector<const pb::FileDescriptor*> files_;
};
std::vector<const pb::FileDescriptor*> ContractRegistry::files_;

TEST_F(ContractRegistry, AllSchemaFilesAndTheirTypesAreInTheRegistry) {
  // Fatal on mismatch, since the totals further down mean nothing for a different set of files.
  ASSERT_EQ(files_.size(), 39u);
  int messages = 0, enums = 0, services = 0, methods = 0;
  // Holds the files already passed, so an import missing from it is either listed later or not
  // listed.
  std::set<const pb::FileDescriptor*> seen;
  for (const auto* f : files_) {
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << f->name();
    // Every file comes after the files it imports.
    for (int i = 0; i < f->dependency_count(); ++i) {
      const auto* dep = f->dependency(i);
      // Only imports under proto/ are held to the order; others, such as the protobuf library's
      // own files, are skipped.
      if (dep->name().starts_with("proto/")) {
        EXPECT_TRUE(seen.count(dep)) << f->name() << " before " << dep->name();
      }
    }
    seen.insert(f);
    // Counts top-level types only. Nested messages, including the entry types generated for maps,
    // are not part of the totals below.
    messages += f->message_type_count();
    enums += f->enum_type_count();
    services += f->service_count();
    for (int i = 0; i < f->service_count(); ++i) methods += f->service(i)->method_count();
  }
  EXPECT_EQ(messages, 224);
  EXPECT_EQ(enums, 64);
  EXPECT_EQ(services, 10);
  EXPECT_EQ(methods, 41);

  const auto* pool = pb::DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindMessageTypeByName("norvi.firmware.storage.v2.Space"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("google.type.LatLng"), nullptr);
  // A map field has an implicit nested message named after the field plus "Entry"; it must be
  // found by name like a declared type.
  EXPECT_NE(pool->FindMessageTypeByName("norvi.core.cloud_proxy.v1.IotShadowObjectMetadata.EntriesEntry"), nullptr);
  const auto* fsapi = pool->FindServiceByName("norvi.firmware.file_service.v1.FileServiceAPI");
  ASSERT_NE(fsapi, nullptr);
  const auto* event = fsapi->FindMethodByName("FileServiceEvent");
  ASSERT_NE(event, nullptr);
  // The index is zero-based in declaration order, so 1 means the second method of the service.
  EXPECT_EQ(event->index(), 1);
  EXPECT_TRUE(event->server_streaming());
  EXPECT_FALSE(event->client_streaming());
  const auto* tramel = pool->FindMethodByName("norvi.core.cloud_proxy.v1.CloudProxyAPI.TramelSystemLogs");
  ASSERT_NE(tramel, nullptr);
  EXPECT_FALSE(tramel->server_streaming());
  // Compares descriptor pointers: a second call must give the same objects in the same order, not
  // equal copies.
  EXPECT_EQ(RegisterAll(), files_);
}

// Derives the expected prefix from the type name, so VFSOperation needs VFS_OPERATION_UNSPECIFIED
// as its zero value. Only top-level enums are visited.
TEST_F(ContractRegistry, EveryEnumStartsWithItsPrefixedUnspecifiedValue) {
  for (const auto* f : files_) {
    for (int i = 0; i < f->enum_type_count(); ++i) {
      const auto* e = f->enum_type(i);
      std::string prefix = UpperSnake(e->name()) + "_";
      // Fatal, because value(0) below needs at least one value.
      ASSERT_GT(e->value_count(), 0);
      EXPECT_EQ(e->value(0)->number(), 0) << e->full_name();
      EXPECT_EQ(e->value(0)->name(), prefix + "UNSPECIFIED") << e->full_name();
      for (int v = 0; v < e->value_count(); ++v) {
        EXPECT_TRUE(e->value(v)->name().starts_with(prefix)) << e->value(v)->full_name();
      }
    }
  }
}

TEST_F(ContractRegistry, EveryJsonNameIsTheLowerCamelFieldName) {
  int checked = 0;
  // A named std::function captured by reference lets the lambda call itself for nested messages.
  std::function<void(const pb::Descriptor*)> walk = [&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->json_name(), LowerCamel(d->field(i)->name())) << d->field(i)->full_name();
      ++checked;
    }
    // Nested types include map entries, so their key and value fields are checked and counted too.
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (const auto* f : files_) {
    for (int i = 0; i < f->message_type_count(); ++i) walk(f->message_type(i));
  }
  // Guards against an empty walk, which would pass without comparing a single name.
  EXPECT_GT(checked, 500);
  // Literal expectations that do not depend on LowerCamel, so a mistake shared by the helper and
  // the schema would still show.
  auto* rate = common::SystemLogsRateLimitResponse::descriptor()->FindFieldByName("retry_after_seconds");
  EXPECT_EQ(rate->json_name(), "retryAfterSeconds");
  auto* md5 = cloud_proxy::FirmwareUpdateInfoResponse::descriptor()->FindFieldByName("md5_checksum");
  EXPECT_EQ(md5->json_name(), "md5Checksum");
}

// The path gives the index at each nesting level: {11} is the twelfth top-level message, and {3,
// 0} is the first message nested in the fourth.
TEST_F(ContractRegistry, LegacyDescriptorIsTheCompressedFileAndTheTypeIndex) {
  LegacyDescriptor first = LegacyMessageDescriptor(*common::SystemLogsErrorResponse::descriptor());
  EXPECT_EQ(first.path, std::vector<int>{11});
  LegacyDescriptor again = LegacyMessageDescriptor(*common::SystemLogsRequest::descriptor());
  EXPECT_EQ(again.path, std::vector<int>{0});
  // Compares addresses, not contents: a second buffer with equal bytes would fail.
  EXPECT_EQ(again.gzipped_file.data(), first.gzipped_file.data());  // made once per file

  pb::FileDescriptorProto file;
  // Parsing must succeed before message_type(11) is read, as that accessor needs a valid index.
  ASSERT_TRUE(file.ParseFromString(Gunzip(first.gzipped_file)));
  EXPECT_EQ(file.name(), "proto/norvi/core/common/v1/systemlog.proto");
  EXPECT_EQ(file.package(), "norvi.core.common.v1");
  EXPECT_EQ(file.message_type(11).name(), "SystemLogsErrorResponse");
  // JSON names are optional in a serialized file descriptor, so their presence in the compressed
  // copy is checked separately.
  EXPECT_EQ(file.message_type(1).field(0).json_name(), "siteId");

  // Enums are numbered apart from messages, so 2 is the third top-level enum of the file.
  EXPECT_EQ(LegacyEnumDescriptor(*common::SystemLogEntrySeverity_descriptor()).path, std::vector<int>{2});
  auto entry = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "norvi.core.cloud_proxy.v1.IotShadowObjectMetadata.EntriesEntry");
  EXPECT_EQ(LegacyMessageDescriptor(*entry).path, (std::vector<int>{3, 0}));
}

TEST(ContractEnumString, NamesListedNumbersAndDigitsForOthers) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Proto3 enums are open, so a cast may hold a number without a name, and EnumString must then
  // print the digits. The named numbers can have gaps: for CachePolicy 15 has a name but 3 does
  // not. A number is not the level it names either, as v2 RaidLevel 4 prints RAID_LEVEL_5.
  const Case cases[] = {
      {EnumString(fs::PROTOCOL_SMB), "PROTOCOL_SMB"},
      {EnumString(static_cast<fs::Protocol>(7)), "7"},
      {EnumString(static_cast<fs::Protocol>(2)), "PROTOCOL_NFS"},
      {EnumString(static_cast<sv2::CachePolicy>(15)), "CACHE_POLICY_LVM_MQ"},
      {EnumString(static_cast<sv2::CachePolicy>(3)), "3"},
      {EnumString(console::STATE_RUNNING), "STATE_RUNNING"},
      {EnumString(static_cast<console::State>(11)), "11"},
      {EnumString(static_cast<common::ComponentType>(8)), "COMPONENT_TYPE_SUNDREL"},
      {EnumString(static_cast<common::SystemLogEntrySeverity>(5)), "5"},
      {EnumString(static_cast<hw::PsuCapability>(6)), "PSU_CAPABILITY_POWER_METER_AND_HOT_SWAPPABLE"},
      {EnumString(static_cast<hw::PsuCapability>(3)), "3"},
      {EnumString(sv1::DISK_TYPE_SD_CARD), "DISK_TYPE_SD_CARD"},
      {EnumString(static_cast<sv2::RaidLevel>(4)), "RAID_LEVEL_5"},
      {EnumString(static_cast<sv1::RaidLevel>(2)), "RAID_LEVEL_10"},
      {EnumString(static_cast<sv1::RaidLevel>(-1)), "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Wire samples: what a peer sends, and what the program must make of it.
TEST(ContractWire, PresenceAndPackingOnTheWire) {
  // Each expected tag byte is the field number shifted left by three, plus the wire type. Here
  // 0x10 is field 2 as a varint, and 0x08 is the enum number 8.
  common::SystemLogEntry entry;
  entry.set_component(common::COMPONENT_TYPE_SUNDREL);
  EXPECT_EQ(Encode(entry), Bytes({0x10, 0x08}));  // no site_id
  entry.set_site_id("");
  // Once set, an optional string is written even when empty: 0x0a is field 1 with a length, and
  // the length is 0.
  EXPECT_EQ(Encode(entry), Bytes({0x0a, 0x00, 0x10, 0x08}));
  EXPECT_TRUE(Decode<common::SystemLogEntry>(Encode(entry)).has_site_id());

  console::DevicesRequest devices;
  devices.add_filter(static_cast<console::DeviceManager>(1));
  devices.add_filter(static_cast<console::DeviceManager>(2));
  // Repeated numbers share one tag: field 1, two bytes of payload, then the values 1 and 2.
  EXPECT_EQ(Encode(devices), Bytes({0x0a, 0x02, 0x01, 0x02}));
  // The same list with a tag before each value. A parser must accept both forms, whichever one it
  // writes itself.
  auto unpacked = Decode<console::DevicesRequest>(Bytes({0x08, 0x01, 0x08, 0x02}));
  ASSERT_EQ(unpacked.filter_size(), 2);
  EXPECT_EQ(unpacked.filter(1), 2);

  sv2::SpaceIssue issue;
  issue.set_slot(-1);
  // A negative 32-bit value is sign-extended to 64 bits before encoding, so -1 takes ten varint
  // bytes after the tag for field 3.
  EXPECT_EQ(Encode(issue), Bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  sv2::RaidInfo raid;
  raid.set_action_progress_percent(0);
  // 0x3d is field 7 as a four-byte value. The field tracks presence, so a zero is sent and can be
  // told from no value.
  EXPECT_EQ(Encode(raid), Bytes({0x3d, 0, 0, 0, 0}));
  EXPECT_TRUE(Decode<sv2::RaidInfo>(Encode(raid)).has_action_progress_percent());
  // Empty input is a valid message with nothing set, not a decoding error.
  EXPECT_FALSE(Decode<sv2::RaidInfo>("").has_action_progress_percent());

  sv2::RaidSetting setting;
  setting.mutable_use_raid_hot_spare()->set_value(false);
  // The wrapper message carries the presence. Its inner false is a default and is left out, which
  // gives field 2 with length 0; decoding must still report the setting as present.
  EXPECT_EQ(Encode(setting), Bytes({0x12, 0x00}));
  EXPECT_TRUE(Decode<sv2::RaidSetting>(Encode(setting)).has_use_raid_hot_spare());

  hw::PsuInfo psu;
  psu.set_input_type(hw::PSU_INPUT_TYPE_AUTO);
  // One tag byte plus the varint. Each varint byte holds seven bits, so five bytes mean a number
  // of at least 2^28, and the three bytes below mean one from 2^14 up to 2^21 - 1.
  EXPECT_EQ(Encode(psu).size(), 1u + 5u);
  psu.set_input_type(hw::PSU_INPUT_TYPE_POE_INJECTOR);
  EXPECT_EQ(Encode(psu).size(), 1u + 3u);

  sv2::SpaceInfo info;
  info.add_issues()->set_type(sv2::SPACE_ISSUE_TYPE_LACKING_DISK);
  // 0x7a is 15 * 8 + 2, the highest field number that fits a one-byte tag. The two-byte payload
  // sets field 2 of the issue to 5.
  EXPECT_EQ(Encode(info), Bytes({0x7a, 0x02, 0x10, 0x05}));  // field 15

  sv2::DiskStateRequest disk_request;
  for (const char* p : {"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info",
                        "slot.disk.stats"}) {
    disk_request.mutable_mask()->add_paths(p);
  }
  // The round trip must keep the paths as plain strings in the order they were added.
  auto mask = Decode<sv2::DiskStateRequest>(Encode(disk_request)).mask();
  ASSERT_EQ(mask.paths_size(), 6);
  EXPECT_EQ(mask.paths(2), "slot.disk.device");
  EXPECT_EQ(mask.paths(5), "slot.disk.stats");

  hw::PsuStats psu_stats;
  psu_stats.add_fan_speed_rpm(1);
  psu_stats.add_fan_speed_rpm(2);
  // 0x32 is field 6 with a length; the unpacked form on the next line uses 0x30, field 6 as a
  // varint, once per value.
  EXPECT_EQ(Encode(psu_stats), Bytes({0x32, 0x02, 0x01, 0x02}));  // packed
  EXPECT_EQ(Decode<hw::PsuStats>(Bytes({0x30, 0x01, 0x30, 0x02})).fan_speed_rpm_size(), 2);

  console::RemoveDeviceTagsRequest tags;  // strings are never packed; empty ones still go
  tags.add_tag_ids("a");
  tags.add_tag_ids("");
  EXPECT_EQ(Encode(tags), Bytes({0x0a, 0x01, 'a', 0x0a, 0x00}));

  console::DeviceImages images;
  images.set_m("");
  // Setting an empty string still marks the field as present, and decoding must not mark its
  // sibling fields too.
  EXPECT_EQ(Encode(images), Bytes({0x1a, 0x00}));
  auto only_m = Decode<console::DeviceImages>(Encode(images));
  EXPECT_TRUE(only_m.has_m());
  EXPECT_FALSE(only_m.has_xs() || only_m.has_s() || only_m.has_l() || only_m.has_xl());

  // The map values can hold another object of the same type. Calling mutable_nested() is enough to
  // select that member, even with no entries. The check goes through a round trip because protobuf
  // does not fix the order of map entries on the wire.
  cloud_proxy::IotShadowObjectMetadata tree;
  (*tree.mutable_entries())["reported"].mutable_nested();
  (*tree.mutable_entries())["at"].mutable_timestamp()->set_seconds(1);
  auto tree_back = Decode<cloud_proxy::IotShadowObjectMetadata>(Encode(tree));
  EXPECT_TRUE(tree_back.entries().at("reported").has_nested());
  EXPECT_TRUE(tree_back.entries().at("reported").nested().entries().empty());
  EXPECT_EQ(tree_back.entries().at("at").timestamp().seconds(), 1);

  // Held through base-class pointers because the request types differ. With nothing set, each must
  // encode to zero bytes.
  for (const auto& empty : std::initializer_list<const pb::Message*>{
           &sv2::CacheSlotStateRequest::default_instance(), &sv2::SDCardStateRequest::default_instance(),
           &sv2::StorageSettingsRequest::default_instance(), &console::GetDeviceTagsRequest::default_instance(),
           &norvi::core::speed_test::v1::RunTestRequest::default_instance()}) {
    EXPECT_EQ(Encode(*empty), "") << empty->GetTypeName();
  }
}

TEST(ContractWire, DecodesPeerMessagesAsTheSchemaSays) {
  // A status without tramel_info: log upload reads as state 0 (off).
  auto status = Decode<console::ConsoleStatusResponse>(Bytes({0x08, 0x05}));
  // Field 1 carries 5, which the schema names STATE_RUNNING.
  EXPECT_EQ(status.state(), console::STATE_RUNNING);
  EXPECT_FALSE(status.has_tramel_info());
  // Reading an unset submessage returns its default instance, so chained getters need no presence
  // check, but only the has_ call tells absent from zero.
  EXPECT_EQ(status.tramel_info().system_log_state(), console::TRAMEL_SYSTEM_LOG_STATE_UNSPECIFIED);
  EXPECT_FALSE(status.has_backup_restore_info());
  EXPECT_EQ(status.settings().name(), "");

  // Both console_ips members on the wire: the last wins. A reserved number
  // (9) is kept undecoded and written again.
  std::string networking = Bytes({0x22, 0x00, 0x2a, 0x03, 0x0a, 0x01, 'x', 0x48, 0x07});
  // The bytes split into field 4 with length 0, field 5 holding "x" in its own field 1, and field
  // 9 with the varint 7.
  auto net = Decode<console::Networking>(networking);
  EXPECT_EQ(net.console_ips_case(), console::Networking::kClientConsoleIps);
  EXPECT_EQ(net.client_console_ips().local_ip(), "x");
  console::Networking copy = net;
  // The unknown field must survive a copy as well as a decode. The search leaves open where in the
  // output it is written.
  EXPECT_NE(Encode(copy).find(Bytes({0x48, 0x07})), std::string::npos);

  // A removal item with its empty payload differs from one without payload.
  auto item = Decode<console::DeviceResponseItem>(Bytes({0x32, 0x00}));
  // 0x32 0x00 is field 6 with length 0, which alone is enough to select the oneof member.
  EXPECT_EQ(item.payload_case(), console::DeviceResponseItem::kRemovePayload);
  EXPECT_EQ(Decode<console::DeviceResponseItem>("").payload_case(), console::DeviceResponseItem::PAYLOAD_NOT_SET);

  // An unlisted enum number stays in the record and is written unchanged.
  auto space = Decode<sv2::Space>(Bytes({0x10, 0x0a}));
  // Field 2 holds 10, a number with no name in SpaceState.
  EXPECT_EQ(static_cast<int>(space.state()), 10);
  EXPECT_EQ(Encode(space), Bytes({0x10, 0x0a}));
  EXPECT_EQ(EnumString(space.state()), "10");

  auto settings = Decode<sv1::StorageSettingsResponse>("");
  // Three states are told apart: no wrapper means unknown, while the empty wrapper decoded next
  // means present and false.
  EXPECT_FALSE(settings.has_is_configured());
  settings = Decode<sv1::StorageSettingsResponse>(Bytes({0x12, 0x00}));
  ASSERT_TRUE(settings.has_is_configured());
  EXPECT_FALSE(settings.is_configured().value());

  norvi::core::speed_test::v1::Result result;
  // Ten billion is above 2^32, so a 32-bit field or conversion would lose the value.
  result.set_download_bits_per_second(10'000'000'000ULL);
  auto back = Decode<norvi::core::speed_test::v1::Result>(Encode(result));
  EXPECT_EQ(back.download_bits_per_second(), 10'000'000'000ULL);
  EXPECT_FALSE(back.has_start_time());

  // ssd_lifespan_percent is field 8 of DiskSmartStatus; 7 is the bad-sector count.
  auto smart = Decode<sv1::DiskSmartStatus>(Bytes({0x38, 0x00}));
  // 0x38 is field 7 as a varint. The same two bytes set the lifespan in FlashSmartStatus, so the
  // two layouts must not be swapped.
  EXPECT_TRUE(smart.has_hdd_bad_sector_count());
  EXPECT_FALSE(smart.has_ssd_lifespan_percent());
  EXPECT_TRUE(Decode<sv1::FlashSmartStatus>(Bytes({0x38, 0x00})).has_ssd_lifespan_percent());

  // A failure reply holding too_large: the rate-limit getters read zero.
  auto failure = Decode<common::SystemLogsErrorResponse>(Bytes({0x2a, 0x00}));
  // 0x2a 0x00 selects the oneof member with an empty payload.
  EXPECT_EQ(failure.data_case(), common::SystemLogsErrorResponse::kTooLarge);
  EXPECT_FALSE(failure.has_rate_limit());
  EXPECT_EQ(failure.rate_limit().retry_after_seconds(), 0);
}

TEST(ContractWire, MalformedInputIsAnErrorAndLeavesTheMessageEmpty) {
  sv2::DiskStateResponse reply;
  // Gives the message old content, so the first failing decode shows that it is cleared rather
  // than left as it was.
  reply.add_slot()->set_index(3);
  // In order: a length of 5 with one byte left, a tag with no length, a varint whose continuation
  // bit promises a missing byte, and a tag with wire type 7, which does not exist.
  const std::string bad[] = {Bytes({0x0a, 0x05, 0x08}), Bytes({0x0a}), Bytes({0x08, 0x80}), Bytes({0x07})};
  for (const auto& b : bad) {
    try {
      Decode(b, reply);
      // Reached only when Decode does not throw; FAIL then ends the test.
      FAIL() << "decoded malformed input";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
    EXPECT_EQ(reply.slot_size(), 0);
  }
}

TEST(ContractJson, DecodesLowerCamelNamesEnumNamesAndDefaults) {
  // Covers the forms protobuf JSON accepts: an enum by name or by number, a timestamp as an RFC
  // 3339 string, and a 64-bit integer as a quoted string, since JSON readers often hold numbers as
  // doubles.
  auto status = FromJson<console::ConsoleStatusResponse>(R"({
    "state": "STATE_RUNNING",
    "startupTime": "2024-01-02T03:04:05Z",
    "settings": {"name": "Console", "isLocating": false},
    "networking": {"mac": "aa:bb:cc:dd:ee:ff", "clientConsoleIps": {"localIp": "10.0.0.2"}},
    "backupRestoreInfo": {"state": "BACKUP_RESTORE_STATE_IN_PROGRESS"},
    "tramelInfo": {"systemLogState": 1},
    "lastSpeedTestResult": {"downloadBitsPerSecond": "10000000000"}
  })");
  EXPECT_EQ(status.state(), console::STATE_RUNNING);
  EXPECT_EQ(status.startup_time().seconds(), 1704164645);
  EXPECT_EQ(status.settings().name(), "Console");
  // The key is present with the value false, so presence must be kept even though the value is the
  // default.
  EXPECT_TRUE(status.settings().has_is_locating());
  EXPECT_EQ(status.networking().mac(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(status.backup_restore_info().state(), console::BACKUP_RESTORE_STATE_IN_PROGRESS);
  EXPECT_FALSE(status.backup_restore_info().has_progress());
  EXPECT_EQ(status.tramel_info().system_log_state(), console::TRAMEL_SYSTEM_LOG_STATE_ENABLED);
  EXPECT_EQ(status.last_speed_test_result().download_bits_per_second(), 10'000'000'000ULL);
  EXPECT_FALSE(status.has_console_group());

  // Schema names are accepted too; unknown keys are skipped unless strict.
  auto event = FromJson<fs::ProtocolEvent>(
      R"({"protocol":"PROTOCOL_SMB","samba":{"user":"alice","operation":"VFS_OPERATION_CONNECT","succeeded":true,"path":"IPC$"},"later_field":1})");
  EXPECT_EQ(event.samba().user(), "alice");
  EXPECT_EQ(event.samba().operation(), fs::VFS_OPERATION_CONNECT);
  // The second argument turns on strict mode. The unknown key is the only content, so it must be
  // what causes the error.
  EXPECT_THROW(FromJson<fs::ProtocolEvent>(R"({"later_field":1})", true), vask::errors::Error);

  auto slot = FromJson<sv2::SlotDisk>(R"({"index":1,"state":"SLOT_STATE_EMPTY_SLOT"})");
  EXPECT_FALSE(slot.has_disk());
  EXPECT_EQ(slot.disk().device(), "");
}

TEST(ContractJson, EncodesLowerCamelAndLeavesZeroValuesOut) {
  // No field is set, so not even a default value is written.
  EXPECT_EQ(ToJson(sv2::DiskSmartAttrSSD()), "{}");
  sv2::DiskSmartAttrSSD ssd;
  // This field tracks presence, so an explicit zero must appear in the output, unlike a plain
  // field left at zero.
  ssd.set_lifespan(0);
  ssd.set_lifespan_percent(255);
  // Both sides are parsed first, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(ToJson(ssd)), nlohmann::json::parse(R"({"lifespanPercent":255,"lifespan":0})"));

  common::SystemLogsRateLimitResponse rate;
  rate.set_retry_after_seconds(60);
  EXPECT_EQ(ToJson(rate), R"({"retryAfterSeconds":60})");

  sv2::Space space;
  // With no name for 10, the JSON must carry the bare number instead of dropping the field.
  space.set_state(static_cast<sv2::SpaceState>(10));
  space.set_type(sv2::SPACE_TYPE_DATA);
  EXPECT_EQ(nlohmann::json::parse(ToJson(space)), nlohmann::json::parse(R"({"state":10,"type":"SPACE_TYPE_DATA"})"));
}

TEST(ContractJson, BadJsonIsAnInvalidError) {
  // In order: an unfinished object, a string that is not a timestamp, an array where an object is
  // needed, and a boolean for an enum.
  const char* bad[] = {"{", R"({"startupTime":"yesterday"})", "[1]", R"({"state":true})"};
  for (const char* b : bad) {
    try {
      FromJson<console::ConsoleStatusResponse>(b);
      FAIL() << b;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << b;
    }
  }
  // An enum name from a newer peer reads as the default, or fails when strict.
  EXPECT_EQ(FromJson<console::ConsoleStatusResponse>(R"({"state":"STATE_NOPE"})").state(),
            console::STATE_UNSPECIFIED);
  EXPECT_THROW(FromJson<console::ConsoleStatusResponse>(R"({"state":"STATE_NOPE"})", true), vask::errors::Error);
}

TEST(ContractPlainJson, SchemaKeysNumbersAndPresentOptionals) {
  // ToPlainJson differs from ToJson: keys keep their schema spelling, enums are numbers, and
  // well-known types such as Timestamp are written as ordinary messages.
  common::SystemLogEntry entry;
  entry.set_site_id("");
  entry.set_component(common::COMPONENT_TYPE_SUNDREL);
  entry.set_type("pool_created");
  entry.mutable_timestamp()->set_seconds(5);
  (*entry.mutable_data()->mutable_fields())["pool"].set_string_value("p1");
  auto got = nlohmann::json::parse(ToPlainJson(entry));
  // The empty string is present because the optional field was set explicitly.
  EXPECT_EQ(got["site_id"], "");
  EXPECT_EQ(got["component"], 8);
  EXPECT_EQ(got["type"], "pool_created");
  // An object with seconds, not a date string; the zero nanos are left out.
  EXPECT_EQ(got["timestamp"], nlohmann::json::parse(R"({"seconds":5})"));
  EXPECT_EQ(got["data"]["fields"]["pool"]["string_value"], "p1");
  // Uses contains() because operator[] on a mutable JSON object would insert a null for a missing
  // key.
  EXPECT_FALSE(got.contains("version"));
  EXPECT_FALSE(got.contains("severity"));
  EXPECT_EQ(ToPlainJson(common::SystemLogsRequest()), "{}");
}

TEST(ContractText, OneLineTextForm) {
  EXPECT_EQ(Text(common::SystemLogsSuccessResponse()), "");
  common::SystemLogEntry entry;
  entry.set_component(common::COMPONENT_TYPE_SUNDREL);
  // Text shows the enum by name, where the plain JSON form shows its number.
  EXPECT_NE(Text(entry).find("COMPONENT_TYPE_SUNDREL"), std::string::npos);
  common::SystemLogsSuccessResponse ok;
  // Uses a nested message, which the usual multi-line text format would spread over several lines.
  ok.mutable_data()->set_failed_count(2);
  std::string text = Text(ok);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("failed_count: 2"), std::string::npos);
}

}  // namespace
}  // namespace sundrel::contracts
