#pragma once

// Declarations of the firmware's storage v2 report messages and the
// enumerations the conversions take by value, for headers that only pass
// them; their definitions are in proto/norvi/firmware/storage/v2/space.pb.h
// and slot.pb.h, which the sources that read them include.

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace norvi::firmware::storage::v2 {
class Space;
class SlotDisk;
class DiskInfo;
enum SpaceState : int;
enum SpaceIssueType : int;
enum FilesystemMountStatus : int;
enum CacheState : int;
enum CachePolicy : int;
enum RaidState : int;
enum SlotState : int;
enum DeviceHealthStatus : int;
}  // namespace norvi::firmware::storage::v2

namespace sundrel::storage {

namespace fwv2 = norvi::firmware::storage::v2;

template <typename T>
using PbList = google::protobuf::RepeatedPtrField<T>;

}  // namespace sundrel::storage
