#pragma once

#include <string>
#include <vector>

#include "internal/model/file_resource.h"
#include "internal/zdpath/drive_path.h"

namespace sundrel::model {

// Extended attributes that the file API sets on an item it moves to a trash.
inline constexpr const char* kXattrDeleteFrom = "user.sundrel.delete.from";
inline constexpr const char* kXattrDeleteBy = "user.sundrel.delete.by";

// One entry of a trash, written flat (the item's keys beside the deletion keys).
struct TrashItem {
  Item item;
  Time deleted_at{};
  std::string deleted_from;
  UserFullName deleted_by;

  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
  std::string MarshalJSON() const;
};

// A trash folder with its listing. Its plain JSON form is that of its own
// entry, without the listing.
struct Trash {
  TrashItem entry;
  std::vector<TrashItem> items;
  std::int64_t num_dirs = 0;
  std::int64_t num_files = 0;

  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
  std::string MarshalJSON() const { return entry.MarshalJSON(); }
  // Owners, deletion times, origins and deleters; entries listed inside a
  // deleted folder inherit the deleter recorded nearest above them. Every
  // entry is filled as far as possible; failures are thrown combined.
  void FillInfo(zdpath::DrivePath& drive, const OwnerMap& owners);
  void MapPath(const PathFunc& f);
};

// The OS account name of a numeric user id; throws when there is none.
std::string LookupUsernameByUID(const std::string& uid_text);

}  // namespace sundrel::model
