// Statistics of the BIND name server (its JSON statistics channel on the loopback address),
// the "bind" key of a sample: running totals as the server reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace qv::metrics {

// Every field is left out of the JSON when it is 0 or empty.
struct BindStats {
  int64_t NoError = 0;     // "noerror"
  int64_t NXDomain = 0;    // "nxdomain"
  int64_t Refused = 0;     // "refused"
  int64_t ServFail = 0;    // "servfail"
  int64_t FormErr = 0;     // "formerr"
  int64_t Queries = 0;     // "queries"
  int64_t Updates = 0;     // "updates"
  int64_t Notifies = 0;    // "notifies"
  int64_t ReqV4 = 0;       // "req_v4"
  int64_t ReqV6 = 0;       // "req_v6"
  int64_t ReqTCP = 0;      // "req_tcp"
  int64_t AuthRej = 0;     // "auth_rej"
  int64_t RecRej = 0;      // "rec_rej"
  int64_t NotifyIn = 0;    // "notify_in"
  int64_t NotifyRej = 0;   // "notify_rej"
  int64_t SOAOut = 0;      // "soa_out"
  int64_t AXFRReq = 0;     // "axfr_req"
  int64_t IXFRReq = 0;     // "ixfr_req"
  int64_t XfrSuccess = 0;  // "xfr_ok"
  int64_t XfrFail = 0;     // "xfr_fail"
  std::string Version;     // "version"
  int64_t BootTS = 0;      // "boot": Unix seconds
  int64_t Zones = 0;       // "zones"

  bool operator==(const BindStats&) const = default;
};

void writeBindStats(json::Writer& w, const BindStats& b);

// The name server's statistics channel on the loopback address, asked at most as often as
// its answers allow; one per service, its cache lives as long as it does.
class BindReader {
 public:
  BindReader() = default;

  // The statistics for the sample at now, or nothing when there is no server to ask (the
  // statistics channel is not read yet, so this is always nothing).
  std::optional<BindStats> bind(timefmt::SysTime now);
};

}  // namespace qv::metrics
