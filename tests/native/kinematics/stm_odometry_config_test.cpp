/*
 * Checks that StmOdometryConfig is laid out as 32 contiguous floats, with each field at its fixed
 * index, and that a default-constructed block is all zeros.
 */
#include <libtvo/kinematics/IKinematics.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using libtvo::kinematics::StmOdometryConfig;

// The coprocessor reads the block as 32 floats; each row starts at a fixed index.
TEST(StmOdometryConfig, RowsSitAtTheirFloatIndices) {
  constexpr std::size_t f = sizeof(float);
  EXPECT_EQ(sizeof(StmOdometryConfig), 32 * f);
  EXPECT_EQ(offsetof(StmOdometryConfig, fwd_vx), 0 * f);
  EXPECT_EQ(offsetof(StmOdometryConfig, fwd_vy), 4 * f);
  EXPECT_EQ(offsetof(StmOdometryConfig, fwd_wz), 8 * f);
  EXPECT_EQ(offsetof(StmOdometryConfig, ticks_to_rad), 12 * f);
  // inv starts at index 16 and bemf_offset at 28, so inv spans 12 floats.
  EXPECT_EQ(offsetof(StmOdometryConfig, inv), 16 * f);
  EXPECT_EQ(offsetof(StmOdometryConfig, bemf_offset), 28 * f);
}

TEST(StmOdometryConfig, InverseRowsAreThreeSlotsPerPort) {
  StmOdometryConfig config;
  const auto* base = reinterpret_cast<const float*>(&config);
  // inv[2][1] lies at 16 + 3·2 + 1 = 23, so each inv row is three floats wide.
  EXPECT_EQ(&config.inv[2][1] - base, 16 + 3 * 2 + 1);
}

TEST(StmOdometryConfig, StartsAllZero) {
  const StmOdometryConfig config;
  const auto* values = reinterpret_cast<const float*>(&config);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(values[i], 0.0f) << "index " << i;
  }
}

}  // namespace
