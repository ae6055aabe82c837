// Counts the program's heap allocations: include it in exactly one source file of a
// benchmark program, which then reads allocationCount() before and after the work.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qv::bench {

inline std::atomic<uint64_t> gAllocations{0};

inline uint64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace qv::bench

// Kept out of line so the compiler does not pair the malloc and free inside them with the
// operators themselves.
[[gnu::noinline]] void* operator new(size_t n) {
  qv::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
