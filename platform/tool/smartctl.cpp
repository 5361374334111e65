/*
 * Hands the command line to the daemon as a POST and replays the stdout, stderr and exit code of
 * its reply.
 */
#include "platform/tool/smartctl.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/control/client.h"

namespace sundrel::platform::tool {

int Smartctl(const std::vector<std::string>& argv, bool as_root) {
  auto client = control::Client::FromEnvironment();
  if (!client) {
    std::cerr << "smartctl: not inside a sundrel sandbox\n";
    return 2;
  }
  nlohmann::json answer;
  try {
    nlohmann::json body = {{"argv", argv}, {"as_root", as_root}};
    answer = client->Call("POST", "/smartctl", &body);
  } catch (const std::exception& e) {
    std::cerr << "smartctl: the sandbox daemon does not answer: " << e.what() << "\n";
    return 2;
  }
  std::cout << answer.value("stdout", "") << std::flush;
  std::cerr << answer.value("stderr", "") << std::flush;
  // A reply without an exit code counts as status 2, like a missing client or a failed call, so it
  // cannot pass for success.
  return answer.value("exit_code", 2);
}

}  // namespace sundrel::platform::tool
