// ctl: a thin command line over platformd's control API.
//
//   ctl reset
//   ctl model get /users/alice        ctl model put /users/alice '{"owner":true}'
//   ctl clock advance 3600s           ctl clock set 2024-05-01T08:00:00Z
//   ctl tool set "zstackctl deploy" --exit 3 --stdout "..."
//   ctl commands
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "platform/control/client.h"

namespace {

using nlohmann::json;
using sundrel::platform::control::Client;

void Print(const json& j) {
  if (!j.is_null()) std::cout << j.dump(2) << "\n";
}

json ParseValue(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw CLI::ValidationError("value", std::string("not JSON: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ctl: steer the stand-in services of a sundrel sandbox"};
  app.require_subcommand(1);
  std::string socket;
  std::string root;
  app.add_option("--socket", socket, "the control socket (default: $SUNDREL_SANDBOX/run/control.sock)");
  app.add_option("--root", root, "the sandbox folder");

  std::function<void(const Client&)> action;

  app.add_subcommand("health", "is platformd up")->callback([&] { action = [](const Client& c) { Print(c.Health()); }; });
  app.add_subcommand("reset", "back to a fresh sandbox")->callback([&] { action = [](const Client& c) { c.Reset(); }; });

  auto* model = app.add_subcommand("model", "the model, by JSON pointer")->require_subcommand(1);
  std::string pointer, value;
  auto* mget = model->add_subcommand("get", "print the value at a pointer");
  mget->add_option("pointer", pointer, "JSON pointer (default: the whole model)");
  mget->callback([&] { action = [&](const Client& c) { Print(c.ModelGet(pointer)); }; });
  auto* mput = model->add_subcommand("put", "set the value at a pointer");
  mput->add_option("pointer", pointer)->required();
  mput->add_option("value", value, "a JSON value")->required();
  mput->callback([&] { action = [&](const Client& c) { c.ModelPut(pointer, ParseValue(value)); }; });
  auto* mdel = model->add_subcommand("delete", "remove the value at a pointer");
  mdel->add_option("pointer", pointer)->required();
  mdel->callback([&] { action = [&](const Client& c) { c.ModelDelete(pointer); }; });

  auto* clock = app.add_subcommand("clock", "the stand-ins' clock");
  auto print_clock = [](const sundrel::platform::control::ClockState& s) {
    Print({{"now", sundrel::platform::control::FormatTimeUTC(s.now)}, {"speed", s.speed}});
  };
  clock->callback([&] {
    if (clock->get_subcommands().empty()) action = [&](const Client& c) { print_clock(c.Clock()); };
  });
  std::string when;
  double speed = 1;
  auto* cadv = clock->add_subcommand("advance", "move time forward (3600s, 1h30m, 250ms)");
  cadv->add_option("by", when)->required();
  cadv->callback([&] {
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
  sundrel::platform::control::ToolBehaviour behaviour;
  int exit_code = -1;
  std::string out_text, err_text;
  long long delay_ms = 0;
  auto* tset = tool->add_subcommand("set", "set the answer of a verb (\"zstackctl deploy\", \"modinfo\")");
  tset->add_option("verb", verb)->required();
  auto* exit_opt = tset->add_option("--exit", exit_code, "exit status")->check(CLI::Range(0, 255));
  auto* out_opt = tset->add_option("--stdout", out_text, "standard output");
  auto* err_opt = tset->add_option("--stderr", err_text, "standard error");
  tset->add_option("--delay-ms", delay_ms, "wait before answering")->check(CLI::NonNegativeNumber);
  tset->add_flag("--hang", behaviour.hang, "never exit");
  tset->add_flag("--ignore-sigint", behaviour.ignore_sigint, "ignore SIGINT");
  tset->callback([&] {
    if (exit_opt->count()) behaviour.exit_code = exit_code;
    if (out_opt->count()) behaviour.stdout_text = out_text;
    if (err_opt->count()) behaviour.stderr_text = err_text;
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
      if (mods_set->count()) {
        c.SetKernelModules(modules);
      } else {
        Print(c.Call("GET", "/modules"));
      }
    };
  });

  CLI11_PARSE(app, argc, argv);
  try {
    std::optional<Client> client;
    if (!socket.empty()) {
      client.emplace(socket);
    } else if (!root.empty()) {
      client.emplace(Client::ForSandbox(root));
    } else {
      client = Client::FromEnvironment();
    }
    if (!client) {
      std::cerr << "ctl: not inside a sandbox: give --root or --socket, or set SUNDREL_SANDBOX\n";
      return 2;
    }
    action(*client);
  } catch (const std::exception& e) {
    std::cerr << "ctl: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
