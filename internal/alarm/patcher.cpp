/*
 * Reads, patches, creates and deletes one user's alarms through the console's HTTP API. Requests
 * pass through Send, and each operation starts from a fresh ListAlarms, so no alarm data is kept
 * between calls. Whether an alarm names the user as a receiver decides who handles it:
 * PatchUserDefaultSetting takes only alarms that do not, DeleteUnsupportedEvents only those that
 * do. Fields missing from a listed alarm, or of the wrong type, are read as empty, while a failed
 * request or a status outside 2xx becomes an error.
 */
#include "internal/alarm/patcher.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/service/http/client/client.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::alarm {

namespace {

namespace httpc = orvane::service::http::client;
using nlohmann::json;

// Searching backwards from position 0 can match only at the start, so this is a prefix test. An id
// without the prefix comes back unchanged, so both spellings compare equal to the ids of the
// trigger table.
std::string StripPrefix(const std::string& id) {
  if (id.rfind(kTriggerIDPrefix, 0) == 0) return id.substr(kTriggerIDPrefix.size());
  return id;
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

json ParseList(const std::string& body) {
  json list = json::parse(body);
  // A service with no alarms may answer null; it counts as an empty list, while an object or a
  // string is an error.
  if (list.is_null()) return json::array();
  if (!list.is_array()) throw vask::errors::Invalid("alarm list is not a JSON list");
  return list;
}

// The result refers into j or to the static empty list, so j must outlive it. find gives end() on
// anything but an object, so callers may pass elements they have not checked.
const json& ListAt(const json& j, const char* key) {
  static const json kEmpty = json::array();
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return kEmpty;
  return *it;
}

// Returns an empty string for a missing or mistyped field, where a direct get would throw and one
// odd alarm would spoil the whole list.
std::string TextAt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool ReceiversContain(const json& action, const std::string& user_id) {
  auto data = action.find("data");
  if (data == action.end() || !data->is_object()) return false;
  for (const auto& r : ListAt(*data, "receivers")) {
    if (r.is_string() && r.get<std::string>() == user_id) return true;
  }
  return false;
}

// Keeps the kind of the cause and puts the context in front, so callers can still tell errors
// apart by kind after several layers.
vask::errors::Error Wrapped(const std::string& context, const std::exception& e) {
  return vask::errors::Error(vask::errors::KindOf(e), context, e);
}

}  // namespace

UserDefaultSettingHandler::UserDefaultSettingHandler(vask::logger::Logger logger, PatcherOptions options)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      client_(std::make_unique<httpc::HttpClient>(logger_, "sundrel", "alarm")) {
  client_->SetTimeout(options_.timeout);
}

// Defined here because the header only declares HttpClient, and unique_ptr needs the complete type
// to delete it.
UserDefaultSettingHandler::~UserDefaultSettingHandler() = default;

// Returns any status as it is; judging it is left to the callers, as each words its failure
// differently. An empty body means that no content type is sent either.
UserDefaultSettingHandler::Answer UserDefaultSettingHandler::Send(const vask::ctx::Context& ctx,
                                                                  const std::string& method, const std::string& path,
                                                                  const std::string& user_id,
                                                                  const std::string& body) const {
  httpc::Request req;
  req.method = method;
  req.url = options_.base_url + path;
  req.headers = {{"X-UserId", user_id}, {"X-UserRole", "admin"}};
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  auto resp = client_->Do(ctx, std::move(req));
  return {resp.status_code, std::move(resp.body)};
}

json UserDefaultSettingHandler::ListAlarms(const vask::ctx::Context& ctx, const std::string& user_id) const {
  Answer a;
  try {
    a = Send(ctx, "GET", "/v2/alarms/drive", user_id, "");
  } catch (const std::exception& e) {
    throw Wrapped("request failed", e);
  }
  if (!IsSuccess(a.status)) {
    throw vask::errors::Internal(fmt::format("request failed with status code {}: {}", a.status, vask::strings::Trim(a.body)));
  }
  try {
    return ParseList(a.body);
  } catch (const std::exception& e) {
    throw Wrapped("request failed", e);
  }
}

// Picks the program's default alarms: exactly one action, exactly one trigger, the user not among
// the receivers, and a title equal to that trigger's title. An alarm the user has renamed or
// extended fails one of these tests and is left out.
std::map<std::string, std::string> UserDefaultSettingHandler::TriggerIDAndAlarmIDMap(const vask::ctx::Context& ctx,
                                                                                     const std::string& user_id) {
  const json list = ListAlarms(ctx, user_id);
  struct Candidate {
    std::string created_at, id, trigger;
  };
  std::vector<Candidate> found;
  for (const auto& alarm : list) {
    if (!alarm.is_object()) continue;
    const auto& actions = ListAt(alarm, "action_categories");
    const auto& triggers = ListAt(alarm, "trigger_categories");
    if (actions.size() != 1 || triggers.size() != 1) continue;
    const auto& action_list = ListAt(actions[0], "actions");
    const auto& trigger_list = ListAt(triggers[0], "triggers");
    if (action_list.size() != 1 || trigger_list.size() != 1) continue;
    // The program's default alarms name no receiver; the user's own alarms
    // (made by CreateDefaultAlarm) are left as the user set them.
    if (ReceiversContain(action_list[0], user_id)) continue;
    const std::string trigger = StripPrefix(TextAt(trigger_list[0], "id"));
    if (TextAt(alarm, "title") != TriggerTitle(trigger)) continue;
    found.push_back({TextAt(alarm, "created_at"), TextAt(alarm, "id"), trigger});
  }
  // Newest first, so that the loop below overwrites newer entries with older ones and the oldest
  // alarm of each trigger stays. With alarms a from "2024-01" and b from "2024-02" for one
  // trigger, the order is b, a and the map ends with a. Times are compared as text, and equal
  // times fall back to the smaller id.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
  });
  std::map<std::string, std::string> out;
  for (const auto& c : found) out[c.trigger] = c.id;
  return out;
}

void UserDefaultSettingHandler::SetPreferences(const vask::ctx::Context& ctx, const std::string& user_id,
                                               const std::string& alarm_id, const std::string& trigger_id,
                                               const char* what) const {
  // Push is always switched off; e-mail follows the trigger's default, whatever the user had set
  // before.
  const std::string body = json{{"push", false}, {"email", IsEmailOnByDefault(trigger_id)}}.dump();
  Answer a;
  try {
    a = Send(ctx, "PATCH", "/v2/alarms/drive/" + httpc::PathEscape(alarm_id) + "/notifications/preferences", user_id,
             body);
  } catch (const std::exception& e) {
    throw Wrapped(what, e);
  }
  if (!IsSuccess(a.status)) {
    throw vask::errors::Internal(fmt::format("{} with status code {}: {}", what, a.status, vask::strings::Trim(a.body)));
  }
}

// Sets the default preferences on all alarms of the map, several at a time. A failed request does
// not stop the others; the first failure recorded is thrown once all workers are done.
void UserDefaultSettingHandler::PatchUserDefaultSetting(const vask::ctx::Context& ctx, const std::string& user_id) {
  std::map<std::string, std::string> pairs;
  try {
    pairs = TriggerIDAndAlarmIDMap(ctx, user_id);
  } catch (const std::exception& e) {
    throw Wrapped("failed to get trigger ID and alarm ID map", e);
  }
  // The workers pick entries by index, which a map does not offer.
  std::vector<std::pair<std::string, std::string>> work(pairs.begin(), pairs.end());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  auto run = [&] {
    // Each fetch of next hands out an index once, so no alarm is patched twice. A worker ends when
    // its index reaches the size.
    for (std::size_t i = next++; i < work.size(); i = next++) {
      try {
        SetPreferences(ctx, user_id, work[i].second, work[i].first, "request failed");
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  // Never more workers than alarms: 2 alarms start 2 workers, 9 start 4, and none start none.
  const std::size_t n = std::min<std::size_t>(kPreferenceWorkers, work.size());
  std::optional<std::system_error> not_started;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      workers.push_back(options_.start_thread ? options_.start_thread(run) : std::thread(run));
    } catch (const std::system_error& e) {
      // No more work is handed out; the workers that did start finish the
      // request they hold and are joined before the failure is reported.
      not_started = e;
      // Every later fetch now gives an index past the end, so the running workers stop after their
      // current request.
      next = work.size();
      break;
    }
  }
  // The workers use locals of this function by reference, so they must be joined before any throw
  // or return below.
  for (auto& t : workers) t.join();
  // Checked before first, because here part of the work was never tried; a request error recorded
  // as well is not reported in that case.
  if (not_started) {
    throw vask::errors::Internal(fmt::format("failed to start preference workers: {}", not_started->what()));
  }
  if (first) std::rethrow_exception(first);
}

// Collects the triggers of all listed alarms, whoever receives them and however many triggers they
// have. A trigger the user already has in an alarm of their own therefore gets no second one.
std::set<std::string> UserDefaultSettingHandler::AllAlarmTriggerIDs(const vask::ctx::Context& ctx,
                                                                    const std::string& user_id) {
  const json list = ListAlarms(ctx, user_id);
  std::set<std::string> ids;
  for (const auto& alarm : list) {
    if (!alarm.is_object()) continue;
    for (const auto& category : ListAt(alarm, "trigger_categories")) {
      for (const auto& trigger : ListAt(category, "triggers")) ids.insert(StripPrefix(TextAt(trigger, "id")));
    }
  }
  return ids;
}

void UserDefaultSettingHandler::CreateDefaultAlarm(const vask::ctx::Context& ctx, const std::string& user_id,
                                                   const std::string& trigger_id) {
  // The extra braces matter: a pair that starts with a string becomes an object member only inside
  // another pair of braces, and the two outer levels form a list of lists. Naming the user as
  // receiver is what later keeps this alarm out of TriggerIDAndAlarmIDMap.
  json body = {
      {"title", TriggerTitle(trigger_id)},
      {"triggers_data", {{{{"id", std::string(kTriggerIDPrefix) + trigger_id}}}}},
      {"actions_data", {{{{"id", std::string(kTriggerIDPrefix) + "notify"}, {"data", {{"receivers", {user_id}}}}}}}},
  };
  Answer a;
  try {
    a = Send(ctx, "POST", "/v2/alarms/drive", user_id, body.dump());
  } catch (const std::exception& e) {
    throw Wrapped("create alarm request failed", e);
  }
  if (!IsSuccess(a.status)) {
    throw vask::errors::Internal(
        fmt::format("create alarm request failed with status code {}: {}", a.status, vask::strings::Trim(a.body)));
  }
  std::string alarm_id;
  try {
    // The new alarm's id is known only from the answer and is needed for the preferences; an
    // answer without a text id is an error.
    alarm_id = json::parse(a.body).at("id").get<std::string>();
  } catch (const std::exception& e) {
    throw Wrapped("create alarm request failed", e);
  }
  SetPreferences(ctx, user_id, alarm_id, trigger_id, "set notification preferences request failed");
}

// Creates an alarm for each trigger of the table that is neither in use nor ruled out by the
// hardware. If the table has A, B and C, A is in use and C is ruled out, only B is created. The
// first failure ends the loop; alarms made before it stay and are found as existing on the next
// run.
void UserDefaultSettingHandler::PatchNewEventsEmailSetting(const vask::ctx::Context& ctx, const std::string& user_id) {
  std::set<std::string> existing;
  try {
    existing = AllAlarmTriggerIDs(ctx, user_id);
  } catch (const std::exception& e) {
    throw Wrapped("failed to get existing alarm trigger IDs", e);
  }
  std::set<std::string> filtered;
  // Without has_feature the set stays empty and no trigger is ruled out.
  if (options_.has_feature) filtered = FilteredTriggerIDsByHardwareFeatures(options_.has_feature);
  for (const auto& trigger : Triggers()) {
    const std::string id(trigger.id);
    if (existing.count(id) || filtered.count(id)) continue;
    try {
      CreateDefaultAlarm(ctx, user_id, id);
    } catch (const std::exception& e) {
      throw Wrapped("failed to create alarm for triggerID " + id, e);
    }
  }
}

std::map<std::string, std::string> UserDefaultSettingHandler::UnsupportedAlarmIDs(const vask::ctx::Context& ctx,
                                                                                  const std::string& user_id) {
  const json list = ListAlarms(ctx, user_id);
  std::map<std::string, std::string> out;
  for (const auto& alarm : list) {
    if (!alarm.is_object()) continue;
    bool mine = false;
    for (const auto& category : ListAt(alarm, "action_categories")) {
      // One action that names the user is enough, in any category.
      for (const auto& action : ListAt(category, "actions")) mine = mine || ReceiversContain(action, user_id);
    }
    // A missing or mistyped trigger_categories counts as empty too. An alarm that has a category,
    // even one without triggers in it, is kept.
    if (mine && ListAt(alarm, "trigger_categories").empty()) out[TextAt(alarm, "id")] = TextAt(alarm, "title");
  }
  return out;
}

// Tries every alarm even after a failure, then reports all failures in one error. With 3 alarms
// and one answered 404, 2 are deleted and the error says 1 out of 3.
void UserDefaultSettingHandler::DeleteUnsupportedEvents(const vask::ctx::Context& ctx, const std::string& user_id) {
  std::map<std::string, std::string> alarms;
  try {
    alarms = UnsupportedAlarmIDs(ctx, user_id);
  } catch (const std::exception& e) {
    throw Wrapped("failed to get unsupported alarm IDs", e);
  }
  if (alarms.empty()) return;
  struct Failed {
    std::string id, title, error;
  };
  std::vector<Failed> failed;
  int deleted = 0;
  for (const auto& [id, title] : alarms) {
    try {
      auto a = Send(ctx, "DELETE", "/v2/alarms/drive/" + httpc::PathEscape(id), user_id, "");
      if (IsSuccess(a.status)) {
        ++deleted;
        logger_.Infof("deleted alarm: alarmID={}, title={}", id, title);
      } else {
        failed.push_back({id, title, fmt::format("status code {}: {}", a.status, vask::strings::Trim(a.body))});
      }
    } catch (const std::exception& e) {
      failed.push_back({id, title, e.what()});
    }
  }
  const std::size_t total = alarms.size();
  if (failed.empty()) {
    logger_.Infof("deleted {} alarms for userID={}", deleted, user_id);
    return;
  }
  std::string joined;
  for (const auto& f : failed) {
    logger_.Errorf("failed to delete alarm: alarmID={}, title={}, error={}", f.id, f.title, f.error);
    if (!joined.empty()) joined += "; ";
    // Dumping the title as JSON quotes and escapes it, so a title with "; " or a line break cannot
    // blur the joined list. The replace handler substitutes invalid UTF-8, where the default would
    // throw and lose the report.
    joined += fmt::format("alarmID={}, title={}: {}", f.id, json(f.title).dump(-1, ' ', false, json::error_handler_t::replace), f.error);
  }
  logger_.Warnf("deleted {}/{} alarms for userID={}, {} failed", deleted, total, user_id, failed.size());
  throw vask::errors::Internal(fmt::format("failed to delete {} out of {} alarm(s): {}", failed.size(), total, joined));
}

}  // namespace sundrel::alarm
