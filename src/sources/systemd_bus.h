// How the service health watch asks systemd's manager about units: UnitBus, what the watch
// needs of the manager, and SystemdBus, its implementation over sd-bus on the manager's
// private socket. Not thread-safe: one thread uses a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sd_bus;

namespace qv::sources {

// The manager's private socket on a host (read under the host root): only root may connect,
// and nobody but the manager sends on it; there is no bus daemon in between, so nothing
// another account sends on the system bus can reach the connection.
inline constexpr std::string_view kManagerSocket = "/run/systemd/private";

// One unit as the manager lists it.
struct ListedUnit {
  std::string name;         // "nginx.service"
  std::string loadState;    // "loaded", "not-found", "masked", ...
  std::string activeState;  // "active", "failed", ...
  std::string subState;     // "running", "dead", ...
  std::string path;         // the unit's object path
};

// A connection to systemd's manager. A call that finds the connection broken, or that
// times out, closes it: the caller then sees open() false and connects again when it sees
// fit.
class UnitBus {
 public:
  virtual ~UnitBus() = default;

  // Opens the connection, when none is open, and asks for the units' change signals; the
  // failure says why.
  virtual Status connect() = 0;
  virtual bool open() const = 0;
  // Closes the connection (no-op when none is open).
  virtual void drop() = 0;

  // ListUnitsByNames: the manager's view of each of names that is a valid unit name (it
  // loads units not yet loaded; one it cannot find comes back "not-found").
  virtual Result<std::vector<ListedUnit>> unitsByNames(const std::vector<std::string>& names) = 0;
  // The names of the units in the failed state (ListUnitsFiltered), in the manager's order.
  virtual Result<std::vector<std::string>> unitsInFailedState() = 0;
  // A property of type "t" or "u" (type) of the unit object at path, interface iface.
  virtual Result<uint64_t> unsignedProperty(const std::string& path, const char* iface,
                                            const char* member, char type) = 0;
  // A property of type "s".
  virtual Result<std::string> stringProperty(const std::string& path, const char* iface,
                                             const char* member) = 0;

  // Listens to the change signals (PropertiesChanged) of the unit object at path.
  virtual Status watch(const std::string& path) = 0;
  // The paths watched whose properties changed since the last call, each once: handles what
  // arrived meanwhile, without waiting. A broken connection is dropped.
  virtual std::vector<std::string> takeChanged() = 0;
};

// UnitBus over sd-bus, connected directly to the manager's socket (no bus daemon, no
// Hello). Every call is bounded by kCallBound, and so are the connection's authentication
// and the greeting.
class SystemdBus final : public UnitBus {
 public:
  static constexpr std::chrono::microseconds kCallBound{1'000'000};

  // A connection to the manager listening at socketPath, opened by connect().
  explicit SystemdBus(std::string socketPath);
  ~SystemdBus() override;
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  Status connect() override;
  bool open() const override { return bus_ != nullptr; }
  void drop() override;
  Result<std::vector<ListedUnit>> unitsByNames(const std::vector<std::string>& names) override;
  Result<std::vector<std::string>> unitsInFailedState() override;
  Result<uint64_t> unsignedProperty(const std::string& path, const char* iface, const char* member,
                                    char type) override;
  Result<std::string> stringProperty(const std::string& path, const char* iface,
                                     const char* member) override;
  Status watch(const std::string& path) override;
  std::vector<std::string> takeChanged() override;

 private:
  std::string socketPath_;
  sd_bus* bus_ = nullptr;
  std::vector<std::string> changed_;
};

}  // namespace qv::sources
