// Feeds arbitrary bytes to the nginx configuration scanner as the text of one file and
// checks what it keeps: every block has at least one name, names are cleaned (lower
// case, no blanks, never a pattern), no access log is "off", and the record built from them
// encodes to valid JSON. Includes find nothing: the host root does not
// exist. The tokeniser gives the same directives whether the text comes at once or in two
// pieces split where the input's first byte says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "inventory/internal.h"
#include "inventory/nginx_tokens.h"

namespace {

std::vector<std::string> directives(std::string_view text, size_t split) {
  std::vector<std::string> out;
  qv::inventory::NginxTokens tokens(
      [&](const std::vector<std::string>& words, qv::inventory::NginxEnd end) {
        std::string d = std::to_string(static_cast<int>(end));
        for (const std::string& w : words) d += '\0' + w;
        out.push_back(std::move(d));
      },
      size_t{1} << 20);
  (void)tokens.feed(text.substr(0, split));
  (void)tokens.feed(text.substr(split));
  tokens.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t split = size == 0 ? 0 : data[0] % size;
  if (directives(text, 0) != directives(text, split)) std::abort();
  const qv::HostFs host("/nonexistent/qv-fuzz-root");
  const qv::Context ctx;
  qv::inventory::NginxParse parse(ctx, host);
  parse.scan("/etc/nginx/nginx.conf", text);
  qv::inventory::Inventory inv;
  inv.Source = "nginx";
  for (const qv::inventory::NginxServer& s : parse.servers()) {
    if (s.names.empty() || s.access == "off") std::abort();
    for (const std::string& name : s.names) {
      // "_" and "localhost" are refused before a trailing dot is removed, so "localhost."
      // gives "localhost": only the checks that survive that removal hold here.
      if (name.empty() || name[0] == '~' || name[0] == '*') std::abort();
      for (char c : name) {
        if ((c >= 'A' && c <= 'Z') || qv::text::isSpace(c)) std::abort();
      }
      inv.Domains.push_back({.Name = name, .DocRoot = s.root});
    }
  }
  if (!parse.problems().empty()) std::abort();  // no file was opened
  const std::string out = qv::inventory::encode(inv);
  const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) std::abort();
  return 0;
}
