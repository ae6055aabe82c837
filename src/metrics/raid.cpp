// "raid": the software RAID arrays listed in /proc/mdstat.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"
#include "metrics/parsers.h"
#include "metrics/raid.h"

namespace qv::metrics {

namespace {

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A member count of an [n/m] token: a non-negative number that fits the record, else 0.
int32_t countOr0(std::string_view s) {
  const std::optional<int64_t> v = text::parseInt(s);
  if (!v || *v < 0 || *v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(*v);
}

// The array line "md0 : active raid1 sdb1[1] sda1[0]"; f holds at least three fields.
void readArrayLine(const std::vector<std::string_view>& f, Array& a) {
  // Fields 0 and 1 are the name and the colon; the caller has checked that field 2 exists.
  size_t i = 2;
  if (f[i] == "inactive" || f[i] == "active") {
    a.State = std::string(f[i]);
    ++i;
  }
  while (i < f.size() && startsWith(f[i], "(")) ++i;  // (auto-read-only), (read-only)
  // An array line may name no level, as for an inactive array; the field here is then already the
  // first member and is left for the loop below.
  if (i < f.size() && (startsWith(f[i], "raid") || f[i] == "linear" || f[i] == "multipath")) {
    a.Level = std::string(f[i]);
    ++i;
  }
  for (; i < f.size(); ++i) {
    const std::string_view member = f[i];
    const size_t bracket = member.find('[');
    if (bracket != std::string_view::npos && bracket > 0) {
      std::string name(member.substr(0, bracket));
      const size_t flag = member.find("](");
      // Drops the slot number but keeps the flags: "sdb1[1](F)" becomes "sdb1(F)", while "sda1[0]"
      // becomes "sda1".
      if (flag != std::string_view::npos && flag > 0) name.append(member.substr(flag + 1));
      a.Members.push_back(std::move(name));
    } else {
      a.Members.emplace_back(member);
    }
    if (member.find("(F)") != std::string_view::npos) ++a.Failed;
  }
}

// The status lines below an array line: member counts, progress and pending work.
void readStatusLine(const std::vector<std::string_view>& f, Array& a) {
  for (std::string_view field : f) {
    if (field.size() > 2 && field.front() == '[' && field.back() == ']') {
      const std::string_view inner = field.substr(1, field.size() - 2);
      const size_t slash = inner.find('/');
      if (slash == std::string_view::npos) continue;  // [UU_], progress bars
      // "[2/1]" means 2 devices with 1 active, so 1 is missing. More active than devices gives 0,
      // not a negative count.
      a.Devices = countOr0(inner.substr(0, slash));
      a.Active = countOr0(inner.substr(slash + 1));
      a.Missing = a.Devices > a.Active ? a.Devices - a.Active : 0;
    }
  }
  // Looks for three fields in a row, such as "recovery", "=", "12.6%", which set the state to
  // "recovering" and Progress to 12.6. Adding 2 to i, instead of subtracting it from the unsigned
  // size, keeps lines with fewer than two fields from wrapping.
  for (size_t i = 0; i + 2 < f.size(); ++i) {
    const std::string_view word = f[i];
    const char* state = nullptr;
    if (word == "recovery") {
      state = "recovering";
    } else if (word == "resync") {
      state = "resyncing";
    } else if (word == "check") {
      state = "checking";
    } else if (word == "reshape") {
      state = "reshaping";
    }
    if (state == nullptr || f[i + 1] != "=") continue;
    std::string_view percent = f[i + 2];
    if (!percent.empty() && percent.back() == '%') percent.remove_suffix(1);
    const double v = text::doubleOr0(percent);
    a.Progress = std::isfinite(v) ? v : 0;
    a.State = state;
  }
  for (std::string_view field : f) {
    // Written without blanks around "=", these forms are single fields that the loop above does
    // not match. Only "active" is replaced, so a state set by a progress line, or "inactive",
    // stays.
    if ((startsWith(field, "resync=") || startsWith(field, "recovery=")) && a.State == "active") {
      a.State = "queued";  // resync=PENDING, resync=DELAYED
    }
  }
}

}  // namespace

std::vector<Array> parseMdstat(std::string_view text) {
  std::vector<Array> arrays;
  std::vector<std::string_view> f;
  text::eachLine(text, [&](std::string_view line) {
    text::fieldsInto(line, f);
    // Other lines belong to the array last started; those before the first array, such as the list
    // of personalities, are ignored.
    if (f.size() >= 3 && startsWith(f[0], "md") && f[1] == ":") {
      Array& a = arrays.emplace_back();
      a.Name = std::string(f[0]);
      readArrayLine(f, a);
      return;
    }
    if (!arrays.empty()) readStatusLine(f, arrays.back());
  });
  // Has to wait until the whole text is read, since Missing comes from the status lines below each
  // array line. Only a plain "active" turns into "degraded": an array with [2/1] that is being
  // rebuilt stays "recovering".
  for (Array& a : arrays) {
    if (a.State == "active" && (a.Missing > 0 || a.Failed > 0)) a.State = "degraded";
  }
  return arrays;
}

std::vector<Array> raid(const HostFs& host) { return parseMdstat(host.readFile(kMdstatPath)); }

void writeArrays(json::Writer& w, const std::vector<Array>& arrays) {
  w.beginArray();
  for (const Array& a : arrays) {
    w.beginObject();
    w.key("name").string(a.Name);
    w.key("level").string(a.Level);
    w.key("state").string(a.State);
    w.key("devices").integer(a.Devices);
    w.key("active").integer(a.Active);
    w.nonZero("missing", a.Missing);
    w.nonZero("failed", a.Failed);
    // Left out at 0, so an array whose rebuild has just begun shows its state without a progress
    // value.
    if (a.Progress != 0) w.key("progress").number(a.Progress);
    if (!a.Members.empty()) {
      w.key("members").beginArray();
      for (const std::string& m : a.Members) w.string(m);
      w.endArray();
    }
    w.endObject();
  }
  w.endArray();
}

}  // namespace qv::metrics
