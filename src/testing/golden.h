// Golden files: the expected output of a test, kept under testdata/golden/ and rewritten
// from what the test produced when QV_UPDATE_GOLDEN=1 is set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace qv::test {

// The bytes of a file; "" when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden file testdata/golden/<name>, which ends in one newline after the text.
inline std::string golden(const std::string& name) {
  return readText(testdata() + "/golden/" + name);
}

// Compares text with the golden file; QV_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expectGolden(const std::string& name, const std::string& text) {
  const std::string path = testdata() + "/golden/" + name;
  if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text << '\n';
  }
  EXPECT_EQ(text + '\n', readText(path)) << "golden file " << path;
}

}  // namespace qv::test
