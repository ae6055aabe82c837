/*
 * Builds disk records from sysfs, optionally completes them with smartctl's JSON answer, and
 * converts them to and from the stored JSON list. disks lists the devices and fills in size, kind,
 * model and temperature before readSMART runs, because applySmartAnswer keeps a model or
 * temperature that is already set. Both JSON inputs, the smartctl answer and the stored list, pass
 * through the same typed readers, which accept absent members but reject wrong types. A failure on
 * the SMART side ends up in the record's note, whereas a bad stored list is returned as an error.
 */
#include "hostinfo/disks.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/run.h"
#include "base/saturating.h"
#include "base/text.h"
#include "hostinfo/internal.h"

namespace qv::hostinfo {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kNotInstalled = "smartmontools is not installed";
constexpr std::string_view kSaidNothing = "smartctl said nothing";
constexpr std::string_view kUnreadable = "smartctl's answer could not be read";

// Loop devices, RAM disks, compressed RAM swap, device-mapper volumes, software RAID arrays
// and optical drives: not physical disks.
constexpr std::string_view kSkipped[] = {"loop", "ram", "zram", "dm-", "md", "sr"};

constexpr int64_t kSectorBytes = 512;
// An NVMe data unit is 1,000 blocks of 512 bytes.
constexpr int64_t kDataUnitBytes = 512'000;

// --- Typed access to decoded JSON members. Each returns false when the member is there
// but has the wrong type; an absent or null member leaves the value as it is. ---

const Json* member(const Json& obj, const char* key) {
  // Treating null like an absent member here gives the same rule to all the readers below.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool readString(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readBool(const Json& obj, const char* key, std::optional<bool>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Reads an integer within lo..hi and leaves `out` untouched on failure. The unsigned branch does
// not test lo, so lo must not be above zero, and hi must not be negative or its cast would become
// a huge bound.
bool readInt(const Json& obj, const char* key, int64_t& out, int64_t lo, int64_t hi) {
  const Json* v = member(obj, key);
  if (v == nullptr) return true;
  // The parser stores non-negative integers as unsigned. Comparing before the conversion matters:
  // 18446744073709551615 read straight as int64_t would turn into -1 and pass the range check.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // Numbers written with a fraction or exponent are floating point to the parser, so 1.5 and even
  // 1e3 are refused.
  if (!v->is_number_integer()) return false;
  const int64_t i = v->get<int64_t>();
  if (i < lo || i > hi) return false;
  out = i;
  return true;
}

bool readInt64(const Json& obj, const char* key, int64_t& out) {
  return readInt(obj, key, out, std::numeric_limits<int64_t>::min(),
                 std::numeric_limits<int64_t>::max());
}

bool readInt32(const Json& obj, const char* key, int32_t& out) {
  // Starts from the present value so that an absent member writes the same value back.
  int64_t v = out;
  if (!readInt(obj, key, v, INT32_MIN, INT32_MAX)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool readBoolField(const Json& obj, const char* key, bool& out) {
  std::optional<bool> v;
  if (!readBool(obj, key, v)) return false;
  if (v) out = *v;
  return true;
}

// The member as an object to descend into: nullptr when absent or null (nothing to read),
// false in `ok` when it is something else than an object.
const Json* object(const Json& obj, const char* key, bool& ok) {
  // `ok` is only ever cleared here, never set, so one flag can collect the outcome of several
  // calls.
  const Json* v = member(obj, key);
  if (v != nullptr && !v->is_object()) {
    ok = false;
    return nullptr;
  }
  return v;
}

// The members of smartctl's answer that a disk record takes.
struct SmartReport {
  // Empty when smartctl gave no verdict, which has to stay distinct from false, a failing disk.
  std::optional<bool> passed;
  std::string serial;
  std::string model;
  int64_t hours = 0;
  int64_t percentageUsed = 0;
  int64_t availableSpare = 0;
  int64_t mediaErrors = 0;
  int64_t dataUnitsWritten = 0;
  struct Attribute {
    int64_t id = 0;
    int64_t raw = 0;
  };
  std::vector<Attribute> attributes;
};

// Decodes all or nothing: one member of the wrong type voids the report, even if the others were
// good. Members that are not looked up may have any shape.
std::optional<SmartReport> decodeReport(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  SmartReport r;
  bool ok = true;
  if (const Json* status = object(doc, "smart_status", ok)) {
    // Once `ok` is false the short circuit skips further reads, and the check at the end rejects
    // the report.
    ok = ok && readBool(*status, "passed", r.passed);
  }
  ok = ok && readString(doc, "serial_number", r.serial);
  ok = ok && readString(doc, "model_name", r.model);
  if (const Json* power = object(doc, "power_on_time", ok)) {
    ok = ok && readInt64(*power, "hours", r.hours);
  }
  if (const Json* nvme = object(doc, "nvme_smart_health_information_log", ok)) {
    ok = ok && readInt64(*nvme, "percentage_used", r.percentageUsed);
    ok = ok && readInt64(*nvme, "available_spare", r.availableSpare);
    ok = ok && readInt64(*nvme, "media_errors", r.mediaErrors);
    ok = ok && readInt64(*nvme, "data_units_written", r.dataUnitsWritten);
  }
  if (const Json* ata = object(doc, "ata_smart_attributes", ok)) {
    if (const Json* table = member(*ata, "table")) {
      if (!table->is_array()) return std::nullopt;
      for (const Json& entry : *table) {
        if (entry.is_null()) continue;
        if (!entry.is_object()) return std::nullopt;
        SmartReport::Attribute a;
        std::string name;
        // The name is not kept; it is read so that a name of the wrong type rejects the answer
        // like any other bad member.
        ok = ok && readInt64(entry, "id", a.id) && readString(entry, "name", name);
        // An entry without a raw value is still added, with raw 0.
        if (const Json* raw = object(entry, "raw", ok)) ok = ok && readInt64(*raw, "value", a.raw);
        if (!ok) return std::nullopt;
        r.attributes.push_back(a);
      }
    }
  }
  if (!ok) return std::nullopt;
  return r;
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, so that a
// stray byte in a serial number does not make the whole answer unreadable.
std::string validUtf8Copy(std::string_view s) {
  if (text::validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const size_t n = text::utf8SequenceLength(s, i);
    // Length 0 means no valid sequence starts at i. Advancing by just one byte lets a good
    // character right after the bad one survive: 'A', 'B', 0xFF becomes "AB" followed by the three
    // bytes of U+FFFD.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}


// Members that are absent keep the defaults of Disk, which is what makes the omissions of
// writeDisk reversible. Unknown members are ignored, and a partly filled record is dropped on the
// first wrong type.
std::optional<Disk> decodeDisk(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Disk d;
  const bool ok = readString(v, "name", d.Name) && readString(v, "model", d.Model) &&
                  readString(v, "serial", d.Serial) && readInt64(v, "bytes", d.Bytes) &&
                  readBoolField(v, "rotating", d.Rotating) && readInt32(v, "temp", d.TempC) &&
                  readString(v, "health", d.Health) && readInt64(v, "hours", d.Hours) &&
                  readInt64(v, "written", d.Written) && readInt64(v, "wear", d.Wear) &&
                  readInt64(v, "reserve", d.Reserve) && readInt64(v, "errors", d.Errors) &&
                  readInt64(v, "reallocs", d.Reallocs) && readInt64(v, "pending", d.Pending) &&
                  readString(v, "note", d.Note);
  if (!ok) return std::nullopt;
  return d;
}

std::string trimmed(const HostFs& host, const std::string& path) {
  return std::string(text::trim(host.readFile(path)));
}

}  // namespace

// Merges one answer into a disk. An empty or unreadable answer changes nothing but the note, so
// Health then stays empty, while "unknown" stands for a readable answer without a verdict.
void applySmartAnswer(Disk& disk, std::string_view answer) {
  if (answer.empty()) {
    disk.Note = kSaidNothing;
    return;
  }
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // decoding.
  const Json doc = Json::parse(validUtf8Copy(answer), nullptr, /*allow_exceptions=*/false);
  std::optional<SmartReport> r;
  if (!doc.is_discarded()) r = decodeReport(doc);
  if (!r) {
    disk.Note = kUnreadable;
    return;
  }
  disk.Health = !r->passed ? "unknown" : (*r->passed ? "passed" : "failing");
  // Serial and the counters below are overwritten even by empty or zero values; only Model,
  // Written and TempC have conditions.
  disk.Serial = r->serial;
  if (disk.Model.empty()) disk.Model = r->model;
  disk.Hours = r->hours;
  disk.Wear = r->percentageUsed;
  disk.Reserve = r->availableSpare;
  disk.Errors = r->mediaErrors;
  // Zero and negative counts leave Written alone. 3 units give 1,536,000 bytes, and a product too
  // large for int64_t stays at the maximum instead of overflowing.
  if (r->dataUnitsWritten > 0) disk.Written = mulSat(r->dataUnitsWritten, kDataUnitBytes);
  // Runs after the assignments above because attribute 9 is only a fallback for hours still at 0.
  // For ids 5 and 197 a later entry replaces an earlier one; for 9 and 194 the first non-zero
  // reading stays.
  for (const SmartReport::Attribute& a : r->attributes) {
    switch (a.id) {
      case 5:
        disk.Reallocs = a.raw;
        break;
      case 9:
        if (disk.Hours == 0) disk.Hours = a.raw;
        break;
      case 194:
        // The raw value packs further readings into its higher bytes.
        if (disk.TempC == 0) disk.TempC = static_cast<int32_t>(a.raw & 0xff);
        break;
      case 197:
        disk.Pending = a.raw;
        break;
      default:
        break;
    }
  }
}

// Blocks until smartctl ends or is stopped. Without smartctl on the search path it leaves a note
// and starts nothing.
void readSMART(Disk& disk, const SmartOptions& options) {
  Result<std::string> path = lookPath("smartctl");
  if (!path) {
    disk.Note = kNotInstalled;
    return;
  }
  RunOptions limits;
  limits.timeout = options.limit;
  // The exit status reports disk conditions, not a failure of the run: the output is used
  // whatever it is, also what a run stopped at the limit left behind.
  Result<RunResult> r =
      qv::run(options.ctx, *path,
              {"--json", "--info", "--health", "--attributes", "/dev/" + disk.Name}, limits);
  // A run that gave no result is passed on as an empty answer and so gets the same note as a
  // silent smartctl.
  applySmartAnswer(disk, r ? std::string_view(r->out) : std::string_view());
}

// Gives whole degrees Celsius from the first usable sensor file, trying the three sysfs layouts in
// order; 0 means no reading. Unparsable, zero or negative values move on to the next file.
int32_t diskTemp(const HostFs& host, std::string_view name) {
  const std::string base = "/sys/block/" + std::string(name);
  for (const char* pattern : {"/device/hwmon*/temp1_input", "/device/hwmon/hwmon*/temp1_input",
                              "/device/device/hwmon/hwmon*/temp1_input"}) {
    for (const std::string& path : host.globAll(base + pattern)) {
      const std::optional<int64_t> milli = text::parseInt(text::trim(host.readFile(path)));
      if (!milli || *milli <= 0) continue;
      // sysfs reports thousandths of a degree and the division truncates: 38850 becomes 38.
      const int64_t celsius = *milli / 1000;
      if (celsius > INT32_MAX) continue;  // no sensor reads that: a damaged file
      return static_cast<int32_t>(celsius);
    }
  }
  return 0;
}

std::vector<Disk> disks(const HostFs& host, bool readSmart, const SmartOptions& smart) {
  std::vector<Disk> out;
  for (const std::string& path : host.globAll("/sys/block/*")) {
    const std::string name = path.substr(path.rfind('/') + 1);
    // Matches by prefix, so "md" covers md0 and md127 but leaves mmcblk0 in.
    if (std::any_of(std::begin(kSkipped), std::end(kSkipped),
                    [&](std::string_view p) { return name.starts_with(p); })) {
      continue;
    }
    const std::string dir = "/sys/block/" + name + "/";
    Disk d;
    d.Name = name;
    // The sector count is unsigned; one that does not fit in bytes is as unreadable as
    // one that does not parse.
    if (std::optional<uint64_t> sectors = text::parseUint(trimmed(host, dir + "size"));
        sectors && *sectors <= static_cast<uint64_t>(INT64_MAX / kSectorBytes)) {
      // The limit above keeps the product in range: the largest accepted count, 18014398509481983,
      // gives 9223372036854775296. A typical small case is 2048 sectors, 1048576 bytes.
      d.Bytes = static_cast<int64_t>(*sectors) * kSectorBytes;
    }
    d.Rotating = trimmed(host, dir + "queue/rotational") == "1";
    d.Model = trimmed(host, dir + "device/model");
    if (d.Model.empty()) d.Model = trimmed(host, dir + "device/model_name");
    // Checked before the temperature and SMART steps, so no smartctl run is spent on a device that
    // is left out.
    if (d.Bytes == 0) continue;
    d.TempC = diskTemp(host, name);
    if (readSmart) readSMART(d, smart);
    out.push_back(std::move(d));
  }
  // Orders by the bytes of the name, so "sdaa" comes before "sdb".
  std::sort(out.begin(), out.end(), [](const Disk& a, const Disk& b) { return a.Name < b.Name; });
  return out;
}

// Writes one record in a fixed member order. The name is written even when empty; the other
// members appear only when they differ from their default.
void writeDisk(json::Writer& w, const Disk& d) {
  w.beginObject();
  w.key("name").string(d.Name);
  w.nonEmpty("model", d.Model);
  w.nonEmpty("serial", d.Serial);
  w.nonZero("bytes", d.Bytes);
  if (d.Rotating) w.key("rotating").boolean(true);
  w.nonZero("temp", d.TempC);
  w.nonEmpty("health", d.Health);
  w.nonZero("hours", d.Hours);
  w.nonZero("written", d.Written);
  w.nonZero("wear", d.Wear);
  w.nonZero("reserve", d.Reserve);
  w.nonZero("errors", d.Errors);
  w.nonZero("reallocs", d.Reallocs);
  w.nonZero("pending", d.Pending);
  w.nonEmpty("note", d.Note);
  w.endObject();
}

std::string encodeDisks(const std::vector<Disk>& list) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const Disk& d : list) writeDisk(w, d);
  w.endArray();
  return out;
}

// Reads strictly: one bad element fails the whole list, and its zero-based index goes into the
// message. Unlike a smartctl answer, the text is not repaired first, so invalid UTF-8 makes it
// "not JSON".
Result<std::vector<Disk>> decodeDisks(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("disks: not JSON");
  if (!doc.is_array()) return Error("disks: not a JSON list");
  std::vector<Disk> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    std::optional<Disk> d = decodeDisk(doc[i]);
    if (!d) return Error("disks: element " + std::to_string(i) + " is not a disk record");
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace qv::hostinfo
