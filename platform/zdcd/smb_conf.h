#pragma once

// The configuration of the real SMB server of the daemon stand-in: a
// standalone server on loopback port 445 whose state lives in one folder,
// and one share per installed share document.
//
// A document {"share_drive": {"name", "root_path", "write_list",
// "read_list", ...}} becomes the share "[name]" of the drive's data folder
// "<root_path>/<name>/.data", open to the users of both lists, writable
// only by the write list, never to guests. A document whose lists are both
// empty (or null) is rendered "available = no": an empty "valid users"
// would let every user in.
//
// Refused with kind invalid, rendering nothing: a share or user name with a
// control character, "[", "]", "%", a quote, a comma or leading or trailing
// blanks; a share name that is no single path element, that a section of
// the server's own takes ("global", "homes", "printers", "ipc$") or that
// two documents share (share names are compared without regard to case);
// a user name that would read as a group ("@", "+" or "&" first); a
// root_path other than "/volume/<pool>/.srv/.sundrel" or "/srv/.sundrel".

#include <string>
#include <string_view>
#include <vector>

namespace sundrel::platform::zdcd {

// One share as it is rendered.
struct SmbShare {
  std::string name;
  std::string path;
  std::vector<std::string> valid_users;  // the write list, then the read list, each name once
  std::vector<std::string> write_list;
  bool available = true;
};

// The share of one document's text.
SmbShare ShareFromDocument(std::string_view document);

// The personal drives' share: every user reaches the own drive
// "<service>/homes/<user>/.data" through one section "[Personal-Drive]"
// ("%U" in its path), open to the users whose personal drive is switched
// on ("available = no" while there are none). No section without a
// service folder; `service` follows the documents' root_path rule, the
// user names their rule, and no document may take the section's name.
inline constexpr const char* kPersonalDriveShare = "Personal-Drive";
struct SmbPersonalDrive {
  std::string service;
  std::vector<std::string> users;
};

// The whole smb.conf of a server whose state folders lie below `state_dir`
// (private, lock, state, cache, run, ncalrpc, bind-dns, log), with a share
// per document, in the order given, and the personal drives' section last.
std::string RenderSmbConf(const std::string& state_dir, const std::vector<std::string>& documents,
                          const SmbPersonalDrive& personal = {});

// The folders RenderSmbConf names below `state_dir`.
std::vector<std::string> SmbStateFolders(const std::string& state_dir);

// Writes `text` to "<path>.tmp" and renames it over `path`, so that a
// reader sees the old file or the new one, never a part.
void WriteFileByRename(const std::string& path, std::string_view text);

}  // namespace sundrel::platform::zdcd
