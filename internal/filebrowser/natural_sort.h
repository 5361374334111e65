#pragma once

#include <string_view>
#include <vector>

#include "internal/model/file_resource.h"

namespace sundrel::filebrowser {

// Natural order of two names as given (callers lower-case them): digit runs
// compare as numbers where they fit in 64 bits, so "file2" < "file10" and
// "a01" < "a1".
bool NaturalLess(std::string_view a, std::string_view b);

// Folders first, then by lower-cased name in natural order.
void SortItems(std::vector<model::Item>& items);

}  // namespace sundrel::filebrowser
