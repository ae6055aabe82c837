// SystemdBus: one connection to the system bus over which systemd's manager is asked about
// units, with sd-bus. Every call is bounded (kCallBound); a call that finds the connection
// broken or that times out drops it, so the caller sees open() false and connects again
// when it sees fit. Not thread-safe: one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sd_bus;

namespace qv::sources {

// The path of the system bus's socket on a host (read under the host root).
inline constexpr std::string_view kSystemBusSocket = "/run/dbus/system_bus_socket";

// One unit as the manager lists it.
struct ListedUnit {
  std::string name;         // "nginx.service"
  std::string loadState;    // "loaded", "not-found", "masked", ...
  std::string activeState;  // "active", "failed", ...
  std::string subState;     // "running", "dead", ...
  std::string path;         // the unit's object path
};

class SystemdBus {
 public:
  static constexpr std::chrono::microseconds kCallBound{1'000'000};

  // A connection to the bus listening at socketPath, opened by connect().
  explicit SystemdBus(std::string socketPath);
  ~SystemdBus();
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  // Opens the connection when none is open; the failure says why.
  Status connect();
  bool open() const { return bus_ != nullptr; }
  // Closes the connection (no-op when none is open).
  void drop();

  // ListUnitsByNames: the manager's view of each of names that is a valid unit name (it
  // loads units not yet loaded; one it cannot find comes back "not-found").
  Result<std::vector<ListedUnit>> unitsByNames(const std::vector<std::string>& names);
  // The names of the units in the failed state (ListUnitsFiltered), in the manager's order.
  Result<std::vector<std::string>> failedUnits();
  // A property of type "t" or "u" (type) of the unit object at path, interface iface.
  Result<uint64_t> unsignedProperty(const std::string& path, const char* iface, const char* member,
                                    char type);
  // A property of type "s".
  Result<std::string> stringProperty(const std::string& path, const char* iface,
                                     const char* member);

  // Asks the manager to send its units' change signals (Subscribe); the subscription ends
  // with the connection.
  Status subscribe();
  // Listens to the change signals (PropertiesChanged) of the unit object at path.
  Status watch(const std::string& path);
  // The paths watched whose properties changed since the last call, each once: handles what
  // arrived meanwhile, without waiting. A broken connection is dropped.
  std::vector<std::string> takeChanged();

 private:
  std::string socketPath_;
  sd_bus* bus_ = nullptr;
  std::vector<std::string> changed_;
};

}  // namespace qv::sources
