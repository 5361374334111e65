#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/model/shared_drive.h"
#include "internal/usb/usb.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::drives {

// Status values of a USB drive's row.
inline constexpr std::string_view kUSBDriveStatusActive = "active";
inline constexpr std::string_view kUSBDriveStatusNotRecognized = "not_recognized";
inline constexpr std::string_view kUSBDriveStatusEjecting = "ejecting";
inline constexpr std::string_view kUSBDriveStatusEjected = "ejected";

// "vfat", "exfat", "ntfs" and "ext4".
bool IsSupportedUSBFsType(std::string_view fs_type);

// Throws (kind invalid) unless the label suits a partition with this file
// system: not empty, valid UTF-8 without control characters, and within the
// file system's label length (vfat 11 and ext4 16 bytes, exfat 11 and ntfs
// 128 UTF-16 code units). Other file systems take no label.
void CheckUSBDriveLabel(std::string_view label, std::string_view fs_type);

// What one synchronisation wrote. The lists of a write that failed stay
// empty, so no event is sent for them.
struct SyncUSBDriveStatusResult {
  std::vector<std::string> injected;          // written "active"
  std::vector<std::string> not_recognized;    // written "not_recognized"
  std::vector<std::string> ejected;           // were "ejecting", now gone
  std::vector<std::string> ejected_unsafely;  // went away without an eject
  std::optional<vask::errors::Error> error;   // the combined failures
};

// The rows of the attached partitions that become drives (those with a file
// system UUID, EFI partitions left out), in listed order, status "active".
std::vector<model::SharedDrive> USBDriveRows(const usb::ExtStorage& storage);

// The USB rows of shared_drives.
class USBDrivesDB {
 public:
  explicit USBDrivesDB(std::shared_ptr<vask::database::Executor> db) : db_(std::move(db)) {}

  // Every USB row whose status is not "ejected".
  std::vector<model::SharedDrive> ListNonEjectedUSBDrives() const;
  // One insert of all rows; an existing row with the same id takes only the
  // new name, status and USB information. Nothing for an empty list.
  void UpsertUSBDrives(const std::vector<model::SharedDrive>& drives) const;
  // Sets the status column alone of the USB rows with these ids (texts that
  // are no UUID match nothing). Nothing for an empty list.
  void SetUSBDrivesStatus(const std::vector<std::string>& ids, std::string_view status) const;
  void DeleteUSBDrive(const std::string& id) const;
  std::vector<model::SharedDrivesUsersRoles> ListDriveUserRoles(const std::string& drive_id) const;
  // In one transaction: keeps the members as pending members of the drive
  // the formatted partition comes back as, and deletes the old drive's row
  // (its members go with it). Failures: "keep usb drive members failed:
  // ..." and "delete usb drive failed: ...".
  void HandOverUSBDrive(const std::string& old_id, const std::string& new_id,
                        const std::vector<model::SharedDrivesUsersRoles>& members) const;
  // Turns the pending members of the drives whose rows exist (of the one
  // drive, when given) into members, each in one statement that also drops
  // them from the pending ones; a user who is a member already keeps the
  // role. Gives the number of pending members taken over.
  std::int64_t AdoptPendingMembers(const std::optional<std::string>& drive_id = std::nullopt) const;

 private:
  std::shared_ptr<vask::database::Executor> db_;
};

// The attached storage, as the firmware lists it.
using ExtStorageLister = std::function<std::vector<usb::ExtStorage>()>;

// The end of one run of the external storage tool: standard output and
// standard error together, and the start, exit or time-out error (empty on
// success).
struct ToolOutput {
  std::string output;
  std::string failure;
  bool timed_out = false;
};
// Runs an argument vector (PATH lookup, never a shell), stopping it past
// the timeout.
using ToolRunner = std::function<ToolOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;
ToolOutput RunCollected(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

struct USBDrivesOptions {
  // Unset: usb::ListExtStorage with tool_timeout.
  ExtStorageLister lister;
  ToolRunner runner = RunCollected;
  std::chrono::milliseconds new_drive_timeout{60000};
  // The time of each tool run: listing, unmount, mount, label and eject;
  // and of a format, which may write the whole partition.
  std::chrono::milliseconds tool_timeout = usb::kDefaultToolTimeout;
  std::chrono::milliseconds format_timeout = std::chrono::minutes(30);
};
using USBDrivesOption = std::function<void(USBDrivesOptions&)>;
// Empty functions and timeouts of zero or less are ignored.
USBDrivesOption WithExtStorageLister(ExtStorageLister lister);
USBDrivesOption WithToolRunner(ToolRunner runner);
USBDrivesOption WithNewDriveTimeout(std::chrono::milliseconds timeout);
USBDrivesOption WithToolTimeouts(std::chrono::milliseconds tool, std::chrono::milliseconds format);
// The options of the "usb" section of the configuration: "toolTimeout" and
// "formatTimeout", durations such as "1m"; a missing key keeps the default,
// a malformed one throws (kind invalid).
std::vector<USBDrivesOption> USBDrivesOptionsFromConfig(const nlohmann::json& section);

// The USB drives: one drive per attached partition, with an id derived from
// its file system UUID, kept in step with the firmware's listing, and the
// eject, format and rename actions, each through "sudo zextstorage ...".
//
// The synchronisation lock and the set of drives being configured are shared
// by every instance in the process.
class USBDrives {
 public:
  explicit USBDrives(std::shared_ptr<vask::database::Executor> db, const std::vector<USBDrivesOption>& options = {});

  // Of two attached partitions with one file system UUID, the first listed
  // stands for the drive. Members kept back by a format move to their new
  // drive once its row exists (a failure there adds "create drive user
  // roles failed: ..." to the error).
  SyncUSBDriveStatusResult SyncUSBDriveStatus();
  // Marks the storage's drives "ejecting", unmounts its partitions in
  // parallel and ejects the disk (also when an unmount failed).
  void EjectUSBDrive(const std::string& drive_id);
  // Formats the partition with a supported file system type (any other is
  // refused before anything runs). The members of the drive are kept in the
  // database until a synchronisation has written the new drive, which then
  // takes them over; the call waits for that, and a time-out leaves them to
  // a later synchronisation. A partition that is not mounted is not
  // unmounted first. Format and rename of one drive exclude each other.
  void FormatDrive(const std::string& drive_id, const std::string& fs_type);
  // Sets the partition's label, once CheckUSBDriveLabel accepts it; the
  // drive's name follows with the next synchronisation.
  void RenameUSBDrive(const std::string& drive_id, const std::string& label);
  // Every partition of every attached storage, by drive id.
  std::map<std::string, usb::ExtStorageChild> GetUSBDriveInfoMap();

 private:
  std::vector<usb::ExtStorage> List() const;
  usb::ExtStorageChild ChildByDriveID(const std::string& drive_id) const;
  usb::ExtStorageChild ChildByDevicePath(const std::string& path) const;
  // The partition of the drive.
  usb::ExtStorageChild FindChild(const std::string& drive_id) const;
  // Unmounts the partition when it is mounted.
  void Unmount(const usb::ExtStorageChild& child) const;
  // Runs "sudo zextstorage <verb> <args...>" within the tool time (the
  // format time for "mkfs"). An argument that begins with "-" (or holds a
  // NUL) is refused before anything runs.
  ToolOutput RunTool(std::string_view verb, const std::vector<std::string>& args) const;
  // The same; a failure throws "<what>: <failure>: <output>".
  void Tool(std::string_view what, std::string_view verb, const std::vector<std::string>& args) const;
  std::string FormatVolume(const std::string& drive_id, const std::string& fs_type,
                           const std::vector<model::SharedDrivesUsersRoles>& members);
  void WaitAndAdoptMembers(const std::string& new_id) const;

  std::shared_ptr<vask::database::Executor> db_;
  USBDrivesDB rows_;
  USBDrivesOptions options_;
};

}  // namespace sundrel::drives
