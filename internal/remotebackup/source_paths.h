#pragma once

// The source folders of a task (file API paths: "/shared/<drive>/...",
// "/mydrive/...", "/personal/<storage profile id>") resolved as folders on
// disk, with the name each gets at the destination: the shared drive's
// name, or "<first name>'s Drive" for a personal drive.

#include <memory>
#include <string>
#include <vector>

#include "internal/remotebackup/executor.h"
#include "internal/nlpgo/users_cache.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

// "<first name>'s Drive", with the user name when the first name is empty,
// made a safe file name.
std::string PersonalDriveName(const model::User& user);

class DirectorySources final : public SourceResolver {
 public:
  // The directory's users are read once per call, past its cache. root_dir:
  // the configured drive root ("zdc" rootDir).
  DirectorySources(vask::logger::Logger log, vask::database::Executor& db, const zdpath::ServicePaths& paths,
                   nlpgo::UserSource* users, std::string root_dir);
  ResolvedSources Resolve(const std::vector<std::string>& source_dirs, const model::User& creator) override;

 private:
  vask::logger::Logger log_;
  vask::database::Executor& db_;
  const zdpath::ServicePaths& paths_;
  nlpgo::UserSource* users_;
  std::string root_dir_;
};

}  // namespace sundrel::remotebackup
