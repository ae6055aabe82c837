// Filesystems, for the "mounts" key of a sample: the counted ones of the mount table with
// their sizes.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hostfs.h"
#include "base/json.h"

namespace qv::metrics {

struct Mount {
  std::string Path;         // "path"
  int64_t Total = 0;        // "total"
  int64_t Used = 0;         // "used"
  int64_t InodesUsed = 0;   // "inodes_used" (omitted when 0)
  int64_t InodesTotal = 0;  // "inodes_total" (omitted when 0)
};

// Real filesystems of the eight counted types, at most 32, in /proc/mounts order, each
// filesystem once. Never fails: an empty list when nothing qualifies.
std::vector<Mount> readMounts(const HostFs& host);
void writeMounts(json::Writer& w, const std::vector<Mount>& mounts);

// Returns the statfs result for a mount point (as /proc/mounts writes it, octal escapes
// already undone), or nothing when the call fails.
using StatFsFn = std::function<std::optional<struct statfs>(std::string_view)>;

// A mount point of a counted type as /proc/mounts lists it (the record's path), and the path
// statfs is asked about (its octal escapes undone).
struct MountPoint {
  std::string listed;
  std::string path;
};
// The mount points of the counted types in the text of /proc/mounts, in its order, each once.
std::vector<MountPoint> mountPoints(std::string_view text);
// The records for those mount points: statFs is asked about each in order, once, until 32
// filesystems are found; a point whose statfs fails, or whose filesystem was already found,
// is skipped.
std::vector<Mount> mountsOf(const std::vector<MountPoint>& points, const StatFsFn& statFs);

// The records readMounts builds from the text of /proc/mounts, with statfs answered by
// statFs. Never fails: lines that do not qualify or whose statfs fails are skipped.
std::vector<Mount> mountsFrom(std::string_view text, const StatFsFn& statFs);

// A mount point as /proc/mounts writes it, with its octal escapes (\040 for a blank,
// \011, \012, \134) turned back into the bytes they stand for.
std::string unescapeMountPath(std::string_view path);

}  // namespace qv::metrics
