// The users of a task with their backup states, and the error lists of
// their last backups.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "internal/protect/m365backup/schedule/schedule.h"
#include "internal/protect/m365backup/service/service.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace fs = std::filesystem;

Error InvalidPath() {
  return Error(Kind::kInvalid, std::string(kErrInvalidErrorListPath), std::string(kErrInvalidErrorListPath));
}

// The reason goes into the text only; the code stays the same, so callers can test for a missing
// list without reading the message.
Error NoErrorList(const std::string& why) {
  return Error(Kind::kNotFound, fmt::format("{}: {}", kErrNoErrorList, why), std::string(kErrNoErrorList));
}

// Opens `rel` (a clean relative path) beneath the directory `base`, one
// component at a time, following no symbolic link on the way.
int OpenBeneath(const std::string& base, const fs::path& rel) {
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw NoErrorList("task directory: " + std::error_code(errno, std::generic_category()).message());
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  // `dir` is the one descriptor held between rounds: each round opens the next component relative
  // to it and closes it. After the last round it is the file itself.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // A symbolic link fails to open at any level. The last component is opened without blocking
    // because a FIFO with no writer would otherwise hang the call here, before the check for a
    // regular file can refuse it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = ::openat(dir, parts[i].c_str(), flags);
    // Saved before `close`, which may overwrite `errno`.
    const int err = errno;
    ::close(dir);
    if (next < 0) throw NoErrorList(fmt::format("open {}: {}", parts[i], std::error_code(err, std::generic_category()).message()));
    dir = next;
  }
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(dir);
    throw NoErrorList("not a regular file");
  }
  // Reads block normally again.
  ::fcntl(dir, F_SETFL, ::fcntl(dir, F_GETFL) & ~O_NONBLOCK);
  return dir;
}

}  // namespace

// Takes exactly `<task id>/<user id>-drive.log` and refuses everything else with one and the same
// error. For `<uuid>/ann-b-drive.log` the stem is `ann-b-drive`, which gives user `ann-b` and
// service `drive`.
ErrorListPath ParseErrorListPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw InvalidPath();
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size()) throw InvalidPath();
  const std::string_view task = path.substr(0, slash);
  const std::string_view rest = path.substr(slash + 1);
  if (rest.find('/') != std::string_view::npos) throw InvalidPath();
  if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".log") throw InvalidPath();
  const std::string_view stem = rest.substr(0, rest.size() - 4);
  // Splitting at the last dash is what lets a user id contain dashes itself.
  const auto dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= stem.size()) throw InvalidPath();
  const std::string_view service = stem.substr(dash + 1);
  if (service != "drive") {
    // "mailbox", "sharepoint" and "teams" name services without error lists.
    throw InvalidPath();
  }
  ErrorListPath out;
  try {
    // Called only to check the form; its result is dropped and the id is passed on as it was
    // written.
    CanonicalTaskID(std::string(task));
  } catch (const std::exception&) {
    throw InvalidPath();
  }
  out.task_id = std::string(task);
  out.user_id = std::string(stem.substr(0, dash));
  out.service = model::M365Service::kDrive;
  return out;
}

// Joins three sources: the schedule from the service's store, and the users and their states from
// the task's runtime. Each failing step is wrapped with its own context, except the next trigger
// time, which is only logged.
TaskUsersData Service::GetTaskUsersWithStates(const std::string& task_id) {
  model::M365BackupTask task;
  try {
    task = store_.GetTask(task_id);
  } catch (const std::exception& e) {
    throw Error("get task config", e);
  }
  std::shared_ptr<Task> runtime;
  try {
    runtime = manager_->OpenTask(task_id);
  } catch (const std::exception& e) {
    throw Error("get active task", e);
  }
  std::vector<model::User> users;
  try {
    users = runtime->DB().GetAllUsers();
  } catch (const std::exception& e) {
    throw Error("get users", e);
  }
  // Every state of the task in one statement, grouped by user.
  std::map<std::string, std::vector<model::BackupState>> by_user;
  try {
    for (model::BackupState& s : runtime->DB().GetAllBackupStates()) {
      // States of other entity types are skipped, since only users are listed here.
      if (s.entity_type == model::EntityType::kUser) by_user[s.entity_id].push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    throw Error("get backup states", e);
  }
  TaskUsersData out;
  out.users.reserve(users.size());
  for (model::User& u : users) {
    UserWithStates entry;
    // A user without any state stays in the list with an empty `states`. The lookup needs
    // `u.user_id`, so it has to come before `u` is moved into the entry.
    if (auto it = by_user.find(u.user_id); it != by_user.end()) entry.states = std::move(it->second);
    entry.user = std::move(u);
    out.users.push_back(std::move(entry));
  }
  // A schedule that cannot be evaluated must not hide the users, so the field keeps its initial
  // value and the call succeeds.
  try {
    out.next_trigger_time = schedule::NextTriggerTime(task.schedule, task.last_trigger_time,
                                                      std::chrono::system_clock::now(), schedule::LocalZone());
  } catch (const std::exception& e) {
    logger_.Warnf("next trigger time of task {}: {}", task_id, e.what());
  }
  return out;
}

// The path given by the caller only selects a task and a user. The file that is opened comes from
// the stored backup state, and it must lie beneath the task's directory.
UserBackupErrorFile Service::GetErrorListByPath(std::string_view path) {
  const ErrorListPath p = ParseErrorListPath(path);
  std::shared_ptr<Task> runtime;
  try {
    runtime = manager_->OpenTask(p.task_id);
  } catch (const std::exception& e) {
    throw Error("get active task", e);
  }
  model::BackupState state;
  try {
    state = runtime->DB().GetUserBackupState(p.user_id, p.service);
  } catch (const std::exception& e) {
    throw Error("get backup state", e);
  }
  // All three must hold for a list to exist: the last backup succeeded, it counted at least one
  // error, and it recorded a file.
  if (state.status != model::Status::kSucceeded || state.error_count <= 0 || state.error_file_path.empty()) {
    throw NoErrorList("the last backup left none");
  }
  const fs::path base = fs::path(runtime->BasePath()).lexically_normal();
  const fs::path cleaned = fs::path(state.error_file_path).lexically_normal();
  // With base `/p/t`, the path `/p/t/users/a.log` gives `users/a.log`, whereas `/p/x/a.log` gives
  // `../x/a.log` and the base itself gives `.`; the last two are refused. This compares text only,
  // so links on disk are left to OpenBeneath.
  const fs::path rel = cleaned.lexically_relative(base);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || *rel.begin() == ".") {
    throw Error(Kind::kInternal, fmt::format("error file path \"{}\" outside task base", cleaned.string()));
  }
  model::User user;
  try {
    user = runtime->DB().GetUser(p.user_id);
  } catch (const std::exception& e) {
    throw Error("get user", e);
  }
  UserBackupErrorFile out;
  // Opened after the lookups, so that one of them failing leaves no descriptor behind. The
  // descriptor leaves in the result still open.
  out.fd = OpenBeneath(base.string(), rel);
  out.file_path = cleaned.string();
  out.user_name = user.display_name;
  // A state without a backup time yields a default time point, not an error.
  out.completed_at = state.last_backup_time.value_or(model::TimePoint{});
  return out;
}

}  // namespace sundrel::protect::m365backup::service
