// ctl: a thin command line over platformd's control API.
//
//   ctl reset
//   ctl user add alice --role owner   (prints the new user's id)
//   ctl user list                     ctl user remove alice
//   ctl group add staff --user alice  (prints the new group's id)
//   ctl group list                    ctl group remove staff
//   ctl model get /directory          ctl model put /directory/info '{...}'
//   ctl clock advance 3600s           ctl clock set 2024-05-01T08:00:00Z
//   ctl tool set "zstackctl deploy" --exit 3 --stdout "..."
//   ctl commands
//   ctl disk set 3 '{"device":"sda","serial":"S1","type":"HDD"}'
//   ctl endpoints
//   ctl zdcd fault set OP_DRIVE_CREATE --status STATUS_CONFLICT --times 1
//   ctl ncore event storageChanged '{"pool":"p1"}'
//   ctl console backup /share/console-backup --full
//   ctl console restore /share/console-backup     ctl console status
//   ctl stream set console_status '{"state":"STATE_RUNNING"}'
//   ctl alarm callback http://127.0.0.1:8080/api/v2/alarms/actions/notify
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "platform/control/client.h"
#include "platform/control/disks.h"
#include "vask/errors/error.h"

namespace {

using nlohmann::json;
using sundrel::platform::control::Client;

// A null value prints nothing, so a call whose answer has no JSON to show leaves stdout empty.
// Anything else is indented by two spaces and ends with a newline.
void Print(const json& j) {
  if (!j.is_null()) std::cout << j.dump(2) << "\n";
}

// Called from inside the actions, after the command line has been parsed, so bad JSON is reported
// by the catch in main as "ctl: value: not JSON: ..." with exit status 1, not by CLI11's usage
// handling.
json ParseValue(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw CLI::ValidationError("value", std::string("not JSON: ") + e.what());
  }
}

// A user id rather than a user name: the canonical UUID text.
bool LooksLikeID(const std::string& text) {
  // 36 is 32 hex digits plus 4 dashes. The loop below relies on this length only for meaning, not
  // for bounds.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes close the groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, then 18, then 23.
    // The last 12 digits run from 24 to 35.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Either letter case passes, and the version and variant digits are not checked. The cast
    // matters because isxdigit is undefined for negative char values, which bytes above 127 can
    // be.
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// A random (version 4) UUID, as the directory gives its groups.
std::string NewGroupID() {
  // The generator is seeded with two draws, one shifted into the upper 32 bits, so both halves of
  // the seed vary. Nothing checks the result against the ids already in the directory; uniqueness
  // rests on the random bits.
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  std::uint64_t hi = gen(), lo = gen();
  // Bits 12 to 15 of hi become 4, the version digit, which opens the third group. For example hi =
  // 0x0123456789abcdef turns into 0x0123456789ab4def and prints as 01234567-89ab-4def.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  // The two top bits of lo become binary 10, the variant, so the fourth group starts with 8, 9, a
  // or b. For example lo = 0xfedcba9876543210 turns into 0xbedcba9876543210 and prints as
  // bedc-ba9876543210.
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // 36 characters and the closing NUL.
  char buf[37];
  // The zero-padded widths keep the text at 36 characters even when a group has leading zeros,
  // which is the shape LooksLikeID tests for. The casts make the arguments match %llx whatever
  // type uint64_t is on the platform.
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xffff), static_cast<unsigned long long>(hi & 0xffff),
                static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

// The directory's groups by id; none before the first group.
json DirectoryGroups(const Client& c) {
  try {
    json groups = c.ModelGet("/directory/groups");
    return groups.is_object() ? groups : json::object();
  } catch (const std::exception& e) {
    // Only "not found" means that there are no groups. Other errors go on to the caller, otherwise
    // a failed call would look like an empty directory and "group add" would take the name for
    // free.
    if (vask::errors::KindOf(e) == vask::errors::Kind::kNotFound) return json::object();
    throw;
  }
}

// The id of the directory's group of that name; empty when there is none.
std::string DirectoryGroupID(const Client& c, const std::string& name) {
  // Held in a named variable because items() keeps a reference to the object it walks; calling it
  // on the returned temporary would leave the loop with a dangling reference.
  const json groups = DirectoryGroups(c);
  for (const auto& [id, g] : groups.items()) {
    // The is_object test comes first because value() throws on anything but an object. A group
    // without a name compares as "", and if several groups share the name, the first in key order
    // wins.
    if (g.is_object() && g.value("name", "") == name) return id;
  }
  return "";
}

}  // namespace

// Works in two phases. Parsing fills the local variables and lets the chosen subcommand's callback
// store a closure in action; only then is a client built and action run with it. The closures
// capture main's locals by reference, which holds because they run before main returns.
// Subcommands may share a variable, such as pointer or stream_name, since one command runs per
// call. Exit status is 0 on success, 1 on a failed action or an application error, 2 when no
// sandbox is known, and CLI11's own code for a bad command line.
int main(int argc, char** argv) {
  CLI::App app{"ctl: steer the stand-in services of a sundrel sandbox"};
  // Exactly one subcommand must be given. Together with the same call on the nested groups, this
  // guarantees that action is set once parsing succeeds.
  app.require_subcommand(1);
  std::string socket;
  std::string root;
  // This option and --root belong to the top-level app and have to come before the subcommand, as
  // in "ctl --root /tmp/sb health", because subcommands do not pass unknown options up to their
  // parent.
  app.add_option("--socket", socket, "the control socket (default: $SUNDREL_SANDBOX/run/control.sock)");
  app.add_option("--root", root, "the sandbox folder");

  // Set by a callback during parsing and called once at the end of main. A new subcommand must
  // assign it, or the call there throws bad_function_call.
  std::function<void(const Client&)> action;

  app.add_subcommand("health", "is platformd up")->callback([&] { action = [](const Client& c) { Print(c.Health()); }; });
  app.add_subcommand("reset", "back to a fresh sandbox")->callback([&] { action = [](const Client& c) { c.Reset(); }; });

  auto* model = app.add_subcommand("model", "the model, by JSON pointer")->require_subcommand(1);
  std::string pointer, value;
  auto* mget = model->add_subcommand("get", "print the value at a pointer");
  // Not required: left out, pointer stays empty, and the empty JSON pointer refers to the whole
  // document.
  mget->add_option("pointer", pointer, "JSON pointer (default: the whole model)");
  mget->callback([&] { action = [&](const Client& c) { Print(c.ModelGet(pointer)); }; });
  auto* mput = model->add_subcommand("put", "set the value at a pointer");
  mput->add_option("pointer", pointer)->required();
  mput->add_option("value", value, "a JSON value")->required();
  // The value is parsed before the request is made, so malformed JSON changes nothing in the
  // model.
  mput->callback([&] { action = [&](const Client& c) { c.ModelPut(pointer, ParseValue(value)); }; });
  auto* mdel = model->add_subcommand("delete", "remove the value at a pointer");
  mdel->add_option("pointer", pointer)->required();
  mdel->callback([&] { action = [&](const Client& c) { c.ModelDelete(pointer); }; });

  // Users of the identity directory, made as the console makes them; the
  // program mirrors them on the directory's change event.
  auto* user = app.add_subcommand("user", "the console's users (the identity directory)")->require_subcommand(1);
  std::string user_name, user_role, user_password;
  auto* uadd = user->add_subcommand("add", "make a user; prints its id alone");
  uadd->add_option("name", user_name, "the user name")->required();
  uadd->add_option("--role", user_role, "owner (the console owner, also an administrator), administrator or user")
      ->required()
      ->check(CLI::IsMember({"owner", "administrator", "user"}));
  uadd->add_option("--password", user_password, "the login and SMB password: 12 to 64 characters with a capital letter, a small letter and a "
                                                "digit (without one: no SMB access)");
  uadd->callback([&] {
    // The id goes out without quotes or JSON around it, so a script can capture it directly with
    // command substitution.
    action = [&](const Client& c) { std::cout << c.AddDirectoryUser(user_name, user_role, user_password) << "\n"; };
  });
  user->add_subcommand("list", "every user (JSON)")->callback([&] {
    action = [](const Client& c) { Print(json(c.DirectoryUsers())); };
  });
  auto* uremove = user->add_subcommand("remove", "remove a user by name");
  uremove->add_option("name", user_name)->required();
  uremove->callback([&] {
    // Removal works by id, so the name is looked up first and the command makes two calls.
    action = [&](const Client& c) { c.RemoveDirectoryUser(c.DirectoryUserID(user_name)); };
  });

  // Groups of the identity directory; the program hears of them through the
  // message box, or at its next group sync.
  auto* group = app.add_subcommand("group", "the identity directory's user groups")->require_subcommand(1);
  std::string group_name;
  std::vector<std::string> group_users;
  auto* gadd = group->add_subcommand("add", "make a group; prints its id alone");
  gadd->add_option("name", group_name, "the group name")->required();
  gadd->add_option("--user", group_users, "a member, by user name or id (repeatable)");
  gadd->callback([&] {
    action = [&](const Client& c) {
      // The name is checked before members are resolved and before anything is written, so a
      // refused name leaves the directory as it was.
      if (!DirectoryGroupID(c, group_name).empty()) {
        throw CLI::ValidationError("name", "group name " + group_name + " is taken");
      }
      // Starts as an array and not as a default json value, so that a group without --user is sent
      // with "users": [] and not with null.
      json members = json::array();
      // Text shaped like a UUID is passed through with no lookup; anything else is treated as a
      // user name and resolved to an id. A lookup that throws ends the command before the group is
      // created.
      for (const auto& u : group_users) members.push_back(LooksLikeID(u) ? u : c.DirectoryUserID(u));
      const std::string id = NewGroupID();
      const json body = {{"name", group_name}, {"users", members}};
      // The id is part of the path, so it is chosen here and not by the server, and can be printed
      // without reading the reply.
      c.Call("PUT", "/directory/groups/" + id, &body);
      std::cout << id << "\n";
    };
  });
  group->add_subcommand("list", "every group (JSON)")->callback([&] {
    action = [](const Client& c) { Print(DirectoryGroups(c)); };
  });
  auto* gremove = group->add_subcommand("remove", "remove a group by name");
  gremove->add_option("name", group_name)->required();
  gremove->callback([&] {
    action = [&](const Client& c) {
      const std::string id = DirectoryGroupID(c, group_name);
      // Without this test an empty id would be appended and the request would go to
      // "/directory/groups/", the path of no single group.
      if (id.empty()) throw CLI::ValidationError("name", "no group " + group_name);
      c.Call("DELETE", "/directory/groups/" + id);
    };
  });

  auto* clock = app.add_subcommand("clock", "the stand-ins' clock");
  // Shared by the clock commands, so that reading, advancing, setting and changing the speed all
  // print the resulting state in the same form.
  auto print_clock = [](const sundrel::platform::control::ClockState& s) {
    Print({{"now", sundrel::platform::control::FormatTimeUTC(s.now)}, {"speed", s.speed}});
  };
  clock->callback([&] {
    // CLI11 runs a parent's callback after those of its parsed subcommands. Without this test,
    // "ctl clock advance 1h" would have its action replaced by the plain read and the clock would
    // not move.
    if (clock->get_subcommands().empty()) action = [&](const Client& c) { print_clock(c.Clock()); };
  });
  std::string when;
  double speed = 1;
  auto* cadv = clock->add_subcommand("advance", "move time forward (3600s, 1h30m, 250ms)");
  cadv->add_option("by", when)->required();
  cadv->callback([&] {
    // The duration is parsed when the action runs, so an unreadable one is reported by main's
    // catch with exit status 1 and no request is sent.
    action = [&](const Client& c) { print_clock(c.AdvanceClock(sundrel::platform::control::ParseDuration(when))); };
  });
  auto* cset = clock->add_subcommand("set", "set the time (RFC 3339)");
  cset->add_option("time", when)->required();
  cset->callback([&] {
    action = [&](const Client& c) { print_clock(c.SetClock(sundrel::platform::control::ParseTime(when))); };
  });
  auto* cspeed = clock->add_subcommand("speed", "how fast time runs (1 is real time)");
  cspeed->add_option("speed", speed)->required();
  cspeed->callback([&] { action = [&](const Client& c) { print_clock(c.SetClockSpeed(speed)); }; });

  auto* tool = app.add_subcommand("tool", "how a stand-in tool answers a verb")->require_subcommand(1);
  std::string verb;
  // Partly bound to options directly (the two flags) and partly filled in by the callback of "tool
  // set", which copies the optional answers only when they were given.
  sundrel::platform::control::ToolBehaviour behaviour;
  int exit_code = -1;
  std::string out_text, err_text;
  long long delay_ms = 0;
  auto* tset = tool->add_subcommand("set", "set the answer of a verb (\"zstackctl deploy\", \"modinfo\")");
  tset->add_option("verb", verb)->required();
  // The range check applies to values typed by the user, not to the initial -1, which is never
  // copied into behaviour.
  auto* exit_opt = tset->add_option("--exit", exit_code, "exit status")->check(CLI::Range(0, 255));
  auto* out_opt = tset->add_option("--stdout", out_text, "standard output");
  auto* err_opt = tset->add_option("--stderr", err_text, "standard error");
  tset->add_option("--delay-ms", delay_ms, "wait before answering")->check(CLI::NonNegativeNumber);
  tset->add_flag("--hang", behaviour.hang, "never exit");
  tset->add_flag("--ignore-sigint", behaviour.ignore_sigint, "ignore SIGINT");
  tset->callback([&] {
    // count() tells an option that was left out from one given with its default-looking value:
    // --exit 0 or an empty --stdout is an explicit setting, while a missing option leaves the
    // field of behaviour untouched.
    if (exit_opt->count()) behaviour.exit_code = exit_code;
    if (out_opt->count()) behaviour.stdout_text = out_text;
    if (err_opt->count()) behaviour.stderr_text = err_text;
    // Set on every run; without --delay-ms it is a delay of zero.
    behaviour.delay = std::chrono::milliseconds(delay_ms);
    action = [&](const Client& c) { c.SetToolBehaviour(verb, behaviour); };
  });
  auto* tclear = tool->add_subcommand("clear", "back to the stand-in's own answer");
  tclear->add_option("verb", verb)->required();
  tclear->callback([&] { action = [&](const Client& c) { c.ClearToolBehaviour(verb); }; });
  tool->add_subcommand("list", "every behaviour set")->callback([&] {
    action = [](const Client& c) { Print(c.Call("GET", "/tools")); };
  });

  bool clear = false;
  auto* commands = app.add_subcommand("commands", "the command log (exact argument vectors)");
  commands->add_flag("--clear", clear, "empty the log instead");
  commands->callback([&] {
    action = [&](const Client& c) {
      if (clear) {
        c.ClearCommands();
      } else {
        Print(c.Call("GET", "/commands"));
      }
    };
  });

  std::vector<std::string> modules;
  auto* mods = app.add_subcommand("modules", "kernel modules the module tools report");
  auto* mods_set = mods->add_option("--set", modules, "replace the list");
  mods->callback([&] {
    action = [&](const Client& c) {
      // Whether the list is replaced or printed depends on the option being present, not on what
      // the list contains.
      if (mods_set->count()) {
        c.SetKernelModules(modules);
      } else {
        Print(c.Call("GET", "/modules"));
      }
    };
  });

  auto* disk = app.add_subcommand("disk", "the disks in the slots (bays \"3\", expansion slots \"exp-1-3\")")
                   ->require_subcommand(1);
  std::string slot_id, disk_json;
  bool cache_slot = false;
  // The flag sits on "disk" itself and is shared by its subcommands, so it goes before them: "ctl
  // disk --cache set 3 ...".
  disk->add_flag("--cache", cache_slot, "a cache slot instead");
  // A lambda and not a value, because slot_id and cache_slot are still unset at this point. It
  // must be called only from the actions, after parsing.
  auto slot_ref = [&] { return sundrel::platform::control::ParseSlot(slot_id, cache_slot); };
  auto* dset = disk->add_subcommand("set", "put a disk into a slot");
  dset->add_option("slot", slot_id)->required();
  dset->add_option("disk", disk_json, "the disk as JSON ({\"device\":\"sda\",\"serial\":\"S1\",...})")->required();
  dset->callback([&] {
    action = [&](const Client& c) {
      // Slot and disk are both converted before PutDisk is called, so an error in either one stops
      // the command before the slot is touched.
      c.PutDisk(slot_ref(), sundrel::platform::control::DiskFromJSON(ParseValue(disk_json)));
    };
  });
  auto* dget = disk->add_subcommand("get", "print the disk of a slot, or every disk");
  dget->add_option("slot", slot_id);
  dget->callback([&] {
    action = [&](const Client& c) {
      // The slot is optional for this subcommand only. An empty slot_id selects the list of all
      // disks and keeps ParseSlot from being given an empty string.
      Print(slot_id.empty() ? c.Call("GET", "/disks") : sundrel::platform::control::ToJSON(c.GetDisk(slot_ref())));
    };
  });
  auto* dremove = disk->add_subcommand("remove", "empty a slot");
  dremove->add_option("slot", slot_id)->required();
  dremove->callback([&] { action = [&](const Client& c) { c.RemoveDisk(slot_ref()); }; });

  app.add_subcommand("endpoints", "where the hosted services listen, and the configuration sections for them")
      ->callback([&] { action = [](const Client& c) { Print(c.Endpoints()); }; });

  auto* zdcd = app.add_subcommand("zdcd", "the configuration daemon")->require_subcommand(1);
  bool zclear = false;
  auto* zreq = zdcd->add_subcommand("requests", "the requests received (JSON mapping)");
  zreq->add_flag("--clear", zclear, "empty the log instead");
  zreq->callback([&] {
    action = [&](const Client& c) {
      if (zclear) {
        c.ClearZdcdRequests();
      } else {
        Print(c.ZdcdRequests());
      }
    };
  });
  zdcd->add_subcommand("state", "the recorded state")->callback([&] {
    action = [](const Client& c) { Print(c.ZdcdState()); };
  });
  auto* zfault = zdcd->add_subcommand("fault", "answer an operation instead of doing it")->require_subcommand(1);
  std::string op, zstatus;
  // The drop and times options write straight into this object; status and delay are added by the
  // callback of "fault set". Without --times the struct's own default applies.
  sundrel::platform::control::ZdcdFault fault;
  long long zdelay = 0;
  auto* zset = zfault->add_subcommand("set", "set the fault of an operation (OP_DRIVE_CREATE)");
  zset->add_option("op", op)->required();
  auto* zstatus_opt = zset->add_option("--status", zstatus, "reply status (STATUS_NOT_FOUND)");
  zset->add_option("--delay-ms", zdelay, "wait first")->check(CLI::NonNegativeNumber);
  zset->add_flag("--drop", fault.drop, "close the connection without a reply");
  zset->add_option("--times", fault.times, "how many requests it hits (-1: all)");
  zset->callback([&] {
    // Copied only when given, so that leaving out --status stays different from asking for an
    // empty one.
    if (zstatus_opt->count()) fault.status = zstatus;
    fault.delay = std::chrono::milliseconds(zdelay);
    action = [&](const Client& c) { c.SetZdcdFault(op, fault); };
  });
  zfault->add_subcommand("clear", "no faults")->callback([&] {
    action = [](const Client& c) { c.ClearZdcdFaults(); };
  });
  std::string hpath, hpassword;
  int hfiles = 0;
  auto* zhybrid = zdcd->add_subcommand("hybrid-drive", "lay out an encrypted drive unlocked HYBRID (gocryptfs mode)");
  zhybrid->add_option("path", hpath)->required();
  zhybrid->add_option("--password", hpassword, "the pool's encryption password")->required();
  zhybrid->add_option("--files", hfiles, "small files f0.txt ... in its data")->check(CLI::NonNegativeNumber);
  zhybrid->callback([&] {
    action = [&](const Client& c) {
      std::map<std::string, std::string> files;
      // With --files 2 the map holds f0.txt with "file 0" and f1.txt with "file 1", each ending in
      // a newline. With the default of 0 it is empty. The contents are predictable, so a test can
      // compare what it reads.
      for (int i = 0; i < hfiles; ++i) files["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i) + "\n";
      c.LayOutHybridDrive(hpath, hpassword, files);
    };
  });
  std::string dpath;
  auto* zdamage = zdcd->add_subcommand("damage", "damage one file's ciphertext: reads through its mount fail with EIO");
  zdamage->add_option("path", dpath)->required();
  zdamage->callback([&] {
    action = [&](const Client& c) { c.DamageEncryptedFile(dpath); };
  });

  auto* ncore = app.add_subcommand("ncore", "the console core")->require_subcommand(1);
  // The default body is the text "null", which ParseValue turns into a JSON null, so an event can
  // be pushed with its name alone.
  std::string event_name, event_body = "null", req_action;
  auto* nevent = ncore->add_subcommand("event", "push an event to every websocket client");
  nevent->add_option("name", event_name)->required();
  nevent->add_option("body", event_body, "a JSON value");
  nevent->callback([&] {
    action = [&](const Client& c) { Print({{"delivered", c.PushNcoreEvent(event_name, ParseValue(event_body))}}); };
  });
  auto* nreq = ncore->add_subcommand("requests", "the requests received on /ipc and over HTTP");
  nreq->add_option("--action", req_action, "only this action's (sendEmail...)");
  nreq->callback([&] {
    action = [&](const Client& c) {
      // Without --action the route's raw answer is printed; with it the client returns the
      // matching requests. The json() wrapper gives both branches of the conditional the same
      // type.
      Print(req_action.empty() ? c.Call("GET", "/ncore/requests") : json(c.NcoreRequests(req_action)));
    };
  });

  // The console core's calls to the application, as the console makes them
  // for its own backup: the answer is the application's, printed as
  // {"status": ..., "body": ...}; ctl ends 1 when it is an error (400 and
  // above). A partial restore answers 207.
  auto* console = app.add_subcommand("console", "the console core's calls to the application (backup, restore, status)")
                      ->require_subcommand(1);
  std::string console_dir, app_url;
  bool console_full = false;
  // Written by console_call and read by main's last line. It stays 0 for commands that do not go
  // through console_call, so they cannot fail on it.
  int console_status = 0;
  // Through Do, so that the application's answer keeps its key order.
  auto console_call = [&console_status](const Client& c, std::string_view method, std::string_view target,
                                        const json* body) {
    const auto reply = c.Do(method, target, body ? body->dump() : std::string());
    // The third argument turns parse exceptions off; unreadable text yields a discarded value,
    // which the next test handles together with a bad status.
    const auto answer = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    // reply.status is that of the control API, which is separate from the application's status
    // inside the body. An application error such as {"status": 409, ...} arrives in a 200 reply,
    // passes this test and is printed.
    if (reply.status != 200 || answer.is_discarded()) {
      throw vask::errors::Unavailable(fmt::format("{} {}: {} {}", method, target, reply.status, reply.body));
    }
    std::cout << answer.dump(2) << "\n";
    // A reply without "status" counts as 0, hence as success. The answer is printed first, so it
    // is shown even when the status makes ctl end with 1.
    console_status = answer.value("status", 0);
  };
  auto* cbackup = console->add_subcommand("backup", "the application exports its data into a folder");
  cbackup->add_option("dir", console_dir, "an absolute folder")->required();
  cbackup->add_flag("--full", console_full, "with the full data");
  cbackup->callback([&] {
    action = [&](const Client& c) {
      json body = {{"dir", console_dir}, {"withFullData", console_full}};
      console_call(c, "POST", "/ncore/application/backup", &body);
    };
  });
  auto* crestore = console->add_subcommand("restore", "the application reads an exported folder back");
  crestore->add_option("dir", console_dir, "the folder a backup made")->required();
  crestore->callback([&] {
    action = [&](const Client& c) {
      json body = {{"dir", console_dir}};
      console_call(c, "POST", "/ncore/application/restore", &body);
    };
  });
  console->add_subcommand("status", "the application's status record (READY, BUSY, the restore's percentage)")
      ->callback([&] { action = [&](const Client& c) { console_call(c, "GET", "/ncore/application/status", nullptr); }; });
  auto* capp = console->add_subcommand("app", "where the application's framework routes are (default: the calls made)");
  capp->add_option("url", app_url, "e.g. http://127.0.0.1:8800/api");
  capp->callback([&] {
    action = [&](const Client& c) {
      // One subcommand both reads and writes: with no url it prints what the route returns, with
      // one it sets the address and prints nothing.
      if (app_url.empty()) {
        Print(c.Call("GET", "/ncore/application"));
        return;
      }
      json body = {{"url", app_url}};
      c.Call("PUT", "/ncore/application", &body);
    };
  });

  auto* alarm = app.add_subcommand("alarm", "the alarm service")->require_subcommand(1);
  std::string callback_url;
  long long callback_delay = 0;
  auto* acb = alarm->add_subcommand("callback", "where actions are delivered (empty: none)");
  // Required although an empty url is meaningful: removing the callback takes an explicit empty
  // argument, so forgetting the url cannot do it by accident.
  acb->add_option("url", callback_url)->required();
  acb->add_option("--delay-ms", callback_delay, "wait before each delivery");
  acb->callback([&] {
    action = [&](const Client& c) {
      json body = {{"url", callback_url}, {"delay_ms", callback_delay}};
      c.Call("PUT", "/alarm/callback", &body);
    };
  });
  alarm->add_subcommand("received", "the manifests, default alarms and event lists received")->callback([&] {
    action = [](const Client& c) { Print(c.Call("GET", "/alarm/received")); };
  });
  alarm->add_subcommand("deliveries", "every action delivered, with the callback's answer")->callback([&] {
    action = [](const Client& c) { Print(c.Call("GET", "/alarm/deliveries")); };
  });

  // Stand-ins driven through their control routes, one verb a subcommand:
  //   ctl msgraph put /tenants/t1 '{"displayName":"T"}'   ctl msgraph get /requests
  //   ctl oauthprov post /apps '{"provider":"dropbox",...}'   ctl providers get /requests
  //   ctl ncore put /client-credential/dropbox '{"status":200,"body":"..."}'
  struct RouteArgs {
    std::string path, body;
  };
  // Holds the option targets until main ends. CLI11 keeps references to path and body, and the
  // vector may reallocate as more parents are added; the unique_ptr keeps each RouteArgs at a
  // fixed address.
  std::vector<std::unique_ptr<RouteArgs>> route_args;
  // Adds the subcommands get, put, post and delete to a parent. The four share one RouteArgs,
  // which works because the parent accepts a single subcommand. For example "ctl msgraph put
  // /tenants/t1 '{}'" becomes a PUT to /msgraph/tenants/t1.
  auto add_route_verbs = [&](CLI::App* parent, const std::string& prefix) {
    auto& args = *route_args.emplace_back(std::make_unique<RouteArgs>());
    for (std::string verb : {"GET", "PUT", "POST", "DELETE"}) {
      std::string name = verb;
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto* sub = parent->add_subcommand(name, verb + " a " + prefix + " route");
      sub->add_option("path", args.path, "below " + prefix + ", e.g. /requests")->required();
      sub->add_option("body", args.body, "a JSON body");
      // verb and prefix are copied, here and in the inner closure, because the loop variable and
      // the parameter are gone when these run. args can be captured by reference since it names
      // the heap object owned by route_args.
      sub->callback([&, verb, prefix] {
        action = [&, verb, prefix](const Client& c) {
          json body = args.body.empty() ? json(nullptr) : ParseValue(args.body);
          // The path is appended as typed, so it needs its leading slash. No body argument means a
          // null pointer, hence no body; typing null passes a pointer to a JSON null, which is a
          // different request.
          Print(c.Call(verb, prefix + args.path, args.body.empty() ? nullptr : &body));
        };
      });
    }
  };
  add_route_verbs(app.add_subcommand("msgraph", "the Graph and identity stand-in (routes under /msgraph)")
                      ->require_subcommand(1),
                  "/msgraph");
  add_route_verbs(app.add_subcommand("oauthprov", "the OAuth2 providers' stand-in (routes under /oauthprov)")
                      ->require_subcommand(1),
                  "/oauthprov");
  add_route_verbs(app.add_subcommand("providers", "the cloud storage providers' front (routes under /providers)")
                      ->require_subcommand(1),
                  "/providers");
  // Adds the four verbs beside the "event" and "requests" subcommands that ncore already has.
  // ncore was created with require_subcommand(1), so the sharing of arguments holds here too.
  add_route_verbs(ncore, "/ncore");
  auto* usb = app.add_subcommand("usb", "USB sticks, with the firmware's hook calls")->require_subcommand(1);
  std::string usb_entry, usb_path;
  auto* uattach = usb->add_subcommand("attach", "attach and mount a stick (an entry of the external storage list)");
  uattach->add_option("entry", usb_entry, "{\"disk_info\":{\"path\":...},\"children\":[...]}")->required();
  uattach->callback([&] {
    action = [&](const Client& c) {
      // Kept in a local because Call takes the body by pointer and a temporary has no address to
      // pass.
      json body = ParseValue(usb_entry);
      Print(c.Call("POST", "/usb/attach", &body));
    };
  });
  auto* upull = usb->add_subcommand("pull", "take a stick out (its disk path, /dev/sdu)");
  upull->add_option("path", usb_path)->required();
  upull->callback([&] {
    action = [&](const Client& c) {
      json body = {{"path", usb_path}};
      Print(c.Call("POST", "/usb/pull", &body));
    };
  });
  auto* pool = app.add_subcommand("pool", "the firmware's pool mounts")->require_subcommand(1);
  std::string pool_id;
  auto* punmount = pool->add_subcommand("unmount", "send the volume hooks of a pool's unmount");
  punmount->add_option("id", pool_id)->required();
  punmount->callback([&] { action = [&](const Client& c) { Print(c.Call("POST", "/pools/" + pool_id + "/unmount")); }; });
  app.add_subcommand("hooks", "the firmware hook calls made, with their answers")->callback([&] {
    action = [](const Client& c) { Print(c.Call("GET", "/firmware-hooks/calls")); };
  });

  auto* stream = app.add_subcommand("stream", "the stand-in server streams (console_status, disk_state, ...)")
                     ->require_subcommand(1);
  // code starts as "OK", so "ctl stream end console_status" closes the streams normally unless
  // --code says otherwise.
  std::string stream_name, message, code = "OK", code_message;
  bool refuse = false;
  auto* sshow = stream->add_subcommand("show", "streams open and opened");
  sshow->add_option("name", stream_name)->required();
  sshow->callback([&] { action = [&](const Client& c) { Print(c.StreamStats(stream_name)); }; });
  auto* sset = stream->add_subcommand("set", "the state every stream receives");
  sset->add_option("name", stream_name)->required();
  sset->add_option("message", message, "the message in the Protocol Buffers JSON mapping")->required();
  // The message is only checked for being JSON here; stream_name and the parsed value are then
  // handed to the client as they are.
  sset->callback([&] { action = [&](const Client& c) { c.SetStreamState(stream_name, ParseValue(message)); }; });
  auto* spush = stream->add_subcommand("push", "one message to the open streams, not kept");
  spush->add_option("name", stream_name)->required();
  spush->add_option("message", message)->required();
  spush->callback([&] { action = [&](const Client& c) { c.PushStream(stream_name, ParseValue(message)); }; });
  auto* send = stream->add_subcommand("end", "end the open streams");
  send->add_option("name", stream_name)->required();
  send->add_option("--code", code, "gRPC status (OK, UNAVAILABLE, ...)");
  send->add_option("--message", code_message, "status message");
  send->add_flag("--refuse", refuse, "fail new streams until resume");
  send->callback([&] { action = [&](const Client& c) { c.EndStream(stream_name, code, code_message, refuse); }; });
  auto* sresume = stream->add_subcommand("resume", "accept new streams again");
  sresume->add_option("name", stream_name)->required();
  sresume->callback([&] { action = [&](const Client& c) { c.ResumeStream(stream_name); }; });

  // On a parse error, and also for --help, this macro returns from main with CLI11's exit code.
  // Usage text is therefore available without a sandbox, as no client exists yet.
  CLI11_PARSE(app, argc, argv);
  try {
    // A backup or a restore runs as long as the application takes.
    const auto timeout = console->parsed() ? std::chrono::milliseconds(std::chrono::minutes(30))
                                           : std::chrono::milliseconds(std::chrono::seconds(10));
    std::optional<Client> client;
    const char* sandbox = std::getenv("SUNDREL_SANDBOX");
    // The order is --socket, then --root, then the environment, so an explicit option beats the
    // variable. An empty value counts as not given and falls through to the next source.
    if (!socket.empty()) {
      client.emplace(socket, timeout);
    } else if (!root.empty()) {
      client.emplace(sundrel::platform::control::ControlSocketPath(root), timeout);
    } else if (sandbox != nullptr && *sandbox != '\0') {
      client.emplace(sundrel::platform::control::ControlSocketPath(sandbox), timeout);
    }
    if (!client) {
      std::cerr << "ctl: not inside a sandbox: give --root or --socket, or set SUNDREL_SANDBOX\n";
      return 2;
    }
    // Conversions and client errors alike surface here, because the closures do their parsing when
    // called. Every exception derived from std::exception ends as one "ctl: ..." line on stderr.
    action(*client);
  } catch (const std::exception& e) {
    std::cerr << "ctl: " << e.what() << "\n";
    return 1;
  }
  // 200 and 207 give exit status 0, while 400, 409 or 500 give 1. A partial restore therefore
  // counts as success, and a script has to read the printed status to notice it.
  return console_status >= 400 ? 1 : 0;
}
