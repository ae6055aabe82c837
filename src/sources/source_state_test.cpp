/*
 * Checks the number grouping, the stored form in both directions, the printed lines and the timing
 * of writes. Most tests run a table of cases, with the case named in the trace of a failure. The
 * timing test passes its own clock readings to one SourceStateNote, so it covers twelve minutes
 * without waiting.
 */
#include "sources/source_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::sources {
namespace {

using std::chrono::seconds;

// Covers both sides of the first comma, 999 and 1000, and the sign: -999 has four characters but
// takes no comma.
TEST(Grouped, ThousandsSeparated) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const std::vector<Case> cases = {{0, "0"},          {999, "999"},        {1000, "1,000"},
                                   {1520, "1,520"},   {100000, "100,000"}, {1234567, "1,234,567"},
                                   {-1520, "-1,520"}, {-999, "-999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(grouped(c.n), c.want);
  }
}

TEST(SourceStates, StoredFormRoundTrips) {
  // The last text holds quotes and a newline, which must be escaped in the JSON and come back
  // unchanged.
  const std::vector<SourceState> states = {
      {"dns", false, "no DNS server answers on 127.0.0.1:8653"},
      {"mail", true, "postfix: 1,520 queued"},
      {"sites", false, "2 sites followed, 1 unreadable: /var/log/\"odd\"\nname"}};
  const std::optional<StoredSourceStates> got =
      parseSourceStates(encodeSourceStates(1765790000, states));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at, 1765790000);
  EXPECT_EQ(got->states, states);
}

TEST(SourceStates, RefusesWhatIsNoRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> want;  // how many states
  };
  // Everything up to "no list" breaks the outer shape and refuses the whole record. The last case
  // has a sound shape and four entries, of which only "dns" survives: the others have no name, are
  // no object or have an empty name.
  const std::vector<Case> cases = {
      {"nothing stored", "", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"a list", "[]", std::nullopt},
      {"no time", R"({"sources":[]})", std::nullopt},
      {"time as text", R"({"at":"1","sources":[]})", std::nullopt},
      {"no list", R"({"at":1})", std::nullopt},
      {"entries without a name left out",
       R"({"at":1,"sources":[{"works":true},{"name":"dns"},7,{"name":""}]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<StoredSourceStates> got = parseSourceStates(c.text);
    // Stops here on a mismatch, since want is dereferenced below whenever a record was parsed.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->states.size(), *c.want);
    }
  }
}

TEST(SourceStates, LinesAlignedOneASource) {
  // The heading prints local time, so the zone is fixed for the expected text to hold on any
  // machine; tzset makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  const StoredSourceStates stored{
      .at = 1765790000,
      .states = {{"dns", false, "no DNS server answers on 127.0.0.1:8653"},
                 {"services", true, "4 units watched"},
                 {"sites", false, "1 site followed, 1 unreadable: /var/log/a\x1b[2J"}}};
  // The escape character makes the last text come out quoted with \x1b spelled out, while plain
  // texts stay unquoted. Names are padded to the 8 characters of "services" plus two spaces.
  const std::vector<std::string> want = {
      "sources, as the service saw them at 2025-12-15T09:13:20Z:",
      "  dns       fails  no DNS server answers on 127.0.0.1:8653",
      "  services  works  4 units watched",
      "  sites     fails  \"1 site followed, 1 unreadable: /var/log/a\\x1b[2J\""};
  EXPECT_EQ(formatSourceStates(stored), want);
}

TEST(SourceStateNote, WritesChangesAtMostOnceAMinuteAndRefreshes) {
  SourceStateNote note;
  const SteadyTime t0 = std::chrono::steady_clock::now();
  const timefmt::SysTime wall{seconds(1765790000)};
  const std::vector<SourceState> a = {{"mail", true, "postfix: 1 queued"}};
  const std::vector<SourceState> b = {{"mail", true, "postfix: 2 queued"}};
  struct Step {
    const char* name;
    seconds at;
    const std::vector<SourceState>* states;
    bool written;
  };
  // The steps share one note, so their order matters. Writes fall at 0, 60, 660 and 720 seconds:
  // the refresh comes 600 after the write at 60, not after the first one, and the change back is
  // due exactly 60 after that refresh.
  const std::vector<Step> steps = {
      {"first", seconds(0), &a, true},
      {"unchanged", seconds(1), &a, false},
      {"changed within the minute waits", seconds(30), &b, false},
      {"changed, a minute on", seconds(60), &b, true},
      {"unchanged again", seconds(120), &b, false},
      {"unchanged, refreshed ten minutes on", seconds(660), &b, true},
      {"changed back", seconds(720), &a, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::optional<std::string> got = note.toStore(*s.states, wall + s.at, t0 + s.at);
    ASSERT_EQ(got.has_value(), s.written);
    if (!got) continue;
    const std::optional<StoredSourceStates> stored = parseSourceStates(*got);
    ASSERT_TRUE(stored.has_value());
    // The record carries the wall time of its own write, so a refresh with the same states still
    // gets a newer time.
    EXPECT_EQ(stored->at, 1765790000 + s.at.count());
    EXPECT_EQ(stored->states, *s.states);
  }
}

}  // namespace
}  // namespace qv::sources
