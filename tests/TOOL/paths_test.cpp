/*
 * Checks that fixed absolute paths are placed under the root directory named by VARNEX_ROOT, which
 * must be set.
 */
#include "TOOL/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(FixedPath, PrefixesTheTestRoot) {
  const char* root = std::getenv("VARNEX_ROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vx::pathRoot(), root);
  EXPECT_EQ(vx::fixedPath("/etc/Varnex.conf"), std::string(root) + "/etc/Varnex.conf");
}

TEST(FixedPath, RefusesWhatDoesNotFit) {
  char small[8];
  EXPECT_FALSE(vx::fixedPath(small, sizeof small, "/etc/Varnex.conf"));
  // A refused path leaves an empty text, not a cut-off one.
  EXPECT_STREQ(small, "");
  char big[512];
  EXPECT_TRUE(vx::fixedPath(big, sizeof big, "/tmp/Varnex.log"));
  EXPECT_EQ(std::string(big), vx::pathRoot() + "/tmp/Varnex.log");
}
