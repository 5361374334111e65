#pragma once

// A file system of its own under a test's folder: a tmpfs, or a small disk
// image (ext2 without birth times, ext4 with quotas), mounted in the
// sandbox's mount namespace so that nothing outside the test process ever
// sees it. Where the sandbox or the mount is unavailable the mount is not
// made and reason() says why, for the test to skip with.
//
//   ScratchMount m = ScratchMount::Tmpfs(dir, "size=64k");
//   if (!m.Mounted()) GTEST_SKIP() << m.reason();

#include <string>
#include <vector>

namespace sundrel::platform::testing {

class ScratchMount {
 public:
  // A tmpfs at `at` (made when missing) with the mount options given.
  static ScratchMount Tmpfs(const std::string& at, const std::string& options);
  // A disk image of `size_kib` made by `mke2fs` with the arguments given
  // ("-t", "ext2", "-I", "128"), kept beside `at` and mounted through a loop
  // device with the mount options given (may be empty).
  static ScratchMount Image(const std::string& at, unsigned size_kib, const std::vector<std::string>& mkfs_args,
                            const std::string& options = "");

  ScratchMount(ScratchMount&& other) noexcept;
  ScratchMount& operator=(ScratchMount&&) = delete;
  ~ScratchMount();  // unmounts, and removes the image

  bool Mounted() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return at_; }

 private:
  ScratchMount(std::string at, std::string image, std::string reason)
      : at_(std::move(at)), image_(std::move(image)), reason_(std::move(reason)) {}
  std::string at_, image_, reason_;
};

}  // namespace sundrel::platform::testing
