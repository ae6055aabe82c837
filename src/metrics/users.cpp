#include "metrics/users.h"

#include <utility>

namespace qv::metrics {

void writeUserUsage(json::Writer& w, const UserUsage& u) {
  w.beginObject();
  w.key("name").string(u.Name);
  w.key("uid").integer(u.UID);
  w.key("cpu").integer(u.CPU);
  w.key("rss").integer(u.RSS);
  if (u.Mem != 0) w.key("mem").integer(u.Mem);
  w.key("n").integer(u.N);
  w.endObject();
}

void writeUsers(json::Writer& w, const std::vector<UserUsage>& users) {
  w.beginArray();
  for (const UserUsage& u : users) writeUserUsage(w, u);
  w.endArray();
}

ProcessWalker::ProcessWalker(HostFs host) : host_(std::move(host)) {}

// The pass over the process table is not built yet: no owner is reported, which leaves
// "users" out of every sample.
std::vector<UserUsage> ProcessWalker::sampleUsers(timefmt::SysTime /*now*/) { return {}; }

}  // namespace qv::metrics
