// The agent's configuration: one YAML file read into a Config record, with defaults filled
// in and the values that the service cannot run without checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/site_files.h"
#include "config/size.h"

namespace qv::config {

inline constexpr std::string_view kDefaultPath = "/etc/quorvane/agent.yaml";

inline constexpr Duration kDefaultInterval = std::chrono::seconds(1);
inline constexpr Duration kDefaultDescribe = std::chrono::minutes(5);
inline constexpr Size kDefaultMaxSize = Size{256} << 20;

inline constexpr Duration kMinInterval = std::chrono::seconds(1);
inline constexpr Duration kMaxInterval = std::chrono::hours(1);
inline constexpr Duration kMinDescribe = std::chrono::minutes(1);
inline constexpr Duration kMaxDescribe = std::chrono::hours(24);

// The value of "discovery": where the inventory command reads the hosting inventory.
enum class Discovery {
  Auto,   // "auto" (also when empty): the panel when its program is present, else nginx
  Plesk,  // "plesk": the panel only
  Nginx,  // "nginx": the nginx configuration only
  Off,    // any other text: no inventory
};

// The setting a "discovery" text names, in any letter case (Unicode) and with surrounding
// Unicode white space: "" and "auto" are Auto, "plesk" Plesk, "nginx" Nginx, anything else
// Off. Never an error.
Discovery parseDiscovery(std::string_view text);

// The value of "spool": settings of the state database.
struct Spool {
  Size MaxSize = 0;  // "max_size": cap on the database's used size

  bool operator==(const Spool&) const = default;
};

// The value of "site_traffic", decided when the file is read.
enum class SiteTraffic {
  Auto,  // "auto" (also when empty): the service counts the sites' web traffic
  Off,   // "off": it does not
};

// The value of "mail_queue", decided when the file is read.
enum class MailQueue {
  Auto,  // "auto" (also when empty): the service counts the mail queue
  Off,   // "off": it does not
};

// The value of "certs", decided when the file is read.
enum class Certs {
  Auto,  // "auto" (also when empty): the service watches the sites' certificates
  Off,   // "off": it does not
};

struct Config {
  std::string Server{};                 // "server": base URL, http:// or https://
  std::string Name{};                   // "name": host name for enrolment
  Duration Interval{0};                 // "interval": sampling interval
  Duration Push{0};                     // "push": wished time between pushes
  Duration Describe{0};                 // "describe": how often the description is rebuilt
  std::string LogFile{};                // "log_file": extra log destination
  config::Discovery Discovery{};        // "discovery": hosting inventory source
  std::vector<SiteFiles> Logs{};        // "logs": site, access, error of each element
  std::vector<std::string> Services{};  // "services"
  int64_t UplinkMbit = 0;               // "uplink_mbit": uplink capacity, Mbit/s
  config::SiteTraffic SiteTraffic{};    // "site_traffic"
  std::string BadSiteTraffic{};         // the "site_traffic" text when neither auto nor off
  config::Spool Spool{};                // "spool"
  config::MailQueue MailQueue{};        // "mail_queue"
  std::string BadMailQueue{};           // the "mail_queue" text when neither auto nor off
  config::Certs Certs{};                // "certs"
  std::string BadCerts{};               // the "certs" text when neither auto nor off

  // Fills the defaults into zero fields: interval 1s, describe 5m, spool max_size 256 MiB.
  // (Discovery's zero is its default, auto.)
  void defaults();

  bool operator==(const Config&) const = default;
};

// Decodes YAML text into a Config, strictly: a key the record does not know fails at every
// level, a value of the wrong type fails, a null value leaves its field zero; the
// discovery text becomes its setting (parseDiscovery). Only the
// first YAML document is read; an empty document gives an all-zero record. No defaults,
// no validation. The error is one line without a path: the YAML reader's message (with
// its line), `"30" is not a duration`, `"-1MB" is not a size`, and the like.
Result<Config> decode(std::string_view text);

// Checks a record that has its defaults, in this order: the server is empty or begins
// with "https://" or "http://"; the interval lies in 1s…1h; describe lies in 1m…24h;
// site_traffic was empty, "auto" or "off" (BadSiteTraffic is empty); mail_queue was empty,
// "auto" or "off" (BadMailQueue is empty); certs was empty, "auto" or "off" (BadCerts is
// empty). The error names the path: "<path>: interval 2h0m0s is outside 1s…1h".
Status validate(const Config& c, std::string_view path);

// decode, defaults and validate for the text of the file at `path`. Decoding errors come
// as "<path>: <message>".
Result<Config> parse(std::string_view text, std::string_view path);

// Reads and parses the file. A file that does not exist gives the defaults, unvalidated.
// Any other read failure gives the system's text naming the path, without a prefix
// ("open /etc/x.yaml: permission denied").
Result<Config> load(const std::string& path);

}  // namespace qv::config
