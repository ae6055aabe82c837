/*
 * Lifts the soft open-file limit to the hard one, ignoring a failure to do so.
 */
#include "base/open_files.h"

#include <sys/resource.h>

namespace qv {

void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace qv
