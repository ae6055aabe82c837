/*
 * Turns the sources' states into JSON text, reads such text back and lays it out for people.
 * toStore picks the moment of a write and encodes the states; parseSourceStates gives the record
 * that formatSourceStates prints. Reading refuses a wrong outer shape but tolerates bad single
 * entries.
 */
#include "sources/source_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace qv::sources {

std::string encodeSourceStates(int64_t at, const std::vector<SourceState>& states) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("at").integer(at);
  w.key("sources").beginArray();
  for (const SourceState& s : states) {
    w.beginObject();
    w.key("name").string(s.name);
    w.key("works").boolean(s.works);
    w.key("seen").string(s.seen);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

std::optional<StoredSourceStates> parseSourceStates(std::string_view stored) {
  // With exceptions off, malformed or empty text gives a discarded value, which the object check
  // below refuses.
  const nlohmann::json doc = nlohmann::json::parse(stored, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto at = doc.find("at");
  const auto list = doc.find("sources");
  if (at == doc.end() || !at->is_number_integer() || list == doc.end() || !list->is_array()) {
    return std::nullopt;
  }
  StoredSourceStates out{.at = at->get<int64_t>()};
  for (const nlohmann::json& e : *list) {
    if (!e.is_object()) continue;
    SourceState s;
    if (const auto it = e.find("name"); it != e.end() && it->is_string())
      s.name = it->get<std::string>();
    if (const auto it = e.find("works"); it != e.end() && it->is_boolean())
      s.works = it->get<bool>();
    if (const auto it = e.find("seen"); it != e.end() && it->is_string())
      s.seen = it->get<std::string>();
    // A field missing or of the wrong type keeps its default, so a name stored as a number is
    // empty here too.
    if (s.name.empty()) continue;
    out.states.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> formatSourceStates(const StoredSourceStates& stored) {
  std::vector<std::string> lines;
  lines.push_back("sources, as the service saw them at " + timefmt::localSeconds(stored.at) + ":");
  size_t width = 0;
  std::vector<std::string> names;
  for (const SourceState& s : stored.states) {
    names.push_back(text::shown(s.name));
    width = std::max(width, names.back().size());
  }
  for (size_t i = 0; i < stored.states.size(); ++i) {
    const SourceState& s = stored.states[i];
    std::string line = "  " + names[i];
    // The width is that of the escaped names, as printed: beside "services" (8), "dns" gets 8 - 3
    // + 2 = 7 spaces.
    line.append(width - names[i].size() + 2, ' ');
    line += s.works ? "works  " : "fails  ";
    line += text::shown(s.seen);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string grouped(int64_t n) {
  std::string digits = std::to_string(n);
  const size_t first = digits.starts_with('-') ? 1 : 0;
  // Works from the right, so positions still to come don't shift: 1234567 becomes 1234,567 at i =
  // 7, then 1,234,567 at i = 4. Counting from first keeps a comma from following the sign in -999.
  for (size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return grouped(n) + " " + std::string(n == 1 ? one : many);
}

std::optional<std::string> SourceStateNote::toStore(const std::vector<SourceState>& states,
                                                    timefmt::SysTime now, SteadyTime steady) {
  // Compares with the states last stored, not last seen: a change held back is found again at the
  // next call, unless it was undone by then.
  const bool changed = !stored_ || *stored_ != states;
  if (!(changed ? change_.due(steady) : refresh_.due(steady))) return std::nullopt;
  // Every write restarts both periods, so a refresh also holds back the next change.
  change_.mark(steady);
  refresh_.mark(steady);
  stored_ = states;
  const int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return encodeSourceStates(at, states);
}

}  // namespace qv::sources
