#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "vask/errors/error.h"

namespace sundrel::model {

struct UserFullName {
  Uuid id;
  std::string first_name;
  std::string last_name;
  std::string full_name;

  bool IsEmpty() const { return id.IsNil() && first_name.empty() && last_name.empty() && full_name.empty(); }
  // Always the four keys; "id" is empty for the nil id.
  View ToView() const;
  std::string MarshalJSON() const;
};

// OS account name to the user shown as owner or deleter.
using OwnerMap = std::map<std::string, UserFullName>;
using PathFunc = std::function<std::string(const std::string&)>;

struct TrashItem;

// One file or folder.
struct Item {
  std::string extension;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint32_t mode = 0;
  Time access_time{};  // not written
  Time birth_time{};
  Time change_time{};  // not written
  Time modify_time{};
  std::string name;
  std::string path;  // an OS path until MapPath, then an API URL path
  std::int64_t size = 0;
  std::string type;
  std::string owner_username;  // not written
  UserFullName owner;

  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
  std::string MarshalJSON() const;
  // Name from the last element of Path ("." and "/" give ""); clears Extension.
  void SetItemNameExtByPath();
  TrashItem ToTrashItem() const;
};

struct Items {
  std::vector<Item> list;
  void FillOwnerInfo(const OwnerMap& owners);
};

struct Trash;

// A file or folder with its listing.
struct Resource {
  Item item;
  std::vector<Item> items;
  std::int64_t num_dirs = 0;
  std::int64_t num_files = 0;
  std::int64_t quota = 0;
  std::int64_t usage = 0;

  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
  std::string MarshalJSON() const;
  // Owners from the OS accounts of the files; failures are thrown combined
  // after every entry was filled.
  void FillOwnerInfoV2(const OwnerMap& owners);
  void MapPath(const PathFunc& f);
  Trash ToTrash() const;
};

struct ResourceBatchOperation {
  std::int64_t total_cnt = 0;
  std::int64_t failed_cnt = 0;
  View ToBrief() const { return View{{"totalCnt", total_cnt}, {"failedCnt", failed_cnt}}; }
  View ToDetail() const { return ToBrief(); }
};

struct ResourceBatchOperationError {
  std::string url_path;
  std::optional<vask::errors::Error> err;
  std::string error_code;
  View ToBrief() const { return View{{"path", url_path}, {"errorCode", error_code}}; }
  // "err" renders as an empty object: errors have no JSON form of their own.
  View ToDetail() const;
};

struct TransferPath {
  std::string path;
  View ToBrief() const { return View{{"path", path}}; }
  View ToDetail() const { return ToBrief(); }
};

struct SearchResult {
  Item item;
  std::optional<vask::errors::Error> err;
};

}  // namespace sundrel::model
