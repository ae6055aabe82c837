// The kernel log watcher: follows /dev/kmsg, keeps the messages that signal hardware or
// system trouble, and hands them to the next sample as "kernel" and "kernel_counts".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"

namespace qv::metrics {

// One kept kernel message.
struct KernelEvent {
  std::string Kind;  // "kind": the rule that matched ("mce", "edac", "oom", ...)
  std::string Text;  // "text": trimmed message, at most 300 bytes plus "…"
  int64_t At = 0;    // "at": Unix seconds when logged, omitted when 0
  int64_t N = 0;     // "n": events of this kind since the previous drain, omitted when 0

  bool operator==(const KernelEvent&) const = default;
};

// Kind → number of events since the previous drain (keys in byte order).
using KernelCounts = std::map<std::string, int64_t>;

void writeKernelEvent(json::Writer& w, const KernelEvent& e);
void writeKernelEvents(json::Writer& w, const std::vector<KernelEvent>& events);
void writeKernelCounts(json::Writer& w, const KernelCounts& counts);

// What gathered since the previous drain; both empty when nothing did.
struct KernelDrain {
  std::vector<KernelEvent> events;
  KernelCounts counts;
};

// The kernel log watcher, one per service: follows the host's /dev/kmsg on a thread of its
// own once started, and keeps what it files for the next drain. Constructing one starts
// nothing, so a collector on a fixture tree never reads the real device.
class KernelLog {
 public:
  explicit KernelLog(HostFs host);
  ~KernelLog();
  KernelLog(const KernelLog&) = delete;
  KernelLog& operator=(const KernelLog&) = delete;

  // Opens the device and starts following it; later calls do nothing. A device that
  // cannot be opened leaves the watcher silent.
  void startKmsg();
  // Ends the following thread, if any, and waits for it.
  void stop();

  // Takes the kept events and the counts and starts afresh. Safe against the watcher.
  KernelDrain drain();

 private:
  HostFs host_;
};

}  // namespace qv::metrics
