/*
 * Checks that a default-constructed zolt::Err gives an empty message.
 */
#include <gtest/gtest.h>
#include "zolt/error.h"
TEST(Err, Empty) {
  EXPECT_EQ(zolt::Err{}.Error(), "");
}
