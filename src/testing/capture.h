// A stdio stream in memory, for code that prints to a FILE*; read back as text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::test {

class Capture {
 public:
  Capture() : file_(::open_memstream(&buf_, &size_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() { return file_; }
  // Everything printed so far.
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace qv::test
