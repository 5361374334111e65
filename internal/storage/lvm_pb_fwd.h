#pragma once

// Declarations of the firmware's storage v2 report messages, for headers
// that only pass them by reference; lvm_space_pool.h has the definitions.

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace norvi::firmware::storage::v2 {
class Space;
class SlotDisk;
}  // namespace norvi::firmware::storage::v2

namespace sundrel::storage {

namespace fwv2 = norvi::firmware::storage::v2;

template <typename T>
using PbList = google::protobuf::RepeatedPtrField<T>;

}  // namespace sundrel::storage
