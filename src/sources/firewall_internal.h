// The two ways the firewall command reads the counters, and the decoding of the nft
// program's answer, named here for the tests.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/run.h"
#include "sources/firewall.h"

namespace qv::sources {

// Every counter object of every table of every family in the current network namespace,
// over netlink. Fails with the netlink step's error ("netlink socket: …", "listing tables:
// …"), or "objects of <table>: <cause>" for one table's objects.
Result<FirewallCounters> collectNetlink();

// `nft -j list counters`, run under ctx through run (qv::run in the agent: found on the
// search path). Nothing without error when there is no nft program (run's kNotFound) or it
// lists no counter; its failure to start, a non-zero exit status, the end of ctx or an
// answer that does not decode is the error.
Result<std::optional<FirewallCounters>> collectBinary(const Context& ctx, const Runner& run);

// collectFirewall once netlink gave netlink: those counters, or, when it failed, the nft
// program's through run.
Result<std::optional<FirewallCounters>> collectFirewallFrom(const Context& ctx,
                                                            Result<FirewallCounters> netlink,
                                                            const Runner& run);

// The counters of nft's JSON answer: every entry of "nftables" with a "counter" member adds
// its "packets" under "<table>/<name>". Fails on text that is not such a document.
Result<FirewallCounters> decodeNftCounters(std::string_view text);

}  // namespace qv::sources
