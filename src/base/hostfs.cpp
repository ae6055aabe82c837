#include "base/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv {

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

std::string HostFs::real(std::string_view path) const {
  std::string out = root_;
  out += cleanPath(path);
  return out;
}

bool HostFs::readInto(std::string_view path, std::string& buffer) const {
  buffer.clear();
  const std::string p = real(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t kChunk = 4096;
  if (buffer.capacity() < kChunk) buffer.reserve(kChunk);
  bool ok = true;
  for (;;) {
    if (buffer.capacity() - buffer.size() == 0) buffer.reserve(buffer.capacity() * 2);
    const size_t used = buffer.size();
    const size_t room = buffer.capacity() - used;
    buffer.resize(used + room);
    ssize_t n = ::read(fd, buffer.data() + used, room);
    if (n < 0 && errno == EINTR) {
      buffer.resize(used);
      continue;
    }
    if (n <= 0) {
      buffer.resize(used);
      ok = n == 0;
      break;
    }
    buffer.resize(used + static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) buffer.clear();
  return ok;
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
  std::string clean = cleanPath(pattern);
  std::vector<std::string> elements;
  size_t i = 0;
  const bool rooted = !clean.empty() && clean[0] == '/';
  if (rooted) i = 1;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) elements.emplace_back(clean.substr(i, j - i));
    i = j + 1;
  }
  for (const auto& e : elements) {
    if (!validElement(e)) return {};
  }

  std::vector<std::string> current{rooted ? "" : "."};
  for (size_t k = 0; k < elements.size(); ++k) {
    const std::string& element = elements[k];
    std::vector<std::string> next;
    for (const std::string& dir : current) {
      std::string prefix;
      if (dir != "." || rooted) {
        prefix = dir;
        prefix.push_back('/');
      }
      if (!hasMeta(element)) {
        next.push_back(prefix + element);
        continue;
      }
      const std::string realDir = real(dir.empty() ? "/" : dir);
      DIR* d = ::opendir(realDir.c_str());
      if (d == nullptr) continue;
      std::vector<std::string> names;
      while (dirent* ent = ::readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(element.c_str(), ent->d_name, 0) == 0) names.emplace_back(name);
      }
      ::closedir(d);
      std::sort(names.begin(), names.end());
      for (auto& n : names) next.push_back(prefix + n);
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  std::vector<std::string> out;
  for (auto& p : current) {
    if (exists(p)) out.push_back(std::move(p));
  }
  return out;
}

bool HostFs::exists(std::string_view path) const {
  struct stat st;
  return ::lstat(real(path).c_str(), &st) == 0;
}

std::string HostFs::readLink(std::string_view path) const {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(real(path).c_str(), buf.data(), buf.size());
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<struct statfs> HostFs::statFs(std::string_view path) const {
  struct statfs st;
  if (::statfs(real(path).c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace qv
