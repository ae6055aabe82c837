// Test support for the firewall counters: a forked child in a private network namespace
// where the real nft creates tables and counters without touching the host's firewall, and
// capability changes that make netlink (and, if asked, the nft program) fail in there.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qv::test {

// Why the tests of real nftables cannot run here, or nothing when they can.
std::optional<std::string> netnsUnavailable();

// What the child sent back: its text, or why it could not make the namespace.
struct ChildResult {
  std::string text;
  std::optional<std::string> skipped;
};

// Runs fn in a forked child inside a new network namespace and returns its text.
ChildResult inNetns(const std::function<std::string()>& fn);

// Loads an nft ruleset (nft -f) in the current namespace; "" on success, else nft's words.
std::string loadRules(const std::string& dir, const std::string& rules);

// Takes CAP_NET_ADMIN out of this process's effective set, so its own netlink requests to
// nf_tables are refused. With forChildren it also leaves the bounding, permitted and
// inheritable sets, so the programs it starts (nft) are refused as well; without, a
// program it starts as root gets it back. False when the change failed.
bool dropNetAdmin(bool forChildren);

}  // namespace qv::test
