// Feeds arbitrary bytes to the panel reader's reconciliation as the answers of the panel's
// program. The input is cut at every byte 0x1e into answers; the first line of each names
// the call it answers, the rest is the program's output: "site", "subscription" and
// "customer" answer the lists, a statement's name ("clients", "plans", ...) its query, and
// "<table>.columns" the column check of a table. A call without an answer fails as a
// program that exits 1 would. Whatever the answers, the result is an inventory that encodes
// to valid JSON, a failed reconciliation says why, and a successful one names how it was
// read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/internal.h"

namespace {

// The name of the answer a call takes, "" for a call the panel reader never makes.
std::string answerName(const std::vector<std::string>& args) {
  using namespace qv::inventory;
  if (args.size() == 3 && args[0] == "bin" && args[2] == "--list") return args[1];
  if (args.size() != 3 || args[0] != "db" || args[1] != "-Ne") return "";
  const std::string_view statement = args[2];
  constexpr std::string_view kColumns = "SHOW COLUMNS FROM ";
  if (statement.starts_with(kColumns)) {
    return std::string(statement.substr(kColumns.size())) + ".columns";
  }
  static const std::map<std::string_view, std::string_view> kNames = {
      {kClientsQuery, "clients"}, {kDomainsQuery, "domains"},     {kAliasesQuery, "domain_aliases"},
      {kPlansQuery, "plans"},     {kSysUsersQuery, "sys_users"},  {kServedQuery, "served"},
      {kMailQuery, "mail"},
  };
  const auto it = kNames.find(statement);
  return it == kNames.end() ? "" : std::string(it->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string_view, std::less<>> answers;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\x1e', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view piece = input.substr(start, end - start);
    const size_t newline = piece.find('\n');
    if (newline != std::string_view::npos) {
      answers.emplace(std::string(piece.substr(0, newline)), piece.substr(newline + 1));
    }
    start = end + 1;
  }
  const qv::inventory::PanelRun run =
      [&](const std::vector<std::string>& args) -> qv::Result<std::string> {
    const std::string name = answerName(args);
    if (name.empty()) std::abort();  // a call the reader is not known to make
    const auto it = answers.find(name);
    if (it == answers.end()) return qv::Error("exit status 1");
    return std::string(it->second);
  };
  qv::inventory::Inventory inv;
  const qv::Status st = qv::inventory::reconcile(run, inv);
  if (!st && st.error().message().empty()) std::abort();
  if (st && inv.Method != "cli" && inv.Method != "cli+db") std::abort();
  const std::string out = qv::inventory::encode(inv);
  if (nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false).is_discarded()) {
    std::abort();
  }
  return 0;
}
