// Helpers for tests over configuration files under the test's private root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "PROPERTY/config_file.h"
#include "PROPERTY/property.h"
#include "TOOL/threaddata.h"

namespace proptest {

inline std::string pathOf(int target) {
  char path[260];
  EXPECT_EQ(propFilePath_Raw(target, path, sizeof path), 0) << target;
  return path;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

inline void put(int target, const std::string& text) { writeFile(pathOf(target), text); }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string contents(int target) { return slurp(pathOf(target)); }

inline void removeAll() {
  for (int t : {VX_PROP_TARGET_USER, VX_PROP_TARGET_MACHINE, VX_PROP_TARGET_POLICY, VX_PROP_TARGET_COMMON}) {
    ::unlink(pathOf(t).c_str());
    ::unlink((pathOf(t) + ".lock").c_str());
  }
}

// Every test starts with a fresh property table and no configuration files
// (nor their lock files).
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    tool_Init();
    removeAll();
    prop_Init();
  }
  void TearDown() override {
    prop_Final();
    removeAll();
  }
};

}  // namespace proptest
