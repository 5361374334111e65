/*
 * Turns the source folders of a task into folders on disk and the drive names used at the
 * destination. Shared folders and the creator's own drive need only a path helper. A personal
 * drive goes from its id to a user, from that user to the directory entry, and then to the drive
 * record. Failures are logged per folder and do not stop the others.
 */
#include "internal/remotebackup/source_paths.h"

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/model/drivepath/path.h"
#include "internal/model/store.h"
#include "internal/remotebackup/naming.h"
#include "internal/nlpgo/helper/maps.h"

namespace sundrel::remotebackup {

namespace db = vask::database;

std::string PersonalDriveName(const model::User& user) {
  return SafeFilename(fmt::format("{}'s Drive", user.first_name.empty() ? user.username : user.first_name));
}

DirectorySources::DirectorySources(vask::logger::Logger log, db::Executor& db, const zdpath::ServicePaths& paths,
                                   nlpgo::UserSource* users, std::string root_dir)
    : log_(std::move(log)), db_(db), paths_(paths), users_(users), root_dir_(std::move(root_dir)) {}

namespace {

std::optional<SyncSource> SourceOf(const model::drivepath::PathHelper& ph) {
  return SyncSource{ph.FileFullPath(), ph.ResourcePath()};
}

}  // namespace

ResolvedSources DirectorySources::Resolve(const std::vector<std::string>& dirs, const model::User& creator) {
  std::map<model::Uuid, model::NosUser> directory;
  // With no user source, or when reading it fails, the map stays empty: folders outside
  // "/personal/" still resolve, while personal ids end at the lookup below.
  try {
    if (users_ != nullptr) directory = nlpgo::helper::GetUserMap(*users_, {nlpgo::helper::WithNoCache()});
  } catch (const std::exception& e) {
    log_.Errorf("failed to get NOS users: {}", e.what());
  }
  ResolvedSources out;
  // One slot per input folder is made up front, so index i stays tied to dirs[i] when an earlier
  // folder fails.
  out.sources.resize(dirs.size());
  out.drive_names.resize(dirs.size());
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    if (!model::drivepath::IsPersonalDriveURLPath(dir)) {
      try {
        const auto ph = model::drivepath::NewPathHelper(paths_, root_dir_, creator.username, dir);
        out.sources[i] = SourceOf(ph);
        // The creator is used as passed in, so a first name known only to the directory does not
        // show here.
        out.drive_names[i] = ph.IsMyDrive() ? PersonalDriveName(creator) : ph.SharedDriveName();
      } catch (const std::exception& e) {
        log_.Errorf("failed to get ({}) path helper: {}", dir, e.what());
      }
      continue;
    }
    model::Uuid profile;
    try {
      profile = model::drivepath::ParsePersonalDriveID(dir);
    } catch (const std::exception& e) {
      log_.Errorf("parsing personal drive id from {} failed: {}", dir, e.what());
      continue;
    }
    model::User user;
    try {
      // The profile id leads to the user row, whose own id is the key into the directory map.
      model::FirstUser(db_, user, db::Where{"applied_policy_id = $1", {profile.String()}});
    } catch (const std::exception& e) {
      log_.Errorf("failed to get user with applied policy id {}: {}", profile.String(), e.what());
      continue;
    }
    const auto nos = directory.find(user.basic.id);
    if (nos == directory.end()) {
      log_.Errorf("failed to get NOS user {}", user.basic.id.String());
      continue;
    }
    // The merge must come before PersonalDriveName below, which would otherwise miss the
    // directory's first name.
    user.MergeNosUser(nos->second);
    model::PersonalDrive drive;
    try {
      drive = access::GetPersonalDriveByID(db_, profile);
    } catch (const std::exception& e) {
      log_.Errorf("failed to get personal drive {}: {}", profile.String(), e.what());
      continue;
    }
    try {
      // A drive whose owner was removed is read from its removed folder.
      const auto ph = drive.user.basic.id == model::Uuid()
                          ? model::drivepath::NewPathHelperFromRemovedPersonalDrive(paths_, drive.storage_profile.name, "")
                          : model::drivepath::NewPathHelperFromMyDrive(paths_, drive.user.username, "");
      out.sources[i] = SourceOf(ph);
      out.drive_names[i] = PersonalDriveName(user);
    } catch (const std::exception& e) {
      log_.Errorf("failed to get my drive ({}) path helper: {}", dir, e.what());
    }
  }
  return out;
}

}  // namespace sundrel::remotebackup
