#include "base/held_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

namespace {

bool kernelFile(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC;
}

// Reads from offset 0 to the end (a read of 0 bytes: a short read is not the end, the
// kernel stops a read at the last whole line that fits its page). 4 KiB at a time: for
// /proc/sys files the kernel allocates and zeroes a buffer as large as the read asks for.
bool readFromStart(int fd, std::string& buffer) {
  buffer.clear();
  char chunk[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  buffer.clear();
  return false;
}

}  // namespace

HeldFile::HeldFile(const HostFs& host, std::string_view path) : real_(host.real(path)) {}

bool HeldFile::readInto(std::string& buffer) {
  if (fd_.valid()) {
    if (readFromStart(fd_.get(), buffer)) return true;
    fd_.reset();
  }
  Fd fd(::open(real_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    buffer.clear();
    return false;
  }
  const bool ok = readFromStart(fd.get(), buffer);
  if (ok && kernelFile(fd.get())) fd_ = std::move(fd);
  return ok;
}

}  // namespace qv
