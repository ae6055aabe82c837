// Test support for the firewall counters: a temporary directory, a forked child in a private
// network namespace where the real nft creates tables and counters without touching the
// host's firewall, and capability changes that make netlink (and, if asked, the nft program) fail
// in there.
#pragma once

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/run.h"

namespace qv::metrics::testing {

// A fresh temporary directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-fw-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file, "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Why the tests of real nftables cannot run here, or nothing when they can.
inline std::optional<std::string> netnsUnavailable() {
  if (::geteuid() != 0) return "needs root to make a private network namespace";
  if (!lookPath("nft")) return "the nft program (package nftables) is not installed";
  return std::nullopt;
}

// What the child sent back: its text, or why it could not run.
struct ChildResult {
  std::string text;
  std::optional<std::string> skipped;  // the namespace could not be made
};

// Runs fn in a forked child inside a new network namespace and returns the text it
// returns. A child that cannot make the namespace reports it as skipped; one that dies
// returns "child ended abnormally".
inline ChildResult inNetns(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", std::nullopt};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = std::string("skip:unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else {
      out = "ok:" + fn();
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.size() < 3) {
    return {"child ended abnormally", std::nullopt};
  }
  if (got.rfind("skip:", 0) == 0) return {"", got.substr(5)};
  return {got.substr(3), std::nullopt};
}

// Loads an nft ruleset (nft -f) in the current namespace; "" on success, else nft's words.
inline std::string loadRules(const std::string& dir, const std::string& rules) {
  const std::string file = dir + "/rules.nft";
  std::ofstream(file) << rules;
  Result<RunResult> r = run(Context(), "nft", {"-f", file}, {.combinedOutput = true});
  if (!r) return r.error().message();
  if (auto e = r->failure()) return e->message() + ": " + r->out;
  return "";
}

// Takes CAP_NET_ADMIN out of this process's effective set, so its own netlink requests to
// nf_tables are refused. With forChildren it also leaves the bounding, permitted and
// inheritable sets, so the programs it starts (nft) are refused as well; without, a
// program it starts as root gets it back. False when the change failed.
inline bool dropNetAdmin(bool forChildren) {
  if (forChildren && ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_NET_ADMIN % 32);
  auto& d = data[CAP_NET_ADMIN / 32];
  d.effective &= ~bit;
  if (forChildren) {
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace qv::metrics::testing
