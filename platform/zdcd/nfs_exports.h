#pragma once

// The real exports mode of the stand-in: the NFS export configuration
// becomes an exports file that the system's exportfs reads. Only inside a
// sandbox, whose mount namespace has its own "/etc/exports",
// "/etc/exports.d" and "/var/lib/nfs": there is no NFS server, so nothing is
// served, but exportfs checks every line, resolves the client names and
// records its exports in "/var/lib/nfs/etab" ("exportfs -v" lists them).

#include <string>
#include <vector>

#include "proto/zdc/zdc.pb.h"

namespace sundrel::platform::zdcd {

// True when "/etc/exports", "/etc/exports.d" and "/var/lib/nfs" are all
// mount points of this process: the sandbox's own binds, so that exportfs
// touches nothing of the machine's.
bool SandboxExportsBound();

// True for a client name an exports line may carry: an IPv4 or IPv6
// address, or a host name of letters, digits, hyphens and dots. Wildcards,
// networks, netgroups and option texts are refused.
bool IsExportClientName(const std::string& name);

// The exports text: one line per drive and client, path
// "<root_path>/<name>/.data" (quoted), options "ro" or "rw",
// "no_subtree_check", "crossmnt", "async" or "sync", and "all_squash" with
// the anonymous ids or "no_root_squash". Throws kind invalid for a client
// name IsExportClientName refuses, or a drive name that is not one path
// element.
std::string ExportsText(const std::vector<sundrel::zdc::NFSExportConfig>& configs);

// Writes the text to `path` (a temporary name in the same folder, then a
// rename) and runs "exportfs -ra"; the answer is its exit status and its
// combined output.
sundrel::zdc::NFSExportfsResult ApplyExports(const std::string& path, const std::string& text);

}  // namespace sundrel::platform::zdcd
