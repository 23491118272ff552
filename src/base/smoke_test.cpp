/*
 * Passes once the test binary builds, links and starts running.
 */
#include <gtest/gtest.h>

TEST(BuildTest, Runs) { SUCCEED(); }
