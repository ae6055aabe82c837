// Steps of the inventory readers, shared with their tests, fuzzers and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/hostfs.h"
#include "base/run.h"
#include "inventory/inventory.h"
#include "inventory/nginx.h"
#include "inventory/nginx_tokens.h"

namespace qv::inventory {

// ---- Panel reader ----

// The panel's codes and words as the records write them.

// The client type for the panel's type code: "admin", "reseller", else "customer".
std::string_view kind(std::string_view code);

struct StateWord {
  std::string_view State;
  std::string_view StateBy;
};
// The state of a client or domain from the panel's status word; the first of the bits
// 0x10, 0x20, 0x40, 0x100, 0x2 that is set decides, none gives "active".
StateWord state(int64_t status);

// The hosting type for the panel's hosting code ("vrt_hst" is "virtual", ...; an unknown
// code stays as it is).
std::string hosting(std::string_view code);

// a when it has a character other than white space (returned untrimmed), else b.
std::string_view nonEmpty(std::string_view a, std::string_view b);

// How the panel reader's steps reach the panel's program: the arguments after "plesk" in,
// the standard output (or why the run failed) out. plesk() uses runPlesk over its runner;
// benchmarks and fuzzers hand in canned answers.
using PanelRun = std::function<Result<std::string>(const std::vector<std::string>& args)>;

// One result row of a database query: its fields, "NULL" already read as "", viewing the
// output the row was split from.
using Row = std::vector<std::string_view>;

// The rows of one query with the output they view.
struct QueryRows {
  std::unique_ptr<std::string> text;
  std::vector<Row> rows;
};

// Runs "plesk" through run with the arguments under the limit and the context. A program
// that ran and failed gives the run's failure with the last line of its standard error
// appended ("exit status 1: no such table"); one that could not start gives the runner's
// error; output longer than 256 MiB is a failure too.
Result<std::string> runPlesk(const Runner& run, const Context& ctx, std::chrono::milliseconds limit,
                             const std::vector<std::string>& args);

// The non-empty lines of a list, trimmed, in order.
std::vector<std::string> splitLines(std::string_view out);
// The rows of a query's output: each line that is not blank, split untrimmed at every tab;
// the rows view the text.
std::vector<Row> splitRows(std::string_view out);

// "plesk bin <subcommand> --list" as lines.
Result<std::vector<std::string>> lines(const PanelRun& run, std::string_view subcommand);
// "plesk db -Ne <statement>" as rows.
Result<QueryRows> query(const PanelRun& run, std::string_view statement);

// The trimmed text as a decimal integer; anything else reads as 0.
int64_t trimmedIntOr0(std::string_view s);

// Checks that the table still has the columns, in the order given: "<table>: <cause>" when
// the check cannot run, "table <table> has no column <column> any more" for the first
// missing one.
Status checkColumns(const PanelRun& run, std::string_view table,
                    const std::vector<std::string_view>& columns);

// The position of each domain in the record's list, by the panel's domain id.
using DomainIndex = std::unordered_map<int64_t, size_t>;

// The two sources of the panel reader and their reconciliation.
Status fromCLI(const PanelRun& run, Inventory& out);
Status fromDB(const PanelRun& run, Inventory& out);
Status plans(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index);
Status sysUsers(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index);
Status served(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index);
Status mailState(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index);
// The command line's domain names that the database record lacks, at most three, then "…".
std::vector<std::string> absent(const Inventory& cli, const Inventory& db);
Status reconcile(const PanelRun& run, Inventory& out);

// The statements the panel reader sends, for fixtures and benchmarks.
inline constexpr std::string_view kClientsQuery =
    "SELECT id, login, type, status, parent_id, pname, cname, email FROM clients";
inline constexpr std::string_view kDomainsQuery =
    "SELECT id, name, displayName, webspace_id, cl_id, htype, status, cr_date FROM domains";
inline constexpr std::string_view kAliasesQuery =
    "SELECT id, name, displayName, dom_id, web FROM domain_aliases";
inline constexpr std::string_view kPlansQuery =
    "SELECT s.object_id, s.synchronized, s.custom, IFNULL(t.name, ''), IFNULL(t.type, '') "
    "FROM Subscriptions s LEFT JOIN PlansSubscriptions ps ON ps.subscription_id = s.id "
    "LEFT JOIN Templates t ON t.id = ps.plan_id WHERE s.object_type = 'domain'";
inline constexpr std::string_view kSysUsersQuery =
    "SELECT h.dom_id, u.login FROM hosting h JOIN sys_users u ON u.id = h.sys_user_id";
inline constexpr std::string_view kServedQuery =
    "SELECT s.dom_id, i.ip_address FROM DomainServices s JOIN IpAddressesCollections c ON "
    "c.ipCollectionId = s.ipCollectionId JOIN IP_Addresses i ON i.id = c.ipAddressId WHERE "
    "s.type = 'web'";
inline constexpr std::string_view kMailQuery =
    "SELECT dom_id, status FROM DomainServices WHERE type = 'mail'";

// ---- nginx reader ----

inline constexpr size_t kMaxProblems = 10;
inline constexpr int kMaxIncludeDepth = 16;
inline constexpr size_t kReadBuffer = size_t{64} << 10;
// The most bytes of one directive's words; a file with a longer one is read up to it.
inline constexpr size_t kMaxDirective = size_t{4} << 20;
// The most of one file that is read; the rest of a larger file is left, with a problem.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// The state of one run, shared by every file it reads. entry is the main configuration
// file: relative certificate paths lie in its directory.
class NginxParse {
 public:
  NginxParse(const Context& ctx, const HostFs& host, std::string entry = "/etc/nginx/nginx.conf")
      : ctx_(ctx), host_(host), entry_(std::move(entry)), chunks_(kMaxIncludeDepth + 1) {}

  // Reads one file and, through its includes, the files it names.
  void file(const std::string& path);
  // Reads the directives of one file's text (the part of file() after opening), for tests
  // and fuzzers; name is the file's base name in problems.
  void scan(const std::string& path, std::string_view text);
  void note(std::string problem);

  const std::vector<NginxServer>& servers() const { return servers_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct FileState;
  void directive(FileState& st, const std::vector<std::string>& words, NginxEnd end);
  // The file an ssl_certificate value names, or "" when it cannot be known here.
  std::string certificate(std::string_view path) const;
  // Notes, once per run, that the context ended the reading at path.
  void timeUp(std::string_view path);

  const Context& ctx_;
  const HostFs& host_;
  std::string entry_;
  std::vector<NginxServer> servers_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> problems_;
  int depth_ = 0;
  bool timedUp_ = false;
  bool includerRootOnly_ = true;  // every file of the include chain being read is root's
  // Read buffers kept between files, one per include depth (made when first used).
  std::vector<std::string> chunks_;
};

// The first entry file that exists and is not a directory.
std::optional<std::string> nginxEntry(const HostFs& host);
// A server_name word as a host name, or "" for one that names no host.
std::string cleanServerName(std::string_view word);
// The files an include argument names, relative to the including file's directory.
std::vector<std::string> nginxGlob(const HostFs& host, std::string_view current,
                                   std::string_view argument);

}  // namespace qv::inventory
