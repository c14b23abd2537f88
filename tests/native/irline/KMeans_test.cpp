/*
 * Tests that KMeans(iterations).fit splits one-dimensional values into two centres and returns
 * them as (low, high), including the cases with no values, a single value and zero or negative
 * iteration counts.
 */
#include <libtvo/irline/KMeans.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using libtvo::kmeans::KMeans;

struct FitCase {
  const char* name;
  int iterations;
  std::vector<double> values;
  std::pair<double, double> centres;
};

class KMeansFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(KMeansFitTest, FindsTheTwoCentres) {
  const auto [low, high] = KMeans(GetParam().iterations).fit(GetParam().values);
  EXPECT_DOUBLE_EQ(low, GetParam().centres.first);
  EXPECT_DOUBLE_EQ(high, GetParam().centres.second);
}

// The zero-iteration cases show that the centres start at the minimum and the maximum. In
// OneIteration they start at 0 and 10; 1 and 2 lie nearer 0, so the low centre becomes (0+1+2)/3 =
// 1 and the high centre stays at 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, KMeansFitTest,
    ::testing::Values(FitCase{"TwoGroups", 10, {100, 110, 890, 900}, {105, 895}},
                      FitCase{"TwoGroupsShuffled", 10, {890, 100, 900, 110}, {105, 895}},
                      FitCase{"SingleValue", 10, {7}, {7, 7}},
                      // 5 is as far from 0 as from 10 in the first iteration: it goes high.
                      FitCase{"TieGoesHigh", 10, {0, 5, 10}, {0, 7.5}},
                      FitCase{"NoValues", 10, {}, {0, 0}},
                      FitCase{"NoIterationsGivesTheExtremes", 0, {3, 100, 110, 900}, {3, 900}},
                      FitCase{"NegativeIterationsGivesTheExtremes", -2, {3, 100, 900}, {3, 900}},
                      FitCase{"OneIteration", 1, {0, 1, 2, 10}, {1, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
