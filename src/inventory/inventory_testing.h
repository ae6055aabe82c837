// Helpers shared by the inventory tests (and the inventory command's): whole files as text,
// golden files, and a file that exists but cannot be opened.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace qv::inventory::testing {

inline const std::string kTestdata = ::qv::test::testdata();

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

// Binds a Unix socket at the real path: it exists and is no directory, but open() fails
// with ENXIO even for root, for whom no file mode makes a file unreadable.
inline void bindSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

}  // namespace qv::inventory::testing
