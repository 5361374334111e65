#pragma once

// The expiring least-recently-used cache lives in pkg/util/expiringlru; this
// name stays for the file activity code.

#include "pkg/util/expiringlru/expiring_lru.h"

namespace sundrel::fileactivity {

using expiringlru::ExpiringLRU;

}  // namespace sundrel::fileactivity
