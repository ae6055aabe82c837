/*
 * Builds and removes the directories that tests work in, and maps host paths such as "/proc/stat"
 * into them. TempHost keeps its tree in a TempDir, so cleanup is left to that member. Fixtures are
 * copied before use there, while fixture() points straight at the source tree.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qv::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qv-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the rights away to provoke a failure: give them back first.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A directory gets its rights back before the iterator steps into it. Symlinks are passed over
    // because changing permissions follows the link and could alter a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

TempHost::TempHost(const std::string& fixture) {
  if (!fixture.empty()) {
    // Links are copied as links, so a fixture's link keeps its target text.
    fs::copy(testdata() + "/hosts/" + fixture, dir_.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

std::string TempHost::real(const std::string& path) const {
  // The leading slash has to go: joining an absolute path with operator/ would discard the
  // temporary directory and give the machine's own "/proc/stat".
  return (dir_.path() / std::string_view(path).substr(path.starts_with('/') ? 1 : 0)).string();
}

const TempHost& TempHost::write(const std::string& path, std::string_view content) const {
  const fs::path p = real(path);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return *this;
}

void TempHost::remove(const std::string& path) const { fs::remove(real(path)); }

std::string testdata() { return QV_TESTDATA; }

HostFs fixture(const std::string& name) { return HostFs(testdata() + "/hosts/" + name); }

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void bindSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below includes the terminating zero byte. A failed ASSERT only
  // leaves this function; the calling test goes on.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Closing the descriptor afterwards does not remove the socket's file.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

}  // namespace qv::test
