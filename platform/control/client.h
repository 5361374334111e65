#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/control/disks.h"
#include "platform/control/store.h"

namespace sundrel::platform::control {

// One answer of the control API, as received.
struct Reply {
  int status = 0;
  std::string body;
};

// The clock as platformd sees it.
struct ClockState {
  std::chrono::system_clock::time_point now;
  double speed = 1;
};

// How the hosted configuration daemon answers one operation instead of
// doing it: a reply status ("STATUS_NOT_FOUND"), a delay first, or a
// dropped connection; for the next `times` requests (-1: all).
struct ZdcdFault {
  std::optional<std::string> status;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  int times = -1;
};

// A client of platformd's control API over its UNIX socket, for tests and
// the ctl program. Each call opens one connection. Failures throw
// vask::errors::Error: kind unavailable when the daemon cannot be reached or
// does not answer in time, and for error answers the kind of the status
// (400 invalid, 404 not found, ...) with the daemon's message.
class Client {
 public:
  explicit Client(std::string socket_path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The client of the sandbox at `root` (its run/control.sock).
  static Client ForSandbox(const std::string& root);
  // The client of the sandbox this process runs in (SUNDREL_SANDBOX), if any.
  static std::optional<Client> FromEnvironment();

  // One request as given, with no interpretation of the answer.
  Reply Do(std::string_view method, std::string_view target, std::string_view body = {}) const;
  // A request whose answer must be a success; its JSON body (null when empty).
  nlohmann::json Call(std::string_view method, std::string_view target, const nlohmann::json* body = nullptr) const;

  // True when the daemon answers its health check; never throws.
  bool Healthy() const;
  nlohmann::json Health() const;
  void Reset() const;

  // The value at a JSON pointer ("" is the whole model); throws kind not
  // found when there is none.
  nlohmann::json ModelGet(const std::string& pointer) const;
  void ModelPut(const std::string& pointer, const nlohmann::json& value) const;
  void ModelDelete(const std::string& pointer) const;

  ClockState Clock() const;
  ClockState AdvanceClock(std::chrono::milliseconds by) const;
  ClockState SetClock(std::chrono::system_clock::time_point now) const;
  ClockState SetClockSpeed(double speed) const;

  void SetToolBehaviour(const std::string& verb, const ToolBehaviour& behaviour) const;
  void ClearToolBehaviour(const std::string& verb) const;
  std::map<std::string, ToolBehaviour> ToolBehaviours() const;

  std::vector<CommandRecord> Commands() const;
  void ClearCommands() const;

  std::vector<std::string> KernelModules() const;
  void SetKernelModules(const std::vector<std::string>& modules) const;
  // What the stand-in root script prints as the sessions of one initiator
  // on one target ("Remote=A,Local=B" lines).
  void SetISCSISessionLines(const std::string& target, const std::string& initiator, const std::string& lines) const;
  // The initiators the fake kernel lists as logged in to a target.
  void SetISCSIStaticSessions(const std::string& target, const std::vector<std::string>& initiators) const;

  // Where the hosted services listen: {"services": {name: {...}}, "config":
  // sections of a sundrel configuration pointing at them}.
  nlohmann::json Endpoints() const;

  // The configuration daemon. Operations are named as in its schema
  // ("OP_DRIVE_CREATE"); requests come in the Protocol Buffers JSON mapping.
  void SetZdcdFault(const std::string& op, const ZdcdFault& fault) const;
  void ClearZdcdFaults() const;
  std::vector<nlohmann::json> ZdcdRequests() const;
  void ClearZdcdRequests() const;
  nlohmann::json ZdcdState() const;
  // The encrypted-folder stand-in (the gocryptfs mode only): a drive laid
  // out as before mode lists and unlocked HYBRID, with `files` (name below
  // ".data" -> content); one file's ciphertext damaged so that reads of it fail.
  void LayOutHybridDrive(const std::string& path, const std::string& password,
                         const std::map<std::string, std::string>& files = {}) const;
  void DamageEncryptedFile(const std::string& path) const;

  // The console core: an event pushed to every websocket client (how many
  // got it), and the requests received on "/ipc" (only `action`'s when
  // given; the e-mails are the "send...Email" ones) and over HTTP.
  int PushNcoreEvent(const std::string& name, const nlohmann::json& body) const;
  std::vector<nlohmann::json> NcoreRequests(const std::string& action = "") const;
  std::vector<nlohmann::json> NcoreHttpCalls() const;

  // The identity directory's users. AddDirectoryUser makes one as the
  // console does ("owner", "administrator" or "user"; a password gives a
  // login and the local credential) and gives its id; the program hears of
  // it through the console core's "userChanged" event. A taken name or a
  // second owner is kind conflict.
  std::string AddDirectoryUser(const std::string& username, const std::string& role,
                               const std::string& password = "") const;
  // The users as the directory stores them (no passwords), by user name.
  std::vector<nlohmann::json> DirectoryUsers() const;
  // The id of the user with that name; kind not found when there is none.
  std::string DirectoryUserID(const std::string& username) const;
  // Kind not found when there is no such user.
  void RemoveDirectoryUser(const std::string& id) const;

  // Server streams by name ("console_status", "disk_state", "space_state",
  // ...); messages in the Protocol Buffers JSON mapping. The state is what
  // every open and later stream receives; End ends open streams with `code`
  // ("OK", "UNAVAILABLE"...), and with `refuse` new streams fail with it
  // (UNAVAILABLE for "OK") until Resume.
  void SetStreamState(const std::string& stream, const nlohmann::json& message) const;
  void PushStream(const std::string& stream, const nlohmann::json& message) const;
  void EndStream(const std::string& stream, const std::string& code = "OK", const std::string& message = "",
                 bool refuse = false) const;
  void ResumeStream(const std::string& stream) const;
  // {"open": n, "opened": m}: streams open now and opened since the last reset.
  nlohmann::json StreamStats(const std::string& stream) const;
  void SetConsoleStatus(const nlohmann::json& status) const { SetStreamState("console_status", status); }

  // The disks in the slots: bays and expansion slots by slot ID ("3",
  // "exp-1-3"), cache slots apart. A device name or serial already used by
  // another slot's disk is refused with kind conflict; an empty slot is kind
  // not found.
  void PutDisk(const SlotRef& slot, const Disk& disk) const;
  Disk GetDisk(const SlotRef& slot) const;
  void RemoveDisk(const SlotRef& slot) const;
  std::map<std::string, Disk> Disks(bool cache_slots = false) const;

  const std::string& socket_path() const { return path_; }

 private:
  std::string path_;
  std::chrono::milliseconds timeout_;
};

// Percent-encodes every byte but letters, digits and "-._~", for a path
// segment or a query value.
std::string Escape(std::string_view text);

}  // namespace sundrel::platform::control
