#include "cmd/ozn/settings.h"
#include <gtest/gtest.h>
TEST(Settings, Mask) {
  EXPECT_EQ(ozn::maskURLPassword("http://u:p@h:1/x"), "http://u:***@h:1/x");
}
