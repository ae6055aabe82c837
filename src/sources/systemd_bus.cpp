#include "sources/systemd_bus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace qv::sources {

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
// One unit of ListUnits*: name, description, load, active, sub state, followed unit, object
// path, job id, job type, job path.
constexpr const char* kUnitRow = "(ssssssouso)";
// The messages handled by one takeChanged: the manager sends a signal for every change of
// every unit on its direct connections, and one that outpaces the reader this far is let
// go with the connection rather than read without end.
constexpr int kMostMessagesPerTake = 100'000;

// Frees an sd_bus_error at the end of a scope.
struct BusError {
  sd_bus_error e{};  // all null, as SD_BUS_ERROR_NULL (a C compound literal)
  ~BusError() { sd_bus_error_free(&e); }
};

struct MessageUnref {
  sd_bus_message* m = nullptr;
  ~MessageUnref() { sd_bus_message_unref(m); }
};

// A call's failure as an Error: the bus's error name and message when it sent one, else
// the errno text. A broken connection, or a call that timed out (its answer may still
// come and would be taken for a later one's), drops the connection.
Error callError(sd_bus*& bus, std::string_view what, int r, const sd_bus_error& e) {
  std::string msg(what);
  msg += ": ";
  if (sd_bus_error_is_set(&e) && e.message != nullptr) {
    msg += e.message;
  } else {
    msg += errnoText(-r);
  }
  if (r == -ETIMEDOUT || sd_bus_is_open(bus) <= 0) {
    sd_bus_close_unref(bus);
    bus = nullptr;
  }
  return Error(std::move(msg));
}

// Reads the rows of a ListUnits* reply; only the fields kept are copied.
Result<std::vector<ListedUnit>> readUnitRows(sd_bus_message* reply) {
  std::vector<ListedUnit> out;
  int r = sd_bus_message_enter_container(reply, 'a', kUnitRow);
  if (r < 0) return Error("reading the unit list: " + errnoText(-r));
  for (;;) {
    const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    uint32_t jobId = 0;
    r = sd_bus_message_read(reply, kUnitRow, &name, &description, &load, &active, &sub, &following,
                            &path, &jobId, &jobType, &jobPath);
    if (r < 0) return Error("reading the unit list: " + errnoText(-r));
    if (r == 0) break;
    out.push_back(ListedUnit{name, load, active, sub, path});
  }
  return out;
}

// A change signal of a watched unit: its path joins the list (a std::vector<std::string>)
// once.
int onChange(sd_bus_message* m, void* list, sd_bus_error* /*error*/) {
  auto& changed = *static_cast<std::vector<std::string>*>(list);
  const char* path = sd_bus_message_get_path(m);
  if (path == nullptr) return 0;
  if (std::find(changed.begin(), changed.end(), path) == changed.end()) changed.emplace_back(path);
  return 0;
}

}  // namespace

SystemdBus::SystemdBus(std::string socketPath) : socketPath_(std::move(socketPath)) {}

SystemdBus::~SystemdBus() { drop(); }

void SystemdBus::drop() {
  // The matches (and their pointers to this object) go with the connection.
  if (bus_ != nullptr) sd_bus_close_unref(bus_);
  bus_ = nullptr;
  changed_.clear();
}

Status SystemdBus::connect() {
  if (bus_ != nullptr) return Status::ok();
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, ("unix:path=" + socketPath_).c_str());
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallBound.count());
  if (r >= 0) r = sd_bus_start(bus);
  // The authentication, bounded like a call (left to sd-bus, a peer that accepted the
  // connection but says nothing would hold the first call far longer). A direct connection
  // has no greeting, and the manager sends it its units' change signals unasked.
  const auto deadline = std::chrono::steady_clock::now() + kCallBound;
  while (r >= 0 && (r = sd_bus_is_ready(bus)) == 0) {
    r = sd_bus_process(bus, nullptr);
    if (r != 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r = -ETIMEDOUT;
      break;
    }
    r = sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
  }
  if (r < 0) {
    sd_bus_close_unref(bus);
    return Error("systemd " + socketPath_ + ": " + errnoText(-r));
  }
  bus_ = bus;
  return Status::ok();
}

Result<std::vector<ListedUnit>> SystemdBus::unitsByNames(const std::vector<std::string>& names) {
  if (bus_ == nullptr) return Error("systemd: not connected");
  BusError error;
  MessageUnref call;
  MessageUnref reply;
  int r = sd_bus_message_new_method_call(bus_, &call.m, kManagerName, kManagerPath, kManagerIface,
                                         "ListUnitsByNames");
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "s");
  for (size_t i = 0; r >= 0 && i < names.size(); ++i) {
    r = sd_bus_message_append_basic(call.m, 's', names[i].c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  if (r >= 0) r = sd_bus_call(bus_, call.m, 0, &error.e, &reply.m);
  if (r < 0) return callError(bus_, "ListUnitsByNames", r, error.e);
  return readUnitRows(reply.m);
}

Result<std::vector<std::string>> SystemdBus::unitsInFailedState() {
  if (bus_ == nullptr) return Error("systemd: not connected");
  BusError error;
  MessageUnref reply;
  const int r = sd_bus_call_method(bus_, kManagerName, kManagerPath, kManagerIface,
                                   "ListUnitsFiltered", &error.e, &reply.m, "as", 1, "failed");
  if (r < 0) return callError(bus_, "ListUnitsFiltered", r, error.e);
  Result<std::vector<ListedUnit>> rows = readUnitRows(reply.m);
  if (!rows) return rows.error();
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (ListedUnit& u : *rows) names.push_back(std::move(u.name));
  return names;
}

Result<uint64_t> SystemdBus::unsignedProperty(const std::string& path, const char* iface,
                                              const char* member, char type) {
  if (bus_ == nullptr) return Error("systemd: not connected");
  BusError error;
  int r;
  uint64_t value = 0;
  if (type == 'u') {
    uint32_t v = 0;
    r = sd_bus_get_property_trivial(bus_, kManagerName, path.c_str(), iface, member, &error.e, 'u',
                                    &v);
    value = v;
  } else {
    r = sd_bus_get_property_trivial(bus_, kManagerName, path.c_str(), iface, member, &error.e, 't',
                                    &value);
  }
  if (r < 0) return callError(bus_, member, r, error.e);
  return value;
}

Result<std::string> SystemdBus::stringProperty(const std::string& path, const char* iface,
                                               const char* member) {
  if (bus_ == nullptr) return Error("systemd: not connected");
  BusError error;
  char* value = nullptr;
  const int r =
      sd_bus_get_property_string(bus_, kManagerName, path.c_str(), iface, member, &error.e, &value);
  if (r < 0) return callError(bus_, member, r, error.e);
  std::string out(value != nullptr ? value : "");
  free(value);  // NOLINT: sd-bus hands the string over with malloc
  return out;
}

Status SystemdBus::watch(const std::string& path) {
  if (bus_ == nullptr) return Error("systemd: not connected");
  // A match on a direct connection is the reader's own filter: only the manager sends here.
  const int r =
      sd_bus_match_signal(bus_, nullptr, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                          "PropertiesChanged", onChange, &changed_);
  if (r < 0) {
    const BusError none;
    return callError(bus_, "AddMatch", r, none.e);
  }
  return Status::ok();
}

std::vector<std::string> SystemdBus::takeChanged() {
  if (bus_ != nullptr) {
    int r = 0;
    for (int handled = 0; handled < kMostMessagesPerTake; ++handled) {
      if ((r = sd_bus_process(bus_, nullptr)) <= 0) break;
    }
    if (r != 0 || sd_bus_is_open(bus_) <= 0) drop();
  }
  std::vector<std::string> out;
  out.swap(changed_);
  return out;
}

}  // namespace qv::sources
