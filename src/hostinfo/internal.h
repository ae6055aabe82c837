// The pieces of the host description and of the disk listing that their tests reach.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hostfs.h"
#include "hostinfo/disks.h"

namespace qv::hostinfo {

// The trimmed "model name" of /proc/cpuinfo (the first one), "" when there is none.
std::string readCPUInfo(const HostFs& host);
// (physical cores, logical CPUs); cores falls back to the CPU count when the topology lines
// are missing or claim more cores than CPUs.
std::pair<int64_t, int64_t> cpuTopology(const HostFs& host);
// The per-CPU lines of /proc/stat (cpu0, cpu1, ...), without the aggregate "cpu " line.
std::vector<std::string> coreLines(const HostFs& host);
// "xen", "vm: kvm (QEMU)", "vm: vmware", "vm: hyper-v", "vm (<vendor>)", "bare-metal (<vendor>)"
// or "bare-metal".
std::string virtOf(const HostFs& host);

// The value of the last PRETTY_NAME= line of os-release with its double quotes removed;
// nothing when there is no such line.
std::optional<std::string> prettyName(std::string_view osRelease);

// The newest kernel among /boot/vmlinuz-* (rescue images left out), "" when none.
std::string latestKernel(const HostFs& host);
// Whether kernel version a is newer than b ("6.1.0-10-amd64" is newer than "6.1.0-9-amd64").
bool kernelNewer(std::string_view a, std::string_view b);

// The interface of the IPv4 default route in /proc/net/route text, "" when none.
std::string routeIface(std::string_view routeText);
std::string defaultRouteIface(const HostFs& host);
// (default-route interface, its link speed in Mbit/s); the speed is 0 when unknown or
// outside 1 to 8,000,000, the name "" when there is no default route.
std::pair<std::string, int64_t> linkSpeed(const HostFs& host);

// Whole °C of the disk's hwmon sensor (millidegrees in the file), 0 when there is none.
int32_t diskTemp(const HostFs& host, std::string_view name);
// Runs smartctl for the disk and fills its SMART fields, or its note.
void readSMART(Disk& disk, const SmartOptions& options = {});
// Fills the SMART fields from smartctl's JSON answer, or sets the note when the answer is
// empty or cannot be read.
void applySmartAnswer(Disk& disk, std::string_view answer);

}  // namespace qv::hostinfo
