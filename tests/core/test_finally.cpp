// The scope guard runs its clean-up on every way out of a scope.
#include "core/finally.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quenwick::core {
namespace {

TEST(Finally, RunsOnceOnLeavingTheScopeAlsoWhenAnErrorLeavesIt) {
    int runs = 0;
    { Finally guard([&] { ++runs; }); }
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(
        {
            Finally guard([&] { ++runs; });
            throw std::runtime_error("failed");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quenwick::core
