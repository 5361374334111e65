/*
 * Forwards activity reports to the shared journal service and turns the textual action names of an
 * upload into schema enum numbers. The plain reporters pass their arguments through unchanged.
 * UploadJournal::ReportNoData first runs its two names through ParseNoDataAction and reaches the
 * service only when the pair is known.
 */
#include "internal/api/fileactivities/adapters.h"

#include "vask/strings/strings.h"

namespace sundrel::api::fileactivities {

namespace {

}  // namespace

void SharedServicesJournal::ReportMove(const std::string& user_id, const std::string& src_full_path,
                                       const std::string& dst_full_path) {
  journal_->ReportMove(user_id, src_full_path, dst_full_path);
}

void DriveFilesJournal::ReportCreate(const std::string& user_id, const std::string& os_path) {
  journal_->ReportCreate(user_id, os_path);
}

void DriveFilesJournal::ReportDownloads(const std::string& user_id, const std::string& folder_os_path,
                                        const std::vector<std::string>& names) {
  journal_->ReportDownloads(user_id, folder_os_path, names);
}

// The kind is resolved first because it decides which enum the sub-action is looked up in:
// "download" is known under "info" but not under "create".
NoDataAction ParseNoDataAction(std::string_view kind, std::string_view action) {
  using namespace fileactivity;
  NoDataAction out;
  Action a = ACTION_UNSPECIFIED;
  // "take_snapshot" is looked up as ACTION_TAKE_SNAPSHOT. "unspecified" does parse, so it is
  // turned away by value, and ok is never paired with ACTION_UNSPECIFIED.
  if (kind.empty() || !Action_Parse("ACTION_" + vask::strings::ToUpperAscii(kind), &a) || a == ACTION_UNSPECIFIED) return out;
  // Sub-action names get no prefix: "upload" is looked up as plain UPLOAD.
  const std::string sub = action.empty() ? std::string("UNSPECIFIED") : vask::strings::ToUpperAscii(action);
  int value = 0;
  bool ok = false;
  switch (a) {
    case ACTION_CREATE: {
      Create::Action v;
      ok = Create::Action_Parse(sub, &v);
      value = v;
      break;
    }
    case ACTION_MOVE: {
      Move::Action v;
      ok = Move::Action_Parse(sub, &v);
      value = v;
      break;
    }
    case ACTION_DELETE: {
      Delete::Action v;
      ok = Delete::Action_Parse(sub, &v);
      value = v;
      break;
    }
    case ACTION_INFO: {
      Info::Action v;
      ok = Info::Action_Parse(sub, &v);
      value = v;
      break;
    }
    default:
      ok = sub == "UNSPECIFIED";  // the other actions have no sub-action
      break;
  }
  if (!ok) return out;
  return {a, value, true};
}

void UploadJournal::ReportNoData(const std::string& user_id, const std::string& full_path, std::string_view kind,
                                 std::string_view action) {
  const NoDataAction parsed = ParseNoDataAction(kind, action);
  if (!parsed.ok) {
    log_.Errorf("report no data activity failed({}, {}, {}, {}): unknown action", kind, action, user_id, full_path);
    return;
  }
  journal_->ReportNoData(user_id, full_path, parsed.action, parsed.sub_action);
}

}  // namespace sundrel::api::fileactivities
