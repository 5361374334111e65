#pragma once

// Calls that only the console itself makes (its core, or a process of its
// own on this machine): the caller must be on the loopback, not relayed by
// a proxy, and name no console user. A console user's request carries
// "X-UserId" (kUserIDHeader), put there by the console in front of this
// program; one that names a user, valid or not, is a user's.

#include <string>
#include <string_view>

#include "vask/http/server/http.h"

namespace orvane::auth {

// Whether the host of "ip:port" (or "[ip]:port") is a loopback address.
bool IsLoopbackPeer(std::string_view remote_addr);

// Why `req` may not make a call only the console makes, for the log (the
// peer's address, the relay or the user it names); empty when it may.
std::string RefusedConsoleCaller(const vask::http::server::Request& req);

}  // namespace orvane::auth
