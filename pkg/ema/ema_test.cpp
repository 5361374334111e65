/*
 * Compares the moving average with a plain fold over the values that should still be in the
 * window, covering the minimum count, wrap-around, the lowering of the internal count and windows
 * below one.
 */
#include "pkg/ema/ema.h"

#include <gtest/gtest.h>

namespace sundrel::ema {
namespace {

// Takes the oldest value first and needs at least one, since front() starts the average.
double Fold(double factor, const std::vector<double>& values) {
  double a = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) a = (1 - factor) * a + factor * values[i];
  return a;
}

TEST(EMATest, NeedsTheMinimumCount) {
  EMA e = New(0.5, 5, 30);
  for (double x : {1.0, 2.0, 3.0, 4.0}) {
    e.Push(x);
    EXPECT_FALSE(e.Value().has_value());
  }
  e.Push(5);
  ASSERT_TRUE(e.Value().has_value());
  // With a factor of 0.5 the average runs 1, 1.5, 2.25, 3.125, 4.0625.
  EXPECT_DOUBLE_EQ(*e.Value(), 4.0625);
}

TEST(EMATest, WindowKeepsTheLatestValuesInOrder) {
  // 65 pushes into 30 slots: the average covers 36..65, oldest first.
  for (int pushes : {29, 30, 31, 59, 60, 61, 65, 200}) {
    EMA e(0.5, 5, 30);
    for (int i = 1; i <= pushes; ++i) e.Push(i);
    std::vector<double> kept;
    // At 31 pushes this starts at 2, the oldest of 30 kept values; at 29 it starts at 1.
    for (int i = std::max(1, pushes - 29); i <= pushes; ++i) kept.push_back(i);
    ASSERT_TRUE(e.Value().has_value());
    EXPECT_DOUBLE_EQ(*e.Value(), Fold(0.5, kept)) << pushes << " pushes";
  }
}

TEST(EMATest, MinimumAboveTheWindowStillHolds) {
  // A minimum above the window size: lowering the count must not drop it
  // below the minimum again.
  EMA e(0.25, 7, 3);
  for (int i = 1; i <= 6; ++i) e.Push(i);
  EXPECT_FALSE(e.Value().has_value());
  e.Push(7);
  ASSERT_TRUE(e.Value().has_value());
  EXPECT_DOUBLE_EQ(*e.Value(), Fold(0.25, {5, 6, 7}));
  // At 9 pushes, lowering by one window would leave 6, below the minimum of 7; the count first
  // drops at 12, to 9.
  for (int i = 8; i <= 40; ++i) {
    e.Push(i);
    ASSERT_TRUE(e.Value().has_value()) << i;
    EXPECT_DOUBLE_EQ(*e.Value(), Fold(0.25, {double(i - 2), double(i - 1), double(i)})) << i;
  }
}

TEST(EMATest, WindowOfOneGivesTheLastValue) {
  for (int window : {1, 0, -4}) {
    EMA e(0.5, 1, window);
    EXPECT_FALSE(e.Value().has_value());
    e.Push(3);
    e.Push(8);
    ASSERT_TRUE(e.Value().has_value());
    // Blending 3 and 8 would give 5.5; a single slot keeps only the 8.
    EXPECT_DOUBLE_EQ(*e.Value(), 8) << window;
  }
}

}  // namespace
}  // namespace sundrel::ema
