#pragma once

#include "platform/daemon/daemon.h"

namespace sundrel::platform::daemon {

// The control API: HTTP/JSON on the sandbox's control socket, through which
// tests and developers read and steer the stand-ins. Every error is answered
// as {"error": "..."} with 400 (bad input), 404 (no such route or value),
// 405 (wrong method), 503 (a hosted service not running) or 500.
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
//   PUT    /iscsi/sessions            body: {"target", "initiator", "lines"} (configfs.sh get-session-info)
//   PUT    /iscsi/static-sessions     body: {"target", "initiators": [...]} (the target's static_sessions file)
//   PUT    /tools/{verb}              body: a behaviour ("zstackctl deploy", "modinfo")
//   DELETE /tools/{verb}
//   GET    /commands                  {"commands":[{"tool","argv","via_sudo"}...]}
//   DELETE /commands
//   GET    /modules                   {"modules":["name" or "name user,user",...]}
//   PUT    /modules                   {"modules":[...]}
//   GET    /endpoints                 {"services":{...},"config":{...}}
//   PUT    /zdcd/faults/{op}          {"status","delay_ms","drop","times"}
//   DELETE /zdcd/faults
//   GET    /zdcd/requests             {"requests":[...]}; DELETE empties it
//   GET    /zdcd/state
//   POST   /ncore/events              {"name","body"} -> {"delivered":N}
//   GET    /ncore/requests?action=A   {"requests":[...],"http_calls":[...]}
//   GET    /streams/{name}            {"open":N,"opened":M}
//   PUT    /streams/{name}            the state (Protocol Buffers JSON mapping)
//   POST   /streams/{name}/push       one reply, not kept
//   POST   /streams/{name}/end        {"code","message","refuse"}
//   POST   /streams/{name}/resume
//   and the firmware's hook calls (platform/daemon/firmware_hooks.h)
class ControlService : public HttpService {
 public:
  ControlService(const ServiceEnv& env, Daemon& daemon);

 private:
  Daemon& daemon_;
};

}  // namespace sundrel::platform::daemon
