#include "sources/string_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::sources {
namespace {

// Generations of a pool: what each one interns and keeps (by the text of a copy handed out
// before), and what is left after its sweep.
TEST(StringPool, KeepsOneCopyWhileAGenerationUsesIt) {
  struct Generation {
    std::vector<std::string> interned;
    std::vector<std::string> kept;
    size_t left;  // copies after the sweep
  };
  struct Case {
    const char* name;
    std::vector<Generation> generations;
  } cases[] = {
      {"the same text twice is one copy", {{{"root", "root", ""}, {}, 2}}},
      {"unused texts go at the sweep", {{{"a", "b", "c"}, {}, 3}, {{"a"}, {}, 1}, {{}, {}, 0}}},
      {"a kept copy stays", {{{"a", "b"}, {}, 2}, {{}, {"b"}, 1}, {{}, {"b"}, 1}}},
      {"kept and interned again", {{{"a"}, {}, 1}, {{"a"}, {"a"}, 1}, {{"b"}, {}, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringPool pool;
    std::vector<const std::string*> handed;
    for (const Generation& g : c.generations) {
      std::vector<const std::string*> now;
      for (const std::string& text : g.interned) {
        const std::string* copy = pool.intern(text);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(*copy, text);
        // One copy per text: interning it again gives the same one.
        EXPECT_EQ(pool.intern(text), copy);
        now.push_back(copy);
      }
      for (const std::string& text : g.kept) {
        const std::string* before = nullptr;
        for (const std::string* h : handed) {
          if (*h == text) before = h;
        }
        ASSERT_NE(before, nullptr) << text;
        pool.keep(before);
        now.push_back(before);
      }
      pool.sweep();
      EXPECT_EQ(pool.size(), g.left);
      // What the generation used is still there, at the same place.
      for (const std::string* copy : now) EXPECT_EQ(pool.intern(*copy), copy);
      pool.sweep();  // the check above interned them again: a generation of its own
      handed = now;
    }
  }
}

}  // namespace
}  // namespace qv::sources
