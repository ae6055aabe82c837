// HostFs: the one way every reader reaches the host's files (/proc, /sys, /dev, /etc, /boot,
// /run, the web server's configuration). Root "" is the real "/"; tests point it at a
// fixture tree such as testdata/hosts/<case>. Paths given to and returned by HostFs are
// always host paths ("/proc/stat"), never prefixed with the root.
#pragma once

#include <sys/statfs.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The lexically cleaned form of a slash-separated path: duplicate separators removed,
// "." elements dropped, ".." elements resolved against what precedes them ("" gives ".").
std::string cleanPath(std::string_view path);

class HostFs {
 public:
  explicit HostFs(std::string root = "");

  const std::string& root() const { return root_; }

  // Where a host path lies on this machine: root + the cleaned path.
  std::string real(std::string_view path) const;

  // The whole content of a file, read to its end (never trusting the size that stat
  // reports, which is 0 or 4096 for pseudo-files), or "" when it cannot be read. Reads
  // with a 4 KiB buffer that grows only when it fills.
  std::string readFile(std::string_view path) const;

  // As readFile, into a caller's buffer whose capacity is kept between calls, so a reader
  // called every second allocates nothing once warm. False (and an empty buffer) when the
  // file cannot be read.
  bool readInto(std::string_view path, std::string& buffer) const;

  // As readInto, for a file named relative to a directory the caller holds open (openat),
  // so a walk over many files under one directory resolves only the last part of each name.
  static bool readAt(int dirFd, const char* name, std::string& buffer);

  // As readInto, for a file the caller holds open: read from offset 0 (pread), so the
  // descriptor can be read again; on procfs and sysfs each such read is written afresh.
  static bool readFromStart(int fd, std::string& buffer);

  // The host paths matching a shell pattern ("*", "?", "[...]" within one path element),
  // element by element in byte order. An invalid pattern or no match gives none.
  std::vector<std::string> globAll(std::string_view pattern) const;

  // Whether anything (file, directory, link, even a dangling one) exists at the path.
  bool exists(std::string_view path) const;

  // The target of a symbolic link, or "" when it is not one or cannot be read.
  std::string readLink(std::string_view path) const;

  // The statfs result for a host path, or nothing when the call fails.
  std::optional<struct statfs> statFs(std::string_view path) const;

 private:
  std::string root_;
};

}  // namespace qv
