// HeldFile: one of the kernel's files that a reader reads every second (/proc/stat,
// /proc/net/dev, ...), opened once and read again through the same descriptor.
#pragma once

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/hostfs.h"

namespace qv {

// On procfs and sysfs a read from offset 0 makes the kernel write the content afresh, so
// the descriptor is kept and each read spares the open's path walk and the close: about
// half of what reading such a file costs. Any other file (a test's fixture tree, a file
// on disk) is opened for each read, so a file replaced in between is seen. A held
// descriptor that stops reading (its device gone) is dropped and the path opened again.
class HeldFile {
 public:
  HeldFile(const HostFs& host, std::string_view path);

  // As HostFs::readInto: the whole content into buffer, whose capacity is kept; false
  // (and an empty buffer) when the file cannot be read.
  bool readInto(std::string& buffer);

  // Whether a descriptor is held now (for tests).
  bool held() const { return fd_.valid(); }

 private:
  std::string real_;  // the path under the host's root
  Fd fd_;
};

}  // namespace qv
