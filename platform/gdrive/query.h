#pragma once

// The search language of the file list call ("q"), as far as a sync client
// uses it: comparisons of name, mimeType, trashed, starred, modifiedTime and
// createdTime ('=', '!=', '<', '<=', '>', '>=', "contains"), membership
// tests ("'<id>' in parents", "'me' in owners"), joined by "and", "or",
// "not" and parentheses. Strings are single-quoted with "\'" and "\\"
// escapes. Malformed text or an unknown field throws QueryError.

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sundrel::platform::gdrive {

class QueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a query can ask of one item.
struct QueryItem {
  std::string name;
  std::string mime_type;
  bool trashed = false;
  bool starred = false;
  std::string modified_time;  // RFC 3339, UTC, compared as text
  std::string created_time;
  std::vector<std::string> parents;
};

class Query {
 public:
  // An empty text matches every item.
  static Query Parse(const std::string& text);

  bool Matches(const QueryItem& item) const;
  // The folders every matching item must be a child of (one of them), or
  // nullopt when the query does not tie its matches to named folders.
  std::optional<std::set<std::string>> Parents() const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace sundrel::platform::gdrive
