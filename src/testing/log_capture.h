// A logger for tests that writes into a temporary file, and the lines it wrote.
#pragma once

#include <string>
#include <vector>

#include "base/logger.h"
#include "testing/temp_dir.h"

namespace qv::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& log() { return log_; }
  // The non-empty lines written so far.
  std::vector<std::string> lines() const;

 private:
  TempDir dir_;
  int fd_;
  Logger log_;
};

}  // namespace qv::test
