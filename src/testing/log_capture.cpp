/*
 * Has a logger append to a file in a temporary directory and reads that file afresh on each call
 * to lines().
 */
#include "testing/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/hostfs.h"
#include "base/text.h"

namespace qv::test {

// Relies on the members' declaration order: dir_, then fd_, then log_.
LogCapture::LogCapture()
    : fd_(::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)), log_("", fd_) {}

LogCapture::~LogCapture() { ::close(fd_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = HostFs().readFile(dir_.file("log"));
  for (std::string_view l : text::lines(all)) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

}  // namespace qv::test
