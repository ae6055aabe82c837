// A statfs answer built from a few numbers, for tests of the filesystem readers.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <cstring>

namespace qv::test {

// The fields of a statfs answer that the readers look at.
struct Fs {
  int32_t id0 = 0;
  int32_t id1 = 0;
  long bsize = 4096;
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
};

inline struct statfs toStatfs(const Fs& f) {
  struct statfs st;
  std::memset(&st, 0, sizeof st);
  const int32_t words[2] = {f.id0, f.id1};
  std::memcpy(&st.f_fsid, words, sizeof words);
  st.f_bsize = f.bsize;
  st.f_blocks = f.blocks;
  st.f_bfree = f.bfree;
  st.f_bavail = f.bfree;
  st.f_files = f.files;
  st.f_ffree = f.ffree;
  return st;
}

}  // namespace qv::test
