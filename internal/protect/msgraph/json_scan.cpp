#include "internal/protect/msgraph/json_scan.h"

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::protect::msgraph {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

[[noreturn]] void Fail(std::string_view what, std::size_t at) {
  throw Error(Kind::kInvalid, "invalid JSON: " + std::string(what) + " at offset " + std::to_string(at));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // One string token, quotes included.
  std::string_view String() {
    std::size_t start = pos_;
    if (pos_ >= s_.size() || s_[pos_] != '"') Fail("string expected", pos_);
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in string", pos_);
      ++pos_;
      if (c == '"') return s_.substr(start, pos_ - start);
    }
    Fail("unterminated string", start);
  }

  // One value of any kind; containers are walked without building anything.
  std::string_view Value(int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) Fail("value expected", pos_);
    std::size_t start = pos_;
    char c = s_[pos_];
    if (c == '"') return String();
    if (c == '{' || c == '[') {
      if (depth >= kMaxJSONDepth) Fail("nesting too deep", pos_);
      char close = c == '{' ? '}' : ']';
      ++pos_;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        return s_.substr(start, pos_ - start);
      }
      for (;;) {
        if (c == '{') {
          SkipSpace();
          String();
          SkipSpace();
          Expect(':');
        }
        Value(depth + 1);
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        Expect(close);
        return s_.substr(start, pos_ - start);
      }
    }
    // A number or a literal: up to the next delimiter, checked by the decoder later.
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']') ++pos_;
    std::string_view token = s_.substr(start, pos_ - start);
    if (token.empty()) Fail("value expected", start);
    if (token != "true" && token != "false" && token != "null") {
      for (char d : token) {
        if (!(std::isdigit(static_cast<unsigned char>(d)) || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E')) {
          Fail("invalid literal", start);
        }
      }
    }
    return token;
  }

  void Expect(char c) {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != c) Fail(std::string("'") + c + "' expected", pos_);
    ++pos_;
  }

  void End() {
    SkipSpace();
    if (pos_ != s_.size()) Fail("trailing data", pos_);
  }

  std::size_t pos() const { return pos_; }
  bool At(char c) {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  void Skip() { ++pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<JSONMember> ScanObject(std::string_view json) {
  Scanner sc(json);
  std::vector<JSONMember> out;
  sc.Expect('{');
  if (sc.At('}')) {
    sc.Skip();
    sc.End();
    return out;
  }
  for (;;) {
    sc.SkipSpace();
    std::string_view key = sc.String();
    sc.Expect(':');
    std::string_view value = sc.Value(1);
    auto decoded = nlohmann::json::parse(key, nullptr, false);
    if (!decoded.is_string()) Fail("invalid key", sc.pos());
    out.push_back({decoded.get<std::string>(), value});
    if (sc.At(',')) {
      sc.Skip();
      continue;
    }
    sc.Expect('}');
    sc.End();
    return out;
  }
}

std::vector<std::string_view> ScanArray(std::string_view json) {
  Scanner sc(json);
  std::vector<std::string_view> out;
  sc.Expect('[');
  if (sc.At(']')) {
    sc.Skip();
    sc.End();
    return out;
  }
  for (;;) {
    out.push_back(sc.Value(1));
    if (sc.At(',')) {
      sc.Skip();
      continue;
    }
    sc.Expect(']');
    sc.End();
    return out;
  }
}

}  // namespace sundrel::protect::msgraph
