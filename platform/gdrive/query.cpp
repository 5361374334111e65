/*
 * Turns query text into an immutable tree once and then evaluates that tree against items. Text
 * goes through Lex into tokens, and Parser, a recursive descent parser, builds the nodes and
 * rejects a field, operator or value that does not fit. Eval walks the tree for a yes or no about
 * one item, while Required walks the same tree without an item to find the parent folders that
 * bound the result. Since malformed input throws during parsing, the two walks can rely on the
 * node shapes Parser builds.
 */
#include "platform/gdrive/query.h"

#include <algorithm>
#include <cctype>

#include "vask/strings/strings.h"

namespace sundrel::platform::gdrive {

// One tree node; which fields count depends on kind. Parser gives kAnd and kOr at least two
// children, kNot exactly one and the leaves none. A default node is kAll, which blank text uses.
// Children are const and shared, so copies of a Query can share one tree.
struct Query::Node {
  enum class Kind { kAll, kAnd, kOr, kNot, kCompare, kIn };
  Kind kind = Kind::kAll;
  std::vector<std::shared_ptr<const Node>> children;
  std::string field;  // kCompare: the field; kIn: the collection
  std::string op;     // kCompare
  std::string value;  // string, "true"/"false" or a number as written
  bool value_is_string = false;
};

namespace {

using NodePtr = std::shared_ptr<const Query::Node>;
using Node = Query::Node;

// For kString, text holds the content with quotes and escapes already removed. Errors quote text
// back to the caller, so kEnd shows up there as an empty pair of quotes.
struct Token {
  enum class Type { kWord, kString, kOp, kOpen, kClose, kEnd };
  Type type = Type::kEnd;
  std::string text;
};

// Splits the text in one pass and ends the list with a kEnd token. Parser depends on that last
// token: it lets Peek look ahead without a bounds check.
std::vector<Token> Lex(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // The cast matters because isspace and isalnum are undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(') {
      out.push_back({Token::Type::kOpen, "("});
      ++i;
    } else if (c == ')') {
      out.push_back({Token::Type::kClose, ")"});
      ++i;
    } else if (c == '\'') {
      std::string v;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // A backslash takes the next character literally, whatever it is, so an escaped quote does
        // not end the string. The check must precede the one for the closing quote.
        if (s[i] == '\\') {
          if (i + 1 >= s.size()) throw QueryError("unfinished escape in a string");
          v += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          closed = true;
          ++i;
          break;
        } else {
          v += s[i++];
        }
      }
      if (!closed) throw QueryError("unterminated string");
      out.push_back({Token::Type::kString, v});
    } else if (c == '=' ) {
      out.push_back({Token::Type::kOp, "="});
      ++i;
    } else if (c == '!' || c == '<' || c == '>') {
      // The two-character form is tried first; otherwise "<=" would become "<" followed by a
      // separate "=". A lone "!" has no meaning and throws.
      if (i + 1 < s.size() && s[i + 1] == '=') {
        out.push_back({Token::Type::kOp, std::string{c, '='}});
        i += 2;
      } else if (c == '!') {
        throw QueryError("unexpected '!'");
      } else {
        out.push_back({Token::Type::kOp, std::string{c}});
        ++i;
      }
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':') {
      // Digits, '-', '.' and ':' belong to words, so an unquoted timestamp is a single word. The
      // parser then refuses it as a value, because times need quotes.
      std::string w;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-' ||
                              s[i] == '.' || s[i] == ':')) {
        w += s[i++];
      }
      out.push_back({Token::Type::kWord, w});
    } else {
      throw QueryError(std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({Token::Type::kEnd, ""});
  return out;
}

// Keywords match in either case, but only as bare words: a quoted 'and' stays a value.
bool IsKeyword(const Token& t, const char* word) {
  return t.type == Token::Type::kWord && vask::strings::EqualFoldAscii(t.text, word);
}

const std::vector<std::string>& StringFields() {
  static const std::vector<std::string> f = {"name", "mimeType", "modifiedTime", "createdTime", "fullText"};
  return f;
}
const std::vector<std::string>& BoolFields() {
  static const std::vector<std::string> f = {"trashed", "starred", "sharedWithMe"};
  return f;
}
const std::vector<std::string>& Collections() {
  static const std::vector<std::string> f = {"parents", "owners", "writers", "readers"};
  return f;
}
bool In(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Each precedence level has its own method: Or calls And, And calls Unary, and Unary calls Term or
// returns to Or for parentheses. Thus "or" binds loosest and "not" tightest.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  NodePtr Parse() {
    auto n = Or();
    // A complete expression may be followed by leftovers, as in "name='a' name='b'"; without this
    // check the second part would be dropped silently.
    if (Peek().type != Token::Type::kEnd) throw QueryError("unexpected '" + Peek().text + "'");
    return n;
  }

 private:
  const Token& Peek() const { return t_[i_]; }
  // Stays on kEnd once it is reached, so reading past the end yields kEnd again. For "name=" the
  // value read is kEnd, which Term rejects. The token list must not be empty, or size() - 1 would
  // wrap around.
  Token Next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }

  // A single operand is returned as it is, and a chain becomes one flat node. For "starred=true or
  // trashed=true and name='a'" the result is a kOr of starred and a kAnd of the other two.
  NodePtr Or() {
    auto first = And();
    if (!IsKeyword(Peek(), "or")) return first;
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kOr;
    n->children.push_back(first);
    while (IsKeyword(Peek(), "or")) {
      Next();
      n->children.push_back(And());
    }
    return n;
  }

  NodePtr And() {
    auto first = Unary();
    if (!IsKeyword(Peek(), "and")) return first;
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kAnd;
    n->children.push_back(first);
    while (IsKeyword(Peek(), "and")) {
      Next();
      n->children.push_back(Unary());
    }
    return n;
  }

  NodePtr Unary() {
    // Recursing into Unary rather than Or makes "not" cover only the next operand: "not A and B"
    // means (not A) and B. It also allows "not not A".
    if (IsKeyword(Peek(), "not")) {
      Next();
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::kNot;
      n->children.push_back(Unary());
      return n;
    }
    if (Peek().type == Token::Type::kOpen) {
      Next();
      auto n = Or();
      if (Next().type != Token::Type::kClose) throw QueryError("missing ')'");
      return n;
    }
    return Term();
  }

  // The first token decides the form: a string starts a membership test, a word starts a
  // comparison. Unlike keywords, field and collection names must match in exact case.
  NodePtr Term() {
    auto n = std::make_shared<Node>();
    const Token first = Next();
    if (first.type == Token::Type::kString) {
      // '<value>' in <collection>
      if (!IsKeyword(Peek(), "in")) throw QueryError("expected 'in' after a string");
      Next();
      const Token coll = Next();
      if (coll.type != Token::Type::kWord || !In(Collections(), coll.text)) {
        throw QueryError("unknown collection '" + coll.text + "'");
      }
      n->kind = Node::Kind::kIn;
      n->field = coll.text;
      n->value = first.text;
      n->value_is_string = true;
      return n;
    }
    if (first.type != Token::Type::kWord) throw QueryError("expected a field, got '" + first.text + "'");
    const bool is_string = In(StringFields(), first.text);
    const bool is_bool = In(BoolFields(), first.text);
    if (!is_string && !is_bool) throw QueryError("unknown field '" + first.text + "'");
    std::string op;
    if (Peek().type == Token::Type::kOp) {
      op = Next().text;
    } else if (IsKeyword(Peek(), "contains")) {
      Next();
      op = "contains";
    } else {
      throw QueryError("expected an operator after '" + first.text + "'");
    }
    const Token value = Next();
    if (is_bool) {
      if (op != "=" && op != "!=") throw QueryError("operator '" + op + "' does not apply to " + first.text);
      if (!(IsKeyword(value, "true") || IsKeyword(value, "false"))) {
        throw QueryError(first.text + " compares with true or false");
      }
      // Eval compares flags with the lowercase texts "true" and "false", so an accepted TRUE has
      // to be folded here.
      n->value = vask::strings::ToLowerAscii(value.text);
    } else {
      if (value.type != Token::Type::kString) throw QueryError(first.text + " compares with a quoted string");
      n->value = value.text;
      n->value_is_string = true;
      const bool ordered = op == "<" || op == "<=" || op == ">" || op == ">=";
      if (ordered && first.text != "modifiedTime" && first.text != "createdTime") {
        throw QueryError("operator '" + op + "' does not apply to " + first.text);
      }
      if (op == "contains" && first.text != "name" && first.text != "fullText" && first.text != "mimeType") {
        throw QueryError("operator 'contains' does not apply to " + first.text);
      }
    }
    n->kind = Node::Kind::kCompare;
    n->field = first.text;
    n->op = op;
    return n;
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
};

// Everything is compared as text, case-sensitively. UTC timestamps of one layout sort in time
// order this way: month 05 comes after month 01. An empty text is contained in every value.
bool Compare(const std::string& have, const std::string& op, const std::string& want) {
  if (op == "=") return have == want;
  if (op == "!=") return have != want;
  if (op == "<") return have < want;
  if (op == "<=") return have <= want;
  if (op == ">") return have > want;
  if (op == ">=") return have >= want;
  if (op == "contains") return have.find(want) != std::string::npos;
  return false;
}

bool Eval(const Node& n, const QueryItem& item) {
  switch (n.kind) {
    case Node::Kind::kAll:
      return true;
    case Node::Kind::kAnd:
      return std::all_of(n.children.begin(), n.children.end(), [&](const auto& c) { return Eval(*c, item); });
    case Node::Kind::kOr:
      return std::any_of(n.children.begin(), n.children.end(), [&](const auto& c) { return Eval(*c, item); });
    case Node::Kind::kNot:
      return !Eval(*n.children[0], item);
    case Node::Kind::kIn:
      if (n.field == "parents") return In(item.parents, n.value);
      return n.value == "me";  // every item belongs to the account that asks
    case Node::Kind::kCompare:
      if (n.field == "trashed") return Compare(item.trashed ? "true" : "false", n.op, n.value);
      if (n.field == "starred") return Compare(item.starred ? "true" : "false", n.op, n.value);
      // Items carry no sharing flag and count as not shared, so "sharedWithMe=false" matches each
      // of them and "sharedWithMe=true" none.
      if (n.field == "sharedWithMe") return Compare("false", n.op, n.value);
      // QueryItem has no file content, so fullText is tested against the name.
      if (n.field == "name" || n.field == "fullText") return Compare(item.name, n.op, n.value);
      if (n.field == "mimeType") return Compare(item.mime_type, n.op, n.value);
      if (n.field == "modifiedTime") return Compare(item.modified_time, n.op, n.value);
      if (n.field == "createdTime") return Compare(item.created_time, n.op, n.value);
      return false;
  }
  return false;
}

// Returns a set of folders that a match must have a parent in, or nullopt if no such bound
// follows. It is a bound only: an item in one of the folders can still fail the rest of the query.
std::optional<std::set<std::string>> Required(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kIn:
      if (n.field == "parents") return std::set<std::string>{n.value};
      return std::nullopt;
    case Node::Kind::kAnd: {
      // All children must hold, so any one child's set bounds the whole, and the smallest is kept.
      // With {P1, P2} and {P1} the result is {P1}; on equal sizes the earlier one stays.
      std::optional<std::set<std::string>> best;
      for (const auto& c : n.children) {
        auto r = Required(*c);
        if (r && (!best || r->size() < best->size())) best = std::move(r);
      }
      return best;
    }
    case Node::Kind::kOr: {
      std::set<std::string> all;
      for (const auto& c : n.children) {
        auto r = Required(*c);
        // One branch without a bound can match anywhere, which voids the sets of the other
        // branches.
        if (!r) return std::nullopt;
        all.insert(r->begin(), r->end());
      }
      return all;
    }
    // A negated parent test excludes a folder instead of naming one, so kNot gives no bound, nor
    // do comparisons.
    default:
      return std::nullopt;
  }
}

}  // namespace

Query Query::Parse(const std::string& text) {
  Query q;
  // Blank text is handled before the parser, which would otherwise find only kEnd and throw for
  // want of a field.
  if (vask::strings::Trim(text).empty()) {
    q.root_ = std::make_shared<Node>();
    return q;
  }
  q.root_ = Parser(Lex(text)).Parse();
  return q;
}

// Needs a Query that came from Parse, since root_ is null in a default-constructed one. The same
// goes for Parents.
bool Query::Matches(const QueryItem& item) const { return Eval(*root_, item); }

std::optional<std::set<std::string>> Query::Parents() const { return Required(*root_); }

}  // namespace sundrel::platform::gdrive
