#include <libtvo/foundation/ForkGeneration.h>

#include "../support/ForkProbe.h"

#include <gtest/gtest.h>

namespace {

using libtvo::foundation::forkGeneration;
using tarvio::testing::runInForkedChild;

// A child's generation is larger than its parent's, and a grandchild's larger
// than both; the parent's own stays as it was.
TEST(ForkGeneration, GrowsWithEveryForkAndNeverInTheForkingProcess) {
  const std::uint64_t parent = forkGeneration();
  const int result = runInForkedChild([parent] {
    const std::uint64_t child = forkGeneration();
    if (child <= parent) {
      return 1;
    }
    const int grandchild = runInForkedChild([parent, child] {
      const std::uint64_t own = forkGeneration();
      return own > child && own > parent ? 0 : 2;
    });
    return grandchild == 0 && forkGeneration() == child ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(forkGeneration(), parent);
}

}  // namespace
