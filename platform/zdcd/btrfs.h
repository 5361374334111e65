#pragma once

// The daemon stand-in's btrfs mode: each drive a subvolume, each drive quota
// a qgroup limit on it, so the kernel itself refuses writes past the quota
// ("disk quota exceeded"), and the usage the qgroup counts.
//
//   zdcd::LoopBtrfs pool(dir + "/pool.img", root + "/volume/pool-a", 512 << 20);  // needs root
//   opts.btrfs = true;   // the daemon now makes subvolumes below that folder
//
// Every operation works on handles opened beneath the daemon's tree, never
// on a path given to a tool. Errors are vask::errors::Error: kUnavailable
// when btrfs or loop devices cannot be used here, kInternal for the rest.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/zdcd/tree.h"

namespace sundrel::platform::zdcd {

// A fresh btrfs in an image file, mounted through a loop device on a folder
// (made when missing) with quotas enabled. The destructor unmounts it; the
// loop device goes with the last mount.
class LoopBtrfs {
 public:
  LoopBtrfs(std::string image, std::string mount_point, std::int64_t size_bytes);
  ~LoopBtrfs();
  LoopBtrfs(const LoopBtrfs&) = delete;
  LoopBtrfs& operator=(const LoopBtrfs&) = delete;

  const std::string& mount_point() const { return mount_point_; }

 private:
  std::string image_;
  std::string mount_point_;
  bool mounted_ = false;
};

// True when `rel` is the root of a btrfs subvolume.
bool IsSubvolume(const Tree& tree, const std::string& rel);

// Creates `rel` as a subvolume (its parents as plain folders); kConflict
// when something is there, kInvalid when the parent is not on a btrfs.
void CreateSubvolume(const Tree& tree, const std::string& rel);

// Sets the referenced-bytes limit of the subvolume's qgroup; none removes it.
void SetQgroupLimit(const Tree& tree, const std::string& rel, std::optional<std::int64_t> bytes);

// Bytes the subvolume's qgroup counts as referenced. The count moves at
// transaction commit; `commit_first` commits the pending writes before.
std::int64_t QgroupUsage(const Tree& tree, const std::string& rel, bool commit_first);

// Makes `dest` a snapshot of the subvolume `src` (its parents as plain
// folders), read-only unless `writable`; kConflict when something is there.
void SnapshotSubvolume(const Tree& tree, const std::string& src, const std::string& dest, bool writable);

// Whether the subvolume `rel` is read-only, and setting it. A read-only
// subvolume cannot be moved to another folder (its ".." would change).
bool SubvolumeReadOnly(const Tree& tree, const std::string& rel);
void SetSubvolumeReadOnly(const Tree& tree, const std::string& rel, bool read_only);

// Removes `rel` and all below it: every subvolume met is deleted whole,
// those nested in it first, and the rest as plain files. A read-only
// snapshot goes the same way. Off a btrfs it is Tree::RemoveAll.
void RemoveWithSubvolumes(const Tree& tree, const std::string& rel);

}  // namespace sundrel::platform::zdcd
