// Temporary directories and host trees for tests, and the test data fixtures.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/hostfs.h"

namespace qv::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in
// it (whatever modes the test left) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // The path of a name inside the directory.
  std::string file(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

// A host tree in a fresh temporary directory, optionally starting as a copy of a fixture
// under testdata/hosts; removed at the end of the test.
class TempHost {
 public:
  explicit TempHost(const std::string& fixture = "");

  // Writes a file at a host path ("/proc/stat"), creating its directories.
  const TempHost& write(const std::string& path, std::string_view content) const;
  void remove(const std::string& path) const;
  // The real path of a host path.
  std::string real(const std::string& path) const;
  HostFs host() const { return HostFs(dir_.path().string()); }

 private:
  TempDir dir_;
};

// The test data directory (testdata/ of the source tree).
std::string testdata();
// A host root on a fixture tree under testdata/hosts.
HostFs fixture(const std::string& name);

// The permission bits of a file, 0 when it cannot be stat'ed.
mode_t modeOf(const std::string& path);

// Binds a Unix socket at the real path: it exists and is no directory, but open() fails
// with ENXIO even for root, for whom no file mode makes a file unreadable.
void bindSocket(const std::string& path);

}  // namespace qv::test
