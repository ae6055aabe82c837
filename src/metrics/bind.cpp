#include "metrics/bind.h"

namespace qv::metrics {

void writeBindStats(json::Writer& w, const BindStats& b) {
  w.beginObject();
  auto counter = [&](std::string_view key, int64_t v) {
    if (v != 0) w.key(key).integer(v);
  };
  counter("noerror", b.NoError);
  counter("nxdomain", b.NXDomain);
  counter("refused", b.Refused);
  counter("servfail", b.ServFail);
  counter("formerr", b.FormErr);
  counter("queries", b.Queries);
  counter("updates", b.Updates);
  counter("notifies", b.Notifies);
  counter("req_v4", b.ReqV4);
  counter("req_v6", b.ReqV6);
  counter("req_tcp", b.ReqTCP);
  counter("auth_rej", b.AuthRej);
  counter("rec_rej", b.RecRej);
  counter("notify_in", b.NotifyIn);
  counter("notify_rej", b.NotifyRej);
  counter("soa_out", b.SOAOut);
  counter("axfr_req", b.AXFRReq);
  counter("ixfr_req", b.IXFRReq);
  counter("xfr_ok", b.XfrSuccess);
  counter("xfr_fail", b.XfrFail);
  if (!b.Version.empty()) w.key("version").string(b.Version);
  counter("boot", b.BootTS);
  counter("zones", b.Zones);
  w.endObject();
}

std::optional<BindStats> BindReader::bind(timefmt::SysTime /*now*/) { return std::nullopt; }

}  // namespace qv::metrics
