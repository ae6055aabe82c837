// The two ways the firewall command reads the counters, and the decoding of the nft
// program's answer, named here for the tests.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sources/firewall.h"

namespace qv::sources {

// Every counter object of every table of every family in the current network namespace,
// over netlink. Fails with the netlink step's error ("netlink socket: …", "listing tables:
// …"), or "objects of <table>: <cause>" for one table's objects.
Result<FirewallCounters> collectNetlink();

// `nft -j list counters`, found on the search path and run under ctx. Nothing without error
// when there is no nft program or it lists no counter; its failure to start, a non-zero
// exit status, the end of ctx or an answer that does not decode is the error.
Result<std::optional<FirewallCounters>> collectBinary(const Context& ctx);

// The counters of nft's JSON answer: every entry of "nftables" with a "counter" member adds
// its "packets" under "<table>/<name>". Fails on text that is not such a document.
Result<FirewallCounters> decodeNftCounters(std::string_view text);

}  // namespace qv::sources
