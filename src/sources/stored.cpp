/*
 * Fetches the stored disk text through the given lookup and decodes it, turning missing and
 * undecodable text alike into an empty list.
 */
#include "sources/stored.h"

#include <utility>

#include "spool/spool.h"

namespace qv::sources {

std::vector<hostinfo::Disk> storedDisks(const StoredKey& stored) {
  const std::string text = stored(spool::kKeyDisks);
  if (text.empty()) return {};
  Result<std::vector<hostinfo::Disk>> disks = hostinfo::decodeDisks(text);
  if (!disks.has_value()) return {};
  return std::move(*disks);
}

}  // namespace qv::sources
