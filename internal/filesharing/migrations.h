#pragma once

// Data migrations run after the console's set-up, in this order.

#include <memory>
#include <string>

#include "internal/filesharing/manager.h"

namespace sundrel::filesharing {

// Withdraws the tokens of the links that the schema set aside when links
// became one per item, and empties the set-aside tables.
void SingleLinkPerFileMigration(const vask::logger::Logger& logger, vask::database::Service& db,
                                SharedTokens& tokens);

// Gives links whose creator no longer exists to the console owner.
void OrphanedCreatorMigration(const vask::logger::Logger& logger, vask::database::Service& db,
                              const std::string& owner_id);

}  // namespace sundrel::filesharing
