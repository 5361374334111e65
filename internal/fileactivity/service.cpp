/*
 * Turns reports about files and snapshots into activity rows and stores them in PostgreSQL from
 * one background thread. A Report method resolves paths and inodes on the caller's thread, builds
 * its rows and hands them to Push, which queues them under mu_. Run gathers queued rows into
 * batches, and HandleBatch sends system events before it inserts the rows. Errors while building a
 * row are logged rather than thrown. Stop sets stopping_, wakes both sides and joins the thread
 * once the queue is drained. Retention trims the table separately and does not touch the queue.
 */
#include "internal/fileactivity/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/model/uuid/uuid.h"
#include "internal/sysevent/report.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::fileactivity {

namespace {

using vask::errors::Error;
namespace db = vask::database;

class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    // Checks ready before sleeping and after each wake, so a condition that already holds returns
    // at once, even past the deadline.
    cv.wait_until(lock, deadline, ready);
  }
};

// The lexical clean of a path: doubled separators, "." and ".." elements
// and a trailing separator go.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // /a//b/../c/ becomes /a/c/ here, and the loop below then removes the trailing separator; a bare
  // / is kept by the size test.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

struct Status {
  bool is_dir = false;
  std::uint64_t ino = 0;
};

Status StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Any stat failure is reported as kNotFound; the text of errno in the message tells the cases
    // apart.
    throw Error(vask::errors::Kind::kNotFound, fmt::format("stat file failed: stat {}: {}", path, std::strerror(errno)));
  }
  return {S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_ino)};
}

// Works on text alone and expects a cleaned path: /docs/a.txt gives /docs, /a.txt gives / and a
// bare name gives the current directory.
std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Marshal(const google::protobuf::MessageLite& m) {
  std::string out;
  if (!m.SerializeToString(&out)) throw Error(vask::errors::Kind::kInternal, "marshal data failed: cannot encode payload");
  return out;
}

// The part every row has: when, who, what, and the item with the drive that
// holds it.
template <class File>
FileActivity ItemRow(Time now, const std::string& user, Action action, std::int32_t sub_action, const File& drive,
                     const std::string& path, bool is_dir, std::uint64_t ino, std::uint64_t dir_ino) {
  // The ID, payload and previous location are not set here. The database supplies the ID, and
  // callers add the rest where the action has it.
  FileActivity row;
  row.CreatedAt = now;
  row.UserID = user;
  row.Action = action;
  row.SubAction = sub_action;
  row.IsSharedDrive = drive.IsSharedDrive;
  row.DriveID = drive.DriveID;
  row.RootType = drive.RootType;
  row.Path = path;
  row.IsDir = is_dir;
  row.Ino = ino;
  row.DirIno = dir_ino;
  return row;
}

bool IsUUID(const std::string& text) { return model::Uuid::Parse(text).has_value(); }

}  // namespace

std::shared_ptr<Clock> SteadyClock() { return std::make_shared<Steady>(); }

// Where a path lies: its drive, the data or trash root, and the path inside that root. fullPath
// keeps the cleaned path on disk, from which the parent directory is found.
struct Service::DriveFile {
  bool IsSharedDrive = false;
  std::string DriveID;
  fileactivity::RootType RootType = ROOT_TYPE_UNSPECIFIED;
  std::string Path;
  std::string fullPath;
};

struct Service::DriveFileWithInfo {
  DriveFile file;
  Status info;
};

std::shared_ptr<Service> Service::New(std::shared_ptr<vask::database::DB> db, vask::logger::Logger logger,
                                      std::int64_t activity_count_limit,
                                      std::shared_ptr<access::DirectoryClient> directory, Options options) {
  // The constructor is called directly, without make_shared, and the thread starts after it
  // returns, so Run sees a fully built object.
  std::shared_ptr<Service> s(
      new Service(std::move(db), std::move(logger), activity_count_limit, std::move(directory), std::move(options)));
  // The thread holds a plain pointer on purpose: a shared_ptr would keep the service alive for as
  // long as Run waits, and the destructor that stops it would not run.
  s->writer_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

Service::Service(std::shared_ptr<vask::database::DB> db, vask::logger::Logger logger, std::int64_t limit,
                 std::shared_ptr<access::DirectoryClient> directory, Options options)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      drives_(db_),
      activity_count_limit_(limit),
      nlpgo_(std::move(directory)),
      options_(std::move(options)),
      user_full_names_(kNameCacheSize, kNameCacheTTL, [this] { return options_.clock->Now(); }),
      drive_infos_(kNameCacheSize, kNameCacheTTL, [this] { return options_.clock->Now(); }) {
  // Checked here, before New starts the thread, so a failed construction leaves no thread to join.
  if (!options_.service_paths) throw vask::errors::Internal("the file activity service needs the service paths");
  // The two caches above read options_.clock when they are used, not when they are built, so
  // filling in the default here is early enough.
  if (!options_.clock) options_.clock = SteadyClock();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  // Zero or a negative wait means the default.
  if (options_.batch_wait <= std::chrono::milliseconds(0)) options_.batch_wait = kBatchWaitDuration;
  SetAccessorLogger(logger_);
}

Service::~Service() { Stop(); }

// Reporters call this first, before any stat or lookup, so a row carries the time of the report
// rather than the time it was written.
Time Service::ReportTime() const {
  // The database keeps microseconds; the events of a batch carry the time
  // its rows are read back with.
  return std::chrono::time_point_cast<std::chrono::microseconds>(options_.now());
}

// Resolves a path without touching the item itself, so it also works for one that has just been
// moved away or deleted.
Service::DriveFile Service::NewDriveFile(const std::string& path) const {
  DriveFile f;
  f.fullPath = CleanPath(path);
  std::pair<drives::DriveType, std::string> kind;
  try {
    kind = drives_.GetDriveIDByFilePath(*options_.service_paths, f.fullPath);
  } catch (const std::exception& e) {
    throw Error("get drive id failed", e);
  }
  const drives::DrivePathInDrive in_drive = drives::FullPathToDrivePath(*options_.service_paths, f.fullPath);
  if (!in_drive.ok) throw Error(vask::errors::Kind::kInvalid, "convert full path to drive path failed");
  f.IsSharedDrive = kind.first == drives::kDriveTypeShared;
  f.DriveID = kind.second;
  // A path that resolved but lies outside the data root is in the trash root.
  f.RootType = in_drive.in_data_root ? ROOT_TYPE_DATA : ROOT_TYPE_TRASH;
  f.Path = in_drive.path;
  return f;
}

Service::DriveFileWithInfo Service::NewDriveFileWithInfo(const std::string& path) const {
  DriveFileWithInfo f{NewDriveFile(path), {}};
  // Needs the item to exist now; callers whose item is gone use NewDriveFile alone.
  f.info = StatPath(path);
  return f;
}

std::uint64_t Service::DirInodeNumber(const DriveFile& file) const { return StatPath(Parent(file.fullPath)).ino; }

// Queues one row, waiting up to queue_full_wait for space. A row that cannot be queued is logged
// and dropped, so the file operation being reported does not fail because of it.
void Service::Push(FileActivity row) {
  // One malformed id would make the whole batch's insert fail.
  if (!IsUUID(row.UserID) || !IsUUID(row.DriveID)) {
    logger_.Errorf("drop file activity with invalid user id {:?} or drive id {:?}", row.UserID, row.DriveID);
    return;
  }
  std::unique_lock lock(mu_);
  // Also true when stopping, so that a reporter waiting for space wakes at once instead of sitting
  // out its full wait.
  auto room = [&] { return activities_.size() < kQueueCapacity || stopping_; };
  if (!room()) {
    options_.clock->WaitUntil(lock, not_full_, options_.clock->Now() + options_.queue_full_wait, room);
  }
  // Tested after the wait, because stopping may be what ended it. Refusing rows from here on lets
  // the drain in Run come to an end.
  if (stopping_) {
    logger_.Errorf("file activity service stopped, activity of {} dropped", row.Path);
    return;
  }
  if (!room()) {
    // Counted under the lock and copied, so that the message can be written after the unlock
    // without holding up other reporters or the writer.
    const auto dropped = ++dropped_;
    lock.unlock();
    logger_.Errorf("file activity queue full, activity of {} dropped ({} row(s) dropped so far)", row.Path, dropped);
    return;
  }
  // The arrival time is kept with the row because it sets the deadline of the batch that the row
  // opens.
  activities_.push_back({std::move(row), options_.clock->Now()});
  changed_.notify_all();
}

namespace {

std::string Describe(const std::exception& e) { return e.what(); }

}  // namespace

void Service::ReportCreate(const std::string& user, const std::string& path) {
  ReportNoData(user, path, ACTION_CREATE, Create::UNSPECIFIED);
}
void Service::ReportUpload(const std::string& user, const std::string& path) {
  ReportNoData(user, path, ACTION_CREATE, Create::UPLOAD);
}
void Service::ReportCreateShareLink(const std::string& user, const std::string& path) {
  ReportNoData(user, path, ACTION_INFO, Info::CREATE_SHARE_LINK);
}
void Service::ReportUpdateShareLink(const std::string& user, const std::string& path) {
  ReportNoData(user, path, ACTION_INFO, Info::UPDATE_SHARE_LINK);
}
void Service::ReportRemoveShareLink(const std::string& user, const std::string& path) {
  ReportNoData(user, path, ACTION_INFO, Info::REMOVE_SHARE_LINK);
}

// Shared by the create, upload and share link reports, whose rows need no payload. The item must
// still exist, since its type and inode are read from disk.
void Service::ReportNoData(const std::string& user, const std::string& path, Action action, std::int32_t sub_action) {
  const Time now = ReportTime();
  try {
    DriveFileWithInfo item;
    // The inner try blocks add the name of the failed step to the error, which the outer one logs.
    try {
      item = NewDriveFileWithInfo(path);
    } catch (const std::exception& e) {
      throw Error("get drive info failed", e);
    }
    std::uint64_t dir_ino = 0;
    try {
      dir_ino = DirInodeNumber(item.file);
    } catch (const std::exception& e) {
      throw Error("get dir inode failed", e);
    }
    FileActivity row = ItemRow(now, user, action, sub_action,
        item.file, item.file.Path, item.info.is_dir, item.info.ino, dir_ino);
    Push(std::move(row));
  } catch (const std::exception& e) {
    logger_.Errorf("report no data activity failed({}, {}, {}, {}): {}", Action_Name(action), sub_action, user, path,
                   Describe(e));
  }
}

void Service::ReportDownloads(const std::string& user, const std::string& folder,
                              const std::vector<std::string>& names) {
  const Time now = ReportTime();
  try {
    DriveFileWithInfo dir;
    try {
      // Without the folder there is no drive or parent inode for any row, so this failure ends the
      // report, while one for a single name below skips that name.
      dir = NewDriveFileWithInfo(folder);
    } catch (const std::exception& e) {
      throw Error("get dir file failed", e);
    }
    std::vector<DriveFileWithInfo> items;
    for (const std::string& name : names) {
      const std::string joined = (std::filesystem::path(folder) / name).string();
      try {
        items.push_back(NewDriveFileWithInfo(joined));
      } catch (const std::exception& e) {
        logger_.Errorf("get file '{}' with info for download activity failed: {}", joined, Describe(e));
      }
    }
    for (const auto& item : items) {
      // The drive, root and parent inode come from the folder, which saves a stat of the parent
      // for every name.
      FileActivity row = ItemRow(now, user, ACTION_INFO, Info::DOWNLOAD,
          dir.file, item.file.Path, item.info.is_dir, item.info.ino, dir.info.ino);
      Push(std::move(row));
    }
  } catch (const std::exception& e) {
    logger_.Errorf("report files download failed({}, {}): {}", user, folder, Describe(e));
  }
}

void Service::ReportMove(const std::string& user, const std::string& src, const std::string& dst) {
  const Time now = ReportTime();
  try {
    DriveFile from;
    try {
      // The source is not stat'ed, as the item has already left that path. Its parent directory
      // must still exist for the lookup below.
      from = NewDriveFile(src);
    } catch (const std::exception& e) {
      throw Error("get source drive info failed", e);
    }
    DriveFileWithInfo to;
    try {
      to = NewDriveFileWithInfo(dst);
    } catch (const std::exception& e) {
      throw Error("get destination drive info failed", e);
    }
    std::uint64_t dir_ino = 0, previous_dir_ino = 0;
    try {
      dir_ino = DirInodeNumber(to.file);
    } catch (const std::exception& e) {
      throw Error("get dir inode failed", e);
    }
    try {
      previous_dir_ino = DirInodeNumber(from);
    } catch (const std::exception& e) {
      throw Error("get previous dir inode failed", e);
    }
    // Within one drive a move is a single row with the old location beside the new. This covers
    // moves between data and trash, which differ in RootType.
    if (from.DriveID == to.file.DriveID) {
      FileActivity row = ItemRow(now, user, ACTION_MOVE, Move::UNSPECIFIED,
          to.file, to.file.Path, to.info.is_dir, to.info.ino, dir_ino);
      row.PreviousRootType = from.RootType;
      row.PreviousPath = from.Path;
      row.PreviousDirIno = previous_dir_ino;
      Push(std::move(row));
      return;
    }
    // Between drives the move becomes two rows, one in each drive's history, and each payload
    // names the other end.
    Create::MoveFromOtherDrive arrived;
    arrived.set_src_drive_id(from.DriveID);
    arrived.set_src_path(from.Path);
    Delete::MoveToOtherDrive left;
    left.set_dst_drive_id(to.file.DriveID);
    left.set_dst_path(to.file.Path);

    FileActivity create = ItemRow(now, user, ACTION_CREATE, Create::MOVE_FROM_OTHER_DRIVE,
        to.file, to.file.Path, to.info.is_dir, to.info.ino, dir_ino);
    create.Data = Marshal(arrived);

    // The inode is 0 because the item no longer exists on this drive; whether it was a directory
    // is taken from the moved item.
    FileActivity del = ItemRow(now, user, ACTION_DELETE, Delete::MOVE_TO_OTHER_DRIVE,
        from, from.Path, to.info.is_dir, 0, previous_dir_ino);
    del.Data = Marshal(left);
    // When both drives are shared, the arrival row alone is offered for a system event, so one
    // move is not announced twice. From a shared to a personal drive this row is offered too.
    del.ignoreSystemEvent = from.IsSharedDrive && to.file.IsSharedDrive;

    // Both payloads are encoded before either row is queued, so an encoding error cannot leave
    // half of the pair.
    Push(std::move(create));
    Push(std::move(del));
  } catch (const std::exception& e) {
    logger_.Errorf("report file move failed({}, {}, {}): {}", user, src, dst, Describe(e));
  }
}

void Service::ReportCopy(const std::string& user, const std::string& src, const std::string& dst) {
  const Time now = ReportTime();
  try {
    // After a copy both items exist, so both are stat'ed, unlike the source of a move.
    DriveFileWithInfo from, to;
    try {
      from = NewDriveFileWithInfo(src);
    } catch (const std::exception& e) {
      throw Error("get source drive info failed", e);
    }
    try {
      to = NewDriveFileWithInfo(dst);
    } catch (const std::exception& e) {
      throw Error("get destination drive info failed", e);
    }
    std::uint64_t src_dir_ino = 0, dst_dir_ino = 0;
    try {
      src_dir_ino = DirInodeNumber(from.file);
    } catch (const std::exception& e) {
      throw Error("get source dir inode failed", e);
    }
    try {
      dst_dir_ino = DirInodeNumber(to.file);
    } catch (const std::exception& e) {
      throw Error("get dir inode failed", e);
    }
    Info::Copied copied;
    copied.set_dst_drive_id(to.file.DriveID);
    copied.set_dst_path(to.file.Path);
    Create::Copy copy;
    copy.set_src_drive_id(from.file.DriveID);
    copy.set_src_path(from.file.Path);

    // The source's history gets an info row pointing to the copy, and the destination's gets a
    // create row pointing back.
    FileActivity info = ItemRow(now, user, ACTION_INFO, Info::COPIED,
        from.file, from.file.Path, from.info.is_dir, from.info.ino, src_dir_ino);
    info.Data = Marshal(copied);

    FileActivity create = ItemRow(now, user, ACTION_CREATE, Create::COPY,
        to.file, to.file.Path, to.info.is_dir, to.info.ino, dst_dir_ino);
    create.Data = Marshal(copy);
    // Between shared drives the info row is the one offered for an event; this row is still
    // stored.
    create.ignoreSystemEvent = from.file.IsSharedDrive && to.file.IsSharedDrive;

    Push(std::move(info));
    Push(std::move(create));
  } catch (const std::exception& e) {
    logger_.Errorf("report file copy failed({}, {}, {}): {}", user, src, dst, Describe(e));
  }
}

// The caller passes is_dir because the item is already gone and cannot be stat'ed. For the same
// reason the inode is recorded as 0, while the parent directory must still exist.
void Service::ReportDelete(const std::string& user, const std::string& path, bool is_dir) {
  const Time now = ReportTime();
  try {
    DriveFile item;
    try {
      item = NewDriveFile(path);
    } catch (const std::exception& e) {
      throw Error("get drive info failed", e);
    }
    std::uint64_t dir_ino = 0;
    try {
      dir_ino = DirInodeNumber(item);
    } catch (const std::exception& e) {
      throw Error("get dir inode failed", e);
    }
    FileActivity row = ItemRow(now, user, ACTION_DELETE, Delete::UNSPECIFIED, item, item.Path, is_dir, 0, dir_ino);
    Push(std::move(row));
  } catch (const std::exception& e) {
    logger_.Errorf("report file delete failed({}, {}): {}", user, path, Describe(e));
  }
}

void Service::ReportSnapshotRestoreFile(const std::string& user, const std::string& snapshot_id,
                                        const std::string& dst) {
  const Time now = ReportTime();
  // A snapshot that cannot be read leaves its time and name out of the row;
  // the restored item is recorded all the same.
  drives::Snapshot snapshot;
  // Tells a failed lookup from a snapshot whose name or time happens to be empty.
  bool have_snapshot = false;
  try {
    snapshot = drives_.GetSnapshot(snapshot_id);
    have_snapshot = true;
  } catch (const std::exception& e) {
    logger_.Errorf("get snapshot for snapshot restore file activity failed: {}", Describe(e));
  }
  try {
    DriveFileWithInfo to;
    try {
      to = NewDriveFileWithInfo(dst);
    } catch (const std::exception& e) {
      throw Error("get drive info failed", e);
    }
    std::uint64_t dir_ino = 0;
    try {
      dir_ino = DirInodeNumber(to.file);
    } catch (const std::exception& e) {
      throw Error("get dir inode failed", e);
    }
    Create::SnapshotRestore payload;
    payload.set_snapshot_id(snapshot_id);
    if (have_snapshot) {
      payload.set_snapshot_timestamp(
          std::chrono::duration_cast<std::chrono::seconds>(snapshot.created_at.time_since_epoch()).count());
      payload.set_snapshot_name(snapshot.name);
    }
    FileActivity row = ItemRow(now, user, ACTION_CREATE, Create::RESTORE_FROM_SNAPSHOT,
        to.file, to.file.Path, to.info.is_dir, to.info.ino, dir_ino);
    row.Data = Marshal(payload);
    Push(std::move(row));
  } catch (const std::exception& e) {
    logger_.Errorf("report file restore from snapshot failed({}, {}): {}", user, dst, Describe(e));
  }
}

// Concerns a whole drive, so no path or inode is looked up and the item fields keep their
// defaults.
void Service::ReportTakeSnapshot(const std::string& user, const std::string& drive_id, const std::string& snapshot_id,
                                 Time snapshot_time, bool is_shared_drive) {
  const Time now = ReportTime();
  try {
    fileactivity::TakeSnapshot payload;
    payload.set_snapshot_id(snapshot_id);
    payload.set_snapshot_timestamp(
        std::chrono::duration_cast<std::chrono::seconds>(snapshot_time.time_since_epoch()).count());
    FileActivity row;
    row.CreatedAt = now;
    row.UserID = user;
    row.Action = ACTION_TAKE_SNAPSHOT;
    row.IsSharedDrive = is_shared_drive;
    row.DriveID = drive_id;
    row.Data = Marshal(payload);
    Push(std::move(row));
  } catch (const std::exception& e) {
    logger_.Errorf("report take snapshot failed({}, {}): {}", user, drive_id, Describe(e));
  }
}

void Service::ReportSystemUserTakeSnapshot(const std::string& drive_id, const std::string& snapshot_id,
                                           Time snapshot_time, bool is_shared_drive) {
  // The system user's ID passes through the same check in Push, so it has to parse as a UUID.
  ReportTakeSnapshot(kSystemUserID, drive_id, snapshot_id, snapshot_time, is_shared_drive);
}

void Service::ReportRestoreSnapshot(const std::string& user, const std::string& drive_id,
                                    const std::string& snapshot_id, bool is_shared_drive) {
  const Time now = ReportTime();
  try {
    drives::Snapshot snapshot;
    try {
      // Unlike the restore of a single file, a snapshot that cannot be read ends this report and
      // no row is stored.
      snapshot = drives_.GetSnapshot(snapshot_id);
    } catch (const std::exception& e) {
      throw Error("get snapshot failed", e);
    }
    fileactivity::RestoreSnapshot payload;
    payload.set_snapshot_id(snapshot_id);
    payload.set_snapshot_timestamp(
        std::chrono::duration_cast<std::chrono::seconds>(snapshot.created_at.time_since_epoch()).count());
    payload.set_snapshot_name(snapshot.name);
    FileActivity row;
    row.CreatedAt = now;
    row.UserID = user;
    row.Action = ACTION_RESTORE_SNAPSHOT;
    row.IsSharedDrive = is_shared_drive;
    row.DriveID = drive_id;
    row.Data = Marshal(payload);
    Push(std::move(row));
  } catch (const std::exception& e) {
    logger_.Errorf("report restore snapshot failed({}, {}): {}", user, drive_id, Describe(e));
  }
}

// The batch writer: a batch closes at 200 rows, 2 s after its first row, or
// at stop; whatever is queued at the end is written before the task ends.
void Service::Run() {
  std::vector<FileActivity> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !activities_.empty() || stopping_; });
    // Woken with nothing queued, so the cause was the stop.
    if (activities_.empty()) break;  // stop
    // Measured from the arrival of the first row, not from now. With a 2 s wait, a row queued at
    // 10.0 s closes its batch at 12.0 s even if the writer was busy until 11.5 s.
    const auto deadline = activities_.front().at + options_.batch_wait;
    batch.push_back(std::move(activities_.front().row));
    activities_.pop_front();
    not_full_.notify_all();
    while (batch.size() < kBatchSize) {
      // Past the deadline this returns at once but rows already queued are still taken, so a
      // backlog fills whole batches.
      options_.clock->WaitUntil(lock, changed_, deadline, [&] { return !activities_.empty() || stopping_; });
      if (activities_.empty()) break;  // the timer or the stop closes the batch
      batch.push_back(std::move(activities_.front().row));
      activities_.pop_front();
      not_full_.notify_all();
    }
    // Read while the lock is still held; the lock is then released so that reporters can queue
    // rows during the slow database work.
    const bool stop = stopping_;
    lock.unlock();
    try {
      HandleBatch(batch);
    } catch (const std::exception& e) {
      // A failed batch is not retried. CountDropped locks mu_ itself, which is why the lock must
      // be released by now.
      logger_.Errorf("[FileActivity] Create activities failed, {} row(s) dropped: {}", CountDropped(batch.size()),
                     e.what());
    }
    batch.clear();
    if (stop) break;
  }
  // The drain: whatever reporters queued before the stop.
  for (;;) {
    {
      // Push refuses rows once stopping_ is set, so the queue can only shrink here and the loop
      // ends with an empty batch.
      std::lock_guard lock(mu_);
      while (!activities_.empty() && batch.size() < kBatchSize) {
        batch.push_back(std::move(activities_.front().row));
        activities_.pop_front();
      }
      not_full_.notify_all();
    }
    if (batch.empty()) return;
    try {
      HandleBatch(batch);
    } catch (const std::exception& e) {
      logger_.Errorf("[FileActivity] Create activities for draining channel failed, {} row(s) dropped: {}",
                     CountDropped(batch.size()), e.what());
    }
    batch.clear();
  }
}

// Returns its argument so that the counting can sit inside the log call.
std::size_t Service::CountDropped(std::size_t rows) {
  std::lock_guard lock(mu_);
  dropped_ += rows;
  return rows;
}

std::uint64_t Service::DroppedRows() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Service::HandleBatch(std::vector<FileActivity>& batch) {
  for (const FileActivity& row : batch) {
    // The flag suppresses the event only; the row is still inserted below.
    if (row.ignoreSystemEvent) continue;
    if (auto event = ToSystemEvent(row)) sysevent::ReportWithTime(options_.events.get(), std::move(event), row.CreatedAt);
  }
  // Runs after the events, so a failing insert does not hold them back.
  Insert(batch);
}

void Service::Insert(const std::vector<FileActivity>& rows) {
  // An INSERT with no values after VALUES is not valid SQL.
  if (rows.empty()) return;
  // Must equal the number of columns listed, of placeholders in a row and of values appended for a
  // row; id is left to the database.
  constexpr int kColumns = 15;
  std::string sql =
      "INSERT INTO file_activities (created_at, user_id, action, sub_action, is_shared_drive, drive_id, root_type, "
      "path, is_dir, ino, dir_ino, data, previous_root_type, previous_path, previous_dir_ino) VALUES ";
  std::vector<db::Value> args;
  args.reserve(rows.size() * kColumns);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FileActivity& r = rows[i];
    // The offset of this row's placeholders: the first row uses $1 to $15 and the second $16 to
    // $30.
    const int b = static_cast<int>(i) * kColumns;
    sql += fmt::format(
        "{}(${}::timestamptz, ${}::uuid, ${}, ${}, ${}, ${}::uuid, ${}, ${}, ${}, ${}, ${}, ${}::bytea, ${}::integer, "
        "${}::text, ${}::bigint)",
        i == 0 ? "" : ", ", b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, b + 12,
        b + 13, b + 14, b + 15);
    args.emplace_back(r.CreatedAt);
    args.emplace_back(r.UserID);
    args.emplace_back(static_cast<std::int64_t>(r.Action));
    args.emplace_back(static_cast<std::int64_t>(r.SubAction));
    args.emplace_back(r.IsSharedDrive);
    args.emplace_back(r.DriveID);
    args.emplace_back(static_cast<std::int64_t>(r.RootType));
    args.emplace_back(r.Path);
    args.emplace_back(r.IsDir);
    // Inode numbers travel by their bit pattern (see the migration).
    args.emplace_back(static_cast<std::int64_t>(r.Ino));
    args.emplace_back(static_cast<std::int64_t>(r.DirIno));
    // Absent optional fields are sent as NULL, which Rows reads back as unset. The casts in the
    // SQL give those parameters a type even then.
    if (r.Data) {
      args.emplace_back(db::Bytes(r.Data->begin(), r.Data->end()));
    } else {
      args.emplace_back(nullptr);
    }
    if (r.PreviousRootType) {
      args.emplace_back(static_cast<std::int64_t>(*r.PreviousRootType));
    } else {
      args.emplace_back(nullptr);
    }
    if (r.PreviousPath) {
      args.emplace_back(*r.PreviousPath);
    } else {
      args.emplace_back(nullptr);
    }
    if (r.PreviousDirIno) {
      args.emplace_back(static_cast<std::int64_t>(*r.PreviousDirIno));
    } else {
      args.emplace_back(nullptr);
    }
  }
  // One statement for the whole batch, so either all its rows are stored or none.
  db_->Exec(sql, args);
}

void Service::Stop() {
  // Held until the thread has been joined, so a second caller returns only after the last rows
  // were handled. Later calls see stopped_ and do nothing. It must not be called from the writer
  // thread, which cannot join itself.
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread between testing its condition and going to sleep cannot miss
    // the wake-up.
    stopping_ = true;
  }
  // Both sides are woken: the writer to finish, and reporters waiting for space to give up.
  changed_.notify_all();
  not_full_.notify_all();
  if (writer_.joinable()) writer_.join();
  stopped_ = true;
}

// Logs a failure instead of passing it on; RetentionOrThrow is for callers that need to know.
void Service::Retention() {
  try {
    RetentionOrThrow(vask::ctx::Background());
  } catch (const std::exception& e) {
    logger_.Errorf("file activity retention failed: {}", e.what());
  }
}

void Service::RetentionOrThrow(const vask::ctx::Context& ctx) {
  std::int64_t count = 0;
  try {
    count = db_->Query(ctx, "SELECT count(*) FROM file_activities")[0].Get<std::int64_t>(0);
  } catch (const std::exception& e) {
    throw Error("get file activity count failed", e);
  }
  logger_.Infof("retention got {} activities", count);
  // With a limit of 1000 and 1250 rows, the 250 oldest go. The count is taken once, so rows added
  // meanwhile are left for the next run.
  std::int64_t excess = count - activity_count_limit_;
  if (excess <= 0) return;
  logger_.Infof("start deleting {} old activities...", excess);
  while (excess > 0) {
    // Deleting in chunks keeps each statement short; an excess of two and a half chunks takes
    // three, the last one half full. Chunks already deleted stay deleted if a later one fails.
    const std::int64_t chunk = std::min(excess, kRetentionChunk);
    try {
      // The lowest ids go first, as they were inserted earliest.
      db_->Query(ctx,
                 "DELETE FROM file_activities WHERE id IN (SELECT id FROM file_activities ORDER BY id ASC LIMIT $1)",
                 {chunk});
    } catch (const std::exception& e) {
      throw Error("delete activities failed", e);
    }
    logger_.Infof("deleted {} activities by retention", chunk);
    excess -= chunk;
  }
}

}  // namespace sundrel::fileactivity
