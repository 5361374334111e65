/*
 * Describes remote backups in memory: tasks with their destination and schedule, runs, accounts,
 * restorations, calendar rows, and the replies and notifications sent as JSON. Table records mix
 * stored members with ones that have no column; for a task, Join fills the owner, the peer
 * console's name and model and the newest run after a load or a write. JSON records list their
 * keys in a static Fields(), while records with ToBrief and ToDetail are turned into a view or a
 * meta value for rendering. Partial changes travel as optionals, so an absent member can be told
 * from one set to a default.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cron/manager.h"
#include "internal/model/basic.h"
#include "internal/model/duration_sec.h"
#include "internal/model/schedule/interval_schedule.h"
#include "internal/model/task_run.h"
#include "internal/model/user.h"
#include "vask/database/db.h"

namespace sundrel::model {

// A task's type is written to the remote_type column as it stands, so changing one of these words
// leaves existing rows with the old one. The match is case-sensitive: "oneDrive" and "googleDrive"
// carry a capital inside.
inline constexpr std::string_view kRemoteTypeB2 = "b2";
inline constexpr std::string_view kRemoteTypeS3 = "s3";
inline constexpr std::string_view kRemoteTypeWasabi = "wasabi";
inline constexpr std::string_view kRemoteTypeSMB = "smb";
inline constexpr std::string_view kRemoteTypeKelvo = "kelvo";
inline constexpr std::string_view kRemoteTypeNCS = "ncs";
inline constexpr std::string_view kRemoteTypeRsync = "rsync";
inline constexpr std::string_view kRemoteTypeDropbox = "dropbox";
inline constexpr std::string_view kRemoteTypeOneDrive = "oneDrive";
inline constexpr std::string_view kRemoteTypeGoogleDrive = "googleDrive";
inline constexpr std::string_view kRemoteTypeLocal = "local";

inline constexpr std::string_view kRemoteBackupBatchPause = "pause";
inline constexpr std::string_view kRemoteBackupBatchResume = "resume";
inline constexpr std::string_view kRemoteBackupBatchDelete = "delete";

// The destination of a task (columns remote_*).
struct RemoteBackupRemote {
  std::string type;
  std::string ip;
  // Starts at 0 and goes to remote_port like that; the record itself does no range check.
  std::int64_t port = 0;
  std::string username;
  // Has a value whatever the type, and is stored for types other than rsync too, although
  // RemoteMap shows it for rsync alone.
  std::string transport = "ssh";
  // For this and the optionals below, absent and empty text are two different states, so test for
  // presence before comparing the text.
  std::optional<std::string> norvi_device_id;
  std::optional<std::string> oauth2_account;
  std::optional<std::string> access_key;
  std::optional<std::string> root_path;
  Uuid account_id;  // nil: none
  // Stored as given: the destination managers encipher it before.
  std::optional<std::string> encrypted_secret;
  std::string id;  // not stored: "task-" and the task id
  // This and the model come from the peer console's record through RemoteBackupTask::Join. The
  // tasks table has no column for them, so a value assigned here is not saved with the task.
  std::string norvi_device_name;   // read-only
  std::string norvi_device_model;  // read-only
};

struct RemoteBackupSchedule final : IntervalSchedule {
  // One of the three settings is enough. With interval 0 and one weekday set the result is true;
  // with interval 0 and both lists empty it is false, as it is for a negative interval.
  bool HasRecurringSchedule() const { return interval > 0 || !weekdays.empty() || !monthdays.empty(); }

  // Hands the derived type and its own name to the inherited FieldsNamed, so the field list stays
  // in one place and messages name this record.
  static constexpr auto Fields() { return FieldsNamed<RemoteBackupSchedule>("RemoteBackupSchedule"); }
};

// Read both flags together: success is false for a job that failed and also for one that did not
// start, and only started tells the two apart.
struct RemoteBackupJobReport {
  bool started = false;
  bool success = false;
  std::vector<std::string> error_codes;
  std::string error_list_path;

  // In these lists the first text of an entry is the display name and the second the JSON key,
  // with options such as omitempty after a comma.
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupJobReport;
    return vask::meta::Record("RemoteBackupJobReport", F("Started", "started", &R::started),
                              F("Success", "success", &R::success), F("ErrorCodes", "errorCodes", &R::error_codes),
                              F("ErrorListPath", "errorListPath,omitempty", &R::error_list_path));
  }
};

// Per job of a run, as the engine names the jobs.
struct RemoteBackupTaskRunReport {
  // An ordered map, so iteration goes by job name, not by the order in which the jobs ran.
  std::map<std::string, RemoteBackupJobReport> jobs;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("RemoteBackupTaskRunReport", F("Jobs", "jobs", &RemoteBackupTaskRunReport::jobs));
  }
};

// Table remote_backup_task_runs.
struct RemoteBackupTaskRun {
  // Held as a member, not as a base, so the shared run data is reached as run.run from outside.
  // Its columns still lie in the same table row as task_id and report.
  TaskRun run;
  Uuid task_id;
  RemoteBackupTaskRunReport report;  // column report (jsonb)

  // The run overview plus id, errorCodes, report, and deletedAt (the finish
  // time) for a deleted run that finished.
  View LastRunView() const;
};

// Table remote_backup_tasks.
struct RemoteBackupTask {
  Basic basic;
  std::string name;
  Uuid user_id;
  // Nested here but flat in the database: its stored members become the remote_* columns of the
  // task's own row.
  RemoteBackupRemote remote;
  RemoteBackupSchedule schedule;
  bool keep_destination_data = false;
  std::vector<std::string> source_dirs;
  std::string destination_dir;
  bool destination_dir_conflicted = false;
  bool destination_dir_rename_required = false;
  bool destination_dir_rename_skipped = false;
  std::int64_t bw_limit = 0;
  bool verify_checksum = false;
  // Deletion is a mark on the task, not the removal of its row. Being present is what counts: even
  // a default Time{} in here makes IsDeleted true.
  std::optional<Time> deleted_at;
  bool gid_orphan_repaired = false;
  bool ncs_inheritance_pending = false;
  // Not stored:
  User created_by;                                  // loaded by Join
  std::optional<RemoteBackupTaskRun> last_task_run;  // loaded by Join
  // Not an optional, so until a caller sets it this is the default Time{}, which must not be shown
  // as a real moment.
  Time next_task_run_time{};
  // This and need_reauth have three states. Absent means that no answer was filled in, which is
  // not the same as false.
  std::optional<bool> restorable;
  std::optional<bool> need_reauth;

  // The hook after find, create and update: loads the owner (a missing row
  // leaves its id nil), the peer console's name and model, and the newest run.
  void Join(vask::database::Executor& db);

  bool IsDeleted() const { return deleted_at.has_value(); }
  // Gives the default Time{} for a task that is not deleted, so ask IsDeleted first where the
  // difference matters.
  Time DeletedAtValue() const { return deleted_at.value_or(Time{}); }
  bool DoesUserExist() const;
  bool IsUserDeactivated() const;
  // The bucket for the S3-compatible types, else the destination directory.
  std::string RemoteDirForHealthCheck() const;
  // id, type, deviceId, name, model, ip, port, user, oauth2Account, rootPath
  // and, for rsync, transport. Never the access key, account id or secret.
  View RemoteMap() const;
  View ToBrief() const;
  View ToDetail() const;
};

using RemoteBackupTasks = std::vector<RemoteBackupTask>;
// RemoteBackupTasks is only an alias of std::vector and cannot have methods of its own, hence free
// functions in place of ToBrief and ToDetail.
std::vector<vask::meta::Any> RemoteBackupTasksBrief(const RemoteBackupTasks& tasks);
std::vector<vask::meta::Any> RemoteBackupTasksDetail(const RemoteBackupTasks& tasks);

// The fields of a partial task change; absent ones stay as they are.
// `Schedule` and `Remote` are the forms of whoever holds it: a request's as
// sent, the task manager's as it applies them.
template <class Schedule, class Remote>
struct RemoteBackupTaskChange {
  std::optional<std::string> name;
  std::optional<Schedule> schedule;
  // Not wrapped in an optional like its neighbours, so the Remote type itself must be able to
  // express that the destination does not change.
  Remote remote;
  std::optional<bool> keep_destination_data;
  std::optional<std::vector<std::string>> source_dirs;
  std::optional<std::string> destination_dir;
  std::optional<bool> destination_dir_rename_skipped;
  // Presence decides, not the value: a limit of 0 that is present sets 0, while an absent one
  // leaves the task's limit alone. In the same way a present false switches a flag off.
  std::optional<std::int64_t> bw_limit;
  std::optional<bool> verify_checksum;

  // The JSON fields of a change record named `name` (the name shows in
  // decoding and validation messages): under camelCase keys, or with
  // `display_keys` under the display names.
  template <class S>
  static constexpr auto FieldsNamed(std::string_view name, bool display_keys) {
    using vask::meta::F;
    using U = RemoteBackupTaskChange;
    // With display_keys the key becomes empty and the display name serves instead:
    // key("sourceDirs") gives "" and the field goes by SourceDirs. Without it the key stays
    // sourceDirs.
    const auto key = [display_keys](std::string_view camel) { return display_keys ? std::string_view() : camel; };
    // S is the record that derives from this template, while the member pointers are taken from
    // the base U; C++ converts a pointer to a base member for use on the derived type. The last
    // two entries state their key directly, so bwLimit and verifyChecksum read the same in both
    // modes.
    return vask::meta::Record<S>(name, F("Name", key("name"), &U::name), F("Schedule", key("schedule"), &U::schedule),
                                 F("Remote", key("remote"), &U::remote),
                                 F("KeepDestinationData", key("keepDestinationData"), &U::keep_destination_data),
                                 F("SourceDirs", key("sourceDirs"), &U::source_dirs),
                                 F("DestinationDir", key("destinationDir"), &U::destination_dir),
                                 F("DestinationDirRenameSkipped", key("destinationDirRenameSkipped"),
                                   &U::destination_dir_rename_skipped),
                                 F("BwLimit", "bwLimit", &U::bw_limit),
                                 F("VerifyChecksum", "verifyChecksum", &U::verify_checksum));
  }
};

// The change as the task manager applies it.
struct RemoteBackupTaskUpdate final : RemoteBackupTaskChange<RemoteBackupSchedule, vask::meta::Any> {
  // Passes false, so the camelCase keys apply. Remote is an untyped vask::meta::Any in this form,
  // so its shape has to be checked by the code that applies the change.
  static constexpr auto Fields() { return FieldsNamed<RemoteBackupTaskUpdate>("RemoteBackupTaskUpdate", false); }
};

// One calendar row: a run that happened (run set) or one to come.
struct RemoteBackupScheduleRun {
  std::optional<TaskRun> run;
  // Shared and read-only, so many calendar rows can point to one loaded task without a copy for
  // each. It is null until set, so the code that builds a row must fill it before the task is
  // read.
  std::shared_ptr<const RemoteBackupTask> task;
  Time scheduled_at{};
  View ToBrief() const;
  // There is no longer form of a row; both names exist so that code asking for either view gets
  // the same answer.
  View ToDetail() const { return ToBrief(); }
};

// Past and coming runs share one row type but are kept in separate lists, so a reader need not
// test the run member to sort them.
struct RemoteBackupScheduleOverview {
  std::vector<RemoteBackupScheduleRun> occurred_runs;
  std::vector<RemoteBackupScheduleRun> scheduled_runs;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

inline constexpr std::string_view kAccountStatusActive = "active";
inline constexpr std::string_view kAccountStatusExpired = "expired";
inline constexpr std::string_view kAccountStatusUnknown = "unknown";

// A short form of a task for listing under its account in RemoteBackupAccount::tasks. Deletion is
// a plain flag here, without the time that RemoteBackupTask keeps.
struct RemoteBackupAccountTask {
  Uuid id;
  std::string name;
  std::optional<RemoteBackupTaskRun> last_task_run;
  std::optional<bool> need_reauth;
  bool deleted = false;
  View ToView() const;
};

// Table remote_backup_accounts. The credential is enciphered on its way
// into the database and deciphered on its way out; it is never rendered.
struct RemoteBackupAccount {
  Basic basic;
  std::string account;
  Uuid user_id;
  std::string remote_type;
  std::string remote_account;
  // Plain text for as long as the record is in memory, since only the column conversion enciphers
  // it. A copy of the record or a log of this member therefore exposes the secret.
  std::string credential;
  // The conversion is spelled out because std::string does not convert implicitly from a
  // string_view.
  std::string status = std::string(kAccountStatusActive);
  // The default must be valid JSON: a jsonb column refuses an empty string.
  std::string metadata = "{}";  // JSON text (jsonb)
  std::vector<RemoteBackupAccountTask> tasks;  // not stored

  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

// Enciphers the credentials of remote backup accounts. Both operations throw
// instead of giving a value on failure.
class AccountCredentialCryptor {
 public:
  virtual ~AccountCredentialCryptor() = default;
  // Const, because the accounts table holds the cryptor through a pointer to const. Decrypt must
  // exactly reverse Encrypt, or a credential once stored cannot be read back.
  virtual std::string Encrypt(const std::string& plain) const = 0;
  virtual std::string Decrypt(const std::string& sealed) const = 0;
};

// The column conversions through `cryptor`: empty text is NULL; otherwise
// the enciphered text. Without a cryptor: "credential cryptor not
// initialized".
vask::database::Value EncryptedCredentialValue(const AccountCredentialCryptor* cryptor, const std::string& plain);
// Takes the raw cell, where an absent optional is SQL NULL, so an account without a credential can
// be told from one with enciphered text.
std::string ScanEncryptedCredential(const AccountCredentialCryptor* cryptor, const std::optional<std::string>& cell);

// Three vocabularies for RemoteBackupRestoration: scope_type, conflict_resolution and status. They
// are stored as text, so a renamed word no longer matches the rows written before.
inline constexpr std::string_view kRestoreScopeItems = "items";
inline constexpr std::string_view kRestoreScopeDrives = "drives";
inline constexpr std::string_view kRestoreScopeTask = "task";
inline constexpr std::string_view kRestoreConflictOverwrite = "overwrite";
inline constexpr std::string_view kRestoreConflictSkip = "skip";
inline constexpr std::string_view kRestoreStatusIdle = "idle";
inline constexpr std::string_view kRestoreStatusInProgress = "inProgress";
inline constexpr std::string_view kRestoreStatusSuccessful = "successful";
inline constexpr std::string_view kRestoreStatusPartiallySuccessful = "partiallySuccessful";
inline constexpr std::string_view kRestoreStatusFailed = "failed";
inline constexpr std::string_view kRestoreStatusCancelled = "cancelled";

// Table remote_backup_restorations: a restore from the cloud storage.
struct RemoteBackupRestoration {
  Basic basic;
  Uuid task_id;
  // Unsigned in memory but kept in a signed 64-bit column; the table mapping casts in both
  // directions.
  std::uint64_t source_version_id = 0;
  Uuid source_snapshot_id;
  std::string scope_type;
  std::string scope_json = "{}";  // JSON text (jsonb)
  // Like scope_type it starts empty, with no choice made in advance, so whoever creates the
  // restoration has to set it. Status, in contrast, begins as idle.
  std::string conflict_resolution;
  std::optional<std::string> restore_path;
  std::string status = std::string(kRestoreStatusIdle);
  // The three counters start at 0, so a percentage worked out from them must first deal with a
  // total of 0. Nothing here ties processed and failed to the total.
  std::int64_t progress_total = 0;
  std::int64_t progress_processed = 0;
  std::int64_t progress_failed = 0;
  std::optional<std::string> error_csv_path;
  std::optional<std::string> error_log_path;
  Uuid triggered_by_user_id;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;

  // The table mapping takes its name from here, so a rename needs no second change there.
  static std::string_view TableName() { return "remote_backup_restorations"; }
  // The record's JSON form.
  View ToJSON() const;
};

inline constexpr std::string_view kNCSMigrationNone = "none";
inline constexpr std::string_view kNCSMigrationStarted = "started";
inline constexpr std::string_view kNCSMigrationMigrated = "migrated";
inline constexpr std::string_view kNCSMigrationFailed = "failed";

// Table ncs_state (one row): the console's backups were taken over by the
// family's cloud storage.
struct NCSState {
  bool is_ncs_adopted = false;
  // GetNCSState leaves this empty, which is not the same as kNCSMigrationNone; it has to be set
  // before the state is rendered.
  std::string migration_status;  // not stored; filled by the API

  // GetNCSState and SetNCSState spell the table name out in their SQL, so a change here must be
  // made there as well.
  static std::string_view TableName() { return "ncs_state"; }
  View ToBrief() const;  // enable, migration {status}
  View ToDetail() const { return ToBrief(); }
};

// Table remote_backup_norvi_devices: peer consoles used as destinations.
struct RemoteBackupNorviDevice {
  std::string id;
  std::string name;
  std::string model;
};

// Records rendered in their JSON form.
struct RemoteBackupKELVO {
  std::string name, model, device_id, state;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupKELVO;
    return vask::meta::Record("RemoteBackupKELVO", F("Name", "name", &R::name), F("Model", "model", &R::model),
                              F("DeviceID", "deviceId", &R::device_id), F("State", "state", &R::state));
  }
};
struct RemoteBackupKELVOList {
  std::vector<RemoteBackupKELVO> items;
  // Hands over the vector itself, so the rendered form is a bare list and not an object with an
  // items key.
  vask::meta::Any ToBrief() const { return items; }
  vask::meta::Any ToDetail() const { return items; }
};
struct RemoteBackupRegion {
  std::string id, name;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("RemoteBackupRegion", F("ID", "id", &RemoteBackupRegion::id),
                              F("Name", "name", &RemoteBackupRegion::name));
  }
};
// Unlike the list above, this one renders as an object, with the regions of the two providers
// under the keys s3 and wasabi.
struct RemoteBackupRegionList {
  std::vector<RemoteBackupRegion> s3, wasabi;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("RemoteBackupRegionList", F("S3", "s3", &RemoteBackupRegionList::s3),
                              F("Wasabi", "wasabi", &RemoteBackupRegionList::wasabi));
  }
  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
};
struct RemoteServerConnectResponse {
  std::string remote_id;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("RemoteServerConnectResponse", F("RemoteID", "remoteId", &RemoteServerConnectResponse::remote_id));
  }
  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
};
struct RemoteServerCodeAuthResponse {
  std::string remote_id, oauth2_account, account_id;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteServerCodeAuthResponse;
    return vask::meta::Record("RemoteServerCodeAuthResponse", F("RemoteID", "remoteId", &R::remote_id),
                              F("OAuth2Account", "oauth2Account", &R::oauth2_account),
                              F("AccountID", "accountId", &R::account_id));
  }
  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
};
// Three separate figures: free is not derived from total minus used, nor checked against it, so
// the code that fills the record must supply all three.
struct RemoteStorageUsage {
  std::int64_t total = 0, used = 0, free = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteStorageUsage;
    return vask::meta::Record("RemoteStorageUsage", F("Total", "total", &R::total), F("Used", "used", &R::used),
                              F("Free", "free", &R::free));
  }
};
struct DirEntry {
  std::string path, name, drive_type;
  static constexpr auto Fields() {
    using vask::meta::F;
    // The drive type is marked omitempty, so an entry without one has no driveType key; clients
    // must not count on it.
    return vask::meta::Record("DirEntry", F("Path", "path", &DirEntry::path), F("Name", "name", &DirEntry::name),
                              F("DriveType", "driveType,omitempty", &DirEntry::drive_type));
  }
  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
};
// What a user needs for a device sign-in: the page to open and the code to type there. The id
// links the attempt to the later success or failure notification, which carries it as text under
// deviceAuthID, whereas the key here is deviceAuthId.
struct DeviceVerificationInfo {
  Uuid device_auth_id;
  std::string verification_uri, user_code;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = DeviceVerificationInfo;
    return vask::meta::Record("DeviceVerificationInfo", F("DeviceAuthID", "deviceAuthId", &R::device_auth_id),
                              F("VerificationURI", "verificationURI", &R::verification_uri),
                              F("UserCode", "userCode", &R::user_code));
  }
  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
};
struct CodeInfo {
  std::string auth_url;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("CodeInfo", F("AuthURL", "authURL", &CodeInfo::auth_url));
  }
  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
};

// Destination settings passed between the destination managers (memory only).
struct SMBServerConfig {
  std::string name, host, user, pass;
  std::int64_t port = 0;
  bool pass_obscured = false;
  std::string norvi_device_id, remote_username;
  Uuid remote_user_id;
  bool is_shadow_user = false;
  std::string root_path;
  // Only the device id decides. An empty one gives "smb"; any other text gives "kelvo", whatever
  // host and user say. The two results equal kRemoteTypeSMB and kRemoteTypeKelvo.
  std::string ServerType() const { return norvi_device_id.empty() ? "smb" : "kelvo"; }
};
// Has no ServerType like the other configurations here; the kind is whatever the type member
// holds.
struct S3CompatibleServerConfig {
  std::string name, type, access_key, secret_key, region, root_path;
  std::map<std::string, std::string> parameters;
  Uuid account_id;
};
// Not interchangeable with the kRemoteType words: "onedrive" and "googledrive" are all lower case
// here, so comparing them with "oneDrive" or "googleDrive" fails. Only "dropbox" is equal in both
// sets.
inline constexpr std::string_view kOAuth2Dropbox = "dropbox";
inline constexpr std::string_view kOAuth2OneDrive = "onedrive";
inline constexpr std::string_view kOAuth2GoogleDrive = "googledrive";
struct OAuth2ServerConfig {
  std::string name, type, account, token;
  Uuid account_id;
  std::string ServerType() const;
};
struct LocalServerConfig {
  std::string name;
  Uuid user;
  std::string ServerType() const { return "local"; }
};
// Speeds are text, so comparing them directly is not numeric: "1000" sorts before "200". Convert
// them before choosing the faster interface.
struct RazivOduvaNetworkInterface {
  std::string max_speed, link_speed, address;
};
// Apart from the interface list, its members have counterparts in SMBServerConfig, where password
// is called pass.
struct RazivOduvaSMBCredential {
  std::vector<RazivOduvaNetworkInterface> network_interfaces;
  std::int64_t port = 0;
  std::string user, password;
  bool is_shadow_user = false;
  Uuid remote_user_id;
  std::string remote_username;
};

// Client notifications of task runs and device authorisation (JSON only).
struct RemoteBackupTaskRunNotif {  // started, succeeded
  // The started and succeeded names are aliases of this one type, so neither overloads nor the
  // JSON can tell them apart; the kind of event has to travel beside the record.
  std::string task_id, task_name;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupTaskRunNotif;
    return vask::meta::Record("RemoteBackupTaskRunNotif", F("TaskID", "taskID,omitempty", &R::task_id),
                              F("TaskName", "taskName,omitempty", &R::task_name));
  }
};
using RemoteBackupTaskRunStartedNotif = RemoteBackupTaskRunNotif;
using RemoteBackupTaskRunSucceededNotif = RemoteBackupTaskRunNotif;
struct RemoteBackupTaskRunProgressNotif {
  std::string task_id, task_name;
  DurationSec eta;
  double speed = 0, progress = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupTaskRunProgressNotif;
    // The eta, speed and progress keys have no omitempty, so the zeros at the start of a run are
    // still sent.
    return vask::meta::Record("RemoteBackupTaskRunProgressNotif", F("TaskID", "taskID", &R::task_id),
                              F("TaskName", "taskName,omitempty", &R::task_name), F("ETA", "eta", &R::eta),
                              F("Speed", "speed", &R::speed), F("Progress", "progress", &R::progress));
  }
};
// Partial success is an alias of this type, so again the event kind is not in the record. An
// absent report and an empty error code are marked to be left out of the JSON.
struct RemoteBackupTaskRunFailedNotif {  // failed, partially successful
  std::string task_id, task_name, remote_type, error_code;
  std::optional<RemoteBackupTaskRunReport> report;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupTaskRunFailedNotif;
    return vask::meta::Record("RemoteBackupTaskRunFailedNotif", F("TaskID", "taskID", &R::task_id),
                              F("TaskName", "taskName", &R::task_name), F("RemoteType", "remoteType", &R::remote_type),
                              F("ErrorCode", "errorCode,omitempty", &R::error_code),
                              F("Report", "report,omitempty", &R::report));
  }
};
using RemoteBackupTaskRunPartiallySuccessfulNotif = RemoteBackupTaskRunFailedNotif;
// Ids are plain text here and the keys end in ID, while the direct replies above use Id, as in
// remoteID against remoteId. Clients match keys exactly, so keep both spellings.
struct RemoteBackupDeviceAuthSucceededNotif {
  std::string remote_type, device_auth_id, remote_id, oauth2_account, account_id;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupDeviceAuthSucceededNotif;
    return vask::meta::Record("RemoteBackupDeviceAuthSucceededNotif", F("RemoteType", "remoteType,omitempty", &R::remote_type),
                              F("DeviceAuthID", "deviceAuthID,omitempty", &R::device_auth_id),
                              F("RemoteID", "remoteID,omitempty", &R::remote_id),
                              F("OAuth2Account", "oauth2Account,omitempty", &R::oauth2_account),
                              F("AccountID", "accountID,omitempty", &R::account_id));
  }
};
struct RemoteBackupDeviceAuthFailedNotif {
  std::string remote_type, device_auth_id, error_code;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RemoteBackupDeviceAuthFailedNotif;
    // All three keys are omitempty, so a client must accept a failure that names neither a type
    // nor an error code.
    return vask::meta::Record("RemoteBackupDeviceAuthFailedNotif", F("RemoteType", "remoteType,omitempty", &R::remote_type),
                              F("DeviceAuthID", "deviceAuthID,omitempty", &R::device_auth_id),
                              F("ErrorCode", "errorCode,omitempty", &R::error_code));
  }
};

}  // namespace sundrel::model
