// What the one-shot commands left in the state database for the service: the sources and
// the host description read it back through one function.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hostinfo/disks.h"

namespace qv::sources {

// The value the state database holds under a key ("disks", "sites"), "" when none: the
// service asks its open Spool, the sample command peeks at the file without writing.
using StoredKey = std::function<std::string(std::string_view key)>;

// The disks the last inventory run stored under "disks"; none when nothing is stored or the
// stored text is not a list of disk records.
std::vector<hostinfo::Disk> storedDisks(const StoredKey& stored);

}  // namespace qv::sources
