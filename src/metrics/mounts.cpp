// "mounts": the real filesystems of the host with their size and use.
#include "metrics/mounts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "base/text.h"
#include "metrics/parsers.h"

namespace qv::metrics {

namespace {

// The cap applies to records kept, not to table lines: mountsOf checks it after each push, so bind
// mounts and failed statfs calls take no place.
constexpr size_t kMaxMounts = 32;

// The match is exact and case-sensitive, so "ext4dev" and "EXT4" are not counted, nor is the empty
// type of a line that is too short.
bool countedType(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kTypes = {"ext4",  "ext3", "ext2", "xfs",
                                                             "btrfs", "zfs",  "vfat", "f2fs"};
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// a × b in 64 bits, held at the largest signed value instead of wrapping.
int64_t product(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  // The builtin catches products beyond 64 unsigned bits; the second test catches those from 2^63
  // up, which would turn negative in the cast below.
  if (__builtin_mul_overflow(a, b, &p) || p > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(p);
}

int64_t clampSigned(uint64_t v) {
  return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                           : static_cast<int64_t>(v);
}

std::pair<int32_t, int32_t> fsidOf(const struct statfs& st) {
  static_assert(sizeof(st.f_fsid) == 2 * sizeof(int32_t));
  int32_t words[2];
  // Copied as raw bytes because the member names inside fsid_t are private to the C library. Both
  // words together identify a filesystem: {1, 2} and {2, 1} are different ones.
  std::memcpy(words, &st.f_fsid, sizeof words);
  return {words[0], words[1]};
}

Mount mountOf(std::string_view path, const struct statfs& st) {
  Mount m;
  m.Path = std::string(path);
  // f_bsize is signed; a negative value cast directly would become a huge block size, so it counts
  // as 0 and both sizes come out 0.
  const uint64_t bsize = st.f_bsize > 0 ? static_cast<uint64_t>(st.f_bsize) : 0;
  const uint64_t blocks = st.f_blocks;
  const uint64_t freeBlocks = st.f_bfree;
  m.Total = product(bsize, blocks);
  // With 1000 blocks of 4096 bytes and 250 free, 750 × 4096 = 3072000 bytes are used. The
  // comparison keeps the unsigned subtraction from wrapping when more blocks are free than exist.
  m.Used = blocks > freeBlocks ? product(bsize, blocks - freeBlocks) : 0;
  const uint64_t files = st.f_files;
  const uint64_t freeFiles = st.f_ffree;
  // Some filesystems, btrfs among them, report no inodes; both fields then stay 0 and writeMounts
  // leaves them out.
  if (files > 0) {
    m.InodesTotal = clampSigned(files);
    m.InodesUsed = files > freeFiles ? clampSigned(files - freeFiles) : 0;
  }
  return m;
}

int octalDigit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

}  // namespace

std::string unescapeMountPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 3 < path.size()) {
      const int a = octalDigit(path[i + 1]);
      const int b = octalDigit(path[i + 2]);
      const int c = octalDigit(path[i + 3]);
      // A first digit above 3 would not fit a byte: \377 is 255, \400 would be 256. \040 gives 0 ×
      // 64 + 4 × 8 + 0 = 32, a blank. Anything else is copied through unchanged, backslash
      // included.
      if (a >= 0 && a <= 3 && b >= 0 && c >= 0) {
        out.push_back(static_cast<char>(a * 64 + b * 8 + c));
        i += 3;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

std::vector<MountPoint> mountPoints(std::string_view text) {
  std::vector<MountPoint> out;
  // Holds views into text, which outlives this call.
  std::set<std::string_view> seen;
  text::eachLine(text, [&](std::string_view line) {
    // Device, mount point, type; the options that follow can be long and are not needed.
    text::nextField(line);
    const std::string_view point = text::nextField(line);
    // Tested before the point is remembered, so a line of an uncounted type does not block a later
    // counted one on the same mount point.
    if (!countedType(text::nextField(line))) return;
    // A mount point is tried once, even when its statfs fails.
    if (!seen.insert(point).second) return;
    out.push_back({std::string(point), point.find('\\') == std::string_view::npos
                                           ? std::string(point)
                                           : unescapeMountPath(point)});
  });
  return out;
}

std::vector<Mount> mountsOf(const std::vector<MountPoint>& points, const StatFsFn& statFs) {
  std::vector<Mount> out;
  std::set<std::pair<int32_t, int32_t>> idsSeen;
  for (const MountPoint& p : points) {
    const std::optional<struct statfs> st = statFs(p.path);
    // A failed call is skipped before its result is dereferenced and leaves no identifier behind.
    // For a filesystem mounted several times, the first point that answers gives the record its
    // path.
    if (!st || !idsSeen.insert(fsidOf(*st)).second) continue;
    out.push_back(mountOf(p.listed, *st));
    if (out.size() >= kMaxMounts) break;
  }
  return out;
}

std::vector<Mount> mountsFrom(std::string_view text, const StatFsFn& statFs) {
  return mountsOf(mountPoints(text), statFs);
}

std::vector<Mount> readMounts(const HostFs& host) {
  const std::string text = host.readFile(kMountsPath);
  return mountsFrom(text, [&host](std::string_view path) { return host.statFs(path); });
}

void writeMounts(json::Writer& w, const std::vector<Mount>& mounts) {
  w.beginArray();
  for (const Mount& m : mounts) {
    w.beginObject();
    w.key("path").string(m.Path);
    w.key("total").integer(m.Total);
    w.key("used").integer(m.Used);
    w.nonZero("inodes_used", m.InodesUsed);
    w.nonZero("inodes_total", m.InodesTotal);
    w.endObject();
  }
  w.endArray();
}

}  // namespace qv::metrics
