#include "metrics/kmsg.h"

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

// Nothing files events yet (the device is not followed), so every drain is empty.
KernelDrain KmsgReader::drain() { return {}; }

KmsgReader& kernelLog() {
  // Never destroyed: the watcher's thread may outlive every other object.
  static KmsgReader* reader = new KmsgReader();
  return *reader;
}

// The device is not followed yet: the watcher stays silent.
void startKmsg() {}

}  // namespace qv::metrics
