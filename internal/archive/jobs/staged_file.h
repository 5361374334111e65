#pragma once

// The file of a finished archive, written in its folder under a temporary
// name and given its own name only once it is complete and on disk: a
// folder never holds a partial archive under the archive's name, whatever
// stopped its job (an error, a cancellation, a crash).
//
//   vask::files::UniqueFd dir(open(folder, O_DIRECTORY...));
//   jobs::StagedFile file(dir.Get(), 0660);
//   if (file.Fd() < 0) fail(file.OpenError());
//   ... write to file.Fd() ...
//   if (int err = file.Sync()) fail(err);
//   file.Close();
//   if (int err = file.Publish("name.zip")) fail(err);
//   if (int err = file.SyncFolder()) fail(err);
//
// Each step gives 0 or the errno of its failure, so each manager words its
// own errors. A file never published is removed when the StagedFile goes.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vask/files/fd.h"

namespace sundrel::archive::jobs {

// The temporary name; it ends in no archive suffix, so it never is one.
inline constexpr std::string_view kPartialName = ".archive.partial";

class StagedFile {
 public:
  // Creates (or truncates) the temporary file beneath the folder handle
  // `dir`, never through a link; `dir` outlives this object.
  StagedFile(int dir, mode_t mode);
  // Removes the temporary file unless it was published.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The open file; negative when it could not be made (see OpenError).
  int Fd() const { return file_.Get(); }
  int OpenError() const { return open_error_; }
  // fsync of the file.
  int Sync();
  // Closes the file; the errno of close(2).
  int Close();
  // Renames the temporary file to `name` in the folder.
  int Publish(const std::string& name);
  // fsync of the folder, which makes the rename last.
  int SyncFolder();

 private:
  int dir_;
  vask::files::UniqueFd file_;
  int open_error_ = 0;
  bool published_ = false;
};

}  // namespace sundrel::archive::jobs
