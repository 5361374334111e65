/*
 * Makes and removes the mounts that a ScratchMount stands for. Both factories ask NoPrivateMounts
 * first, then make the folder and mount, and hand a failed step back as the reason. An empty
 * reason is the sole mark of a live mount, and the destructor relies on it to decide whether to
 * unmount.
 */
#include "platform/testing/scratch_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/testing/sandbox_env.h"

namespace sundrel::platform::testing {

namespace fs = std::filesystem;

namespace {

// Why no file system may be mounted in this process; empty when one may.
// In CI the sandbox must be there, as for every sandbox test.
std::string NoPrivateMounts() {
  if (State().active) return "";
  const std::string why = "sandbox unavailable: " + State().unavailable_reason;
  // ADD_FAILURE does not leave the function, so the caller still gets the reason.
  if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << why;
  return why;
}

}  // namespace

ScratchMount ScratchMount::Tmpfs(const std::string& at, const std::string& options) {
  if (std::string why = NoPrivateMounts(); !why.empty()) return {at, "", why};
  fs::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return {at, "", "mount tmpfs (" + options + "): " + std::strerror(errno)};
  }
  return {at, "", ""};
}

ScratchMount ScratchMount::Image(const std::string& at, unsigned size_kib, const std::vector<std::string>& mkfs_args,
                                 const std::string& options) {
  if (std::string why = NoPrivateMounts(); !why.empty()) return {at, "", why};
  fs::create_directories(at);
  // For "/t/disk" the image is "/t/disk.img": inside the folder, the mount would hide it.
  const std::string image = fs::path(at).parent_path() / (fs::path(at).filename().string() + ".img");
  std::vector<std::string> mkfs = {"mke2fs", "-q", "-F"};
  mkfs.insert(mkfs.end(), mkfs_args.begin(), mkfs_args.end());
  // A size of 1024 becomes "1024k", which mke2fs reads as KiB.
  mkfs.insert(mkfs.end(), {image, std::to_string(size_kib) + "k"});
  if (RunResult r = RunProgram(mkfs); r.exit_code != 0) {
    fs::remove(image);
    return {at, "", "mke2fs: exit " + std::to_string(r.exit_code) + ": " + r.err};
  }
  std::vector<std::string> mount = {"mount", "-o", options.empty() ? "loop" : "loop," + options, image, at};
  if (RunResult r = RunProgram(mount); r.exit_code != 0) {
    // The object returned here carries no image name, so its destructor would leave the file
    // behind.
    fs::remove(image);
    return {at, "", "mount image: exit " + std::to_string(r.exit_code) + ": " + r.err};
  }
  return {at, image, ""};
}

ScratchMount::ScratchMount(ScratchMount&& other) noexcept
    : at_(std::move(other.at_)), image_(std::move(other.image_)), reason_(std::move(other.reason_)) {
  // A non-empty reason makes Mounted() false, so the source's destructor does not unmount what the
  // new object now owns.
  other.reason_ = "moved";
  other.image_.clear();
}

ScratchMount::~ScratchMount() {
  // The loop device of an image goes with its last unmount (autoclear).
  if (Mounted()) ::umount2(at_.c_str(), MNT_DETACH);
  if (!image_.empty()) {
    // The error_code form reports failure without throwing, as a destructor must not throw.
    std::error_code ec;
    fs::remove(image_, ec);
  }
}

}  // namespace sundrel::platform::testing
