#include "internal/sysevent/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <google/protobuf/descriptor.pb.h>

namespace sundrel::sysevent {
namespace {

std::vector<std::string> Names(const std::vector<const google::protobuf::FileDescriptor*>& files) {
  std::vector<std::string> out;
  for (const auto* f : files) {
    out.push_back(f->name());
  }
  return out;
}

TEST(Catalog, BaseSchemasFirstThenCatalogFilesByName) {
  EXPECT_EQ(Names(CatalogFiles()), (std::vector<std::string>{
                                       "proto/sysevent/panel.proto",
                                       "proto/sysevent/sysevent.proto",
                                       "proto/sysevent/activity_fileActivity.proto",
                                       "proto/sysevent/activity_iscsi.proto",
                                       "proto/sysevent/activity_usbActivity.proto",
                                       "proto/sysevent/activity_userAccess.proto",
                                       "proto/sysevent/activity_userAndDriveManagement.proto",
                                       "proto/sysevent/settings_backups.proto",
                                       "proto/sysevent/settings_directoryIntegration.proto",
                                       "proto/sysevent/settings_driveEncryption.proto",
                                       "proto/sysevent/settings_fanMode.proto",
                                       "proto/sysevent/settings_fileServices.proto",
                                       "proto/sysevent/settings_m365TaskEncryption.proto",
                                       "proto/sysevent/settings_m365backups.proto",
                                       "proto/sysevent/settings_rsync.proto",
                                       "proto/sysevent/settings_sharedLinks.proto",
                                       "proto/sysevent/settings_snapshots.proto",
                                       "proto/sysevent/storage_dataScrubbing.proto",
                                       "proto/sysevent/storage_diskEnclosure.proto",
                                       "proto/sysevent/storage_drive.proto",
                                       "proto/sysevent/storage_driveSmartTest.proto",
                                       "proto/sysevent/storage_hotSpare.proto",
                                       "proto/sysevent/storage_ssdCache.proto",
                                       "proto/sysevent/storage_storagePool.proto",
                                   }));
  for (const auto* f : CatalogFiles()) {
    EXPECT_EQ(f->package(), kPackage) << f->name();
  }
  // Each catalog file makes sure of sysevent.proto (which brings panel.proto)
  // and then of panel.proto; the directory integration's events carry no
  // panel data and import sysevent.proto alone.
  for (std::size_t i = 2; i < CatalogFiles().size(); ++i) {
    const auto* f = CatalogFiles()[i];
    if (f->name() == "proto/sysevent/settings_directoryIntegration.proto") {
      ASSERT_EQ(f->dependency_count(), 1);
      EXPECT_EQ(f->dependency(0)->name(), "proto/sysevent/sysevent.proto");
      continue;
    }
    ASSERT_EQ(f->dependency_count(), 2) << f->name();
    EXPECT_EQ(f->dependency(0)->name(), "proto/sysevent/sysevent.proto") << f->name();
    EXPECT_EQ(f->dependency(1)->name(), "proto/sysevent/panel.proto") << f->name();
  }
}

// Every schema file in the folder must be part of the catalog, or its events
// would never be found.
TEST(Catalog, HoldsEverySchemaFileOfTheFolder) {
  const std::filesystem::path folder = std::filesystem::path(SUNDREL_SOURCE_DIR) / "proto/sysevent";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".proto") {
      on_disk.push_back("proto/sysevent/" + entry.path().filename().string());
    }
  }
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> listed = Names(CatalogFiles());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, on_disk);
}

TEST(Catalog, RegistrationOrderPutsImportsFirstAndEachFileOnce) {
  google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
  auto build = [&](const std::string& name, std::vector<std::string> deps) {
    google::protobuf::FileDescriptorProto proto;
    proto.set_name(name);
    proto.set_package(kPackage);
    proto.set_syntax("proto3");
    for (auto& d : deps) {
      proto.add_dependency(d);
    }
    const auto* f = pool.BuildFile(proto);
    EXPECT_NE(f, nullptr) << name;
    return f;
  };
  // Imports in the order the catalog files use: sysevent.proto, then panel.proto.
  const auto* zeta = build("z/storage_zeta.proto", {"proto/sysevent/sysevent.proto", "proto/sysevent/panel.proto"});
  const auto* alpha = build("z/activity_alpha.proto", {"proto/sysevent/sysevent.proto"});
  const auto* mid = build("z/settings_mid.proto", {"proto/sysevent/panel.proto"});
  EXPECT_EQ(Names(RegistrationOrder({zeta, mid, alpha})),
            (std::vector<std::string>{"proto/sysevent/panel.proto", "proto/sysevent/sysevent.proto",
                                      "z/activity_alpha.proto", "z/settings_mid.proto", "z/storage_zeta.proto"}));
}

}  // namespace
}  // namespace sundrel::sysevent
