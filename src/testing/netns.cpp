/*
 * Runs test code in a child with its own network namespace, loads nft rules there and takes away
 * the capability that netlink changes need. The namespace and capability changes act on the
 * calling process, so the child keeps them away from the test runner.
 */
#include "testing/netns.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/context.h"
#include "base/run.h"
#include "testing/child.h"

namespace qv::test {

std::optional<std::string> netnsUnavailable() {
  if (::geteuid() != 0) return "needs root to make a private network namespace";
  if (!lookPath("nft")) return "the nft program (package nftables) is not installed";
  return std::nullopt;
}

ChildResult inNetns(const std::function<std::string()>& fn) {
  // The child has a single string to send, so a prefix tells a skip from a result. Since fn's text
  // follows "ok:", text that itself starts with "skip:" is not mistaken for one.
  const std::string got = inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::string("skip:unshare(CLONE_NEWNET): ") + std::strerror(errno);
    }
    return "ok:" + fn();
  });
  if (got.starts_with("skip:")) return {"", got.substr(5)};
  if (got.starts_with("ok:")) return {got.substr(3), std::nullopt};
  // No prefix means the child failed; that text is passed on as a result, not a skip.
  return {got, std::nullopt};
}

std::string loadRules(const std::string& dir, const std::string& rules) {
  const std::string file = dir + "/rules.nft";
  std::ofstream(file) << rules;
  Result<RunResult> r = run(Context(), "nft", {"-f", file}, {.combinedOutput = true});
  if (!r) return r.error().message();
  if (auto e = r->failure()) return e->message() + ": " + r->out;
  return "";
}

bool dropNetAdmin(bool forChildren) {
  if (forChildren && ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Capabilities lie in 32-bit words: number 12 is bit 12 of word 0.
  const unsigned bit = 1u << (CAP_NET_ADMIN % 32);
  auto& d = data[CAP_NET_ADMIN / 32];
  d.effective &= ~bit;
  if (forChildren) {
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace qv::test
