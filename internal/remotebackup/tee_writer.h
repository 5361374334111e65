#pragma once

// A file written by a `tee <path>` process of its own, fed through its
// standard input (its output discarded): the export logs of transfer jobs.
//
//   TeeWriter w("/var/log/exports/<run>/0.log");  // throws when tee cannot start
//   w.Write("line\n");
//   w.Close();  // throws when tee did not end well

#include <sys/types.h>

#include <string>
#include <string_view>

namespace sundrel::remotebackup {

class TeeWriter {
 public:
  // "start subprocess failed: tee: <reason>"; "get stdin pipe failed: ...".
  explicit TeeWriter(const std::string& path);
  ~TeeWriter();
  TeeWriter(const TeeWriter&) = delete;
  TeeWriter& operator=(const TeeWriter&) = delete;

  void Write(std::string_view s);
  // Once; "close writer failed: ...", "wait for subprocess failed: ...".
  void Close();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace sundrel::remotebackup
