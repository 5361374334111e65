#pragma once

// The search expression of the blocking search ("type:jpg case:sensitive big
// cat") and the keyword list of the streaming search.

#include <string>
#include <string_view>
#include <vector>

namespace sundrel::filebrowser::search {

// One "type:<word>" condition of an expression.
struct TypeCondition {
  enum class Kind { kMimePrefix, kExtension };
  Kind kind = Kind::kExtension;
  // kMimePrefix: "image", "audio" or "video" (the word "music" means audio);
  // kExtension: the word, compared with the extension after its dot exactly.
  std::string value;
};

// A parsed expression: a path matches when it satisfies every condition and,
// when there are terms, its last element contains at least one of them.
struct SearchExpression {
  bool case_sensitive = false;
  std::vector<TypeCondition> conditions;
  std::vector<std::string> terms;  // lower-cased unless case-sensitive

  bool Matches(std::string_view path) const;
};

// "case:sensitive" anywhere makes the terms case-sensitive ("case:sensitive"
// and "case:insensitive" are dropped); every "type:" followed by ASCII word
// characters is a condition; the rest is one term when it is quoted ("big
// cat" in double quotes), else its pieces between single blanks (so two
// blanks in a row give the empty term, which every name contains).
SearchExpression ParseSearchExpression(std::string_view expr);

// The keywords of a streaming-search query: none for a blank query, one for
// a quoted one (every double quote at either end removed), otherwise the
// trimmed query split at every single blank.
std::vector<std::string> ParseSearchQuery(std::string_view query);

}  // namespace sundrel::filebrowser::search
