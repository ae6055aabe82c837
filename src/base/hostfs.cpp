#include "base/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fd.h"

namespace qv {

namespace {

// Whether a path is already in its cleaned, absolute form: rooted, with no empty, "." or
// ".." element and no trailing separator (except "/" itself).
bool isClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A host path under the root as a NUL-terminated string for the system calls. A clean,
// short path (every per-second read) is built on the stack, so it costs no allocation.
// No file's name holds a NUL byte: such a path becomes "", which every call refuses,
// rather than being cut short at the NUL ("/..\0/x" would otherwise name the root's parent).
class RealPath {
 public:
  RealPath(const std::string& root, std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
      stack_[0] = '\0';
      ptr_ = stack_;
    } else if (isClean(path) && root.size() + path.size() < sizeof stack_) {
      std::memcpy(stack_, root.data(), root.size());
      std::memcpy(stack_ + root.size(), path.data(), path.size());
      stack_[root.size() + path.size()] = '\0';
      ptr_ = stack_;
    } else {
      heap_ = root;
      heap_ += cleanPath(path);
      ptr_ = heap_.c_str();
    }
  }
  RealPath(const RealPath&) = delete;
  RealPath& operator=(const RealPath&) = delete;

  const char* c_str() const { return ptr_; }

 private:
  char stack_[512];
  std::string heap_;
  const char* ptr_;
};

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  size_t size = rooted ? 1 : 0;
  for (std::string_view part : parts) size += part.size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || rooted) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  return out;
}

HostFs::HostFs(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string HostFs::real(std::string_view path) const { return RealPath(root_, path).c_str(); }

namespace {

// Reads to the end into buffer, next(chunk, size) giving each read's result: the end is a
// read of 0 bytes (a short read is not: the kernel ends a read of a many-line pseudo-file
// at the last whole line that fits its page). Always 4 KiB reads: for /proc/sys files the
// kernel allocates and zeroes a buffer as large as the read asks for. The caller's buffer
// keeps its capacity between calls; it is left empty when a read fails.
template <typename Next>
bool readChunks(std::string& buffer, Next next) {
  buffer.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = next(chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  buffer.clear();
  return false;
}

// Reads an open file to its end into buffer; the file is closed on return.
bool readAll(const Fd& fd, std::string& buffer) {
  if (!fd.valid()) {
    buffer.clear();
    return false;
  }
  return readChunks(buffer, [&fd](char* chunk, size_t size) {
    return ::read(fd.get(), chunk, size);
  });
}

}  // namespace

bool HostFs::readInto(std::string_view path, std::string& buffer) const {
  return readAll(Fd(::open(RealPath(root_, path).c_str(), O_RDONLY | O_CLOEXEC)), buffer);
}

bool HostFs::readAt(int dirFd, const char* name, std::string& buffer) {
  return readAll(Fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC)), buffer);
}

bool HostFs::readFromStart(int fd, std::string& buffer) {
  off_t at = 0;
  return readChunks(buffer, [fd, &at](char* chunk, size_t size) {
    const ssize_t n = ::pread(fd, chunk, size, at);
    if (n > 0) at += n;
    return n;
  });
}

std::string HostFs::readFile(std::string_view path) const {
  std::string out;
  readInto(path, out);
  return out;
}

namespace {

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Whether a bracket expression in the pattern element is closed; an unclosed one makes
// the whole pattern invalid.
bool validElement(std::string_view pat) {
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      if (++i >= pat.size()) return false;
    } else if (pat[i] == '[') {
      size_t j = i + 1;
      if (j < pat.size() && (pat[j] == '^' || pat[j] == '!')) ++j;
      if (j < pat.size() && pat[j] == ']') ++j;
      while (j < pat.size() && pat[j] != ']') ++j;
      if (j >= pat.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> HostFs::globAll(std::string_view pattern) const {
  if (pattern.find('\0') != std::string_view::npos) return {};  // no name holds a NUL
  std::string cleaned;
  std::string_view clean = pattern;
  if (!isClean(pattern)) {
    cleaned = cleanPath(pattern);
    clean = cleaned;
  }
  const bool rooted = !clean.empty() && clean[0] == '/';
  std::vector<std::string_view> elements;
  elements.reserve(8);
  for (size_t i = rooted ? 1 : 0; i <= clean.size();) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (j > i) elements.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  for (std::string_view e : elements) {
    if (!validElement(e)) return {};
  }

  // Paths matched so far; "" is the root, "." the working directory of a relative pattern.
  std::vector<std::string> current(1, rooted ? "" : ".");
  std::vector<std::string> next;
  bool lastListed = false;  // the last element was matched against a directory listing
  char element[NAME_MAX + 1];
  for (std::string_view part : elements) {
    lastListed = hasMeta(part);
    if (!lastListed) {
      for (std::string& path : current) {
        if (path == ".") {
          path.clear();
        } else {
          path.push_back('/');
        }
        path.append(part);
      }
      continue;
    }
    if (part.size() >= sizeof element) return {};  // longer than any name can be
    std::memcpy(element, part.data(), part.size());
    element[part.size()] = '\0';
    next.clear();
    for (const std::string& dir : current) {
      const Dir d(::opendir(RealPath(root_, dir.empty() ? "/" : dir).c_str()));
      if (!d) continue;
      const size_t first = next.size();
      while (dirent* ent = ::readdir(d.get())) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(element, ent->d_name, 0) != 0) continue;
        std::string& path = next.emplace_back();
        if (dir != ".") {
          path.reserve(dir.size() + 1 + name.size());
          path.append(dir).push_back('/');
        }
        path.append(name);
      }
      std::sort(next.begin() + static_cast<std::ptrdiff_t>(first), next.end());
    }
    current.swap(next);
    if (current.empty()) return {};
  }
  // Names read from a listing exist; a literal last element still has to be looked up.
  if (lastListed) return current;
  std::vector<std::string> out;
  for (std::string& path : current) {
    if (exists(path)) out.push_back(std::move(path));
  }
  return out;
}

bool HostFs::exists(std::string_view path) const {
  struct stat st;
  return ::lstat(RealPath(root_, path).c_str(), &st) == 0;
}

std::string HostFs::readLink(std::string_view path) const {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(RealPath(root_, path).c_str(), buf.data(), buf.size());
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<struct statfs> HostFs::statFs(std::string_view path) const {
  struct statfs st;
  if (::statfs(RealPath(root_, path).c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace qv
