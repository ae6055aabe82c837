/*
 * Reads through the held descriptor when there is one; otherwise, or when that read fails, opens
 * the path and keeps the new descriptor only after a successful read from procfs or sysfs.
 */
#include "base/held_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qv {

namespace {

bool kernelFile(int fd) {
  struct statfs fs {};
  // An unidentified filesystem counts as ordinary, so its file is reopened each time.
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC;
}

}  // namespace

HeldFile::HeldFile(const HostFs& host, std::string_view path) : real_(host.real(path)) {}

bool HeldFile::readInto(std::string& buffer) {
  if (fd_.valid()) {
    if (HostFs::readFromStart(fd_.get(), buffer)) return true;
    fd_.reset();
  }
  Fd fd(::open(real_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    buffer.clear();
    return false;
  }
  const bool ok = HostFs::readFromStart(fd.get(), buffer);
  if (ok && kernelFile(fd.get())) fd_ = std::move(fd);
  return ok;
}

}  // namespace qv
