/*
 * Judges one value at a time against a rule text such as "omitempty,min=3". The walking templates
 * in the header cut the text at its first "dive", wrap the value in a FieldValue and call Run,
 * which finds each rule by name and hands it a FieldLevel. A failed rule comes back as a tag and
 * parameter, which the walk collects for one ValidationError. A malformed parameter, an unknown
 * rule or an unsuitable field type throws errors::Internal instead and ends the whole walk.
 */
#include "vask/meta/validate.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "vask/strings/hex.h"
#include "vask/strings/runes.h"
#include "vask/strings/strings.h"

namespace vask::meta {

namespace {

using Kind = FieldValue::Kind;

std::string JoinLines(const std::vector<FieldError>& fields) {
  std::string out;
  for (const auto& f : fields) {
    // Error() never returns an empty text, so an empty out means that this is the first entry.
    if (!out.empty()) out += '\n';
    out += f.Error();
  }
  return out;
}

// Commas and bars inside a parameter are written 0x2C and 0x7C.
std::string Unescape(std::string_view param) {
  // Run calls this after splitting at commas and bars, so an escaped one stays inside its
  // parameter: "oneof=a0x2Cb" allows the single value "a,b".
  std::string out(param);
  for (auto [from, to] : {std::pair<std::string_view, char>{"0x2C", ','}, {"0x7C", '|'}}) {
    for (std::size_t pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos + 1)) {
      out.replace(pos, from.size(), 1, to);
    }
  }
  return out;
}

// Throws rather than failing the rule, since the fault lies in the rule text and no other field
// value could cure it.
[[noreturn]] void BadParam(std::string_view rule, std::string_view param) {
  throw errors::Internal(fmt::format("bad parameter '{}' for validation rule '{}'", param, rule));
}

[[noreturn]] void BadType(std::string_view rule, std::string_view field) {
  throw errors::Internal(fmt::format("bad field type for validation rule '{}' on field '{}'", rule, field));
}

std::int64_t ParamInt(std::string_view rule, std::string_view p) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole text must be consumed: "3x" stops at the x and is rejected, as are an empty text, a
  // leading plus and a number beyond 64 bits.
  if (ec != std::errc() || ptr != p.data() + p.size()) BadParam(rule, p);
  return v;
}

std::uint64_t ParamUint(std::string_view rule, std::string_view p) {
  std::uint64_t v = 0;
  // For an unsigned type from_chars takes no minus sign, so "min=-1" on an unsigned field throws
  // instead of wrapping to a huge limit.
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || ptr != p.data() + p.size()) BadParam(rule, p);
  return v;
}

double ParamFloat(std::string_view rule, std::string_view p) {
  std::string s(p);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The empty text needs its own test, because strtod then leaves end at the start, which is also
  // the end of the text.
  if (s.empty() || end != s.c_str() + s.size()) BadParam(rule, p);
  return v;
}

bool ParamBool(std::string_view rule, std::string_view p) {
  if (p == "true" || p == "1" || p == "t" || p == "T" || p == "TRUE" || p == "True") return true;
  if (p == "false" || p == "0" || p == "f" || p == "F" || p == "FALSE" || p == "False") return false;
  BadParam(rule, p);
}

bool HasValue(const FieldValue& v) {
  if (v.kind == Kind::kNil) return false;
  // Tested before zero, so a 0 behind a present optional counts as given while a plain 0 does not.
  if (v.pointer || v.kind == Kind::kRecord) return true;
  if (v.kind == Kind::kList || v.kind == Kind::kMap) return v.len > 0;
  return !v.zero;
}

// Gives the form that required_if and required_unless compare with: a bool is "true" or "false",
// never "1", and lists, maps and records give an empty text.
std::string TextOf(const FieldValue& v) {
  switch (v.kind) {
    case Kind::kString: return std::string(v.s);
    case Kind::kInt: return std::to_string(v.i);
    case Kind::kUint: return std::to_string(v.u);
    case Kind::kBool: return v.b ? "true" : "false";
    case Kind::kFloat: return fmt::format("{}", v.f);
    default: return {};
  }
}

// The field's side is a and the parameter's is b, so "min=3" on 5 asks whether 5 >= 3. An unknown
// op would be treated as lt, so callers must pass one of the nine names.
template <class N>
bool CompareOp(std::string_view op, N a, N b) {
  if (op == "len" || op == "eq") return a == b;
  if (op == "ne") return a != b;
  if (op == "min" || op == "gte") return a >= b;
  if (op == "max" || op == "lte") return a <= b;
  if (op == "gt") return a > b;
  return a < b;  // lt
}

// len, min, max, eq, ne, gt, gte, lt, lte.
bool Compare(std::string_view op, const FieldLevel& fl) {
  const FieldValue& v = fl.Field();
  std::string_view p = fl.Param();
  switch (v.kind) {
    case Kind::kString:
      // For texts eq and ne compare the content, and the other operators compare the length: "abc"
      // passes "len=3" but fails "eq=3".
      if (op == "eq") return v.s == p;
      if (op == "ne") return v.s != p;
      return CompareOp<std::int64_t>(op, static_cast<std::int64_t>(strings::RuneCount(v.s)), ParamInt(op, p));
    case Kind::kList:
    case Kind::kMap:
      return CompareOp<std::int64_t>(op, static_cast<std::int64_t>(v.len), ParamInt(op, p));
    case Kind::kInt: return CompareOp<std::int64_t>(op, v.i, ParamInt(op, p));
    case Kind::kUint: return CompareOp<std::uint64_t>(op, v.u, ParamUint(op, p));
    case Kind::kFloat: return CompareOp<double>(op, v.f, ParamFloat(op, p));
    case Kind::kBool:
      if (op == "eq") return v.b == ParamBool(op, p);
      if (op == "ne") return v.b != ParamBool(op, p);
      BadType(op, fl.FieldName());
    default: BadType(op, fl.FieldName());
  }
}

// oneof values are separated by spaces; 'quoted values' may hold spaces.
std::vector<std::string> OneOfValues(std::string_view p) {
  // The text "a 'b c'" gives two values, a and b c. A quote only opens a quoted value at its
  // start, so it's stays one word.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == ' ') {
      ++i;
    } else if (p[i] == '\'') {
      std::size_t end = p.find('\'', i + 1);
      // An unclosed quote takes the rest of the text; i then lands past the end and the loop
      // stops.
      if (end == std::string_view::npos) end = p.size();
      out.emplace_back(p.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      std::size_t end = p.find(' ', i);
      if (end == std::string_view::npos) end = p.size();
      out.emplace_back(p.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

bool OneOf(const FieldLevel& fl) {
  const FieldValue& v = fl.Field();
  auto values = OneOfValues(fl.Param());
  switch (v.kind) {
    case Kind::kString:
      for (const auto& s : values) {
        if (s == v.s) return true;
      }
      return false;
    case Kind::kInt:
      for (const auto& s : values) {
        // Values are converted one by one until a match, so a malformed number throws only if no
        // earlier value matched.
        if (ParamInt("oneof", s) == v.i) return true;
      }
      return false;
    case Kind::kUint:
      for (const auto& s : values) {
        if (ParamUint("oneof", s) == v.u) return true;
      }
      return false;
    default: BadType("oneof", fl.FieldName());
  }
}

std::string_view TextField(std::string_view rule, const FieldLevel& fl) {
  if (fl.Field().kind != Kind::kString) BadType(rule, fl.FieldName());
  return fl.Field().s;
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (vask::strings::HexDigit(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty text fails alpha, alphanum and hexadecimal; a field that may be empty needs omitempty
  // before them.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// required_if=Field value [Field value ...]: whether every named sibling
// holds its value.
bool SiblingsMatch(std::string_view rule, const FieldLevel& fl) {
  auto parts = OneOfValues(fl.Param());
  // Names and values come in pairs, so "Kind a Port 80" is two conditions that must both hold, and
  // an odd count is an error.
  if (parts.empty() || parts.size() % 2 != 0) BadParam(rule, fl.Param());
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    auto sib = fl.Sibling(parts[i]);
    // Also reached when there is no enclosing record, as with Var, because Sibling then finds
    // nothing.
    if (!sib) BadParam(rule, fl.Param());
    if (sib->kind == Kind::kNil) {
      // An absent sibling matches only the word nil.
      if (parts[i + 1] != "nil") return false;
      continue;
    }
    if (TextOf(*sib) != parts[i + 1]) return false;
  }
  return true;
}

}  // namespace

std::string FieldError::Error() const {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", ns, field, tag);
}

// The base class is initialized before fields_, so JoinLines reads the list before it is moved
// away.
ValidationError::ValidationError(std::vector<FieldError> fields)
    : errors::Error(errors::Kind::kInvalid, JoinLines(fields), std::string(kValidationFailedCode)),
      fields_(std::move(fields)) {}

Validator::Validator() {
  // With on_nil set, Run calls the rule for an absent value too. The conditional rules need this,
  // since they may accept an absent value when their condition does not ask for one.
  auto add = [this](std::string name, RuleFunc fn, bool on_nil = false) {
    rules_[std::move(name)] = Rule{std::move(fn), on_nil};
  };
  add("required", [](const FieldLevel& fl) { return HasValue(fl.Field()); }, true);
  // The siblings are examined first, so a malformed parameter throws even when the field has a
  // value.
  add("required_if", [](const FieldLevel& fl) { return !SiblingsMatch("required_if", fl) || HasValue(fl.Field()); },
      true);
  add("required_unless",
      [](const FieldLevel& fl) { return SiblingsMatch("required_unless", fl) || HasValue(fl.Field()); }, true);
  for (std::string op : {"len", "min", "max", "eq", "ne", "gt", "gte", "lt", "lte"}) {
    // Each lambda keeps its own copy of op, because the loop variable is gone by the time the rule
    // runs.
    add(op, [op](const FieldLevel& fl) { return Compare(op, fl); });
  }
  add("oneof", OneOf);
  add("uuid", [](const FieldLevel& fl) { return IsUUID(TextField("uuid", fl)); });
  add("uuid4", [](const FieldLevel& fl) {
    std::string_view s = TextField("uuid4", fl);
    // IsUUID must come first: it guarantees 36 characters, which makes positions 14 and 19 valid
    // to read.
    return IsUUID(s) && s[14] == '4' && std::string_view("89abAB").find(s[19]) != std::string_view::npos;
  });
  add("email", [](const FieldLevel& fl) {
    // Built once, on first use. Each domain label has 1 to 63 characters and the dotted part is
    // optional, so "a@b" passes.
    static const std::regex re(
        "^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
        "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$");
    std::string s(TextField("email", fl));
    return std::regex_match(s, re);
  });
  add("alpha", [](const FieldLevel& fl) { return AllOf(TextField("alpha", fl), IsAlpha); });
  add("alphanum", [](const FieldLevel& fl) { return AllOf(TextField("alphanum", fl), IsAlnum); });
  add("numeric", [](const FieldLevel& fl) {
    // Digits are required on both sides of a point: "-1.5" passes, "1." and ".5" do not.
    static const std::regex re("^[-+]?[0-9]+(?:\\.[0-9]+)?$");
    std::string s(TextField("numeric", fl));
    return std::regex_match(s, re);
  });
  add("hexadecimal", [](const FieldLevel& fl) {
    std::string_view s = TextField("hexadecimal", fl);
    // A bare "0x" keeps its prefix and then fails on the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    return AllOf(s, [](char c) { return vask::strings::HexDigit(c) >= 0; });
  });
}

void Validator::RegisterValidation(std::string name, RuleFunc fn, bool call_even_if_null) {
  std::unique_lock lock(mu_);
  rules_[std::move(name)] = Rule{std::move(fn), call_even_if_null};
}

const Validator::Rule* Validator::Find(std::string_view name) const {
  // The lock ends with this call but the pointer is used afterwards. That works while other names
  // are added, because std::map does not move its entries on insertion.
  std::shared_lock lock(mu_);
  auto it = rules_.find(name);
  return it == rules_.end() ? nullptr : &it->second;
}

// helpers-check: allow a rule list cut at its "dive", with the rules on each side
Validator::Split Validator::SplitDive(std::string_view rules) {
  // Only a whole token counts, so "eq=dive" is no cut. The tail may hold a further "dive", which
  // is split when the entries are walked. Both parts are views into rules.
  Split out;
  std::size_t start = 0;
  while (start <= rules.size()) {
    std::size_t pos = rules.find(',', start);
    std::string_view tok = rules.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (tok == "dive") {
      // Drops the comma before "dive": in "omitempty,dive,required" start is 10, so the head is
      // the first 9 characters.
      out.head = rules.substr(0, start == 0 ? 0 : start - 1);
      out.tail = pos == std::string_view::npos ? std::string_view{} : rules.substr(pos + 1);
      out.dive = true;
      return out;
    }
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  out.head = rules;
  return out;
}

Validator::Outcome Validator::Run(std::string_view head, const FieldValue& v, std::string_view field_name,
                                  const SiblingFn& sib, std::string& tag, std::string& param) const {
  // A text that begins with "dive" has no rules for the list itself.
  if (head.empty()) return Outcome::kPass;
  for (std::string_view tok : vask::strings::Split(head, ',')) {
    if (tok.empty()) continue;
    if (tok == "omitempty") {
      // Skip, unlike pass, also stops the walk from diving into the entries.
      if (!HasValue(v) && !v.pointer) return Outcome::kSkip;
      continue;
    }
    bool any_pass = false;
    std::string first_param;
    auto alternatives = vask::strings::Split(tok, '|');
    for (std::size_t a = 0; a < alternatives.size() && !any_pass; ++a) {
      std::string_view alt = alternatives[a];
      std::string_view name = alt.substr(0, alt.find('='));
      std::string p = alt.size() > name.size() ? Unescape(alt.substr(name.size() + 1)) : std::string();
      if (a == 0) first_param = p;
      // Looked up before the test for an absent value, so a misspelt name throws even then.
      // Alternatives after one that passed are not looked up.
      const Rule* rule = Find(name);
      if (rule == nullptr) {
        throw errors::Internal(fmt::format("undefined validation function '{}' on field '{}'", name, field_name));
      }
      // An absent value fails every rule that is not meant to look at it.
      if (v.kind == Kind::kNil && !rule->call_even_if_null) continue;
      // FieldLevel only refers to v, p and sib, so a rule must not keep it beyond the call.
      any_pass = rule->fn(FieldLevel(v, p, field_name, sib));
    }
    if (!any_pass) {
      // With alternatives no single parameter applies, so "len=3|len=5" is reported whole with an
      // empty param, while "min=3" is reported as tag min and param 3.
      if (alternatives.size() > 1) {
        tag = std::string(tok);
        param.clear();
      } else {
        tag = std::string(tok.substr(0, tok.find('=')));
        param = first_param;
      }
      return Outcome::kFail;
    }
    // Nothing after the first passing rule can judge an absent value.
    if (v.kind == Kind::kNil) return Outcome::kSkip;
  }
  return Outcome::kPass;
}

void Validator::AddError(std::vector<FieldError>& errs, const std::string& ns, const std::string& field,
                         std::string tag, std::string param) {
  errs.push_back(FieldError{ns, field, std::move(tag), std::move(param)});
}

}  // namespace vask::meta
