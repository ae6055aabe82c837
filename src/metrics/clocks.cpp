// CPU clocks (/proc/cpuinfo, cpufreq) and temperatures (thermal zones, hwmon chips, and the
// disk temperatures that the inventory command last stored).
#include "metrics/clocks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "metrics/parsers.h"

namespace qv::metrics {

namespace {

// substr() stops at the end of s, so a text shorter than the prefix compares unequal and needs no
// length check.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Trailing slashes are ignored: "a/b/" gives "b", and "" or "/" give an empty view. The result
// points into the argument and must not outlive it.
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The mean over all "cpu MHz" lines, cut to a whole number: 1000.5 and 2000 give 1500. Without a
// usable line the result is 0.
int32_t parseMHz(std::string_view cpuinfo) {
  double sum = 0;
  int64_t count = 0;
  text::eachLine(cpuinfo, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The kernel pads the key with a tab before the colon, so the comparison needs the trimmed
    // text.
    if (text::trim(line.substr(0, colon)) != "cpu MHz") return;
    const std::optional<double> v = text::parseDouble(text::trim(line.substr(colon + 1)));
    if (!v || !std::isfinite(*v)) return;
    sum += *v;
    ++count;
  });
  if (count == 0) return 0;
  // Finite values can still add up to infinity. The range test after this is written as a negation
  // so that NaN fails it too; converting either to int32_t would be undefined.
  const double mean = std::trunc(sum / static_cast<double>(count));
  // A mean beyond what the field holds is garbage, not a clock.
  if (!(mean >= std::numeric_limits<int32_t>::min() &&
        mean <= std::numeric_limits<int32_t>::max())) {
    return 0;
  }
  return static_cast<int32_t>(mean);
}

int32_t readMHz(const HostFs& host) { return parseMHz(host.readFile(kCpuinfoPath)); }

// Takes the first path element made of "cpu" and a number: in
// /sys/devices/system/cpu/cpu12/cpufreq the plain "cpu" has no number and is passed over, and
// "cpu12" gives 12. A path without such an element gives 0.
int64_t cpuIndex(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.size() >= 3 && startsWith(element, "cpu")) {
      if (std::optional<int64_t> n = text::parseInt(element.substr(3))) return *n;
    }
    start = end + 1;
  }
  return 0;
}

// For a single reading: the file list is built for this call and thrown away. Repeated readings
// should go through one CpuClocks, which keeps it.
Freqs freqs(const HostFs& host) { return CpuClocks(host).read(std::chrono::steady_clock::now()); }

void CpuClocks::list(SteadyTime now) {
  paths_ = host_.globAll("/sys/devices/system/cpu/cpu[0-9]*/cpufreq/scaling_cur_freq");
  std::vector<std::pair<int64_t, std::string>> order;
  order.reserve(paths_.size());
  // cpuIndex(p) still sees the whole path: std::move is only a cast, and the string is moved
  // inside emplace_back, after both arguments are evaluated.
  for (std::string& p : paths_) order.emplace_back(cpuIndex(p), std::move(p));
  // Sorted by number, because a text order would put cpu10 before cpu2 and the position in cores
  // would not follow the CPU numbers.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  paths_.clear();
  for (auto& [index, path] : order) paths_.push_back(std::move(path));
  relist_.mark(now);
}

bool CpuClocks::readListed(Freqs& out) {
  out = Freqs{};
  out.cores.reserve(paths_.size());
  int64_t sum = 0;
  for (const std::string& path : paths_) {
    // Only a file that is gone makes the list outdated and ends the pass. One that exists but
    // cannot be read is no reason to list again.
    if (!host_.readInto(path, buffer_) && !host_.exists(path)) return false;
    const std::optional<int64_t> khz = text::parseInt(text::trim(buffer_));
    if (!khz || *khz <= 0) continue;
    // The kernel reports kHz; the rest is cut off, so 2399999 becomes 2399.
    const int64_t mhz = *khz / 1000;
    if (mhz > std::numeric_limits<int32_t>::max()) continue;  // not a clock
    const auto m = static_cast<int32_t>(mhz);
    out.cores.push_back(m);
    sum += m;
    if (out.lowest == 0 || out.lowest > m) out.lowest = m;
  }
  // No usable value is still a completed pass, so the caller does not list again on a machine
  // without frequency files.
  if (out.cores.empty()) {
    out = Freqs{};
    return true;
  }
  out.mean = static_cast<int32_t>(sum / static_cast<int64_t>(out.cores.size()));
  return true;
}

Freqs CpuClocks::read(SteadyTime now) {
  if (relist_.due(now)) list(now);
  Freqs out;
  // A listed file has vanished, as when a CPU goes offline. The list is rebuilt once and read
  // again, with no further retry, so a call cannot loop.
  if (!readListed(out)) {
    list(now);
    readListed(out);
  }
  return out;
}

// The hottest sensor in whole degrees: 45678 gives 45. Readings of 150 or more are ignored, and
// since the search starts at 0, a result of 0 means that nothing warmer was found.
int32_t readTemp(const HostFs& host) {
  std::vector<std::string> paths = host.globAll("/sys/class/thermal/thermal_zone*/temp");
  std::vector<std::string> hwmon = host.globAll("/sys/class/hwmon/hwmon*/temp*_input");
  paths.insert(paths.end(), std::make_move_iterator(hwmon.begin()),
               std::make_move_iterator(hwmon.end()));
  int32_t result = 0;
  std::string buffer;
  for (const std::string& p : paths) {
    host.readInto(p, buffer);
    const std::optional<int64_t> milli = text::parseInt(text::trim(buffer));
    if (!milli) continue;
    const int64_t celsius = *milli / 1000;
    if (celsius > result && celsius < 150) result = static_cast<int32_t>(celsius);
  }
  return result;
}

// Gives "3" for temp3_input but nothing for temp1_input, so the first sensor of a chip goes by the
// chip's name alone.
std::string sensorIndex(std::string_view inputPath) {
  std::string_view s = lastElement(inputPath);
  if (startsWith(s, "temp")) s.remove_prefix(4);
  constexpr std::string_view kInput = "_input";
  if (s.size() >= kInput.size() && s.substr(s.size() - kInput.size()) == kInput) {
    s.remove_suffix(kInput.size());
  }
  if (s.empty() || s == "1") return "";
  return std::string(s);
}

// A drive's sensor may be listed under its controller and not its namespace, so nvme0n1 is also
// looked up as nvme0. The last 'n' must come after at least one character behind "nvme"; in plain
// "nvme0" it is the first letter, and there is nothing to cut.
bool watchedByKernel(std::string_view disk, const std::set<std::string, std::less<>>& seen) {
  if (seen.count(disk) > 0) return true;
  if (!startsWith(disk, "nvme")) return false;
  const size_t n = disk.rfind('n');
  if (n == std::string_view::npos || n <= 4) return false;
  return seen.count(disk.substr(0, n)) > 0;
}

SensorReadings readSensors(const HostFs& host) {
  SensorReadings out;
  std::map<std::string, int32_t>& sensors = out.temps;
  std::set<std::string, std::less<>>& seen = out.chips;
  std::string buffer;
  std::string key;
  for (const std::string& chip : host.globAll("/sys/class/hwmon/hwmon*")) {
    host.readInto(chip + "/name", buffer);
    std::string name(text::trim(buffer));
    if (name.empty()) continue;
    // The driver's name is replaced by the device's where that says more. A name with a colon,
    // such as a PCI address, is not used. A block device found below overrides both.
    const std::string link = host.readLink(chip + "/device");
    if (const std::string_view b = lastElement(link);
        !b.empty() && b.find(':') == std::string_view::npos) {
      name = std::string(b);  // coretemp.0, nvme0
    }
    const std::vector<std::string> blocks = host.globAll(chip + "/device/block/*");
    if (!blocks.empty()) name = std::string(lastElement(blocks.front()));  // sda
    // Recorded before any temperature is read, so a chip without a usable value still counts as
    // seen for watchedByKernel().
    seen.insert(name);

    // The matches differ only in their last element, so they come in lexical order.
    for (const std::string& input : host.globAll(chip + "/temp*_input")) {
      host.readInto(input, buffer);
      const std::optional<int64_t> milli = text::parseInt(text::trim(buffer));
      // Thousandths of a degree: zero, negative values and anything above 200 degrees are dropped.
      // A value from 1 to 999 passes and is stored as 0.
      if (!milli || *milli < 1 || *milli > 200000) continue;
      std::string labelPath = input;
      if (const size_t at = labelPath.find("_input"); at != std::string::npos) {
        labelPath.replace(at, 6, "_label");
      }
      host.readInto(labelPath, buffer);
      const std::string_view label = text::trim(buffer);
      key = name;
      if (!label.empty()) {
        key.append(" ").append(label);
      } else if (const std::string index = sensorIndex(input); !index.empty()) {
        key.append(" ").append(index);
      }
      // Two chips with the same name and label share a key, and the one read later wins.
      sensors.insert_or_assign(key, static_cast<int32_t>(*milli / 1000));
    }
  }
  return out;
}

}  // namespace qv::metrics
