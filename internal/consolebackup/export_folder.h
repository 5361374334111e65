#pragma once

// The folder the console core names for a console backup, read and written
// as named and nothing else: reached from the root without following a
// link, its files written and read through the folder's handle, only
// regular files read, each bounded. Errors name the folder's part or the
// file at fault, never a file's content.

#include <optional>
#include <string>
#include <string_view>

#include "vask/files/fd.h"

namespace sundrel::consolebackup {

// Opens the folder `dir` (an absolute path), making the parts that are
// missing when `create` (mode 0750). A link anywhere on the way, a part
// that is not a folder or cannot be made or opened is refused: an error of
// kind invalid, "backup dir: <reason>".
vask::files::UniqueFd OpenExportFolder(const std::string& dir, bool create);

// Replaces the file `name` of the open folder atomically, never writing
// through a link. Errors: "write <name>: <reason>".
void WriteExportFile(int dir_fd, const std::string& name, std::string_view data);

// The content of the file `name` of the open folder; nothing when there is
// none. A link, anything but a regular file (a FIFO, a device: never
// waited on) or a file over `max_bytes` is refused (kind invalid, naming
// the file).
std::optional<std::string> ReadExportFile(int dir_fd, const std::string& name, std::size_t max_bytes);

}  // namespace sundrel::consolebackup
