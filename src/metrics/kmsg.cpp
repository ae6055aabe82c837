#include "metrics/kmsg.h"

#include <utility>

namespace qv::metrics {

void writeKernelEvent(json::Writer& w, const KernelEvent& e) {
  w.beginObject();
  w.key("kind").string(e.Kind);
  w.key("text").string(e.Text);
  if (e.At != 0) w.key("at").integer(e.At);
  if (e.N != 0) w.key("n").integer(e.N);
  w.endObject();
}

void writeKernelEvents(json::Writer& w, const std::vector<KernelEvent>& events) {
  w.beginArray();
  for (const KernelEvent& e : events) writeKernelEvent(w, e);
  w.endArray();
}

void writeKernelCounts(json::Writer& w, const KernelCounts& counts) {
  w.beginObject();
  for (const auto& [kind, n] : counts) w.key(kind).integer(n);
  w.endObject();
}

KernelLog::KernelLog(HostFs host) : host_(std::move(host)) {}

KernelLog::~KernelLog() { stop(); }

// The device is not followed yet: the watcher stays silent.
void KernelLog::startKmsg() {}

void KernelLog::stop() {}

// Nothing files events yet (the device is not followed), so every drain is empty.
KernelDrain KernelLog::drain() { return {}; }

}  // namespace qv::metrics
