#include "sources/site_log_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>

namespace qv::sources {

namespace {

constexpr int kMaxLinks = 40;

// Filesystems whose "regular files" are the kernel's own (generated on read, endless or
// with side effects): a log path that leads there is not followed.
bool pseudoFilesystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether only root may change what the directory holds.
bool rootOnly(const struct stat& dir) {
  return dir.st_uid == 0 && (dir.st_mode & S_IWOTH) == 0 &&
         ((dir.st_mode & S_IWGRP) == 0 || dir.st_gid == 0);
}

// Whether the kernel has openat2: false after it answered ENOSYS once.
std::atomic<bool> haveOpenat2{true};

// The path without any link, or -1 with errno (ELOOP when a link is on the way).
int openNoLinks(const std::string& path) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

void pushNames(std::deque<std::string>& names, std::string_view path) {
  std::deque<std::string> front;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) front.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  names.insert(names.begin(), front.begin(), front.end());
}

// The walk: one name at a time from root, every step checked. -1 with errno and why.
int walk(const std::string& root, const std::string& path, const char*& why) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return -1;
  bool trusted = rootOnly(st);
  std::deque<std::string> names;
  pushNames(names, path);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || ::fstat(next.get(), &st) != 0) return -1;
    if (pseudoFilesystem(next.get())) {
      why = kKernelFile;
      errno = EINVAL;
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trusted || st.st_uid != 0) {
        why = kPlantedLink;
        errno = EPERM;
        return -1;
      }
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      char target[4096];
      const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        if (n >= 0) errno = ENAMETOOLONG;
        return -1;
      }
      const std::string_view to(target, static_cast<size_t>(n));
      pushNames(names, to);
      if (to.front() == '/') {
        // An absolute target starts again from the root, whose trust is its own.
        dir.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return -1;
        trusted = rootOnly(st);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      trusted = trusted && rootOnly(st);
      dir = std::move(next);
      continue;
    }
    if (!names.empty()) {
      errno = ENOTDIR;
      return -1;
    }
    return next.release();
  }
  return dir.release();  // the path names a directory (or the root)
}

// The O_PATH handle of what the host path names, under the rules above; its stat in st. 0, or
// the errno value (why set as for openLogFile).
int openLogPath(const HostFs& host, const std::string& path, Fd& pathFd, struct stat& st,
                const char*& why) {
  why = nullptr;
  if (haveOpenat2) {
    pathFd.reset(openNoLinks(host.real(path)));
    if (!pathFd.valid() && errno == ENOSYS) haveOpenat2 = false;
  }
  if (!pathFd.valid()) {
    if (haveOpenat2 && errno != ELOOP) return errno;
    pathFd.reset(walk(host.root().empty() ? "/" : host.root(), path, why));
    if (!pathFd.valid()) return errno;
  }
  if (::fstat(pathFd.get(), &st) != 0) return errno;
  if (pseudoFilesystem(pathFd.get())) {
    why = kKernelFile;
    return EINVAL;
  }
  return 0;
}

}  // namespace

int openLogFile(const HostFs& host, const std::string& path, Fd& fd, struct stat& st,
                const char*& why) {
  // O_PATH opens no device and no FIFO: the type is checked before anything is opened for
  // reading, and the reopen below reaches the very inode that was checked.
  Fd pathFd;
  if (const int err = openLogPath(host, path, pathFd, st, why); err != 0) return err;
  if (!S_ISREG(st.st_mode)) {
    why = kNotRegular;
    return EINVAL;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd.get());
  fd.reset(::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return 0;
}

int openLogDir(const HostFs& host, const std::string& path, Fd& fd) {
  struct stat st {};
  const char* why = nullptr;
  if (const int err = openLogPath(host, path, fd, st, why); err != 0) {
    fd.reset();
    return err;
  }
  if (!S_ISDIR(st.st_mode)) {
    fd.reset();
    return ENOTDIR;
  }
  return 0;
}

}  // namespace qv::sources
