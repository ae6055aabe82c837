// Helpers shared by the inventory tests (and the inventory command's): the test data, whole
// files as text and golden files (from testing/golden.h), and a file that exists but cannot be
// opened.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace qv::inventory::testing {

inline const std::string kTestdata = ::qv::test::testdata();

using ::qv::test::expectGolden;
using ::qv::test::golden;
using ::qv::test::readText;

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
