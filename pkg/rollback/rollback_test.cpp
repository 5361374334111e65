/*
 * Checks the order of the undo steps, the error they combine into and the lines they log. Steps
 * are lambdas that record their run or throw on demand, and a logger writing into memory makes the
 * log lines comparable as plain strings.
 */
#include "pkg/rollback/rollback.h"

#include <gtest/gtest.h>

namespace sundrel::rollback {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

class LineWriter final : public vask::logger::Writer {
 public:
  void Write(std::string_view bytes) override { lines.emplace_back(bytes); }
  std::vector<std::string> lines;
};

class LevelMessage final : public vask::logger::Formatter {
 public:
  std::string Format(vask::logger::Entry& e) override {
    return std::string(vask::logger::PrintedName(e.level)) + " " + e.message;
  }
};

// The writer is declared before the logger because the logger's initializer uses it; the test
// keeps its own pointer to read the lines afterwards.
struct Logged {
  std::shared_ptr<LineWriter> writer = std::make_shared<LineWriter>();
  vask::logger::Logger logger{vask::logger::Level::kDebug, writer, std::make_shared<LevelMessage>()};
};

// Each case runs steps numbered from 1. With fails {true, false, true} and no abort, step 3 fails,
// 2 and 1 still run, and the text is "undo 3 failed; undo 1 failed"; with abort the walk ends
// after step 3.
TEST(RollbackTest, StepsRunBackwardsAndFailuresCombine) {
  struct Case {
    std::string label;
    bool abort;
    std::vector<bool> fails;  // per step, in append order
    std::vector<int> want_run;
    std::string want_err;     // empty: no error
  };
  const std::vector<Case> cases = {
      {"all succeed", false, {false, false, false}, {3, 2, 1}, ""},
      {"middle fails, go on", false, {false, true, false}, {3, 2, 1}, "undo 2 failed"},
      {"middle fails, abort", true, {false, true, false}, {3, 2}, "undo 2 failed"},
      {"two fail, go on", false, {true, false, true}, {3, 2, 1}, "undo 3 failed; undo 1 failed"},
      {"two fail, abort", true, {true, false, true}, {3}, "undo 3 failed"},
  };
  for (const auto& c : cases) {
    std::vector<int> ran;
    auto rb = NewCollection(WithAbortOnError(c.abort));
    for (int i = 1; i <= static_cast<int>(c.fails.size()); ++i) {
      bool fail = c.fails[i - 1];
      // The number and the flag are captured by value because both change or end with the loop
      // pass, long before Rollback calls the step.
      rb.Append([&ran, i, fail] {
        // Recorded before the throw, so a failing step counts as run in want_run.
        ran.push_back(i);
        if (fail) throw Error(Kind::kInternal, "undo " + std::to_string(i) + " failed");
      });
    }
    auto err = rb.Rollback();
    EXPECT_EQ(ran, c.want_run) << c.label;
    if (c.want_err.empty()) {
      EXPECT_FALSE(err.has_value()) << c.label;
    } else {
      ASSERT_TRUE(err.has_value()) << c.label;
      EXPECT_EQ(err->what(), c.want_err) << c.label;
    }
  }
}

// A lone failure must keep its kind and code, which a rebuilt error could lose; the step that
// succeeds adds nothing to it.
TEST(RollbackTest, SingleFailureIsTheErrorItself) {
  auto rb = NewCollection();
  rb.Append([] {});
  rb.Append([] { throw Error(Kind::kNotFound, "snapshot gone", "E_SNAPSHOT_NOT_FOUND"); });
  auto err = rb.Rollback();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), Kind::kNotFound);
  EXPECT_TRUE(err->Has("E_SNAPSHOT_NOT_FOUND"));
  EXPECT_STREQ(err->what(), "snapshot gone");
}

// The step appended last runs first, so the runtime_error's text leads and the thrown int, which
// has no text, follows as "unknown error".
TEST(RollbackTest, NonProjectExceptionsAreCaught) {
  auto rb = NewCollection();
  rb.Append([] { throw 7; });
  rb.Append([] { throw std::runtime_error("rm failed"); });
  auto err = rb.Rollback();
  ASSERT_TRUE(err.has_value());
  EXPECT_STREQ(err->what(), "rm failed; unknown error");
}

// Two rollbacks of one counting step give 2 runs. Had an empty function been stored, calling it
// would throw std::bad_function_call and the first rollback would report an error.
TEST(RollbackTest, ListIsKeptAndEmptyFunctionsIgnored) {
  int runs = 0;
  auto rb = NewCollection();
  rb.Append(nullptr);
  rb.Append(Fn{});
  rb.Append([&] { ++runs; });
  EXPECT_FALSE(rb.Rollback().has_value());
  EXPECT_FALSE(rb.Rollback().has_value());
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(NewCollection().Rollback().has_value());
}

// A success is logged only under a name, while a failure is logged either way, with the name as
// prefix when there is one.
TEST(RollbackTest, LogLines) {
  struct Case {
    std::string label;
    std::string name;
    bool fail;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"named success", "encrypt drive", false, {"info encrypt drive: rollback successfully"}},
      {"unnamed success", "", false, {}},
      {"named failure", "encrypt drive", true, {"error encrypt drive: rollback err: umount busy"}},
      {"unnamed failure", "", true, {"error rollback err: umount busy"}},
  };
  for (const auto& c : cases) {
    Logged log;
    auto rb = NewCollection(WithName(c.name), WithLogger(log.logger));
    bool fail = c.fail;
    rb.Append([fail] {
      if (fail) throw Error(Kind::kInternal, "umount busy");
    });
    rb.Rollback();
    EXPECT_EQ(log.writer->lines, c.want) << c.label;
  }
}

TEST(RollbackTest, WithoutLoggerNothingIsLogged) {
  // No logger set: Rollback must not fail for lack of one.
  auto rb = NewCollection(WithName("x"));
  rb.Append([] { throw Error(Kind::kInternal, "boom"); });
  EXPECT_TRUE(rb.Rollback().has_value());
}

}  // namespace
}  // namespace sundrel::rollback
