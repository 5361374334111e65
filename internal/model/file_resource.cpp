#include "internal/model/file_resource.h"

#include "internal/model/combined_error.h"
#include "internal/model/trash.h"
#include "pkg/osext/osext.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

View UserFullName::ToView() const {
  return View{{"id", id.IsNil() ? std::string() : id.String()},
              {"firstName", first_name},
              {"lastName", last_name},
              {"fullName", full_name}};
}

std::string UserFullName::MarshalJSON() const { return vask::meta::Marshal(ToView()); }

View Item::ToBrief() const {
  return View{{"extension", extension},        {"isDir", is_dir},      {"isSymlink", is_symlink},
              {"mode", static_cast<std::int64_t>(mode)},
              {"birthTime", TimeOrNull(birth_time)}, {"modifyTime", TimeOrNull(modify_time)},
              {"name", name},                  {"path", path},         {"size", size},
              {"type", type},                  {"owner", owner.ToView()}};
}

std::string Item::MarshalJSON() const { return vask::meta::Marshal(ToBrief()); }

void Item::SetItemNameExtByPath() {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base == "." || base == "/" ) base.clear();
  name = base;
  extension.clear();
}

TrashItem Item::ToTrashItem() const {
  TrashItem t;
  t.item = *this;
  return t;
}

void Items::FillOwnerInfo(const OwnerMap& owners) {
  for (auto& it : list) {
    auto f = owners.find(it.owner_username);
    it.owner = f == owners.end() ? UserFullName{} : f->second;
  }
}

namespace {

UserFullName Lookup(const OwnerMap& owners, const std::string& name) {
  auto f = owners.find(name);
  return f == owners.end() ? UserFullName{} : f->second;
}

void FillOwner(Item& item, const OwnerMap& owners, ErrorList& errs) {
  try {
    item.owner = Lookup(owners, osext::GetOwner(item.path));
  } catch (const std::exception& e) {
    errs.Add(e);
    item.owner = Lookup(owners, "");
  }
}

}  // namespace

View Resource::ToBrief() const {
  View v = ListingBrief(item, items, num_dirs, num_files);
  v["quota"] = quota;
  v["usage"] = usage;
  return v;
}

std::string Resource::MarshalJSON() const { return vask::meta::Marshal(ToBrief()); }

void Resource::FillOwnerInfoV2(const OwnerMap& owners) {
  ErrorList errs;
  FillOwner(item, owners, errs);
  for (auto& c : items) FillOwner(c, owners, errs);
  errs.ThrowIfAny();
}

void Resource::MapPath(const PathFunc& f) {
  item.path = f(item.path);
  for (auto& c : items) c.path = f(c.path);
}

Trash Resource::ToTrash() const {
  Trash t;
  t.entry.item = item;
  t.items.reserve(items.size());
  for (const auto& c : items) t.items.push_back(c.ToTrashItem());
  t.num_dirs = num_dirs;
  t.num_files = num_files;
  return t;
}

View ResourceBatchOperationError::ToDetail() const {
  return View{{"path", url_path}, {"err", View{}}, {"errorCode", error_code}};
}

}  // namespace sundrel::model
