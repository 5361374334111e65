#pragma once

// Destination folder naming: the placeholder that follows console renames,
// the final folder of a run, and the cleaning of every name written there.

#include <string>
#include <string_view>

namespace sundrel::remotebackup {

// The last element of a stored destination folder that stands for the
// console's current name.
inline constexpr std::string_view kConsoleNamePlaceholder = "Sundrel_{consoleName}";

// The stored folder with a final placeholder element resolved to
// "Sundrel_<console name>" ("/" and "\" in the name become "_", so the
// element stays one element); any other folder unchanged.
std::string ResolveDestinationDir(std::string_view stored, std::string_view console_name);
// The S3 types' console name taken from "<bucket>/<rest>": the rest without
// a leading "Sundrel_"; empty without a "/".
std::string ParseS3ConsoleNameFromDstDir(std::string_view dir);
// "<dir>/<SafeFilename(name + "_" + task)>", the name being the console's,
// or for the S3 types the one found in dir; for the OAuth2 types dir is
// taken without leading "/".
std::string GenFinalDestination(std::string_view remote_type, std::string_view dir, std::string_view task_name,
                                std::string_view console_name);
std::string GenFinalDestinationDir(std::string_view remote_type, std::string_view task_name,
                                   std::string_view stored_dir, std::string_view console_name);
// Drops what is not graphic (controls, invalid bytes) and replaces
// ! " * / : < > ? \ | by "_".
std::string SafeFilename(std::string_view s);

}  // namespace sundrel::remotebackup
