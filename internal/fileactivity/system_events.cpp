// Rows of shared drives as system events, and the one-time conversion of the
// rows stored before the conversion existed.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "internal/fileactivity/service.h"
#include "internal/sysevent/report.h"
#include "internal/systemevent/texts.h"
#include "pkg/keyval/typed.h"
#include "proto/sysevent/activity_fileActivity.pb.h"
#include "vask/database/value.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::fileactivity {

namespace {

namespace se = sundrel::sysevent;
using Event = std::unique_ptr<google::protobuf::Message>;

constexpr const char* kRemovedUser = "Removed User";
constexpr const char* kRemovedDrive = "Removed Drive";
constexpr const char* kUnknownDrive = "Unknown Drive";

void SetFile(se::PanelDataDriveFile* panel, const std::string& drive_id, const std::string& path,
             se::PanelDataDriveFile::RootType root = se::PanelDataDriveFile::ROOT_TYPE_DATA) {
  panel->set_driveid(drive_id);
  panel->set_path(path);
  panel->set_roottype(root);
}

// The event of the data fields user, drive and path with the panels
// performedBy and path, which most events of the journal share.
template <typename E>
Event PathEvent(const std::string& user_id, const std::string& user, const std::string& drive,
                const std::string& drive_id, const std::string& path) {
  auto e = std::make_unique<E>();
  e->mutable_data()->set_user(user);
  e->mutable_data()->set_drive(drive);
  e->mutable_data()->set_path(path);
  e->mutable_panel_data()->mutable_performedby()->set_id(user_id);
  SetFile(e->mutable_panel_data()->mutable_path(), drive_id, path);
  return e;
}

template <typename E>
Event TwoPathEvent(const std::string& user_id, const std::string& user, const std::string& src_drive,
                   const std::string& src_drive_id, const std::string& src_path, const std::string& dst_drive,
                   const std::string& dst_drive_id, const std::string& dst_path) {
  auto e = std::make_unique<E>();
  auto* d = e->mutable_data();
  d->set_user(user);
  d->set_srcdrive(src_drive);
  d->set_srcpath(src_path);
  d->set_dstdrive(dst_drive);
  d->set_dstpath(dst_path);
  e->mutable_panel_data()->mutable_performedby()->set_id(user_id);
  SetFile(e->mutable_panel_data()->mutable_srcpath(), src_drive_id, src_path);
  SetFile(e->mutable_panel_data()->mutable_dstpath(), dst_drive_id, dst_path);
  return e;
}

// The path up to its last separator, cleaned: "." without one, "/" for an
// item at the root.
std::string LexicalParent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string dir(path.substr(0, slash));
  if (dir.empty()) return "/";
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string LastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// RFC 3339 in UTC with as many fraction digits as needed.
std::string FormatRFC3339(Time t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{ns - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto frac = hms.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "Z";
}

// None for an empty text, the zero time, and any time before the system
// clock's range (it holds the years 1678 to 2261); a malformed time is an
// error of kind invalid.
std::optional<Time> ParseProgressTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int year = 0;
  const char* digits_end = text.data() + std::min<std::size_t>(text.size(), 4);
  auto [end, ec] = std::from_chars(text.data(), digits_end, year);
  if (ec == std::errc() && end == text.data() + 4 && year < 1678) return std::nullopt;
  try {
    return std::chrono::time_point_cast<Time::duration>(vask::timeutil::ParseRFC3339(text));
  } catch (const vask::errors::Error& e) {
    throw vask::errors::Error("read FileActivityCreatedBefore of the system event migration", e);
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Migration& m) {
  j = nlohmann::json{{"Finished", m.Finished},
                     {"FileActivityCreatedBefore", m.FileActivityCreatedBefore ? FormatRFC3339(*m.FileActivityCreatedBefore)
                                                                               : std::string(kZeroTimeText)},
                     {"FileActivityIDBefore", m.IDBefore}};
}

void from_json(const nlohmann::json& j, Migration& m) {
  m.Finished = j.value("Finished", false);
  m.FileActivityCreatedBefore = ParseProgressTime(j.value("FileActivityCreatedBefore", std::string(kZeroTimeText)));
  m.IDBefore = j.value("FileActivityIDBefore", std::int64_t{0});
}

bool SameDir(std::string_view a, std::string_view b) { return LexicalParent(a) == LexicalParent(b); }

std::string Service::GetUserFullName(const std::string& user_id) {
  if (auto cached = user_full_names_.Get(user_id)) return *cached;
  if (!nlpgo_) return kRemovedUser;
  std::string name;
  try {
    name = nlpgo_->GetUser(user_id).Name();
  } catch (const std::exception& e) {
    logger_.Errorf("Get user '{}' from nlp failed: {}", user_id, e.what());
    name = kRemovedUser;
  }
  user_full_names_.Add(user_id, name);
  return name;
}

Service::DriveName Service::GetDriveName(const std::string& drive_id) {
  if (auto cached = drive_infos_.Get(drive_id)) return *cached;
  DriveName info;
  try {
    const drives::Drive drive = drives_.GetDrive(drive_id);
    if (drive.IsPersonalDrive()) {
      const std::string owner = GetUserFullName(drive.owner_id);
      info = {owner.empty() ? "Personal Drive" : fmt::format("{}'s Drive", owner), true};
    } else {
      info = {drive.name, false};
    }
  } catch (const std::exception& e) {
    const bool missing = vask::errors::HasCode(e, vask::database::kErrRecordNotFound);
    info = {missing ? kRemovedDrive : kUnknownDrive, true};
  }
  drive_infos_.Add(drive_id, info);
  return info;
}

Event Service::CopiedOrDuplicatedEvent(const std::string& user_id, const std::string& user_name,
                                       const std::string& src_drive_id, const std::string& dst_drive_id,
                                       const std::string& src_drive_name, const std::string& dst_drive_name,
                                       const std::string& src_path, const std::string& dst_path) const {
  if (src_drive_id == dst_drive_id && SameDir(src_path, dst_path)) {
    return PathEvent<se::ItemDuplicatedV1>(user_id, user_name, dst_drive_name, dst_drive_id, dst_path);
  }
  return TwoPathEvent<se::ItemCopiedV1>(user_id, user_name, src_drive_name, src_drive_id, src_path, dst_drive_name,
                                        dst_drive_id, dst_path);
}

Event Service::ToSystemEvent(const FileActivity& row) {
  if (!row.IsSharedDrive) return nullptr;
  const std::string user = GetUserFullName(row.UserID);
  const std::string drive = GetDriveName(row.DriveID).name;
  const std::string& uid = row.UserID;
  const std::string& did = row.DriveID;
  // The path of another drive is left out when that drive is hidden.
  auto other = [&](const std::string& id, const std::string& path) {
    DriveName info = GetDriveName(id);
    return std::pair<std::string, std::string>{info.name, info.isPersonal ? std::string() : path};
  };
  switch (row.Action) {
    case ACTION_CREATE:
      switch (row.SubAction) {
        case Create::UNSPECIFIED:
          if (!row.IsDir) return nullptr;
          return PathEvent<se::FolderCreatedV1>(uid, user, drive, did, row.Path);
        case Create::UPLOAD:
          return PathEvent<se::ItemUploadedV1>(uid, user, drive, did, row.Path);
        case Create::MOVE_FROM_OTHER_DRIVE: {
          const auto p = row.GetCreateMoveFromOtherDrive();
          const auto [src_drive, src_path] = other(p.src_drive_id(), p.src_path());
          return TwoPathEvent<se::ItemMovedV1>(uid, user, src_drive, p.src_drive_id(), src_path, drive, did,
                                               row.Path);
        }
        case Create::COPY: {
          const auto p = row.GetCreateCopy();
          const auto [src_drive, src_path] = other(p.src_drive_id(), p.src_path());
          return CopiedOrDuplicatedEvent(uid, user, p.src_drive_id(), did, src_drive, drive, src_path, row.Path);
        }
        case Create::RESTORE_FROM_SNAPSHOT: {
          const auto p = row.GetCreateSnapshotRestore();
          auto e = std::make_unique<se::ItemRestoredFromSnapshotV1>();
          e->mutable_data()->set_user(user);
          e->mutable_data()->set_drive(drive);
          e->mutable_data()->set_path(row.Path);
          e->mutable_data()->set_time(systemevent::GetSnapshotTimestampTextFromTimeAndName(
              options_.file_system_type, Time(std::chrono::seconds(p.snapshot_timestamp())), p.snapshot_name(),
              options_.time_zone));
          e->mutable_panel_data()->mutable_performedby()->set_id(uid);
          SetFile(e->mutable_panel_data()->mutable_path(), did, row.Path);
          e->mutable_panel_data()->mutable_snapshotversion()->set_driveid(did);
          e->mutable_panel_data()->mutable_snapshotversion()->set_id(p.snapshot_id());
          return e;
        }
        default:
          return nullptr;
      }
    case ACTION_MOVE: {
      const std::string previous = row.GetPreviousPath();
      if (row.RootType == ROOT_TYPE_TRASH) {
        auto e = std::make_unique<se::ItemMovedToTrashV1>();
        e->mutable_data()->set_user(user);
        e->mutable_data()->set_drive(drive);
        e->mutable_data()->set_srcpath(previous);
        e->mutable_data()->set_dstpath(row.Path);
        e->mutable_panel_data()->mutable_performedby()->set_id(uid);
        SetFile(e->mutable_panel_data()->mutable_srcpath(), did, previous);
        SetFile(e->mutable_panel_data()->mutable_dstpath(), did, row.Path);
        return e;
      }
      if (row.GetPreviousRootType() == ROOT_TYPE_TRASH) {
        return PathEvent<se::ItemRestoredFromTrashV1>(uid, user, drive, did, row.Path);
      }
      if (SameDir(row.Path, previous)) {
        auto e = std::make_unique<se::ItemRenamedV1>();
        std::string folder = LexicalParent(row.Path);
        if (!folder.empty() && folder.back() == '/') folder.pop_back();
        e->mutable_data()->set_user(user);
        e->mutable_data()->set_drive(drive);
        e->mutable_data()->set_folderpath(folder);
        e->mutable_data()->set_srcname(LastElement(previous));
        e->mutable_data()->set_dstname(LastElement(row.Path));
        e->mutable_panel_data()->mutable_performedby()->set_id(uid);
        SetFile(e->mutable_panel_data()->mutable_path(), did, row.Path);
        return e;
      }
      return TwoPathEvent<se::ItemMovedV1>(uid, user, drive, did, previous, drive, did, row.Path);
    }
    case ACTION_DELETE: {
      if (row.SubAction == Delete::MOVE_TO_OTHER_DRIVE) {
        const auto p = row.GetDeleteMoveToOtherDrive();
        const auto [dst_drive, dst_path] = other(p.dst_drive_id(), p.dst_path());
        return TwoPathEvent<se::ItemMovedV1>(uid, user, drive, did, row.Path, dst_drive, p.dst_drive_id(), dst_path);
      }
      // Deletion rows record no previous path, so the panel path stays empty.
      const std::string previous = row.GetPreviousPath();
      if (row.RootType == ROOT_TYPE_TRASH) {
        auto e = PathEvent<se::ItemPermanentlyDeletedFromTrashV1>(uid, user, drive, did, row.Path);
        SetFile(static_cast<se::ItemPermanentlyDeletedFromTrashV1&>(*e).mutable_panel_data()->mutable_path(), did,
                previous, se::PanelDataDriveFile::ROOT_TYPE_TRASH);
        return e;
      }
      auto e = PathEvent<se::ItemPermanentlyDeletedV1>(uid, user, drive, did, row.Path);
      SetFile(static_cast<se::ItemPermanentlyDeletedV1&>(*e).mutable_panel_data()->mutable_path(), did, previous);
      return e;
    }
    case ACTION_INFO:
      switch (row.SubAction) {
        case Info::COPIED: {
          const auto p = row.GetInfoCopied();
          const auto [dst_drive, dst_path] = other(p.dst_drive_id(), p.dst_path());
          return CopiedOrDuplicatedEvent(uid, user, did, p.dst_drive_id(), drive, dst_drive, row.Path, dst_path);
        }
        case Info::CREATE_SHARE_LINK:
          return PathEvent<se::SharedLinkCreatedV1>(uid, user, drive, did, row.Path);
        case Info::REMOVE_SHARE_LINK:
          return PathEvent<se::SharedLinkRemovedV1>(uid, user, drive, did, row.Path);
        case Info::DOWNLOAD:
          return PathEvent<se::ItemDownloadedV1>(uid, user, drive, did, row.Path);
        default:
          return nullptr;
      }
    default:
      return nullptr;
  }
}

// Pages newest first on (time, id) and stores after each page, or after the
// last converted row when the context ends inside a page, the position of
// the last converted row; rows that share a time across a page boundary are
// all converted.
void Service::MigrateSystemEvents(const vask::ctx::Context& ctx) {
  keyval::DBKeyVal kv(db_);
  Migration m;
  try {
    keyval::GetOrCreate(kv, kMigrationKey, m);
  } catch (const std::exception& e) {
    logger_.Errorf("Get migration status failed: {}", e.what());
    return;
  }
  Event last;
  while (!m.Finished) {
    SysLogQueryOptions q;
    q.Limit = kMigrationPageSize;
    if (m.FileActivityCreatedBefore) {
      q.Before = m.FileActivityCreatedBefore;
      q.StartID = m.IDBefore;
    }
    std::vector<FileActivity> rows;
    try {
      rows = ListActivitiesForSysLog(ctx, q);
    } catch (const std::exception& e) {
      logger_.Errorf("Get unmigrated file activities failed: {}", e.what());
      return;
    }
    bool cancelled = false;
    for (const FileActivity& row : rows) {
      if (ctx.Done()) {
        logger_.Info("System event migration cancelled");
        cancelled = true;
        break;
      }
      if (Event event = ToSystemEvent(row)) {
        if (!last || !google::protobuf::util::MessageDifferencer::Equals(*last, *event)) {
          Event copy(event->New());
          copy->CopyFrom(*event);
          sysevent::ReportWithTime(options_.events.get(), std::move(copy), row.CreatedAt);
        }
        last = std::move(event);
      }
      m.FileActivityCreatedBefore = row.CreatedAt;
      m.IDBefore = row.ID;
    }
    if (!cancelled && rows.size() < static_cast<std::size_t>(kMigrationPageSize)) m.Finished = true;
    try {
      keyval::Store(kv, kMigrationKey, m);
    } catch (const std::exception& e) {
      logger_.Errorf("Update migration status failed: {}", e.what());
      return;
    }
    if (cancelled) return;
  }
}

}  // namespace sundrel::fileactivity
