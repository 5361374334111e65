/*
 * Runs one table of paths through an empty checker, a dot-file checker and a combined one, pinning
 * the edges of each rule.
 */
#include "internal/filebrowser/checker/checker.h"

#include <gtest/gtest.h>

namespace sundrel::filebrowser::checker {
namespace {

TEST(CheckerTest, Table) {
  Checker none = New();
  Checker dots = New(WithDotFileChecker);
  // Both members must pass: "/d/.skip" is not listed but still fails on its dot, and "/d/skip"
  // fails only because it is listed.
  Checker both = New(WithDotFileChecker, WithSkipFileChecker({"/d/skip", "/d/x/"}));
  struct Case {
    const Checker* checker;
    std::string path;
    bool pass;
  } cases[] = {
      {&none, "/d/.hidden", true},
      {&dots, "", true},
      {&dots, "/d/.hidden", false},
      {&dots, ".bashrc", false},
      {&dots, "/d/.git/config", true},  // only the last element counts
      {&dots, "/d/visible", true},
      {&dots, "/d/a.b", true},
      {&both, "/d/skip", false},
      {&both, "/d/skip/inner", true},  // no prefix matching
      {&both, "/d/ski", true},
      {&both, "/d/x/", false},
      {&both, "/d/x", true},  // exact text only
      {&both, "/d/.skip", false},
  };
  // Prints the path, so a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(c.checker->Check(c.path), c.pass) << c.path;
}

}  // namespace
}  // namespace sundrel::filebrowser::checker
