// Feeds arbitrary bytes to the two readers of smartctl's world: the answer of
// `smartctl -j` for one disk, and the stored list of disks read back from the state
// database. A disk filled from any answer encodes to a list that reads back to the same
// encoding, and so does any stored list that reads at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hostinfo/disks.h"
#include "hostinfo/internal.h"

namespace {

// encodeDisks(decodeDisks(text)) read back once more must give the same text.
void checkRoundTrip(const std::vector<qv::hostinfo::Disk>& disks) {
  const std::string once = qv::hostinfo::encodeDisks(disks);
  const qv::Result<std::vector<qv::hostinfo::Disk>> back = qv::hostinfo::decodeDisks(once);
  if (!back || qv::hostinfo::encodeDisks(*back) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  qv::hostinfo::Disk disk;
  disk.Name = "sda";
  disk.Bytes = 1;
  qv::hostinfo::applySmartAnswer(disk, text);
  if (disk.Health != "passed" && disk.Health != "failing" && disk.Health != "unknown" &&
      !disk.Health.empty()) {
    std::abort();
  }
  checkRoundTrip({disk});

  if (const qv::Result<std::vector<qv::hostinfo::Disk>> stored = qv::hostinfo::decodeDisks(text);
      stored) {
    checkRoundTrip(*stored);
  }
  return 0;
}
