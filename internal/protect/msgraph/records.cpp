#include "internal/protect/msgraph/records.h"

#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/json_fields.h"
#include "vask/errors/error.h"

namespace sundrel::protect::msgraph {

namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

json Parse(std::string_view text) { return detail::ParseObject(text); }

void Text(const json& j, const char* key, std::string& out) {
  if (j.contains(key) && !j[key].is_null()) out = detail::TextField(j, key);
}

void Int(const json& j, const char* key, std::int64_t& out) {
  if (j.contains(key) && !j[key].is_null()) out = detail::IntField(j, key);
}

const json* Object(const json& j, const char* key) { return detail::ObjectField(j, key); }

Identity DecodeIdentity(const json& j) {
  Identity id;
  Text(j, "id", id.id);
  Text(j, "displayName", id.display_name);
  Text(j, "email", id.email);
  return id;
}

Permission DecodePermission(const json& j) {
  Permission p;
  Text(j, "id", p.id);
  if (auto it = j.find("roles"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) p.roles.push_back(r.get<std::string>());
    }
  }
  if (const json* g = Object(j, "grantedTo")) {
    if (const json* u = Object(*g, "user")) p.granted_to_user = DecodeIdentity(*u);
    if (const json* u = Object(*g, "group")) p.granted_to_group = DecodeIdentity(*u);
  }
  if (auto it = j.find("grantedToIdentitiesV2"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_object()) {
        if (const json* u = Object(e, "user")) p.granted_to_identities_v2.push_back(DecodeIdentity(*u));
      }
    }
  }
  if (const json* l = Object(j, "link")) {
    std::string t, s, w;
    Text(*l, "type", t);
    Text(*l, "scope", s);
    Text(*l, "webUrl", w);
    p.link_type = t;
    p.link_scope = s;
    p.link_web_url = w;
  }
  if (const json* in = Object(j, "inheritedFrom")) {
    std::string id, path;
    Text(*in, "id", id);
    Text(*in, "path", path);
    p.inherited_from_id = id;
    p.inherited_from_path = path;
  }
  if (auto it = j.find("hasPassword"); it != j.end() && it->is_boolean()) p.has_password = it->get<bool>();
  Text(j, "shareId", p.share_id);
  return p;
}

}  // namespace

namespace detail {

json ParseObject(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw Error(Kind::kInvalid, "invalid JSON");
  if (!j.is_object()) throw Error(Kind::kInvalid, "json: cannot unmarshal a non-object into a record");
  return j;
}

std::string TextField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Error(Kind::kInvalid, std::string("json: field ") + key + " is not a string");
  return it->get<std::string>();
}

std::int64_t IntField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw Error(Kind::kInvalid, std::string("json: field ") + key + " is not an integer");
  return it->get<std::int64_t>();
}

const json* ObjectField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw Error(Kind::kInvalid, std::string("json: field ") + key + " is not an object");
  return &*it;
}

}  // namespace detail

void DecodeRecord(std::string_view text, DriveItem& out) {
  json j = Parse(text);
  Text(j, "id", out.id);
  Text(j, "name", out.name);
  Text(j, "eTag", out.e_tag);
  Text(j, "cTag", out.c_tag);
  Int(j, "size", out.size);
  Text(j, "createdDateTime", out.created_date_time);
  Text(j, "lastModifiedDateTime", out.last_modified_date_time);
  Text(j, "@microsoft.graph.downloadUrl", out.download_url);
  if (const json* p = Object(j, "parentReference")) {
    Text(*p, "id", out.parent_id);
    Text(*p, "path", out.parent_path);
  }
  if (const json* f = Object(j, "fileSystemInfo")) {
    Text(*f, "createdDateTime", out.fs_created_date_time);
    Text(*f, "lastModifiedDateTime", out.fs_last_modified_date_time);
  }
  out.has_file = Object(j, "file") != nullptr;
  out.has_folder = Object(j, "folder") != nullptr;
  out.has_deleted = Object(j, "deleted") != nullptr;
  if (const json* p = Object(j, "package")) {
    out.has_package = true;
    Text(*p, "type", out.package_type);
  }
  if (const json* s = Object(j, "shared")) {
    out.has_shared = true;
    Text(*s, "scope", out.shared_scope);
  }
  if (auto it = j.find("permissions"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_object()) out.permissions.push_back(DecodePermission(p));
    }
  }
}

void DecodeRecord(std::string_view text, Drive& out) {
  json j = Parse(text);
  Text(j, "id", out.id);
  Text(j, "driveType", out.drive_type);
  Text(j, "name", out.name);
  if (const json* q = Object(j, "quota")) {
    Int(*q, "total", out.quota.total);
    Int(*q, "used", out.quota.used);
    Int(*q, "remaining", out.quota.remaining);
    Int(*q, "deleted", out.quota.deleted);
    Text(*q, "state", out.quota.state);
  }
}

void DecodeRecord(std::string_view text, User& out) {
  json j = Parse(text);
  Text(j, "id", out.id);
  Text(j, "mail", out.mail);
  Text(j, "displayName", out.display_name);
  Text(j, "userPrincipalName", out.user_principal_name);
  Text(j, "userType", out.user_type);
  Text(j, "givenName", out.given_name);
  Text(j, "surname", out.surname);
  Text(j, "jobTitle", out.job_title);
  Text(j, "mobilePhone", out.mobile_phone);
  Text(j, "officeLocation", out.office_location);
  out.removed = Object(j, "@removed") != nullptr;
}

void DecodeRecord(std::string_view text, Permission& out) { out = DecodePermission(Parse(text)); }

void DecodeRecord(std::string_view text, Organization& out) {
  json j = Parse(text);
  Text(j, "id", out.id);
  Text(j, "displayName", out.display_name);
}

void DecodeRecord(std::string_view text, UploadSession& out) {
  json j = Parse(text);
  Text(j, "uploadUrl", out.upload_url);
  Text(j, "expirationDateTime", out.expiration_date_time);
  if (auto it = j.find("nextExpectedRanges"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) out.next_expected_ranges.push_back(r.get<std::string>());
    }
  }
}

void DecodeRecord(std::string_view text, InviteResponse& out) {
  json j = Parse(text);
  if (auto it = j.find("value"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_object()) out.value.push_back(DecodePermission(p));
    }
  }
}

}  // namespace sundrel::protect::msgraph
