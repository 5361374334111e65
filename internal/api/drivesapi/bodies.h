#pragma once

// The request bodies the drives handlers share: a list of {"id", "role"}
// entries beside a list of ids to revoke.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sundrel::api::drivesapi {

struct IdRolesBody {
  std::vector<std::pair<std::string, std::string>> entries;  // id, role
  std::vector<std::string> revoke;
};

// None when the body is no object of that shape, or an entry lacks its id
// or role, or has it empty (with `refuse_blank`, blanks only too), or the
// body holds members but neither list; `field` is then the member at fault
// ("" when the body is no JSON object). Absent and null lists are empty.
std::optional<IdRolesBody> ParseIdRolesBody(const std::string& body, std::string_view entries_key,
                                            std::string_view revoke_key, bool refuse_blank, std::string& field);

}  // namespace sundrel::api::drivesapi
