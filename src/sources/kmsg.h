// The kernel log watcher: follows /dev/kmsg, keeps the messages that signal hardware or
// system trouble, and hands them to the next sample as "kernel" and "kernel_counts".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/hostfs.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qv::sources {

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
  // The wall-clock time, which dates each event (the device gives time since boot).
  using WallClock = std::function<timefmt::SysTime()>;

  explicit KernelLog(HostFs host, WallClock wallNow = systemWallClock());
  ~KernelLog();
  KernelLog(const KernelLog&) = delete;
  KernelLog& operator=(const KernelLog&) = delete;

  // Opens the device, positions it at its end (only records logged from now on are read)
  // and starts following it; later calls do nothing. A device that cannot be opened or
  // positioned leaves the watcher silent for good.
  void startKmsg();
  // Ends the following thread, if any, and waits for it; it never blocks for long.
  void stop();

  // Classifies one record of the device ("6,1201,5000000,-;message\n" and continuation
  // lines) and files it when it matches a kind. Safe against drain.
  void take(std::string_view record);

  // Takes the kept events (each with its kind's count as "n") and the counts, and starts
  // afresh; both empty when nothing was filed since the previous drain. Only swaps under
  // the lock, so it never waits for the device.
  KernelDrain drain();

  // The device could not be opened or positioned at its end.
  bool broken() const { return broken_; }

  static WallClock systemWallClock();

 private:
  // The watcher thread: one record per read until stop().
  void follow();
  // Takes each record of one read: the device hands out one, a regular file standing in
  // for it (tests) as many as it holds.
  void takeEach(std::string_view read);
  // Waits up to the given time for stop(); true when stop() was called.
  bool stopWithin(int milliseconds) const;

  HostFs host_;
  WallClock wallNow_;
  std::mutex mu_;  // guards events_ and counts_
  std::vector<KernelEvent> events_;
  KernelCounts counts_;
  Fd f_;     // the device, open while following
  Fd wake_;  // eventfd that stop() signals
  bool started_ = false;
  bool broken_ = false;
  std::thread thread_;
};

}  // namespace qv::sources
