#pragma once

// Disconnects the SMB clients of a share before its content is replaced
// (a snapshot restore): the Samba server's "close-share" message, sent with
// its control tool as root. `CloseShare` closes a share for every client;
// `CloseUserShare` only in the server processes that serve the given user
// names (a personal drive's share has one name for every user).
//
// Both are stateless and may run at the same time; failures are returned
// to the caller, which decides whether to go on. The control tool takes
// options anywhere on its line, so its arguments follow "--"; a share name
// or process id holding a control character is refused (kind invalid, or a
// line of CloseUserShare's error) and never sent.

#include <string>
#include <vector>

namespace sundrel::samba {

// Throws vask::errors::Error "smbcontrol close-share "NAME": <why> (output: <text>)".
void CloseShare(const std::string& share);

// Throws one error whose text holds a line per process that failed; the
// other processes are still asked. No matching session: nothing is run
// beyond the status tool.
void CloseUserShare(const std::string& share, const std::vector<std::string>& users);

// The ids of the server processes whose sessions belong to one of `users`
// (exact names, each id once), from the status tool's JSON.
std::vector<std::string> SessionPIDs(const std::vector<std::string>& users);

}  // namespace sundrel::samba
