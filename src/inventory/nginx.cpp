#include "inventory/nginx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "inventory/internal.h"
#include "inventory/nginx_tokens.h"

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

// Whether only root can change what the file at real says: the file and the directory it
// lies in belong to root and no one else may write them.
bool rootOnly(const struct stat& file, const std::string& real) {
  const auto locked = [](const struct stat& sb) {
    return sb.st_uid == 0 && (sb.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  struct stat dir;
  return locked(file) && ::stat(std::string(dirName(real)).c_str(), &dir) == 0 && locked(dir);
}

}  // namespace

// The state of the file being read: its own brace balance and its own current block.
struct NginxParse::FileState {
  std::string_view path;
  bool rootOnly = true;  // this file and every file that included it
  int64_t balance = 0;
  bool open = false;
  int64_t openedAt = 0;
  bool sslOn = false;  // the block's "ssl on": every address it listens on is TLS
  std::vector<std::pair<std::string, bool>> listens;  // each address, and whether "ssl"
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
  const auto openError = [&] { note("nginx: open " + path + ": " + errnoText(errno)); };
  const std::string real = host_.real(path);
  const int pathFd = ::open(real.c_str(), O_PATH | O_CLOEXEC);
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
  st.rootOnly = includerRootOnly_ && rootOnly(sb, real);
  const bool outerRootOnly = includerRootOnly_;
  includerRootOnly_ = st.rootOnly;
  NginxTokens tokens(
      [&](const std::vector<std::string>& words, NginxEnd end) { this->directive(st, words, end); },
      kMaxDirective);
  // The including file's buffer still holds the rest of its text: each depth has its own.
  std::string& chunk = chunks_[static_cast<size_t>(depth_)];
  if (chunk.empty()) chunk.resize(kReadBuffer);
  std::string failure;
  size_t total = 0;
  for (;;) {
    if (ctx_.done()) {
      timeUp(path);
      break;
    }
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "read " + path + ": " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxFileBytes) {
      failure = "the file is larger than 16 MiB";
      break;
    }
    if (!tokens.feed(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
      failure = "a directive is longer than 4 MiB";
      break;
    }
  }
  tokens.finish();
  includerRootOnly_ = outerRootOnly;
  if (!failure.empty()) note("nginx " + std::string(baseName(path)) + ": " + failure);
}

void NginxParse::scan(const std::string& path, std::string_view text) {
  FileState st;
  st.path = path;
  NginxTokens tokens(
      [&](const std::vector<std::string>& words, NginxEnd end) { this->directive(st, words, end); },
      kMaxDirective);
  if (!tokens.feed(text))
    note("nginx " + std::string(baseName(path)) + ": a directive is longer than 4 MiB");
  tokens.finish();
}

std::string NginxParse::certificate(std::string_view path) const {
  // A variable is resolved per connection; "data:" holds the certificate itself.
  if (path.empty() || path.find('$') != std::string_view::npos || path.starts_with("data:")) {
    return "";
  }
  if (path.front() == '/') return std::string(path);
  // A relative file lies in the directory of the main configuration file.
  std::string full(dirName(entry_));
  if (full != "/") full += '/';
  full += path;
  return full;
}

void NginxParse::directive(FileState& st, const std::vector<std::string>& words, NginxEnd end) {
  if (end == NginxEnd::kBlockClose) {
    --st.balance;
    if (st.open && st.openedAt >= st.balance) {
      if (!st.block.names.empty()) {
        for (auto& [address, ssl] : st.listens) {
          if (ssl || st.sslOn) st.block.tls.push_back(std::move(address));
        }
        st.block.rootOnly = st.rootOnly;
        servers_.push_back(std::move(st.block));
      }
      st.open = false;
    }
    return;
  }
  const std::string_view name = words.empty() ? std::string_view() : std::string_view(words[0]);
  if (end == NginxEnd::kBlockOpen) {
    if (name == "server" && words.size() == 1 && !st.open) {
      st.open = true;
      st.openedAt = st.balance;
      st.sslOn = false;
      st.listens.clear();
      st.block = NginxServer();
    }
    ++st.balance;
    return;
  }
  if (words.size() < 2) return;
  const std::string& value = words[1];
  if (name == "include") {
    for (const std::string& path : nginxGlob(host_, st.path, value)) {
      ++depth_;
      file(path);
      --depth_;
    }
    return;
  }
  if (!st.open) return;
  NginxServer& b = st.block;
  if (name == "server_name") {
    for (size_t i = 1; i < words.size(); ++i) {
      std::string host = cleanServerName(words[i]);
      if (!host.empty()) b.names.push_back(std::move(host));
    }
  } else if (name == "root") {
    if (b.root.empty()) b.root = value;
  } else if (name == "access_log") {
    if (value != "off" && b.access.empty()) b.access = value;
  } else if (name == "error_log") {
    if (b.errlog.empty()) b.errlog = value;
  } else if (name == "ssl_certificate") {
    // The first one; a second (another key type) is the same site's.
    if (b.cert.empty() && !b.certSet) b.cert = certificate(value);
    b.certSet = true;
  } else if (name == "ssl") {
    st.sslOn = value == "on";
  } else if (name == "listen") {
    bool ssl = false;
    for (size_t i = 2; i < words.size(); ++i) ssl = ssl || words[i] == "ssl";
    st.listens.emplace_back(value, ssl);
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

std::string cleanServerName(std::string_view word) {
  std::string name = text::lower(word);
  const auto odd = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  if (name.empty() || std::any_of(name.begin(), name.end(), odd) || name == "_" ||
      name == "localhost" || name.starts_with('~') || name.starts_with('*') ||
      name.find('.') == std::string::npos) {
    return "";
  }
  if (name.back() == '.') name.pop_back();
  return name;
}

std::vector<std::string> nginxGlob(const HostFs& host, std::string_view current,
                                   std::string_view argument) {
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

std::vector<NginxServer> claimOrder(std::vector<NginxServer> servers) {
  std::stable_partition(servers.begin(), servers.end(),
                        [](const NginxServer& s) { return s.rootOnly; });
  std::unordered_set<std::string> rootNames;
  std::vector<NginxServer> out;
  out.reserve(servers.size());
  for (NginxServer& s : servers) {
    if (s.rootOnly) {
      rootNames.insert(s.names.begin(), s.names.end());
    } else {
      std::erase_if(s.names, [&](const std::string& n) { return rootNames.contains(n); });
      if (s.names.empty()) continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

NginxFound readNginx(const Context& ctx, const HostFs& host) {
  NginxFound found;
  Inventory& inv = found.record;
  inv.Source = "nginx";
  inv.Method = "config";
  const std::optional<std::string> entry = nginxEntry(host);
  if (!entry) return found;
  NginxParse parse(ctx, host, *entry);
  parse.file(*entry);
  found.servers = claimOrder(parse.servers());

  // The first block in claim order that names a host decides its root and logs.
  std::unordered_map<std::string_view, const NginxServer*> first;
  for (const NginxServer& server : found.servers) {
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
  return found;
}

Inventory nginx(const Context& ctx, const HostFs& host) { return readNginx(ctx, host).record; }

}  // namespace qv::inventory
