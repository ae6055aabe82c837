#include "inventory/nginx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/fd.h"
#include "base/text.h"
#include "inventory/internal.h"

namespace qv::inventory {

namespace {

constexpr std::string_view kEntries[] = {
    "/etc/nginx/nginx.conf",
    "/usr/local/nginx/conf/nginx.conf",
};

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// s without every leading and trailing quote character.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string_view dropSemicolon(std::string_view s) {
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

std::string_view firstWord(std::string_view s) {
  s = text::trim(s);
  size_t end = 0;
  while (end < s.size() && !text::isSpace(s[end])) ++end;
  return s.substr(0, end);
}

}  // namespace

// The state of the file being read: its own brace balance and its own current block.
struct NginxParse::FileState {
  std::string_view path;
  int64_t balance = 0;
  bool open = false;
  int64_t openedAt = 0;
  NginxServer block;
};

void NginxParse::note(std::string problem) {
  if (problems_.size() < kMaxProblems) problems_.push_back(std::move(problem));
}

void NginxParse::timeUp(std::string_view path) {
  if (timedUp_) return;
  timedUp_ = true;
  const std::optional<Error> why = ctx_.err();
  note("nginx " + std::string(baseName(path)) + ": " +
       (why ? why->message() : std::string("stopped")));
}

void NginxParse::file(const std::string& path) {
  if (ctx_.done()) {
    timeUp(path);
    return;
  }
  if (seen_.contains(path)) return;
  if (depth_ > kMaxIncludeDepth) return;
  seen_.insert(path);

  // Whoever can write an included file, or a link to one, may point it anywhere: the path
  // is opened without reading (O_PATH opens no device), and only a regular file is then
  // opened for reading, through that very handle. A directory or a socket goes the same
  // way, to fail as it always did; a device or a pipe is never opened.
  const auto openError = [&] { note("nginx: open " + path + ": " + std::strerror(errno)); };
  const int pathFd = ::open(host_.real(path).c_str(), O_PATH | O_CLOEXEC);
  if (pathFd < 0) return openError();
  const Fd pathCloser(pathFd);
  struct stat sb;
  if (::fstat(pathFd, &sb) != 0) return openError();
  if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode) && !S_ISSOCK(sb.st_mode)) {
    note("nginx: open " + path + ": not a regular file");
    return;
  }
  const int fd = ::open(("/proc/self/fd/" + std::to_string(pathFd)).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return openError();
  const Fd closer(fd);

  FileState st;
  st.path = path;
  if (chunk_.empty()) chunk_.resize(kFirstLineBuffer);
  std::string& pending = pending_[static_cast<size_t>(depth_)];
  pending.clear();
  std::string failure;
  size_t total = 0;
  for (;;) {
    if (ctx_.done()) {
      timeUp(path);
      break;
    }
    const ssize_t n = ::read(fd, chunk_.data(), chunk_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "read " + path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) {
      if (!pending.empty()) line(st, pending);
      break;
    }
    total += static_cast<size_t>(n);
    if (total > kMaxFileBytes) {
      failure = "the file is larger than 16 MiB";
      break;
    }
    pending.append(chunk_.data(), static_cast<size_t>(n));
    size_t pos = 0;
    for (size_t nl; (nl = pending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      if (nl - pos + 1 > kMaxLine) break;
      line(st, std::string_view(pending).substr(pos, nl - pos));
    }
    pending.erase(0, pos);
    // What is left has no line ending yet (or is a line too long): with its ending it
    // would not fit in the largest buffer.
    if (pending.size() >= kMaxLine) {
      failure = "a line is longer than 4 MiB";
      break;
    }
  }
  if (!failure.empty()) note("nginx " + std::string(baseName(path)) + ": " + failure);
}

void NginxParse::scan(const std::string& path, std::string_view text) {
  FileState st;
  st.path = path;
  text::eachLine(text, [&](std::string_view raw) { line(st, raw); });
}

void NginxParse::line(FileState& st, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view l = text::trim(raw);
  if (const size_t hash = l.find('#'); hash != std::string_view::npos) {
    l = text::trim(l.substr(0, hash));
  }
  if (l.empty()) return;
  const int64_t opens = std::count(l.begin(), l.end(), '{');
  const int64_t closes = std::count(l.begin(), l.end(), '}');

  if (l.starts_with("include ")) {
    for (const std::string& path : nginxGlob(host_, st.path, directive(l, "include"))) {
      ++depth_;
      file(path);
      --depth_;
    }
  } else if (l.starts_with("server") && opens > 0 && !st.open) {
    st.open = true;
    st.openedAt = st.balance;
    st.block = NginxServer();
  } else if (st.open) {
    NginxServer& b = st.block;
    if (l.starts_with("server_name ")) {
      for (std::string_view word : text::fields(directive(l, "server_name"))) {
        std::string name = cleanServerName(word);
        if (!name.empty()) b.names.push_back(std::move(name));
      }
    } else if (l.starts_with("root ")) {
      if (b.root.empty()) b.root = directive(l, "root");
    } else if (l.starts_with("access_log ")) {
      const std::string_view word = firstWord(directive(l, "access_log"));
      if (!word.empty() && word != "off" && b.access.empty()) b.access = word;
    } else if (l.starts_with("error_log ")) {
      const std::string_view word = firstWord(directive(l, "error_log"));
      if (!word.empty() && b.errlog.empty()) b.errlog = word;
    }
  }

  st.balance += opens - closes;
  if (st.open && st.openedAt >= st.balance) {
    if (!st.block.names.empty()) servers_.push_back(std::move(st.block));
    st.open = false;
  }
}

std::optional<std::string> nginxEntry(const HostFs& host) {
  for (std::string_view entry : kEntries) {
    struct stat sb;
    if (::stat(host.real(entry).c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
      return std::string(entry);
    }
  }
  return std::nullopt;
}

std::string_view directive(std::string_view line, std::string_view name) {
  if (line.starts_with(name)) line.remove_prefix(name.size());
  line = dropSemicolon(text::trim(line));
  return text::trim(trimQuotes(line));
}

std::string cleanServerName(std::string_view word) {
  std::string name = text::lower(text::trim(trimQuotes(dropSemicolon(word))));
  if (name.empty() || name == "_" || name == "localhost" || name.starts_with('~') ||
      name.starts_with('*') || name.find('.') == std::string::npos) {
    return "";
  }
  if (name.back() == '.') name.pop_back();
  return name;
}

std::vector<std::string> nginxGlob(const HostFs& host, std::string_view current,
                                   std::string_view argument) {
  argument = dropSemicolon(text::trim(argument));
  if (argument.empty()) return {};
  std::string pattern;
  if (argument.front() != '/') {
    pattern = dirName(current);
    pattern += '/';
  }
  pattern += argument;
  std::vector<std::string> paths = host.globAll(pattern);
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool hasNginx(const HostFs& host) { return nginxEntry(host).has_value(); }

Inventory nginx(const Context& ctx, const HostFs& host) {
  Inventory inv;
  inv.Source = "nginx";
  inv.Method = "config";
  const std::optional<std::string> entry = nginxEntry(host);
  if (!entry) return inv;
  NginxParse parse(ctx, host);
  parse.file(*entry);

  // The first block that names a host decides its root and logs.
  std::unordered_map<std::string_view, const NginxServer*> first;
  for (const NginxServer& server : parse.servers()) {
    for (const std::string& name : server.names) first.try_emplace(name, &server);
  }
  std::vector<std::pair<std::string_view, const NginxServer*>> named(first.begin(), first.end());
  std::sort(named.begin(), named.end());
  inv.Domains.reserve(named.size());
  for (const auto& [name, server] : named) {
    Domain& d = inv.Domains.emplace_back();
    d.ID = static_cast<int64_t>(inv.Domains.size());
    d.Name = name;
    d.ASCIIName = name;
    d.HostingType = "web";
    d.DocRoot = server->root;
    d.AccessLog = server->access;
    d.ErrorLog = server->errlog;
  }
  inv.Problems = parse.problems();
  return inv;
}

}  // namespace qv::inventory
