// Feeds arbitrary bytes to the splitters of the panel's output, as a query answer and as a
// list: rows never come from blank lines, the fields of a row put back together with tabs
// give the line again (with "NULL" read as ""), list lines are trimmed and never empty, and
// the integer reader takes any field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "inventory/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<qv::inventory::Row> rows = qv::inventory::splitRows(text);
  size_t line = 0;
  std::vector<std::string_view> lines = qv::text::lines(text);
  for (const qv::inventory::Row& row : rows) {
    if (row.empty()) std::abort();
    // The next line that is not blank is the one this row came from.
    while (line < lines.size() && qv::text::trimUnicodeSpace(lines[line]).empty()) ++line;
    if (line == lines.size()) std::abort();
    std::string joined;
    std::string expected;
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i].find('\t') != std::string_view::npos ||
          row[i].find('\n') != std::string_view::npos || row[i] == "NULL") {
        std::abort();
      }
      if (i > 0) joined += '\t';
      joined += row[i];
    }
    size_t start = 0;
    const std::string_view l = lines[line];
    for (;;) {
      size_t tab = l.find('\t', start);
      if (tab == std::string_view::npos) tab = l.size();
      const std::string_view f = l.substr(start, tab - start);
      if (start > 0) expected += '\t';
      if (f != "NULL") expected += f;
      if (tab == l.size()) break;
      start = tab + 1;
    }
    if (joined != expected) std::abort();
    for (std::string_view f : row) (void)qv::inventory::trimmedIntOr0(f);
    ++line;
  }
  for (const std::string& l : qv::inventory::splitLines(text)) {
    if (l.empty() || qv::text::trimUnicodeSpace(l) != l) std::abort();
  }
  return 0;
}
