// Pieces of the filesystem reader that tests reach directly.
#pragma once

#include <sys/statfs.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/storage.h"

namespace qv::metrics {

// Returns the statfs result for a mount point (as /proc/mounts writes it, octal escapes
// already undone), or nothing when the call fails.
using StatFsFn = std::function<std::optional<struct statfs>(std::string_view)>;

// The records readMounts builds from the text of /proc/mounts, with statfs answered by
// statFs. Never fails: lines that do not qualify or whose statfs fails are skipped.
std::vector<Mount> mountsFrom(std::string_view text, const StatFsFn& statFs);

// A mount point as /proc/mounts writes it, with its octal escapes (\040 for a blank,
// \011, \012, \134) turned back into the bytes they stand for.
std::string unescapeMountPath(std::string_view path);

}  // namespace qv::metrics
