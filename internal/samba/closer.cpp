/*
 * Makes smbd drop clients from a share by running Samba's smbcontrol through sudo, for the whole
 * server or for chosen users. The whole-server path sends one message to "smbd"; the per-user path
 * first turns user names into process ids from the JSON of smbstatus, then sends one message to
 * each id. Share names and ids pass a character check before they reach a root command line, and
 * problems come back as exceptions.
 */
#include "internal/samba/closer.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::samba {

namespace {

constexpr const char* kSmbcontrol = "/usr/bin/smbcontrol";
constexpr const char* kSmbstatus = "/usr/bin/smbstatus";

// The control messages are waited for to their end: a restore must not
// replace a drive under clients that are still being disconnected. The
// bound only keeps a wedged tool from holding its caller for ever.
osext::RunResult RunAsRoot(const std::vector<std::string>& argv, osext::StderrMode mode) {
  osext::RunOptions o;
  o.stderr_mode = mode;
  o.timeout = std::chrono::hours(24);
  return osext::Run(argv, o);
}

// The control tool reads options anywhere on its line: every argument goes
// after "--", and none may hold a control character.
void CheckArgument(std::string_view what, const std::string& value) {
  if (value.empty()) throw vask::errors::Invalid(fmt::format("{} is empty", what));
  // Bytes from 0x80 up pass, so UTF-8 names are let through. The loop reads unsigned char because
  // a signed one would make those bytes negative, and they would count as below 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      throw vask::errors::Invalid(fmt::format("{} {} holds a control character", what, vask::strings::Quote(value)));
    }
  }
}

}  // namespace

void CloseShare(const std::string& share) {
  CheckArgument("share name", share);
  const std::vector<std::string> argv = {"sudo", kSmbcontrol, "--", "smbd", "close-share", share};
  // With merged output the tool's stderr lands in r.out, the text the error quotes.
  const auto r = RunAsRoot(argv, osext::StderrMode::kMerge);
  if (r.Succeeded()) return;
  throw vask::errors::Internal(fmt::format("smbcontrol close-share {}: {} (output: {})", vask::strings::Quote(share),
                                           r.Failure(argv), vask::strings::Trim(r.out)));
}

std::vector<std::string> SessionPIDs(const std::vector<std::string>& users) {
  const std::vector<std::string> argv = {"sudo", kSmbstatus, "--json"};
  // Stderr is kept apart here, since a warning mixed into r.out would break the JSON parse.
  const auto r = RunAsRoot(argv, osext::StderrMode::kSeparate);
  if (!r.Succeeded()) throw vask::errors::Internal(fmt::format("smbstatus --json: {}", r.Failure(argv)));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(r.out);
  } catch (const std::exception& e) {
    throw vask::errors::Internal(fmt::format("parse smbstatus json: {}", e.what()));
  }
  std::vector<std::string> pids;
  std::set<std::string> taken;
  const std::set<std::string> wanted(users.begin(), users.end());
  // A report without a sessions object counts as no sessions, not as an error.
  if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_object()) return pids;
  for (const auto& [id, session] : doc["sessions"].items()) {
    if (!session.is_object()) continue;
    const auto user = session.find("username");
    if (user == session.end() || !user->is_string() || !wanted.count(user->get<std::string>())) continue;
    const auto server = session.find("server_id");
    if (server == session.end() || !server->is_object()) continue;
    const auto pid = server->find("pid");
    if (pid == server->end() || !pid->is_string()) continue;
    const std::string p = pid->get<std::string>();
    // insert().second is false for an id seen before, so two sessions served by process 4242 give
    // one entry.
    if (p.empty() || !taken.insert(p).second) continue;
    pids.push_back(p);
  }
  return pids;
}

void CloseUserShare(const std::string& share, const std::vector<std::string>& users) {
  // Checked before the status tool runs, so a refused name starts no process at all.
  CheckArgument("share name", share);
  std::vector<std::string> pids;
  try {
    pids = SessionPIDs(users);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "find sessions for [{}]", fmt::join(users, " "));
  }
  std::vector<std::string> failures;
  for (const auto& pid : pids) {
    const std::vector<std::string> argv = {"sudo", kSmbcontrol, "--", pid, "close-share", share};
    try {
      // The ids come from a tool's output, so each is checked too; a refused one becomes a line of
      // the error and the loop goes on with the next.
      CheckArgument("process id", pid);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("close-share {} on pid {}: {}", vask::strings::Quote(share),
                                     vask::strings::Quote(pid), e.what()));
      continue;
    }
    const auto r = RunAsRoot(argv, osext::StderrMode::kMerge);
    if (r.Succeeded()) continue;
    failures.push_back(fmt::format("close-share {} on pid {}: {} (output: {})", vask::strings::Quote(share), pid,
                                   r.Failure(argv), vask::strings::Trim(r.out)));
  }
  if (!failures.empty()) throw vask::errors::Internal(fmt::format("{}", fmt::join(failures, "\n")));
}

}  // namespace sundrel::samba
