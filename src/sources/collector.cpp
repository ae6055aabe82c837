/*
 * Reads a host's pseudo-files and reduces them to one Sample per call, with a JSON string for the
 * parts of variable length. Construction sets the first CPU, network and disk base; a sample
 * subtracts the stored counters from fresh ones, then stores the fresh ones as the next base. The
 * TCP and error counters get their base from the first sample instead. The held files share
 * buffer_, so a text has to be parsed before the next read replaces it. As buffer_ and the stored
 * counters change without a lock, calls on one Collector must not overlap.
 */
#include "sources/collector.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "metrics/parsers.h"

namespace qv::sources {

// The collector puts the per-sample readers together.
using namespace metrics;  // NOLINT(google-build-using-namespace)

namespace {

// Per second, rounded: d / seconds + 0.5 truncated; 0 when the counter went backwards.
int32_t perSecond(int64_t current, int64_t previous, double seconds) {
  const int64_t d = subSat(current, previous);
  if (d < 0) return 0;
  // A growth of 45 in 30 s is 1.5 + 0.5 = 2; one of 10 is 0.83 and truncates to 0. The caller must
  // pass a positive number of seconds, so sample() puts 1 where no time has passed.
  return truncTo32(static_cast<double>(d) / seconds + 0.5);
}

// The memory values of /proc/meminfo that a sample uses, in bytes.
struct Memory {
  int64_t total = 0;
  int64_t available = 0;
  int64_t free = 0;
  int64_t buffers = 0;
  int64_t cached = 0;
  int64_t sReclaimable = 0;
  int64_t shmem = 0;
  int64_t swapTotal = 0;
  int64_t swapFree = 0;
};

Memory parseMemory(std::string_view text) {
  Memory m;
  scanMeminfo(text, [&](std::string_view name, int64_t bytes) {
    if (name == "MemTotal") {
      m.total = bytes;
    } else if (name == "MemAvailable") {
      m.available = bytes;
    } else if (name == "MemFree") {
      m.free = bytes;
    } else if (name == "Buffers") {
      m.buffers = bytes;
    } else if (name == "Cached") {
      m.cached = bytes;
    } else if (name == "SReclaimable") {
      m.sReclaimable = bytes;
    } else if (name == "Shmem") {
      m.shmem = bytes;
    } else if (name == "SwapTotal") {
      m.swapTotal = bytes;
    } else if (name == "SwapFree") {
      m.swapFree = bytes;
    }
  });
  return m;
}

}  // namespace

Collector::Collector(HostFs host, CollectorInputs inputs)
    : Collector(
          std::move(host), inputs,
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
          std::chrono::steady_clock::now()) {}

// Members are built in the order of their declaration, so host_ exists before the held files and
// clocks_ that take it. They must use host_ and not host, which has been moved from by then.
Collector::Collector(HostFs host, CollectorInputs inputs, timefmt::SysTime now,
                     SteadyTime steadyNow)
    : host_(std::move(host)),
      stat_(host_, kStatPath),
      loadavg_(host_, kLoadavgPath),
      meminfo_(host_, kMeminfoPath),
      netDev_(host_, kNetDevPath),
      diskstats_(host_, kDiskstatsPath),
      psiCpu_(host_, kPressureCpuPath),
      psiMemory_(host_, kPressureMemoryPath),
      psiIo_(host_, kPressureIoPath),
      fileNr_(host_, kFileNrPath),
      cpuinfo_(host_, kCpuinfoPath),
      sockstat_(host_, kSockstatPath),
      sockstat6_(host_, kSockstat6Path),
      snmp_(host_, kSnmpPath),
      netstat_(host_, kNetstatPath),
      mounts_(host_, kMountsPath),
      bootId_(host_, kBootIdPath),
      mdstat_(host_, kMdstatPath),
      uptime_(host_, kUptimePath),
      inputs_(inputs),
      clocks_(host_) {
  prime(now, steadyNow);
}

// A /proc/stat that cannot be read now gives a base of 0, and the next CPU share then covers the
// time since boot: 250 busy, 700 idle and 50 iowait ticks yield 250 thousandths.
void Collector::prime(timefmt::SysTime now, SteadyTime steadyNow) {
  prevAt_ = {now, steadyNow};
  stat_.readInto(buffer_);
  prevCPU_ = parseCPU(buffer_);
  netDev_.readInto(buffer_);
  const NetDev dev = parseNetDev(buffer_);
  prevNet_ = {dev.rxBytes, dev.txBytes};
  diskstats_.readInto(buffer_);
  prevDisk_ = parseDisk(buffer_);
  primed_ = true;
}

protocol::Sample Collector::sample(timefmt::SysTime now) {
  return sample(now, std::chrono::steady_clock::now());
}

protocol::Sample Collector::sample(timefmt::SysTime now, SteadyTime steadyNow) {
  protocol::Sample s;
  s.TS = now;

  // CPU shares. /proc/stat also holds the task states read further down.
  stat_.readInto(buffer_);
  const CpuTimes cpu = parseCPU(buffer_);
  const TaskStates tasks = parseProcsState(buffer_);
  if (primed_) {
    const int64_t total = subSat(cpu.total, prevCPU_.total);
    const int64_t idle = subSat(cpu.idle, prevCPU_.idle);
    const int64_t iowait = subSat(cpu.iowait, prevCPU_.iowait);
    // No new ticks, or a total that fell, leaves both shares at 0 and keeps the division away from
    // zero.
    if (total > 0) {
      // Waiting for I/O counts as neither busy nor idle. Of 1000 new ticks with 700 idle and 100
      // iowait, 200 are busy, which gives CPU 200 and IOWait 100, both in thousandths.
      const int64_t busy = subSat(subSat(total, idle), iowait);
      // Multiplying before the integer division keeps the thousandths: 1 busy tick of 3 is 1000 /
      // 3 = 333, where 1 / 3 would be 0.
      s.CPU = clamp32(mulSat(busy, 1000) / total);
      s.IOWait = clamp32(mulSat(iowait, 1000) / total);
    }
  }

  loadavg_.readInto(buffer_);
  // The four values come together or not at all: a line that parseLoad rejects leaves the loads
  // and the process count at 0.
  if (auto load = parseLoad(buffer_)) {
    s.Load1 = load->load1;
    s.Load5 = load->load5;
    s.Load15 = load->load15;
    s.Procs = load->procs;
  }

  s.TempC = readTemp(host_);

  meminfo_.readInto(buffer_);
  const Memory mem = parseMemory(buffer_);
  s.MemTotal = mem.total;
  s.MemAvail = mem.available;
  s.MemUsed = subSat(mem.total, mem.available);
  s.MemFree = mem.free;
  s.MemBuffers = mem.buffers;
  // The kernel counts shared memory inside Cached, so it is taken off. It can exceed the other
  // two: 100 + 20 - 150 would be -30 and becomes 0.
  s.MemCached = std::max<int64_t>(0, subSat(addSat(mem.cached, mem.sReclaimable), mem.shmem));
  s.SwapTotal = mem.swapTotal;
  s.SwapUsed = subSat(mem.swapTotal, mem.swapFree);

  // /proc/net/dev also feeds the error and drop counters further down.
  netDev_.readInto(buffer_);
  const NetDev dev = parseNetDev(buffer_);
  const std::array<int64_t, 2> net{dev.rxBytes, dev.txBytes};
  diskstats_.readInto(buffer_);
  const std::array<int64_t, 3> disk = parseDisk(buffer_);

  const double elapsed = std::chrono::duration<double>(steadyNow - prevAt_.steady).count();
  // With no steady time passed, or a reading behind the last one, the rates and DiskBusy stay at
  // 0; this also guards the divisions.
  if (primed_ && elapsed > 0) {
    auto rate = [&](int64_t current, int64_t previous) {
      return truncTo64(static_cast<double>(subSat(current, previous)) / elapsed);
    };
    s.NetRx = rate(net[0], prevNet_[0]);
    s.NetTx = rate(net[1], prevNet_[1]);
    s.DiskRead = rate(disk[0], prevDisk_[0]);
    s.DiskWrite = rate(disk[1], prevDisk_[1]);
    // disk[2] counts busy milliseconds and 1000 * elapsed is the interval in the same unit, so 500
    // ms in 2 s is 0.25 and is stored as 250 thousandths. A count ahead of the clock, 2500 ms in 2
    // s, is cut to 1000.
    const double busy = static_cast<double>(subSat(disk[2], prevDisk_[2])) / (1000 * elapsed);
    if (busy >= 0) s.DiskBusy = static_cast<int32_t>(std::min(busy * 1000, 1000.0));
    // One negative rate discards the interval for network and disk together, even the rates that
    // look normal.
    if (s.NetRx < 0 || s.NetTx < 0 || s.DiskRead < 0 || s.DiskWrite < 0) {
      // A counter went backwards (an interface or disk vanished, a counter was reset).
      s.NetRx = s.NetTx = s.DiskRead = s.DiskWrite = 0;
      s.DiskBusy = 0;
    }
  }
  // The base moves on even when the rates were discarded. After a fall from 12000 to 500 bytes the
  // next interval starts at 500, so a reading of 1500 one second later gives 1000 again.
  prevAt_ = {now, steadyNow};
  prevCPU_ = cpu;
  prevNet_ = net;
  prevDisk_ = disk;

  psiCpu_.readInto(buffer_);
  if (Pressure p = parsePSI(buffer_); p.found) {
    s.PSICPUSome = p.some;
    s.PSICPUFull = p.full;
  }
  psiMemory_.readInto(buffer_);
  if (Pressure p = parsePSI(buffer_); p.found) {
    s.PSIMemSome = p.some;
    s.PSIMemFull = p.full;
  }
  psiIo_.readInto(buffer_);
  if (Pressure p = parsePSI(buffer_); p.found) {
    s.PSIIOSome = p.some;
    s.PSIIOFull = p.full;
  }

  s.ProcsRunning = tasks.running;
  s.ProcsBlocked = tasks.blocked;
  fileNr_.readInto(buffer_);
  const FileHandles fds = parseFileNr(buffer_);
  s.FDsUsed = fds.used;
  s.FDsMax = fds.max;

  // /proc/cpuinfo's clock is only the fallback: on a host of hundreds of CPUs the kernel
  // formats hundreds of kilobytes for it, so it is read only when cpufreq gave no clock.
  Freqs clocks = clocks_.read(steadyNow);
  // A mean of 0 stands for no usable cpufreq clock. The fallback gives one figure for the host, so
  // CPUMHzMin stays 0.
  if (clocks.mean > 0) {
    s.CPUMHz = clocks.mean;
    s.CPUMHzMin = clocks.lowest;
  } else {
    cpuinfo_.readInto(buffer_);
    s.CPUMHz = parseMHz(buffer_);
  }

  sockstat_.readInto(buffer_);
  s.TCP4 = parseSockstat(buffer_, pageSize());
  sockstat6_.readInto(buffer_);
  s.TCP6 = parseSockstat(buffer_, pageSize());

  // dev comes from the read above, so bytes, errors and drops belong to one moment. buffer_ is
  // lent as scratch space, and its text must not be relied on afterwards.
  const Counters c = readCounters(host_, dev, snmp_, netstat_, buffer_);
  s.ECCCorrected = c.ECCCorrected;
  s.ECCUncorrected = c.ECCUncorrected;
  if (haveCounters_) {
    // Unlike the byte rates, these are kept when no time has passed and divided by one second: a
    // growth of 9 gives 9.
    const double t = elapsed > 0 ? elapsed : 1;
    const Counters& p = prevCounters_;
    s.TCPRetrans = perSecond(c.Retrans, p.Retrans, t);
    s.TCPActiveOpens = perSecond(c.ActiveOpens, p.ActiveOpens, t);
    s.TCPPassiveOpens = perSecond(c.PassiveOpens, p.PassiveOpens, t);
    s.TCPAttemptFails = perSecond(c.AttemptFails, p.AttemptFails, t);
    s.ListenOverflows = perSecond(c.ListenOverflows, p.ListenOverflows, t);
    s.ListenDrops = perSecond(c.ListenDrops, p.ListenDrops, t);
    s.NetErrs = perSecond(addSat(c.NetErrIn, c.NetErrOut), addSat(p.NetErrIn, p.NetErrOut), t);
    s.NetDrops = perSecond(addSat(c.NetDropIn, c.NetDropOut), addSat(p.NetDropIn, p.NetDropOut), t);
  }
  prevCounters_ = c;
  haveCounters_ = true;

  s.Extra = extra({now, steadyNow}, clocks.cores);
  return s;
}

// The readings are collected before the first key is written. A section without data leaves its
// key out, except mounts, which is written even as an empty list.
std::string Collector::extra(const Instant& at, const std::vector<int32_t>& cores) {
  const timefmt::SysTime now = at.wall;
  // Gathered in this order; written below with the keys in byte order.
  mounts_.readInto(buffer_);
  const std::vector<Mount> mounts =
      inputs_.mountWatch
          ? inputs_.mountWatch->mountsFrom(buffer_)
          : mountsFrom(buffer_, [this](std::string_view path) { return host_.statFs(path); });
  const std::map<std::string, int32_t> sensors =
      inputs_.storedDiskTemps ? inputs_.storedDiskTemps->temps(host_, at.steady)
                              : temps(host_, nullptr, at.steady);
  const std::vector<Watchdog> dogs = watchdogs(host_);
  const KernelDrain kernel = inputs_.kernelLog ? inputs_.kernelLog->drain() : KernelDrain{};
  bootId_.readInto(buffer_);
  // Copied into a string of its own because the next read replaces the text in buffer_.
  const std::string boot(text::trim(buffer_));
  const std::optional<BindStats> dns =
      inputs_.bindReader ? inputs_.bindReader->bind(now, at.steady) : std::optional<BindStats>();
  const std::shared_ptr<const FirewallCounters> nft =
      inputs_.firewallFile ? inputs_.firewallFile->firewall(now) : nullptr;
  mdstat_.readInto(buffer_);
  const std::vector<Array> arrays = parseMdstat(buffer_);
  const std::vector<UserUsage> users = inputs_.processWalker
                                           ? inputs_.processWalker->sampleUsers(now, at.steady)
                                           : std::vector<UserUsage>();
  const std::vector<SiteTraffic> sites =
      inputs_.logFollower ? inputs_.logFollower->siteTraffic(now, at.steady) : std::vector<SiteTraffic>();
  const std::optional<ServicesPass> units = inputs_.serviceWatch
                                                ? inputs_.serviceWatch->services(now, at.steady)
                                                : std::optional<ServicesPass>();
  const std::optional<MailQueueCount> mail =
      inputs_.mailQueue ? inputs_.mailQueue->mail(now, at.steady) : std::optional<MailQueueCount>();
  std::optional<std::vector<CertEntry>> certs;
  if (inputs_.certs) certs = inputs_.certs->certs(now, at.steady);
  uptime_.readInto(buffer_);
  const std::optional<int64_t> uptime = parseUptime(buffer_);

  std::string out;
  out.reserve(1024);  // most hosts' objects fit: one allocation instead of a doubling series
  json::Writer w(out);
  w.beginObject();
  if (dns) writeBindStats(w.key("bind"), *dns);
  w.nonEmpty("boot_id", boot);
  if (certs && !certs->empty()) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    sortCerts(*certs, seconds);
    writeCerts(w.key("certs"), *certs, seconds);
  }
  if (!cores.empty()) {
    w.key("cores").beginArray();
    for (int32_t mhz : cores) w.integer(mhz);
    w.endArray();
  }
  if (!kernel.events.empty()) {
    writeKernelEvents(w.key("kernel"), kernel.events);
    writeKernelCounts(w.key("kernel_counts"), kernel.counts);
  }
  if (mail) writeMail(w.key("mail"), *mail);
  writeMounts(w.key("mounts"), mounts);
  if (nft && !nft->empty()) writeFirewallCounters(w.key("nft"), *nft);
  if (!arrays.empty()) writeArrays(w.key("raid"), arrays);
  if (!sites.empty()) writeSites(w.key("sites"), sites);
  // One pass feeds two keys, each with its own check: failed units can be reported while services
  // is empty, and the other way round.
  if (units && !units->services.empty()) writeServices(w.key("services"), units->services);
  if (!sensors.empty()) {
    w.key("temps").beginObject();
    for (const auto& [name, celsius] : sensors) w.key(name).integer(celsius);
    w.endObject();
  }
  if (units && !units->unitsFailed.empty())
    writeUnitsFailed(w.key("units_failed"), units->unitsFailed);
  // Tests for presence and not for value: an uptime of 0 is still written.
  if (uptime) w.key("uptime").integer(*uptime);
  if (!users.empty()) writeUsers(w.key("users"), users);
  if (!dogs.empty()) writeWatchdogs(w.key("watchdogs"), dogs);
  w.endObject();
  return out;
}

}  // namespace qv::sources
