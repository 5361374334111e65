#pragma once

// The schema files of the system event catalog, in the order they are
// registered: the base schemas (panel.proto, then sysevent.proto) before the
// first catalog file that imports them, then every catalog file in the byte
// order of its file name. Discovery (definitions.h) walks them in this order.

#include <vector>

#include <google/protobuf/descriptor.h>

namespace sundrel::sysevent {

// The package every event message and base schema belongs to.
inline constexpr const char* kPackage = "sundrel.sysevent";

// The registered catalog, base schemas included.
const std::vector<const google::protobuf::FileDescriptor*>& CatalogFiles();

// Orders `catalog_files` by file name and puts in front of each the files of
// the package it imports (depth first, in import order), each file once.
std::vector<const google::protobuf::FileDescriptor*> RegistrationOrder(
    std::vector<const google::protobuf::FileDescriptor*> catalog_files);

}  // namespace sundrel::sysevent
