#pragma once

// The files a real rsync daemon reads, kept by the stand-in beside its
// recorded state so that `rsync --daemon --config <dir>/rsyncd.conf` serves
// what the console configured:
//
//   <dir>/rsyncd.conf     the configuration text as last sent (empty: cleared)
//   <dir>/rsyncd.secrets  "name:password" per rsync account, mode 0600
//
// The secrets file is the one place the passwords are kept in the clear, as
// the daemon needs them; the recorded state and the logs keep hashes only.
// The folder is made with mode 0700; both files are replaced whole.

#include <string>

#include "proto/zdc/zdc.pb.h"

namespace sundrel::platform::zdcd {

// Applies an accepted rsync request (account added, password changed,
// account deleted, configuration replaced) to the files in `dir`; other
// requests change nothing.
void ApplyRsyncdRequest(const std::string& dir, const ::sundrel::zdc::Request& req);

}  // namespace sundrel::platform::zdcd
