/*
 * Holds both values in storage private to this unit, without a lock; firewallPath returns a
 * reference into it, which another declare would change.
 */
#include "metrics/settings.h"

namespace qv::metrics {

namespace {
int64_t gUplinkMbit = 0;
std::string& firewallPathStorage() {
  static std::string path;
  return path;
}
}  // namespace

void declare(int64_t uplinkMbit, std::string firewallPath) {
  gUplinkMbit = uplinkMbit;
  firewallPathStorage() = std::move(firewallPath);
}

int64_t uplinkMbit() { return gUplinkMbit; }
const std::string& firewallPath() { return firewallPathStorage(); }

}  // namespace qv::metrics
