#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <map>
#include <string>
#include <system_error>

#include "base/fd.h"
#include "base/text.h"

namespace qv::config {

namespace {

// A configuration file larger than this is refused rather than read into memory (a path
// such as /dev/zero would otherwise never end).
constexpr size_t kMaxFileBytes = size_t{16} << 20;

// A decoding failure, thrown inside this file only and turned into an Error by decode().
struct Failure {
  std::string message;
};

// --- The first document -------------------------------------------------------------

// True when the line is the document marker ("---" or "...") alone or followed by white
// space (a comment or, after "---", the document's first content may follow).
bool isMarker(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker)) return false;
  if (line.size() == marker.size()) return true;
  const char next = line[marker.size()];
  return next == ' ' || next == '\t' || next == '\r';
}

// True when the line holds something besides white space and a comment. Directives
// ("%YAML 1.2") only come before a document's "---" and are no content either.
bool isContent(std::string_view line) {
  const std::string_view t = text::trim(line);
  return !t.empty() && t[0] != '#' && line[0] != '%';
}

// The text up to the end of the first YAML document: the first document marker line that
// follows content or an opening "---" ends it. A document marker at the start of a line
// cannot be part of a scalar, so the cut never splits a value. The reader then never sees
// the later documents, broken or not.
std::string_view firstDocument(std::string_view text) {
  bool started = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (pos == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // byte order mark

    if (isMarker(line, "---")) {
      if (started) return text.substr(0, pos);
      started = true;
    } else if (isMarker(line, "...")) {
      return text.substr(0, pos);
    } else if (!started && isContent(line)) {
      started = true;
    }
    pos = end + 1;
  }
  return text;
}

// --- Reading nodes ------------------------------------------------------------------

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string lineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

[[noreturn]] void fail(const YAML::Node& at, const std::string& message) {
  throw Failure{lineOf(at) + message};
}

// How a node is named in a type error: its kind, or a scalar's text.
std::string shown(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return text::quote(n.Scalar());
    default:
      return "null";
  }
}

std::string quotedText(std::string_view s) { return text::quote(s); }

std::string readText(const YAML::Node& v, std::string_view name) {
  if (v.IsNull()) return "";
  if (!v.IsScalar()) fail(v, quotedText(name) + " must be a text, not " + shown(v));
  return v.Scalar();
}

// A YAML integer: decimal with an optional sign, or 0x hexadecimal, or 0o octal. A
// quoted scalar is a text, not an integer.
int64_t readInt(const YAML::Node& v, std::string_view name) {
  if (v.IsNull()) return 0;
  const std::string what = quotedText(name) + " must be an integer, not ";
  if (!v.IsScalar()) fail(v, what + shown(v));
  if (v.Tag() == "!") fail(v, what + "the quoted text " + shown(v));
  const std::string& s = v.Scalar();
  std::optional<int64_t> n = text::parseInt(s);
  if (!n && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const int base = s[1] == 'x' ? 16 : 8;
    uint64_t u = 0;
    bool ok = true;
    for (size_t i = 2; i < s.size() && ok; ++i) {
      int digit = base;
      const char c = s[i];
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      const auto d = static_cast<uint64_t>(digit);
      ok = digit < base && u <= (uint64_t{INT64_MAX} - d) / static_cast<uint64_t>(base);
      if (ok) u = u * static_cast<uint64_t>(base) + d;
    }
    if (ok) n = static_cast<int64_t>(u);
  }
  if (!n) fail(v, what + shown(v));
  return *n;
}

Duration readDuration(const YAML::Node& v, std::string_view name) {
  if (v.IsNull()) return Duration(0);
  if (!v.IsScalar()) fail(v, quotedText(name) + " must be a duration, not " + shown(v));
  auto d = parseDuration(text::trimUnicodeSpace(v.Scalar()));
  if (!d) throw Failure{text::quote(v.Scalar()) + " is not a duration"};
  return *d;
}

Size readSize(const YAML::Node& v, std::string_view name) {
  if (v.IsNull()) return 0;
  if (!v.IsScalar()) fail(v, quotedText(name) + " must be a size, not " + shown(v));
  auto s = parseSize(v.Scalar());
  if (!s) throw Failure{text::quote(v.Scalar()) + " is not a size"};
  return *s;
}

// Calls fn(key, value) for each entry of a mapping, after checking that the node is a
// mapping (or null, which has no entries), that every key is one of `known` and that no
// key appears twice. `where` names the mapping in messages ("" for the top level).
template <typename Fn>
void eachEntry(const YAML::Node& map, std::initializer_list<std::string_view> known,
               std::string_view where, Fn&& fn) {
  if (map.IsNull()) return;
  const std::string in = where.empty() ? "" : " in " + quotedText(where);
  if (!map.IsMap()) {
    if (where.empty()) fail(map, "the configuration must be a mapping, not " + shown(map));
    fail(map, quotedText(where) + " must be a mapping, not " + shown(map));
  }
  std::map<std::string, size_t, std::less<>> seen;
  for (const auto& entry : map) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) fail(key, "a key must be a plain name, not " + shown(key) + in);
    const std::string& name = key.Scalar();
    bool isKnown = false;
    for (std::string_view k : known) isKnown = isKnown || k == name;
    if (!isKnown) fail(key, "unknown key " + quotedText(name) + in);
    const size_t line = key.Mark().line + 1;
    auto [it, inserted] = seen.emplace(name, line);
    if (!inserted) {
      fail(key, "key " + quotedText(name) + in + " is already given at line " +
                    std::to_string(it->second));
    }
    fn(std::string_view(name), entry.second);
  }
}

// Calls fn(element) for each element of a list (null is an empty list).
template <typename Fn>
void eachElement(const YAML::Node& list, std::string_view name, Fn&& fn) {
  if (list.IsNull()) return;
  if (!list.IsSequence()) fail(list, quotedText(name) + " must be a list, not " + shown(list));
  for (const YAML::Node& element : list) fn(element);
}

// A key of "auto" or "off" (none is auto): off sets out to Off; any other word is kept in bad,
// for the check to name.
template <typename Switch>
void readAutoOff(const YAML::Node& v, std::string_view key, Switch& out, std::string& bad) {
  const std::string word = readText(v, key);
  if (word == "off") {
    out = Switch::Off;
  } else if (!word.empty() && word != "auto") {
    bad = word;
  }
}

Config decodeRoot(const YAML::Node& root) {
  Config c;
  eachEntry(
      root,
      {"server", "name", "interval", "push", "describe", "log_file", "discovery", "logs",
       "services", "uplink_mbit", "spool", "site_traffic", "mail_queue", "certs"},
      "", [&c](std::string_view key, const YAML::Node& v) {
        if (key == "server") c.Server = readText(v, key);
        if (key == "name") c.Name = readText(v, key);
        if (key == "interval") c.Interval = readDuration(v, key);
        if (key == "push") c.Push = readDuration(v, key);
        if (key == "describe") c.Describe = readDuration(v, key);
        if (key == "log_file") c.LogFile = readText(v, key);
        if (key == "discovery") c.Discovery = parseDiscovery(readText(v, key));
        if (key == "uplink_mbit") c.UplinkMbit = readInt(v, key);
        if (key == "site_traffic") readAutoOff(v, key, c.SiteTraffic, c.BadSiteTraffic);
        if (key == "mail_queue") readAutoOff(v, key, c.MailQueue, c.BadMailQueue);
        if (key == "certs") readAutoOff(v, key, c.Certs, c.BadCerts);
        if (key == "services") {
          eachElement(v, key,
                      [&c](const YAML::Node& e) { c.Services.push_back(readText(e, "services")); });
        }
        if (key == "logs") {
          eachElement(v, key, [&c](const YAML::Node& e) {
            SiteFiles logs;
            eachEntry(e, {"site", "access", "error"}, "logs",
                      [&logs](std::string_view k, const YAML::Node& value) {
                        if (k == "site") logs.Site = readText(value, k);
                        if (k == "access") logs.Access = readText(value, k);
                        if (k == "error") logs.Error = readText(value, k);
                      });
            c.Logs.push_back(std::move(logs));
          });
        }
        if (key == "spool") {
          eachEntry(v, {"max_size"}, "spool", [&c](std::string_view k, const YAML::Node& value) {
            c.Spool.MaxSize = readSize(value, k);
          });
        }
      });
  return c;
}

std::string yamlMessage(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + oneLine(e.msg);
  return "yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
         std::to_string(e.mark.column + 1) + ": " + oneLine(e.msg);
}

}  // namespace

void Config::defaults() {
  if (Interval == Duration(0)) Interval = kDefaultInterval;
  if (Describe == Duration(0)) Describe = kDefaultDescribe;
  if (Spool.MaxSize == 0) Spool.MaxSize = kDefaultMaxSize;
}

Discovery parseDiscovery(std::string_view text) {
  const std::string word = text::lower(text::trimUnicodeSpace(text));
  if (word.empty() || word == "auto") return Discovery::Auto;
  if (word == "plesk") return Discovery::Plesk;
  if (word == "nginx") return Discovery::Nginx;
  return Discovery::Off;
}

Result<Config> decode(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(firstDocument(text)));
    return decodeRoot(root);
  } catch (const Failure& f) {
    return Error(f.message);
  } catch (const YAML::DeepRecursion& e) {
    // The reader's own wording for this is "bad file".
    YAML::Exception nested(e.mark, "collections are nested too deeply");
    return Error(yamlMessage(nested));
  } catch (const YAML::Exception& e) {
    return Error(yamlMessage(e));
  } catch (const std::exception& e) {
    return Error("yaml: " + oneLine(e.what()));
  }
}

Status validate(const Config& c, std::string_view path) {
  const std::string at = std::string(path) + ": ";
  if (!c.Server.empty() && !c.Server.starts_with("https://") && !c.Server.starts_with("http://")) {
    return Error(at + "server must be a URL, not " + text::quote(text::maskPassword(c.Server)));
  }
  if (c.Interval < kMinInterval || c.Interval > kMaxInterval) {
    return Error(at + "interval " + formatDuration(c.Interval) + " is outside 1s\u20261h");
  }
  if (c.Describe < kMinDescribe || c.Describe > kMaxDescribe) {
    return Error(at + "describe " + formatDuration(c.Describe) + " is outside 1m\u202624h");
  }
  if (!c.BadSiteTraffic.empty()) {
    return Error(at + "site_traffic must be auto or off, not " + text::quote(c.BadSiteTraffic));
  }
  if (!c.BadMailQueue.empty()) {
    return Error(at + "mail_queue must be auto or off, not " + text::quote(c.BadMailQueue));
  }
  if (!c.BadCerts.empty()) {
    return Error(at + "certs must be auto or off, not " + text::quote(c.BadCerts));
  }
  return Status::ok();
}

Result<Config> parse(std::string_view text, std::string_view path) {
  Result<Config> c = decode(text);
  if (!c) return c.error().wrap(std::string(path) + ": ");
  c->defaults();
  if (Status s = validate(*c, path); !s) return s.error();
  return c;
}

Result<Config> load(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) {
      Config c;
      c.defaults();
      return c;
    }
    return Error("open " + path + ": " + errnoTextLower(err));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + path + ": " + errnoTextLower(errno));
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      return Error("read " + path + ": the file is larger than 16 MiB");
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return parse(content, path);
}

}  // namespace qv::config
