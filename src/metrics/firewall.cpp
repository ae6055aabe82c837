#include "metrics/firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/hostfs.h"
#include "base/json_scan.h"

namespace qv::metrics {

namespace {

// The whole file behind fd into out; false when it cannot be read or holds more than max
// bytes.
bool readAtMost(int fd, size_t max, std::string& out) {
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > max) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Writes all of text to fd.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void writeFirewallCounters(json::Writer& w, const FirewallCounters& counters) {
  w.beginObject();
  for (const auto& [name, packets] : counters) w.key(name).integer(packets);
  w.endObject();
}

std::string firewallFile(std::string_view statePath) {
  const size_t slash = statePath.rfind('/');
  const std::string dir =
      slash == std::string_view::npos ? "." : std::string(statePath.substr(0, slash + 1));
  return cleanPath(dir + "/firewall.json");
}

FirewallFile::FirewallFile(std::string path) : path_(std::move(path)) {}

std::optional<FirewallCounters> FirewallFile::firewall(timefmt::SysTime now) const {
  if (path_.empty()) return std::nullopt;
  // One descriptor for the status and the bytes, so both belong to the same file even when
  // the command moves a new one into place meanwhile. O_NONBLOCK: a FIFO put there would
  // otherwise hold the sample.
  const Fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const timefmt::SysTime modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  if (now - modified > kFirewallFresh) return std::nullopt;
  std::string text;
  if (!readAtMost(file.get(), kFirewallMaxFileBytes, text)) return std::nullopt;
  std::optional<FirewallCounters> counters = decodeFirewallCounters(text);
  if (!counters || counters->empty()) return std::nullopt;
  return counters;
}

std::optional<FirewallCounters> decodeFirewallCounters(std::string_view text) {
  json::Scanner sc(text);
  FirewallCounters counters;
  if (!sc.beginObject()) return std::nullopt;
  std::string_view key;
  while (sc.nextMember(key)) {
    int64_t packets = 0;
    // The key view ends with the next call: take it first.
    std::string name(key);
    if (!sc.readInt(packets, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    // The command writes the keys in byte order: each one then goes in at the end, without
    // a search. A key out of order (or repeated: the last one counts) takes the long way.
    if (counters.empty() || counters.rbegin()->first < name) {
      counters.emplace_hint(counters.end(), std::move(name), packets);
    } else {
      counters.insert_or_assign(std::move(name), packets);
    }
  }
  if (!sc.finish()) return std::nullopt;
  return counters;
}

Status writeFirewall(const std::string& path, const FirewallCounters& counters) {
  std::string encoded;
  json::Writer w(encoded);
  writeFirewallCounters(w, counters);
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) return errnoError("open", temporary, errno);
    // The mode is the file's whatever the umask: the service may read it as another user.
    if (::fchmod(file.get(), 0644) != 0) return errnoError("chmod", temporary, errno);
    if (!writeAll(file.get(), encoded)) return errnoError("write", temporary, errno);
    const int fd = file.release();
    if (::close(fd) != 0) return errnoError("close", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return errnoError("rename", temporary + " " + path, errno);
  }
  return Status::ok();
}

}  // namespace qv::metrics
