#include "platform/zdcd/encrypted_folders.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/zdcd/ecryptfs_bind.h"
#include "platform/zdcd/gocryptfs.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {
namespace {

namespace errs = vask::errors;
using json = nlohmann::json;

constexpr const char* kSubFolders[] = {".data", ".trashcan", ".uploads"};

bool Real(const Options& o) { return o.gocryptfs || o.ecryptfs_binds; }

void Unmount(const Tree& tree, const Options& options, json& mounts, const std::string& point) {
  if (!mounts.contains(point)) return;
  if (Real(options)) UnbindPoint(tree, point);
  mounts.erase(point);
}

}  // namespace

void MountEncryptedFolder(const Tree& tree, const Options& options, json& mounts, const std::string& lower_rel,
                          const std::string& point_rel, const std::string& password, int type, bool read_only) {
  if (point_rel.empty()) throw errs::Error(errs::Kind::kInvalid, "the root cannot be a mount point");
  if (mounts.contains(point_rel)) {
    throw errs::Newf(errs::Kind::kConflict, "{} is mounted already", tree.Abs(point_rel));
  }
  tree.MakeDirs(point_rel, 0700);
  std::string fs = "recorded";
  if (options.gocryptfs) {
    read_only = read_only || FolderReadOnly(tree, lower_rel);
    GocryptfsMount(tree, lower_rel, point_rel, password, read_only);
    fs = "gocryptfs";
  } else if (options.ecryptfs_binds) {
    BindLowerOnPoint(tree, lower_rel, point_rel);
    fs = "bind";
  }
  mounts[point_rel] = {{"source", lower_rel}, {"kind", "ecryptfs"}, {"type", type}, {"fs", fs}, {"readonly", read_only}};
}

bool IsEncryptedDriveFolder(const Tree& tree, const std::string& rel) { return tree.IsDir(JoinRel(rel, ".encrypted")); }

bool IsSnapshotFolder(const std::string& rel) { return rel.find("/.snapshot/") != std::string::npos; }

void UnlockDriveFolder(const Tree& tree, const Options& options, json& mounts, const std::string& rel,
                       const std::string& password, int type) {
  std::string point = JoinRel(rel, ".unencrypted");
  if (mounts.contains(point)) return;
  // Unlocking never initialises: only an encryption does that, by its mount.
  if (options.gocryptfs && !GocryptfsInitialised(tree, JoinRel(rel, ".encrypted"))) {
    throw errs::Newf(errs::Kind::kInvalid, "{} is not an encrypted drive", tree.Abs(rel));
  }
  bool snapshot = IsSnapshotFolder(rel);
  MountEncryptedFolder(tree, options, mounts, JoinRel(rel, ".encrypted"), point, password, type, snapshot);
  std::vector<std::string> bound;
  try {
    for (const char* sub : kSubFolders) {
      if (snapshot && std::string_view(sub) != ".data") continue;
      std::string from = JoinRel(point, sub), to = JoinRel(rel, sub);
      if (!tree.IsDir(from) || !tree.IsDir(to)) continue;
      if (Real(options)) BindLowerOnPoint(tree, from, to);
      mounts[to] = {{"source", from}, {"kind", "ecryptfs"}, {"type", type}, {"fs", "bind"}};
      bound.push_back(to);
    }
  } catch (...) {
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
      try {
        Unmount(tree, options, mounts, *it);
      } catch (const std::exception&) {
        // left for a reset
      }
    }
    try {
      Unmount(tree, options, mounts, point);
    } catch (const std::exception&) {
      // left for a reset
    }
    throw;
  }
}

void LockDriveFolder(const Tree& tree, const Options& options, json& mounts, const std::string& rel) {
  for (const char* sub : kSubFolders) Unmount(tree, options, mounts, JoinRel(rel, sub));
  Unmount(tree, options, mounts, JoinRel(rel, ".unencrypted"));
}

}  // namespace sundrel::platform::zdcd
