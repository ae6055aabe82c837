/*
 * Reads expected outputs whole from the test data directory and compares them with a test's text
 * plus one newline, rewriting them first when the environment asks for it.
 */
#include "testing/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace qv::test {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string golden(const std::string& name) { return readText(testdata() + "/golden/" + name); }

void expectGolden(const std::string& name, const std::string& text) {
  const std::string path = testdata() + "/golden/" + name;
  if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text << '\n';
  }
  // Runs after a rewrite too, so the file is read back from disk.
  EXPECT_EQ(text + '\n', readText(path)) << "golden file " << path;
}

}  // namespace qv::test
