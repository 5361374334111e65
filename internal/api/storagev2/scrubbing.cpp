/*
 * Answers the HTTP requests on data scrubbing: changing the schedule, running an action on a
 * scrub, and downloading the error list of a run. Each handler first makes sure a manager is
 * present, then calls it and turns its exceptions into status codes. Schedule changes pass through
 * the decoder and the converter of scrub_schedule before the manager sees them, and
 * ToDataScrubResp writes the manager's view back in the client's form. The download opens the
 * report file below the reports folder and checks the opened file before anything is sent.
 */
#include "internal/api/storagev2/scrubbing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/storagev2/scrub_schedule.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/zdpath/beneath.h"
#include "internal/storage/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::storagev2 {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;
using Json = nlohmann::ordered_json;

// When this returns false the 500 has already been answered, so the caller must return without
// writing anything more.
bool HasManager(const Deps& d, GroupContext& c) {
  if (d.data_scrubbing) return true;
  const Error err(Kind::kUnavailable, "no data-scrubbing manager");
  d.base->AbortWithError(c, 500, "internal server error", &err);
  return false;
}

// The refusals of one action answered 409 with their text.
struct Conflicts {
  // The list only refers to an array made at the call, so a Conflicts must not be kept beyond the
  // call it is passed to.
  std::initializer_list<std::string_view> codes;
  bool task_is_processing = false;
};

// The conflicts of the action are tested first and so win over the general mapping. A code the
// action does not list is not a 409 and falls through to the later tests, ending as a 500 if none
// matches.
void AnswerScrubError(const frame::ApiBase& base, GroupContext& c, const std::exception& e, const Conflicts& conflicts) {
  for (auto code : conflicts.codes) {
    if (vask::errors::HasCode(e, code)) return base.AbortWithError(c, 409, e.what(), &e);
  }
  if (conflicts.task_is_processing && storage::Is(e, storage::ErrTaskIsProcessing())) {
    return base.AbortWithError(c, 409, e.what(), &e);
  }
  if (vask::errors::KindOf(e) == Kind::kNotFound || storage::Is(e, storage::ErrNotFound())) {
    return base.AbortWithError(c, 404, "pool not found", &e);
  }
  // Validation errors are answered with their own text; whatever remains gets a fixed text, so
  // internal details stay out of the answer.
  if (storage::Is(e, storage::ErrValidationFailed())) return base.AbortWithError(c, 422, e.what(), &e);
  base.AbortWithError(c, 500, "internal server error", &e);
}

// Quotes, backslashes and control bytes cannot appear in the quoted form.
std::string QuotedSafe(std::string_view name) {
  std::string out;
  // Each unwanted byte becomes one underscore, so a"b turns into a_b. Bytes from 0x80 up pass
  // unchanged; the char is unsigned so that they do not count as below 0x20.
  for (unsigned char ch : name) out += (ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\') ? '_' : static_cast<char>(ch);
  return out;
}

// RFC 5987 attr-char, everything else percent-encoded.
std::string PercentEncoded(std::string_view name) {
  std::string out;
  for (unsigned char ch : name) {
    // The percent sign, the apostrophe and the asterisk are missing from the list because they
    // have a meaning of their own in the encoded form. A space becomes %20, and a two-byte UTF-8
    // letter becomes two escapes.
    if (std::isalnum(ch) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace

// The JSON type keeps insertion order, so the order of the assignments is the order of the keys
// the client sees.
Json ToDataScrubResp(const DataScrubbingInfo& info) {
  Json o;
  o["status"] = info.schedule_status;
  // Zero progress leaves the key out, while an unknown estimate is sent as an explicit null.
  if (info.progress > 0) o["progress"] = info.progress;
  o["estimate"] = info.estimate > 0 ? Json(info.estimate) : Json(nullptr);
  Json schedule;
  schedule["enabled"] = info.schedule_enabled;
  if (info.schedule_enabled) {
    const auto& s = info.schedule;
    Json freq;
    // Reverses the conversion done on input: 12 months go out as one year, while 1, 3 and 6 go out
    // as that many months.
    if (s.frequency_months == 12) {
      freq = {{"unit", "year"}, {"interval", 1}};
    } else {
      freq = {{"unit", "month"}, {"interval", s.frequency_months}};
      // For longer intervals monthdays was derived from the start date, so only startDate is sent
      // back and the client gets the form it is expected to send.
      if (s.frequency_months == 1 && !s.monthdays.empty()) freq["dayOfMonth"] = s.monthdays;
    }
    schedule["frequency"] = std::move(freq);
    if (!s.start_date.empty()) schedule["startDate"] = s.start_date;
    if (!s.first_run_time.empty()) schedule["time"] = {{"at", s.first_run_time}};
  }
  o["schedule"] = std::move(schedule);
  if (info.last_finished_run) {
    const auto& r = *info.last_finished_run;
    Json run;
    run["id"] = r.id;
    run["finishedAt"] = vask::timeutil::FormatRFC3339Nano(r.finished_at);
    run["status"] = r.scrub_status;
    // A report with no inconsistent bytes and no error list is left out altogether, so a report
    // key means there is something to show.
    if (r.report && (r.report->inconsistency_bytes != 0 || !r.report->error_list_path.empty())) {
      Json report = Json::object();
      if (r.report->inconsistency_bytes != 0) report["inconsistencyBytes"] = r.report->inconsistency_bytes;
      if (!r.report->error_list_path.empty()) report["errorListPath"] = r.report->error_list_path;
      run["report"] = std::move(report);
    }
    o["lastTaskRun"] = std::move(run);
  } else {
    o["lastTaskRun"] = nullptr;
  }
  o["nextRun"] = info.next_run ? Json(vask::timeutil::FormatRFC3339Nano(*info.next_run)) : Json(nullptr);
  return o;
}

std::string ErrorListDownloadName(const std::string& pool_id, model::Time created_at, const std::string& filename) {
  // Cutting to whole seconds keeps a fraction out of the %S field. For pool p1, a run created on 7
  // March 2025 at 02:30:00.5 and file e.txt, the name is
  // DataScrubbing_p1_Mar-07-2025_02-30-00_e.txt.
  const auto secs = std::chrono::floor<std::chrono::seconds>(created_at);
  return fmt::format("DataScrubbing_{}_{}_{}", pool_id, date::format("%b-%d-%Y_%H-%M-%S", secs), filename);
}

// The name is given twice: a plain form for clients that know only filename, and the exact one in
// filename*. For a"b.txt they are a_b.txt and a%22b.txt.
std::string AttachmentDisposition(std::string_view name) {
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", QuotedSafe(name), PercentEncoded(name));
}

// The three steps have separate try blocks because their answers differ: a decoding failure gets a
// fixed 400 text, a broken rule a 400 with its own text, and a manager failure goes through the
// shared mapping.
void StorageV2API::UpdateDataScrubbing(GroupContext& c) const {
  if (!HasManager(deps_, c)) return;
  const auto& base = *deps_.base;
  const std::string pool = c.Param("poolId");
  DataScrubScheduleReq req;
  try {
    req = DecodeDataScrubUpdateReq(c.Req().body);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, "invalid request body", &e);
  }
  model::DataScrubbingSchedule schedule;
  try {
    schedule = ScheduleReqToInternal(req);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, e.what(), &e);
  }
  DataScrubbingInfo info;
  try {
    info = deps_.data_scrubbing->UpdateSchedule(c.Context(), pool, schedule);
  } catch (const std::exception& e) {
    // No conflicts are listed, so a schedule change is never answered with 409 here.
    return AnswerScrubError(base, c, e, {});
  }
  frame::WriteJSON(c.Writer(), 200, ToDataScrubResp(info), {.replace_invalid_utf8 = true});
}

void StorageV2API::ScrubAction(GroupContext& c, ScrubVerb verb) const {
  if (!HasManager(deps_, c)) return;
  const auto& base = *deps_.base;
  const std::string pool = c.Param("poolId");
  const auto user = ActingUser(c, true);
  // Without a user the handler ends before the manager is touched, since each action is passed the
  // user's id and name.
  if (!user) return;
  auto& m = *deps_.data_scrubbing;
  const auto& ctx = c.Context();
  try {
    switch (verb) {
      case ScrubVerb::kStart:
        m.StartScrub(ctx, pool, "manual", user->id, user->name);
        break;
      case ScrubVerb::kPause:
        m.PauseScrub(ctx, pool, user->id, user->name);
        break;
      case ScrubVerb::kResume:
        m.ResumeScrub(ctx, pool, user->id, user->name);
        break;
      case ScrubVerb::kCancel:
        m.CancelScrub(ctx, pool, user->id, user->name);
        break;
    }
  } catch (const std::exception& e) {
    // Conflicts depend on the action: starting collides with a run in progress, an ineligible pool
    // or a busy task, pause and resume need an active run in a fitting state, and cancel lists
    // only the lack of an active run.
    switch (verb) {
      case ScrubVerb::kStart:
        return AnswerScrubError(base, c, e, {{kErrScrubAlreadyInProgress, kErrScrubPoolNotEligible}, true});
      case ScrubVerb::kPause:
      case ScrubVerb::kResume:
        return AnswerScrubError(base, c, e, {{kErrNoActiveScrubRun, kErrInvalidScrubState}});
      case ScrubVerb::kCancel:
        return AnswerScrubError(base, c, e, {{kErrNoActiveScrubRun}});
    }
  }
  DataScrubbingInfo info;
  try {
    // Read after the action so that the answer carries the resulting status. A failure here is a
    // 500 although the action itself has already gone through.
    info = m.GetDataScrubbing(ctx, pool);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 500, "internal server error", &e);
  }
  frame::WriteJSON(c.Writer(), 200, Json{{"poolId", pool}, {"status", info.schedule_status}},
                   {.replace_invalid_utf8 = true});
}

void StorageV2API::GetDataScrubbingErrorList(GroupContext& c) const {
  if (!HasManager(deps_, c)) return;
  const auto& base = *deps_.base;
  const std::string pool = c.Param("poolId");
  const std::string run_id = c.Param("runId");
  const std::string filename = c.Param("filename");
  std::optional<ErrorListInfo> info;
  try {
    // An exception from the lookup is answered as a bad request with its text, while an empty
    // result means that there is no such list.
    info = deps_.data_scrubbing->GetErrorListInfo(pool, run_id, filename);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, e.what(), &e);
  }
  if (!info) return base.AbortWithError(c, 404, "error list not found", nullptr);
  // The stored path is opened below the reports folder, never through a
  // link, so a path or a link planted in the folder cannot serve another file.
  const std::string& dir = info->reports_dir;
  const std::string& abs = info->absolute_path;
  // The path must be the folder, a slash and at least one more character. With the folder /r, the
  // path /r/a passes, /r/ is too short, and /rx/a fails because the character after the prefix is
  // not a slash.
  if (dir.empty() || abs.size() <= dir.size() + 1 || abs.compare(0, dir.size(), dir) != 0 || abs[dir.size()] != '/') {
    const Error err(Kind::kInvalid, fmt::format("error list {} is not below {}", abs, dir));
    return base.AbortWithError(c, 404, "error list not found", &err);
  }
  vask::files::UniqueFd fd;
  try {
    // The folder and its slash are cut off, so /r/a is opened as a relative to /r.
    fd = zdpath::OpenBeneathNoLinks(dir, std::string_view(abs).substr(dir.size() + 1), O_RDONLY | O_CLOEXEC);
  } catch (const std::exception& e) {
    if (vask::errors::KindOf(e) == Kind::kNotFound) return base.AbortWithError(c, 404, "error list not found", &e);
    return base.AbortWithError(c, 500, "internal server error", &e);
  }
  // The check works on the open descriptor and not on the path, so it describes the same file that
  // is sent even if the path is replaced meanwhile.
  filebrowser::OpenedFile opened = filebrowser::StatOpened(std::move(fd));
  if (!opened.Regular()) {
    const Error err(Kind::kInternal, fmt::format("stat error list {}", abs));
    return base.AbortWithError(c, 500, "internal server error", &err);
  }
  // The name is built from the creation time of the run and the requested file name, not from the
  // stored path.
  const std::string name = ErrorListDownloadName(pool, info->run.created_at, filename);
  c.Writer().Header().Set("Content-Disposition", AttachmentDisposition(name));
  c.Writer().Header().Set("Cache-Control", "private");
  // The descriptor belongs to opened and the callback refers to name, so both must live until this
  // call returns. The type follows the extension of the download name, which ends in the requested
  // file name, and falls back to plain bytes when the extension is unknown.
  filebrowser::ServeFile(c.Req(), c.Writer(), opened.fd.Get(), opened.st, [&name] {
    std::string mime = filebrowser::MimeTypeByExtension(filebrowser::ExtensionOf(name));
    return mime.empty() ? std::string("application/octet-stream") : mime;
  });
}

}  // namespace sundrel::api::storagev2
