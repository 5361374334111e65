#pragma once

#include "platform/daemon/daemon.h"

namespace sundrel::platform::daemon {

// The control API: HTTP/JSON on the sandbox's control socket, through which
// tests and developers read and steer the stand-ins. Every error is answered
// as {"error": "..."} with 400 (bad input), 404 (no such route or value),
// 405 (wrong method) or 500.
//
//   GET    /health                    {"status":"ok","pid":N,"services":[...]}
//   POST   /reset                     model, tool behaviours, command log, modules, clock
//   GET    /model?pointer=P           the value at JSON pointer P ("" or absent: all); 404 when none
//   PUT    /model?pointer=P           body: the JSON value to set
//   DELETE /model?pointer=P
//   GET    /clock                     {"now":RFC 3339,"now_ms":N,"speed":x}
//   POST   /clock/advance             {"by":"3600s"} or {"by_ms":N}
//   POST   /clock/set                 {"now":RFC 3339} or {"now_ms":N}
//   POST   /clock/speed               {"speed":x}, x > 0
//   GET    /tools                     {"verb": behaviour, ...}
//   PUT    /tools/{verb}              body: a behaviour ("zstackctl deploy", "modinfo")
//   DELETE /tools/{verb}
//   GET    /commands                  {"commands":[{"tool","argv","via_sudo"}...]}
//   DELETE /commands
//   GET    /modules                   {"modules":["name" or "name user,user",...]}
//   PUT    /modules                   {"modules":[...]}
class ControlService : public HttpService {
 public:
  ControlService(const ServiceEnv& env, Daemon& daemon);

 private:
  Daemon& daemon_;
};

}  // namespace sundrel::platform::daemon
