#include "pkg/storage/file_system_type.h"

#include <mutex>

namespace sundrel::storage {
namespace {
// Written once at start-up; the lock only keeps a late reader well-defined.
std::mutex mu;
FileSystemType file_system_type;
}  // namespace

FileSystemType GetFileSystemType() {
  std::lock_guard lock(mu);
  return file_system_type;
}

void SetFileSystemType(const FileSystemType& type) {
  std::lock_guard lock(mu);
  file_system_type = type;
}

}  // namespace sundrel::storage
