#include "internal/contracts/bindings.h"

#include <zlib.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

// The schemas mark some fields and values deprecated; naming them here is not a use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/google/type/latlng.pb.h"
#include "proto/norvi/core/application/v1/api.pb.h"
#include "proto/norvi/core/application/v1/types.pb.h"
#include "proto/norvi/core/cloud_proxy/v1/api.pb.h"
#include "proto/norvi/core/cloud_proxy/v1/types.pb.h"
#include "proto/norvi/core/common/v1/systemlog.pb.h"
#include "proto/norvi/core/common/v1/types.pb.h"
#include "proto/norvi/core/console/v1/api.pb.h"
#include "proto/norvi/core/console/v1/device.pb.h"
#include "proto/norvi/core/console/v1/device_tags.pb.h"
#include "proto/norvi/core/console/v1/types.pb.h"
#include "proto/norvi/core/speed_test/v1/api.pb.h"
#include "proto/norvi/core/speed_test/v1/types.pb.h"
#include "proto/norvi/firmware/accessory/v1/api.pb.h"
#include "proto/norvi/firmware/accessory/v1/expansion.pb.h"
#include "proto/norvi/firmware/accessory/v1/peripheral.pb.h"
#include "proto/norvi/firmware/file_service/v1/api.pb.h"
#include "proto/norvi/firmware/file_service/v1/types.pb.h"
#include "proto/norvi/firmware/hardware/v1/api.pb.h"
#include "proto/norvi/firmware/hardware/v1/psu.pb.h"
#include "proto/norvi/firmware/storage/v1/api.pb.h"
#include "proto/norvi/firmware/storage/v1/disk.pb.h"
#include "proto/norvi/firmware/storage/v1/flash.pb.h"
#include "proto/norvi/firmware/storage/v1/raid.pb.h"
#include "proto/norvi/firmware/storage/v1/sdcard.pb.h"
#include "proto/norvi/firmware/storage/v1/space.pb.h"
#include "proto/norvi/firmware/storage/v1/stats.pb.h"
#include "proto/norvi/firmware/storage/v2/api.pb.h"
#include "proto/norvi/firmware/storage/v2/cache.pb.h"
#include "proto/norvi/firmware/storage/v2/device.pb.h"
#include "proto/norvi/firmware/storage/v2/disk.pb.h"
#include "proto/norvi/firmware/storage/v2/filesystem.pb.h"
#include "proto/norvi/firmware/storage/v2/pool.pb.h"
#include "proto/norvi/firmware/storage/v2/raid.pb.h"
#include "proto/norvi/firmware/storage/v2/sdcard.pb.h"
#include "proto/norvi/firmware/storage/v2/setting.pb.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "proto/norvi/firmware/storage/v2/space.pb.h"
#include "proto/norvi/firmware/storage/v2/stats.pb.h"
#pragma GCC diagnostic pop
#include "vask/errors/error.h"

namespace sundrel::contracts {

namespace pb = google::protobuf;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

constexpr std::array<std::string_view, 39> kFiles = {
    "proto/norvi/core/common/v1/types.proto",
    "proto/norvi/core/common/v1/systemlog.proto",
    "proto/google/type/latlng.proto",
    "proto/norvi/core/application/v1/types.proto",
    "proto/norvi/core/application/v1/api.proto",
    "proto/norvi/core/speed_test/v1/types.proto",
    "proto/norvi/core/speed_test/v1/api.proto",
    "proto/norvi/core/console/v1/device.proto",
    "proto/norvi/core/console/v1/device_tags.proto",
    "proto/norvi/core/console/v1/types.proto",
    "proto/norvi/core/console/v1/api.proto",
    "proto/norvi/core/cloud_proxy/v1/types.proto",
    "proto/norvi/core/cloud_proxy/v1/api.proto",
    "proto/norvi/firmware/storage/v2/stats.proto",
    "proto/norvi/firmware/storage/v2/device.proto",
    "proto/norvi/firmware/storage/v2/disk.proto",
    "proto/norvi/firmware/storage/v2/sdcard.proto",
    "proto/norvi/firmware/storage/v2/slot.proto",
    "proto/norvi/firmware/storage/v2/raid.proto",
    "proto/norvi/firmware/storage/v2/filesystem.proto",
    "proto/norvi/firmware/storage/v2/pool.proto",
    "proto/norvi/firmware/storage/v2/cache.proto",
    "proto/norvi/firmware/storage/v2/space.proto",
    "proto/norvi/firmware/storage/v2/setting.proto",
    "proto/norvi/firmware/storage/v2/api.proto",
    "proto/norvi/firmware/hardware/v1/psu.proto",
    "proto/norvi/firmware/hardware/v1/api.proto",
    "proto/norvi/firmware/accessory/v1/expansion.proto",
    "proto/norvi/firmware/accessory/v1/peripheral.proto",
    "proto/norvi/firmware/accessory/v1/api.proto",
    "proto/norvi/firmware/storage/v1/stats.proto",
    "proto/norvi/firmware/storage/v1/space.proto",
    "proto/norvi/firmware/storage/v1/disk.proto",
    "proto/norvi/firmware/storage/v1/flash.proto",
    "proto/norvi/firmware/storage/v1/raid.proto",
    "proto/norvi/firmware/storage/v1/sdcard.proto",
    "proto/norvi/firmware/storage/v1/api.proto",
    "proto/norvi/firmware/file_service/v1/types.proto",
    "proto/norvi/firmware/file_service/v1/api.proto",
};

// Touching one type of every file links its generated code into the program
// (static libraries drop unreferenced objects) and builds it in the pool.
void TouchGeneratedFiles() {
  namespace core = norvi::core;
  namespace fw = norvi::firmware;
  (void)core::common::v1::ReleaseChannel_descriptor();
  (void)core::common::v1::SystemLogsRequest::descriptor();
  (void)google::type::LatLng::descriptor();
  (void)core::application::v1::Application::descriptor();
  (void)core::application::v1::ApplicationsRequest::descriptor();
  (void)core::speed_test::v1::Provider::descriptor();
  (void)core::speed_test::v1::RunTestRequest::descriptor();
  (void)core::console::v1::Device::descriptor();
  (void)core::console::v1::DeviceTag::descriptor();
  (void)core::console::v1::Settings::descriptor();
  (void)core::console::v1::ConsoleStatusResponse::descriptor();
  (void)core::cloud_proxy::v1::FirmwareLinks::descriptor();
  (void)core::cloud_proxy::v1::TramelSystemLogsRequest::descriptor();
  (void)fw::storage::v2::IOStat::descriptor();
  (void)fw::storage::v2::DeviceIdentifier::descriptor();
  (void)fw::storage::v2::Disk::descriptor();
  (void)fw::storage::v2::SDCard::descriptor();
  (void)fw::storage::v2::SlotDisk::descriptor();
  (void)fw::storage::v2::Raid::descriptor();
  (void)fw::storage::v2::FilesystemInfo::descriptor();
  (void)fw::storage::v2::Pool::descriptor();
  (void)fw::storage::v2::Cache::descriptor();
  (void)fw::storage::v2::Space::descriptor();
  (void)fw::storage::v2::StorageSetting::descriptor();
  (void)fw::storage::v2::DiskStateRequest::descriptor();
  (void)fw::hardware::v1::Psu::descriptor();
  (void)fw::hardware::v1::PsuStateRequest::descriptor();
  (void)fw::accessory::v1::StorageExpansion::descriptor();
  (void)fw::accessory::v1::Peripheral::descriptor();
  (void)fw::accessory::v1::PeripheralStateRequest::descriptor();
  (void)fw::storage::v1::IOStat::descriptor();
  (void)fw::storage::v1::Space::descriptor();
  (void)fw::storage::v1::Disk::descriptor();
  (void)fw::storage::v1::Flash::descriptor();
  (void)fw::storage::v1::Raid::descriptor();
  (void)fw::storage::v1::SDCard::descriptor();
  (void)fw::storage::v1::SpaceStateRequest::descriptor();
  (void)fw::file_service::v1::ProtocolEvent::descriptor();
  (void)fw::file_service::v1::FileServiceEventRequest::descriptor();
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw vask::errors::Internal("gzip init failed");
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw vask::errors::Internal("gzip descriptor failed");
  return out;
}

// One compressed descriptor per file, made on first use and kept for the life
// of the process; the once-flag makes concurrent first callers wait.
struct CompressedFile {
  std::once_flag once;
  std::string bytes;
};

const std::string& CompressedDescriptor(const pb::FileDescriptor& file) {
  static std::mutex mu;
  static std::map<const pb::FileDescriptor*, std::unique_ptr<CompressedFile>> files;
  CompressedFile* entry;
  {
    std::lock_guard lock(mu);
    auto& slot = files[&file];
    if (!slot) slot = std::make_unique<CompressedFile>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] {
    pb::FileDescriptorProto proto;
    file.CopyTo(&proto);
    file.CopyJsonNameTo(&proto);
    std::string raw;
    proto.SerializeToString(&raw);
    entry->bytes = Gzip(raw);
  });
  return entry->bytes;
}

nlohmann::json PlainValue(const pb::Message& m, const pb::FieldDescriptor& f, int index);

nlohmann::json PlainMessage(const pb::Message& m) {
  nlohmann::json out = nlohmann::json::object();
  const pb::Reflection& r = *m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r.ListFields(m, &fields);  // only fields that are set or present, in number order
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_map()) {
      nlohmann::json map = nlohmann::json::object();
      const pb::FieldDescriptor* key = f->message_type()->map_key();
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      for (int i = 0; i < r.FieldSize(m, f); ++i) {
        const pb::Message& entry = r.GetRepeatedMessage(m, f, i);
        nlohmann::json k = PlainValue(entry, *key, -1);
        std::string key_text = k.is_string() ? k.get<std::string>() : k.dump();
        map[key_text] = PlainValue(entry, *value, -1);
      }
      out[f->name()] = std::move(map);
    } else if (f->is_repeated()) {
      nlohmann::json list = nlohmann::json::array();
      for (int i = 0; i < r.FieldSize(m, f); ++i) list.push_back(PlainValue(m, *f, i));
      out[f->name()] = std::move(list);
    } else {
      out[f->name()] = PlainValue(m, *f, -1);
    }
  }
  return out;
}

nlohmann::json PlainValue(const pb::Message& m, const pb::FieldDescriptor& f, int i) {
  const pb::Reflection& r = *m.GetReflection();
  const bool rep = i >= 0;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return rep ? r.GetRepeatedInt32(m, &f, i) : r.GetInt32(m, &f);
    case pb::FieldDescriptor::CPPTYPE_INT64: return rep ? r.GetRepeatedInt64(m, &f, i) : r.GetInt64(m, &f);
    case pb::FieldDescriptor::CPPTYPE_UINT32: return rep ? r.GetRepeatedUInt32(m, &f, i) : r.GetUInt32(m, &f);
    case pb::FieldDescriptor::CPPTYPE_UINT64: return rep ? r.GetRepeatedUInt64(m, &f, i) : r.GetUInt64(m, &f);
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r.GetRepeatedDouble(m, &f, i) : r.GetDouble(m, &f);
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return rep ? r.GetRepeatedFloat(m, &f, i) : r.GetFloat(m, &f);
    case pb::FieldDescriptor::CPPTYPE_BOOL: return rep ? r.GetRepeatedBool(m, &f, i) : r.GetBool(m, &f);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r.GetRepeatedEnumValue(m, &f, i) : r.GetEnumValue(m, &f);
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return rep ? r.GetRepeatedString(m, &f, i) : r.GetString(m, &f);
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return PlainMessage(rep ? r.GetRepeatedMessage(m, &f, i) : r.GetMessage(m, &f));
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> SchemaFiles() { return kFiles; }

std::vector<const pb::FileDescriptor*> RegisterAll() {
  TouchGeneratedFiles();
  std::vector<const pb::FileDescriptor*> out;
  out.reserve(kFiles.size());
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (std::string_view name : kFiles) {
    const pb::FileDescriptor* file = pool->FindFileByName(std::string(name));
    if (file == nullptr) throw vask::errors::Internal(fmt::format("schema file {} is not registered", name));
    out.push_back(file);
  }
  return out;
}

std::string EnumString(const pb::EnumDescriptor& descriptor, int number) {
  const pb::EnumValueDescriptor* v = descriptor.FindValueByNumber(number);
  return v != nullptr ? v->name() : std::to_string(number);
}

std::string Encode(const pb::Message& message) {
  std::string out;
  if (!message.SerializeToString(&out)) {
    throw vask::errors::Internal(fmt::format("encode {} failed", message.GetTypeName()));
  }
  return out;
}

void Decode(std::string_view bytes, pb::Message& message) {
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    message.Clear();
    throw vask::errors::Invalid(fmt::format("decode {}: malformed wire data", message.GetTypeName()));
  }
}

std::string ToJson(const pb::Message& message) {
  std::string out;
  pb::util::JsonPrintOptions options;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    throw vask::errors::Internal(
        fmt::format("encode {} as json: {}", message.GetTypeName(), status.message().as_string()));
  }
  return out;
}

void FromJson(std::string_view json, pb::Message& message, bool strict) {
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = !strict;
  message.Clear();
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &message, options);
  if (!status.ok()) {
    message.Clear();
    throw vask::errors::Invalid(
        fmt::format("decode {} from json: {}", message.GetTypeName(), status.message().as_string()));
  }
}

std::string ToPlainJson(const pb::Message& message) { return PlainMessage(message).dump(); }

std::string Text(const pb::Message& message) { return message.ShortDebugString(); }

LegacyDescriptor LegacyMessageDescriptor(const pb::Descriptor& descriptor) {
  std::vector<int> path;
  for (const pb::Descriptor* d = &descriptor; d != nullptr; d = d->containing_type()) {
    path.insert(path.begin(), d->index());
  }
  return {CompressedDescriptor(*descriptor.file()), std::move(path)};
}

LegacyDescriptor LegacyEnumDescriptor(const pb::EnumDescriptor& descriptor) {
  std::vector<int> path{descriptor.index()};
  for (const pb::Descriptor* d = descriptor.containing_type(); d != nullptr; d = d->containing_type()) {
    path.insert(path.begin(), d->index());
  }
  return {CompressedDescriptor(*descriptor.file()), std::move(path)};
}

}  // namespace sundrel::contracts
