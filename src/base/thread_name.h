// Names the calling thread as ps -L, top -H and /proc/<pid>/task/<tid>/comm show it, so that
// an operator (and bench/footprint) can tell the agent's threads and what each costs apart.
#pragma once

#include <pthread.h>

namespace qv {

// name: at most 15 bytes (the kernel's limit); a longer one leaves the name as it was.
inline void nameThisThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace qv
