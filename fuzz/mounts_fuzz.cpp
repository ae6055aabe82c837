// Feeds arbitrary bytes to the reading of the mount table (/proc/mounts), with a statfs
// whose answer (filesystem id, sizes, even failure) follows from the path asked: at most 32
// records, each with a path, none twice, used space between 0 and the total and inodes
// likewise; and unescaping a path never makes it longer.
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "metrics/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qv::metrics::StatFsFn statFs = [](std::string_view path) -> std::optional<struct statfs> {
    const uint64_t h = std::hash<std::string_view>()(path);
    if (h % 7 == 0) return std::nullopt;
    struct statfs st {};
    const int32_t fsid[2] = {static_cast<int32_t>(h % 5), static_cast<int32_t>(h >> 40)};
    std::memcpy(&st.f_fsid, fsid, sizeof fsid);
    st.f_bsize = static_cast<long>(h % 3 == 0 ? (h >> 8) : 4096);
    st.f_blocks = h >> 3;
    st.f_bfree = h >> (h % 11);
    st.f_files = h % 13 == 0 ? 0 : h >> 20;
    st.f_ffree = h >> (h % 17);
    return st;
  };
  const std::vector<qv::metrics::Mount> mounts = qv::metrics::mountsFrom(text, statFs);
  if (mounts.size() > 32) std::abort();
  std::set<std::string> paths;
  for (const qv::metrics::Mount& m : mounts) {
    if (m.Path.empty() || !paths.insert(m.Path).second) std::abort();
    if (m.Used > m.Total || m.Used < 0) std::abort();
    if (m.InodesUsed > m.InodesTotal || m.InodesUsed < 0) std::abort();
  }
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (qv::metrics::unescapeMountPath(word).size() > word.size()) std::abort();
    start = end + 1;
  }
  return 0;
}
