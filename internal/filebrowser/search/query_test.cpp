#include "internal/filebrowser/search/query.h"

#include <gtest/gtest.h>

#include "internal/filebrowser/search/search.h"

namespace sundrel::filebrowser::search {
namespace {

using Strings = std::vector<std::string>;

// The blocking search builds its expression as "type:<type> <query>".
std::string Expr(const std::string& type, const std::string& query) { return "type:" + type + " " + query; }

TEST(SearchExpressionTest, ParsesTypeAndCaseWordsAndPhrases) {
  struct Case {
    std::string expr;
    bool case_sensitive;
    std::size_t conditions;
    Strings terms;
  } cases[] = {
      {Expr("jpg", "cat"), false, 1, {"cat"}},
      {Expr("", "x"), false, 0, {"type:", "x"}},
      {Expr("", ""), false, 0, {"type:"}},
      {Expr("jpg", ""), false, 1, {}},
      {Expr("", "case:sensitive Cat"), true, 0, {"type:", "Cat"}},
      {Expr("", "case:insensitive Cat"), false, 0, {"type:", "cat"}},
      {"type:jpg \"Big Cat\"", false, 1, {"big cat"}},
      {"type:jpg case:sensitive \"Big Cat\"", true, 1, {"Big Cat"}},
      {"type:jpg  cat", false, 1, {"cat"}},
      {"type:jpg big  cat", false, 1, {"big", "", "cat"}},  // two blanks: an empty term
      // Taking a word out never leaves two blanks behind; an empty type's
      // "type:" stays a term and a phrase after it stays one term.
      {Expr("", "big case:sensitive Cat"), true, 0, {"type:", "big", "Cat"}},
      {Expr("", "\"Big Cat\""), false, 0, {"type:", "big cat"}},
      {Expr("", "Cat type:jpg big"), false, 1, {"type:", "cat", "big"}},
      {"type:image type:png dog", false, 2, {"dog"}},
      {"\"", false, 0, {"\""}},  // a lone quote is a plain term
      {"type:ÄRGER", false, 0, {"type:ärger"}},  // not an ASCII word: stays text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    SearchExpression e = ParseSearchExpression(c.expr);
    EXPECT_EQ(e.case_sensitive, c.case_sensitive);
    EXPECT_EQ(e.conditions.size(), c.conditions);
    EXPECT_EQ(e.terms, c.terms);
  }
}

TEST(SearchExpressionTest, MatchesNamesOfTheLastElement) {
  struct Case {
    std::string expr;
    std::string path;
    bool hit;
  } cases[] = {
      // the type jpg and the query cat: names ending in .jpg (lower case) holding cat
      {Expr("jpg", "cat"), "/d/.data/cat.jpg", true},
      {Expr("jpg", "cat"), "/d/.data/my Cat.jpg", true},
      {Expr("jpg", "cat"), "/d/.data/cat.JPG", false},
      {Expr("jpg", "cat"), "/d/.data/cat.png", false},
      {Expr("jpg", "cat"), "/d/.data/dog.jpg", false},
      {Expr("jpg", "cat"), "/d/.data/cat/dog.jpg", false},  // only the last element counts
      // case:sensitive with Cat finds Cat.txt, not cat.txt
      {Expr("", "case:sensitive Cat"), "/d/.data/Cat.txt", true},
      {Expr("", "case:sensitive Cat"), "/d/.data/cat.txt", false},
      {Expr("", "Cat"), "/d/.data/cat.txt", true},
      // a quoted phrase is one term
      {Expr("", "\"big cat\""), "/d/.data/a big cat.txt", true},
      {Expr("", "\"big cat\""), "/d/.data/big.txt", false},
      {Expr("", "big cat"), "/d/.data/big.txt", true},
      // an empty type leaves "type:" as a term of its own
      {Expr("", "x"), "/d/.data/box", true},
      {Expr("", "x"), "/d/.data/abc", false},
      {Expr("", ""), "/d/.data/anything.txt", false},
      {Expr("", ""), "/d/.data/type:note", true},
      // an empty query with a type: every name of that type
      {Expr("jpg", ""), "/d/.data/a.jpg", true},
      {Expr("jpg", ""), "/d/.data/a.jpeg", false},
      // media words go by the registered MIME type of the extension
      {Expr("image", ""), "/d/.data/a.PNG", true},
      {Expr("image", ""), "/d/.data/a.txt", false},
      {Expr("music", ""), "/d/.data/a.mp3", true},
      {Expr("audio", ""), "/d/.data/a.mp3", true},
      {Expr("video", ""), "/d/.data/a.mp4", true},
      {Expr("video", ""), "/d/.data/a.mp3", false},
      {"type:image type:png x", "/d/.data/x.png", true},
      {"type:image type:png x", "/d/.data/x.jpg", false},
      // lower-casing is Unicode
      {Expr("", "ärger"), "/d/.data/ÄRGER.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " / " + c.path);
    EXPECT_EQ(ParseSearchExpression(c.expr).Matches(c.path), c.hit);
  }
}

TEST(ParseSearchQueryTest, GivesKeywords) {
  struct Case {
    std::string query;
    Strings keywords;
  } cases[] = {
      {"", {}},
      {"   \t", {}},
      {"cat", {"cat"}},
      {"  big cat  ", {"big", "cat"}},
      {"big  cat", {"big", "", "cat"}},
      {"\"big cat\"", {"big cat"}},
      {"\"\"big cat\"\"", {"big cat"}},
      {"\"", {""}},
      {"\"big\" cat", {"\"big\"", "cat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ParseSearchQuery(c.query), c.keywords);
  }
}

TEST(KeywordSearchFilterTest, MatchesAnyKeyword) {
  struct Case {
    Strings keywords;
    bool case_sensitive;
    std::string name;
    bool hit;
  } cases[] = {
      {{"cat"}, false, "Big CAT.txt", true},
      {{"CAT"}, false, "big cat.txt", true},
      {{"CAT"}, true, "big cat.txt", false},
      {{"cat"}, true, "big cat.txt", true},
      {{"dog", "cat"}, false, "cat", true},
      {{"dog"}, false, "cat", false},
      {{}, false, "cat", false},
      {{""}, false, "cat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewKeywordSearchFilter(c.keywords, c.case_sensitive)->Match(DirEntry{c.name}), c.hit);
  }
}

}  // namespace
}  // namespace sundrel::filebrowser::search
