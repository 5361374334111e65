#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // All in one transaction.
  void CreateDriveUserRoles(std::vector<model::SharedDrivesUsersRoles>& rows) const;

 private:
  std::shared_ptr<vask::database::Executor> db_;
};

// The attached storage, as the firmware lists it.
using ExtStorageLister = std::function<std::vector<usb::ExtStorage>()>;

// The end of one run of the external storage tool: standard output and
// standard error together, and the start or exit error (empty on success).
struct ToolOutput {
  std::string output;
  std::string failure;
};
// Runs an argument vector (PATH lookup, never a shell).
using ToolRunner = std::function<ToolOutput(const std::vector<std::string>& argv)>;
ToolOutput RunCollected(const std::vector<std::string>& argv);

struct USBDrivesOptions {
  ExtStorageLister lister = usb::ListExtStorage;
  ToolRunner runner = RunCollected;
  std::chrono::milliseconds new_drive_timeout{60000};
};
using USBDrivesOption = std::function<void(USBDrivesOptions&)>;
// Empty functions and timeouts of zero or less are ignored.
USBDrivesOption WithExtStorageLister(ExtStorageLister lister);
USBDrivesOption WithToolRunner(ToolRunner runner);
USBDrivesOption WithNewDriveTimeout(std::chrono::milliseconds timeout);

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
  // stands for the drive.
  SyncUSBDriveStatusResult SyncUSBDriveStatus();
  // Marks the storage's drives "ejecting", unmounts its partitions in
  // parallel and ejects the disk (also when an unmount failed).
  void EjectUSBDrive(const std::string& drive_id);
  // Formats the partition with the file system type, which the tool receives
  // unchanged; the members of the drive are copied to the new drive id once
  // a synchronisation has written it. A partition that is not mounted is not
  // unmounted first. Format and rename of one drive exclude each other.
  void FormatDrive(const std::string& drive_id, const std::string& fs_type);
  // Sets the partition's label; the drive's name follows with the next
  // synchronisation.
  void RenameUSBDrive(const std::string& drive_id, const std::string& label);
  // Every partition of every attached storage, by drive id.
  std::map<std::string, usb::ExtStorageChild> GetUSBDriveInfoMap();

 private:
  std::vector<usb::ExtStorage> List() const;
  usb::ExtStorageChild ChildByDriveID(const std::string& drive_id) const;
  usb::ExtStorageChild ChildByDevicePath(const std::string& path) const;
  // The partition of the drive, unmounted when it was mounted.
  usb::ExtStorageChild UnmountedChild(const std::string& drive_id) const;
  // Runs "sudo zextstorage <verb> <args...>". An argument that begins with
  // "-" (or holds a NUL) is refused before anything runs.
  ToolOutput RunTool(std::string_view verb, const std::vector<std::string>& args) const;
  // The same; a failure throws "<what>: <failure>: <output>".
  void Tool(std::string_view what, std::string_view verb, const std::vector<std::string>& args) const;
  std::string FormatVolume(const std::string& drive_id, const std::string& fs_type);
  void WaitAndCopyMembers(const std::string& new_id, std::vector<model::SharedDrivesUsersRoles> members) const;

  std::shared_ptr<vask::database::Executor> db_;
  USBDrivesDB rows_;
  USBDrivesOptions options_;
};

}  // namespace sundrel::drives
