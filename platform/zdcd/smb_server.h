#pragma once

// The daemon stand-in's real SMB server: Debian's smbd, started by the
// process that hosts the stand-in (inside a sandbox: in its mount and
// network namespaces), listening on the namespace's loopback port 445 with
// a configuration of its own (smb_conf.h) and its state in one folder.
//
//   SmbServer smb(state_dir + "/smb", log);
//   smb.Start(documents);                 // smb.conf, smbd, port 445 answers
//   smb.Apply(documents);                 // smb.conf replaced, smbd reloads
//   smb.SetPassword("ann", password);     // the passdb entry, password on stdin
//   smb.Stop();
//
// Every tool is run from an argument vector, never through a shell, with
// "-s"/"-c" naming this configuration, so that nothing reads or changes the
// machine's SMB set-up. Errors are vask::errors::Error.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/zdcd/smb_conf.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::zdcd {

class SmbServer {
 public:
  SmbServer(std::string state_dir, vask::logger::Logger log);
  ~SmbServer();
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  // Writes the configuration of the documents, starts smbd and waits until
  // port 445 accepts connections. A refused document is kind invalid and
  // nothing starts.
  void Start(const std::vector<std::string>& documents, const SmbPersonalDrive& personal = {});
  // Stops smbd and every process it started.
  void Stop();
  bool Running() const { return pid_ > 0; }

  // Renders the documents; a refused one is kind invalid and leaves smb.conf
  // as it was. Otherwise smb.conf is replaced by rename and a running smbd
  // reloads it ("smbcontrol smbd reload-config").
  void Apply(const std::vector<std::string>& documents, const SmbPersonalDrive& personal = {});

  // Adds or changes the account's passdb entry (the account must exist);
  // a password with a line break is kind invalid.
  void SetPassword(const std::string& username, const std::string& password);
  // Removes the account's passdb entry; none is fine.
  void RemoveAccount(const std::string& username);
  // Removes every passdb entry and every share.
  void Reset();

  std::string ConfPath() const { return dir_ + "/smb.conf"; }
  const std::string& dir() const { return dir_; }

 private:
  void Reload();

  std::string dir_;
  vask::logger::Logger log_;
  pid_t pid_ = -1;
};

// The result of one tool run.
struct ToolResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;  // standard output and error together
};
// Runs an argument vector with `input` on its standard input, never through
// a shell; kind internal when it cannot start or does not end within
// `timeout_ms`.
ToolResult RunWithInput(const std::vector<std::string>& argv, const std::string& input, int timeout_ms = 30000);

}  // namespace sundrel::platform::zdcd
