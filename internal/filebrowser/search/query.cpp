#include "internal/filebrowser/search/query.h"

#include "internal/filebrowser/file_type.h"
#include "internal/zdpath/utils.h"
#include "vask/strings/strings.h"

namespace sundrel::filebrowser::search {

namespace {

constexpr std::string_view kTypePrefix = "type:";
constexpr std::string_view kCaseSensitive = "case:sensitive";
constexpr std::string_view kCaseInsensitive = "case:insensitive";

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the text between two removed words. A removal between two
// blanks takes one of them along, so that taking a word out of "a case:x b"
// never leaves the empty term of two blanks in a row.
void AppendAfterRemoval(std::string& out, std::string_view piece, bool removed_before) {
  if (removed_before && !piece.empty() && piece.front() == ' ' && (out.empty() || out.back() == ' ')) {
    piece.remove_prefix(1);
  }
  out.append(piece);
}

std::string RemoveAll(std::string_view s, std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  bool removed = false;
  for (;;) {
    std::size_t hit = s.find(word, pos);
    if (hit == std::string_view::npos) break;
    AppendAfterRemoval(out, s.substr(pos, hit - pos), removed);
    pos = hit + word.size();
    removed = true;
  }
  AppendAfterRemoval(out, s.substr(pos), removed);
  return out;
}

TypeCondition ConditionOf(std::string word) {
  if (word == "image" || word == "audio" || word == "video") return {TypeCondition::Kind::kMimePrefix, word};
  if (word == "music") return {TypeCondition::Kind::kMimePrefix, "audio"};
  return {TypeCondition::Kind::kExtension, std::move(word)};
}

// Takes every "type:<word>" out of the text (matches found in the text as
// given, left to right, never overlapping) and gives the rest.
std::string TakeConditions(std::string_view s, std::vector<TypeCondition>& conditions) {
  std::string out;
  std::size_t pos = 0;
  std::size_t from = 0;
  bool removed = false;
  for (;;) {
    std::size_t hit = s.find(kTypePrefix, from);
    if (hit == std::string_view::npos) break;
    std::size_t end = hit + kTypePrefix.size();
    while (end < s.size() && IsWordChar(s[end])) ++end;
    if (end == hit + kTypePrefix.size()) {
      from = hit + 1;
      continue;
    }
    conditions.push_back(ConditionOf(std::string(s.substr(hit + kTypePrefix.size(), end - hit - kTypePrefix.size()))));
    AppendAfterRemoval(out, s.substr(pos, hit - pos), removed);
    pos = from = end;
    removed = true;
  }
  AppendAfterRemoval(out, s.substr(pos), removed);
  return out;
}

bool Quoted(std::string_view s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

bool Satisfies(const TypeCondition& c, std::string_view path) {
  std::string ext = ExtensionOf(zdpath::Base(path));
  if (c.kind == TypeCondition::Kind::kExtension) return ext.size() == c.value.size() + 1 && ext.substr(1) == c.value;
  return MimeTypeByExtension(ext).starts_with(c.value);
}


// The terms of the text left after the words were taken out.
void AddTerms(std::string_view rest, std::vector<std::string>& terms) {
  rest = vask::strings::Trim(rest);
  if (rest.empty()) return;
  // A lone double quote is an ordinary one-character term.
  if (Quoted(rest)) {
    terms.emplace_back(rest.substr(1, rest.size() - 2));
    return;
  }
  for (auto t : vask::strings::Split(rest, ' ')) terms.emplace_back(t);
}

}  // namespace

SearchExpression ParseSearchExpression(std::string_view expr) {
  SearchExpression e;
  std::string s(expr);
  if (s.find(kCaseSensitive) != std::string::npos) e.case_sensitive = true;
  s = RemoveAll(s, kCaseSensitive);
  s = RemoveAll(s, kCaseInsensitive);
  s = std::string(vask::strings::Trim(s));
  s = TakeConditions(s, e.conditions);
  if (!e.case_sensitive) s = vask::strings::ToLowerUnicode(s);
  std::string_view rest = vask::strings::Trim(s);
  // An empty type word stays a term of its own; the words after it are
  // read as if it were not there, so that a quoted phrase stays one term.
  if (rest == kTypePrefix || rest.starts_with(std::string(kTypePrefix) + " ")) {
    e.terms.emplace_back(kTypePrefix);
    rest.remove_prefix(kTypePrefix.size());
  }
  AddTerms(rest, e.terms);
  return e;
}

bool SearchExpression::Matches(std::string_view path) const {
  for (const auto& c : conditions) {
    if (!Satisfies(c, path)) return false;
  }
  if (terms.empty()) return true;
  std::string name = zdpath::Base(path);
  if (!case_sensitive) name = vask::strings::ToLowerUnicode(name);
  for (const auto& t : terms) {
    if (name.find(t) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ParseSearchQuery(std::string_view query) {
  std::string_view q = vask::strings::Trim(query);
  if (q.empty()) return {};
  if (q.front() == '"' && q.back() == '"') return {std::string(vask::strings::Trim(q, "\""))};
  std::vector<std::string> words;
  for (auto w : vask::strings::Split(q, ' ')) words.emplace_back(w);
  return words;
}

}  // namespace sundrel::filebrowser::search
