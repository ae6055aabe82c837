// Helpers shared by the inventory tests (and the inventory command's): whole files as text
// and golden files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::inventory::testing {

inline const std::string kTestdata = QV_TESTDATA;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden file testdata/golden/<name>, which ends in one newline after the text.
inline std::string golden(const std::string& name) {
  return readText(kTestdata + "/golden/" + name);
}

// Compares text with the golden file; QV_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expectGolden(const std::string& name, const std::string& text) {
  const std::string path = kTestdata + "/golden/" + name;
  if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text << '\n';
  }
  EXPECT_EQ(text + '\n', readText(path)) << "golden file " << path;
}

}  // namespace qv::inventory::testing
