#pragma once

// The files a transfer job is writing into a drive of this console, kept on
// disk beside the run's export logs while the job goes on. rclone writes
// local files in place under their final names, so a job cut off mid-file
// (the program killed, the job stopped) leaves a truncated file that looks
// like a copy. The record lets the job's own end, or a program started again
// after a crash, take away exactly what was in flight.
//
//   InFlightRecord rec(log_dir, run_id, i, drive_root, "backups/Office_Daily/Projects", src_folder);
//   rec.Begin();                  // before rclone starts
//   rec.Update({"big.bin"});      // each statistics line
//   rec.Completed("big.bin");     // rclone's "Copied (...)" line
//   rec.RemoveLeftovers(log);     // the job ended without finishing
//   ...
//   RemoveInterruptedFiles(log_dir, run_id, log);  // a stale run is failed

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

// One job's record: the destination folder as a drive root and a folder
// beneath it, the source folder, the names (relative to both folders) in
// flight, and when the job began.
//
// rclone reports its transfers only every statistics interval, so a file
// begun since the last report is in no list. A job that began (`started_ns`
// set) is therefore also searched for every regular file its destination
// folder holds that was changed since then and is not a whole copy of its
// source (see RemoveInterruptedFiles).
struct InFlightJob {
  std::string root;    // the destination drive's data folder
  std::string dir;     // the job's destination folder, relative to root
  std::string source;  // the job's source folder
  std::set<std::string> names;
  std::int64_t started_ns = 0;  // the system clock before rclone started; 0: unknown
};

class InFlightRecord {
 public:
  // Nothing is written until Begin or a name in flight.
  InFlightRecord(std::string log_dir, std::string run_id, std::size_t index, std::string root, std::string dir,
                 std::string source);
  // Records the job as begun now, before its rclone starts.
  void Begin();
  // The names of a statistics line's transfers, which are all that is in
  // flight then; written through when the set changed.
  void Update(const std::vector<std::string>& transferring);
  // A name rclone reported complete.
  void Completed(const std::string& name);
  // The job ended with its transfers done: the record goes.
  void Discard();
  // The job ended cut off: the names still in flight are removed at the
  // destination (see RemoveInterruptedFiles), then the record.
  std::vector<std::string> RemoveLeftovers(const vask::logger::Logger& log);

  const InFlightJob& Job() const { return job_; }
  // The first failed write, if any (the job goes on without its record).
  const std::string& WriteError() const { return last_error_; }

 private:
  void Write();
  std::string log_dir_, run_id_, file_, last_error_;
  InFlightJob job_;
  bool written_ = false, failed_ = false, begun_ = false;
};

// Takes away what the run's jobs left in flight, record by record, then the
// records. Each name is reached through folder handles opened beneath the
// destination's drive root with no link followed; only a regular file is
// removed, and it is kept when it proves to be a whole copy: its source,
// reached the same way beneath "/", is a regular file of the same size and
// modification time (rclone sets the time only once a copy is complete).
// Anything that cannot be proved whole is removed; the next run copies it
// again. A name that leaves its folder ("..", absolute) or meets a link is
// left alone. A record with its start also has the destination folder
// walked (folder handles, no link followed) for regular files changed since
// that start (a second earlier, for the file system's coarse clock) whose
// source is a regular file of another size or time: rclone was writing
// them. Files changed otherwise, or without such a source, are left alone.
// Returns the removed names, each as "<dir>/<name>".
std::vector<std::string> RemoveInterruptedFiles(const std::string& log_dir, const std::string& run_id,
                                                const vask::logger::Logger& log);

}  // namespace sundrel::remotebackup
