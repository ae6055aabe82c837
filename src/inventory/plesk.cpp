/*
 * Builds the inventory of a Plesk panel by running its command-line program and reading the text
 * it prints. plesk binds the runner, context and time limit into one function, which the other
 * steps call with just the arguments. reconcile first takes the lists of the command line through
 * fromCLI, then the fuller database reading through fromDB, and keeps the latter only if it knows
 * every domain the former listed. In fromDB, clients, domains and aliases must succeed; the detail
 * steps then add to the domains by id and may fail one by one.
 */
#include "inventory/plesk.h"

#include <algorithm>

#include "base/run.h"
#include "base/text.h"
#include "inventory/internal.h"

namespace qv::inventory {

namespace {

constexpr std::string_view kProgram = "plesk";
// The most of a program's output that is kept. A longer answer is a failure of its step:
// a list cut short would be read as the truth about the panel.
constexpr size_t kMaxOutput = size_t{256} << 20;

// A table and the column names that a query relies on.
struct Shape {
  std::string_view table;
  std::vector<std::string_view> columns;
};

// The columns each step reads, checked before its query, table by table in this order.
const std::vector<Shape>& mainShapes() {
  static const std::vector<Shape> shapes = {
      {"clients", {"id", "login", "type", "status", "parent_id", "pname", "cname", "email"}},
      {"domains", {"id", "name", "displayName", "webspace_id", "cl_id", "htype", "status"}},
      {"domain_aliases", {"id", "name", "displayName", "dom_id", "web"}},
  };
  return shapes;
}

// Stops at the first table that fails, so the error names one table even if several have changed.
Status checkAllColumns(const PanelRun& run, const std::vector<Shape>& shapes) {
  for (const Shape& s : shapes) {
    if (Status st = checkColumns(run, s.table, s.columns); !st) return st;
  }
  return Status::ok();
}

// The checks and query of one detail step; the rows on success.
Result<QueryRows> detailRows(const PanelRun& run, const std::vector<Shape>& shapes,
                             std::string_view statement) {
  // Checking first means that a changed table is reported by its table and column name, not as a
  // failed query.
  if (Status st = checkAllColumns(run, shapes); !st) return st.error();
  return query(run, statement);
}

// The domain that field 1 of the row names, or null when it is unknown.
Domain* domainOf(const Row& row, std::vector<Domain>& domains, const DomainIndex& index) {
  // The row needs at least one field. The pointer goes into the vector, so it holds only as long
  // as no domain is added or removed; the detail steps only change domains in place.
  auto it = index.find(trimmedIntOr0(row[0]));
  return it == index.end() ? nullptr : &domains[it->second];
}

// Used to order names by depth: "example.com" has 1, "shop.example.com" has 2.
int dots(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '.')); }

}  // namespace

bool hasPlesk() { return lookPath(kProgram).has_value(); }

// Returns the program's standard output. It fails if the program can't be run, if it reports a
// failure, or if its output was cut; a failure is looked at before the cut.
Result<std::string> runPlesk(const Runner& run, const Context& ctx, std::chrono::milliseconds limit,
                             const std::vector<std::string>& args) {
  RunOptions options;
  options.timeout = limit;
  options.maxOutput = kMaxOutput;
  Result<RunResult> ran = run(ctx, kProgram, args, options);
  if (!ran) return ran.error();
  if (std::optional<Error> failure = ran->failure()) {
    // The last line of the error output is added to the failure's message: "warning\nno access\n"
    // adds ": no access". Trimming first matters, as the final line end would otherwise leave an
    // empty last line. The failure's code is kept.
    const std::string_view err = text::trimUnicodeSpace(ran->err);
    if (err.empty()) return *failure;
    const size_t nl = err.rfind('\n');
    const std::string_view last =
        text::trimUnicodeSpace(nl == std::string_view::npos ? err : err.substr(nl + 1));
    return Error(failure->message() + ": " + std::string(last), failure->code());
  }
  // The size in this message is written out by hand and must change together with kMaxOutput.
  if (ran->outputCut) return Error("its output is longer than 256 MiB");
  return std::move(ran->out);
}

// The lines are copied, so unlike the rows of splitRows they don't depend on the text they came
// from.
std::vector<std::string> splitLines(std::string_view out) {
  std::vector<std::string> lines;
  text::eachLine(out, [&](std::string_view line) {
    line = text::trimUnicodeSpace(line);
    if (!line.empty()) lines.emplace_back(line);
  });
  return lines;
}

namespace {

// Whether the line holds nothing but white space.
bool blank(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return true;
  // An ASCII character that is not a blank settles it; beyond ASCII ask the full rule.
  return static_cast<unsigned char>(line[first]) >= 0x80 && text::trimUnicodeSpace(line).empty();
}

}  // namespace

// Splits tab-separated output into rows whose fields are views into out, so the text must outlive
// them. Fields aren't trimmed; callers that need a number use trimmedIntOr0.
std::vector<Row> splitRows(std::string_view out) {
  std::vector<Row> rows;
  text::eachLine(out, [&](std::string_view line) {
    // A line of nothing but tabs counts as blank too, so a row with only empty fields is left out.
    if (blank(line)) return;
    Row& row = rows.emplace_back();
    row.reserve(static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1);
    size_t start = 0;
    // Empty fields keep their place: "7\t\tNULL" gives "7", "" and "", and a tab at the end gives
    // one more empty field. Callers read fields by position and rely on this.
    for (;;) {
      size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) tab = line.size();
      std::string_view field = line.substr(start, tab - start);
      if (field == "NULL") field = {};
      row.push_back(field);
      if (tab == line.size()) break;
      start = tab + 1;
    }
  });
  return rows;
}

Result<std::vector<std::string>> lines(const PanelRun& run, std::string_view subcommand) {
  Result<std::string> out = run({"bin", std::string(subcommand), "--list"});
  if (!out) return out.error();
  return splitLines(*out);
}

Result<QueryRows> query(const PanelRun& run, std::string_view statement) {
  // -N leaves out the line of column names, which splitRows would otherwise return as the first
  // row.
  Result<std::string> out = run({"db", "-Ne", std::string(statement)});
  if (!out) return out.error();
  // The text lives on the heap because the rows point into it: moving a short std::string moves
  // its characters, while moving the unique_ptr leaves them where they are.
  QueryRows result{std::make_unique<std::string>(std::move(*out)), {}};
  result.rows = splitRows(*result.text);
  return result;
}

// Empty or unreadable text gives 0, so a caller can't tell it from a real 0.
int64_t trimmedIntOr0(std::string_view s) {
  if (std::optional<int64_t> v = text::parseInt(s)) return *v;  // the usual case: no blanks
  return text::parseInt(text::trimUnicodeSpace(s)).value_or(0);
}

Status checkColumns(const PanelRun& run, std::string_view table,
                    const std::vector<std::string_view>& columns) {
  Result<QueryRows> rows = query(run, "SHOW COLUMNS FROM " + std::string(table));
  if (!rows) return rows.error().wrap(std::string(table) + ": ");
  // Holds views into rows, which must stay alive until the last lookup. Names are compared
  // exactly, including upper and lower case; additional columns in the table do no harm.
  std::unordered_set<std::string_view> have;
  for (const Row& row : rows->rows) {
    if (!row.empty()) have.insert(row[0]);
  }
  for (std::string_view column : columns) {
    if (!have.contains(column)) {
      return Error("table " + std::string(table) + " has no column " + std::string(column) +
                   " any more");
    }
  }
  return Status::ok();
}

// Fills the inventory from the command line's lists alone, which give names but no owners, aliases
// or states.
Status fromCLI(const PanelRun& run, Inventory& out) {
  out.Source = "plesk";
  out.Collected = "agent";
  Result<std::vector<std::string>> sites = lines(run, "site");
  if (!sites) return sites.error().wrap("plesk bin site --list: ");
  // Only the success of this list matters: a failure ends the reading, while the names themselves
  // aren't used.
  if (Result<std::vector<std::string>> subs = lines(run, "subscription"); !subs) {
    return subs.error().wrap("plesk bin subscription --list: ");
  }
  // Puts names with fewer dots first, so "example.com" comes before "shop.example.com". Names with
  // equally many dots keep the panel's order.
  std::stable_sort(sites->begin(), sites->end(),
                   [](const std::string& a, const std::string& b) { return dots(a) < dots(b); });
  out.Domains.reserve(sites->size());
  for (size_t i = 0; i < sites->size(); ++i) {
    Domain& d = out.Domains.emplace_back();
    // The id is the place in the sorted list, starting at 1, not the panel's own id. It may change
    // when a site is added, and must not be matched with ids from the database.
    d.ID = static_cast<int64_t>(i + 1);
    d.Name = text::lower((*sites)[i]);
    d.ASCIIName = d.Name;
  }
  // The customers are optional: if this list fails, the inventory simply has no clients.
  if (Result<std::vector<std::string>> customers = lines(run, "customer"); customers) {
    for (size_t j = 0; j < customers->size(); ++j) {
      Client& c = out.Clients.emplace_back();
      c.ID = static_cast<int64_t>(j + 1);
      c.Login = (*customers)[j];
      c.Type = c.Login == "admin" ? "admin" : "customer";
    }
  }
  return Status::ok();
}

// An error return may leave out partly filled, so the caller must drop it then, as reconcile does.
Status fromDB(const PanelRun& run, Inventory& out) {
  out.Source = "plesk";
  out.Collected = "agent";
  if (Status st = checkAllColumns(run, mainShapes()); !st) return st;

  Result<QueryRows> clients = query(run, kClientsQuery);
  if (!clients) return clients.error();
  std::unordered_map<int64_t, int64_t> parents;
  for (const Row& row : clients->rows) {
    // Fields up to row[7] are read below, so a shorter row is skipped. The loops over domains and
    // aliases guard their rows in the same way.
    if (row.size() < 8) continue;
    Client& c = out.Clients.emplace_back();
    c.ID = trimmedIntOr0(row[0]);
    c.Login = row[1];
    c.Type = kind(row[2]);
    c.Status = trimmedIntOr0(row[3]);
    c.Name = row[5];
    c.Company = row[6];
    c.Email = row[7];
    const StateWord s = state(c.Status);
    c.State = s.State;
    c.StateBy = s.StateBy;
    // Only noted here, since a parent's row may come after its child's; the owners are set once
    // all clients are known.
    parents[c.ID] = trimmedIntOr0(row[4]);
  }
  std::unordered_map<int64_t, size_t> clientIndex;
  for (size_t i = 0; i < out.Clients.size(); ++i) clientIndex[out.Clients[i].ID] = i;
  for (Client& c : out.Clients) {
    auto parent = clientIndex.find(parents[c.ID]);
    // A client that names itself as parent, or a parent that isn't in the list, gets no owner.
    if (parent != clientIndex.end() && out.Clients[parent->second].ID != c.ID) {
      c.OwnerLogin = out.Clients[parent->second].Login;
    }
  }

  Result<QueryRows> domains = query(run, kDomainsQuery);
  if (!domains) return domains.error();
  DomainIndex index;
  out.Domains.reserve(domains->rows.size());
  for (const Row& row : domains->rows) {
    if (row.size() < 7) continue;
    Domain& d = out.Domains.emplace_back();
    d.ID = trimmedIntOr0(row[0]);
    d.ASCIIName = text::lower(row[1]);
    d.Name = text::lower(nonEmpty(row[2], row[1]));
    d.BaseDomainID = trimmedIntOr0(row[3]);
    d.ClientID = trimmedIntOr0(row[4]);
    d.HostingType = hosting(row[5]);
    const StateWord s = state(trimmedIntOr0(row[6]));
    d.State = s.State;
    d.StateBy = s.StateBy;
    // "NULL" was already read as "".
    if (row.size() >= 8 && !row[7].empty()) d.Created = row[7];
    // Stores the position and not a pointer, so the index stays right even if the vector moves its
    // elements. If an id came twice, the later row would win.
    index[d.ID] = out.Domains.size() - 1;
  }

  Result<QueryRows> aliases = query(run, kAliasesQuery);
  if (!aliases) return aliases.error();
  for (const Row& row : aliases->rows) {
    if (row.size() < 5) continue;
    auto it = index.find(trimmedIntOr0(row[3]));
    // An alias of a domain that wasn't read has nowhere to go and is skipped.
    if (it == index.end()) continue;
    Alias& a = out.Domains[it->second].Aliases.emplace_back();
    a.ID = trimmedIntOr0(row[0]);
    a.ASCIIName = text::lower(row[1]);
    a.Name = text::lower(nonEmpty(row[2], row[1]));
    a.Web = row[4] == "true";
  }

  // A detail step with the two texts of its problem line: what opens the line, and missing ends it
  // with the consequence for the reader.
  struct Step {
    Status (*fn)(const PanelRun&, std::vector<Domain>&, const DomainIndex&);
    std::string_view what;
    std::string_view missing;
  };
  static const Step steps[] = {
      {plans, "service plans", "the subscriptions are reported without their plan"},
      {sysUsers, "system users", "the sites are reported without the account that serves them"},
      {served, "served addresses", "the sites are reported without the address they are served on"},
      {mailState, "mail service", "the sites are reported without the panel's word on their mail"},
  };
  for (const Step& step : steps) {
    // A failed step becomes a line in Problems and the loop goes on, so failing system users don't
    // cost the served addresses.
    if (Status st = step.fn(run, out.Domains, index); !st) {
      out.Problems.push_back(std::string(step.what) + ": " + st.error().message() + " \u2014 " +
                             std::string(step.missing));
    }
  }
  return Status::ok();
}

// Each detail step reads all its rows before it changes a domain, so a step that fails
// changes nothing.

Status plans(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index) {
  static const std::vector<Shape> shapes = {
      {"Subscriptions", {"id", "object_id", "object_type", "synchronized", "custom"}},
      {"PlansSubscriptions", {"subscription_id", "plan_id"}},
      {"Templates", {"id", "name", "type"}},
  };
  Result<QueryRows> rows = detailRows(run, shapes, kPlansQuery);
  if (!rows) return rows.error();
  for (const Row& row : rows->rows) {
    if (row.size() < 5) continue;
    Domain* d = domainOf(row, domains, index);
    if (d == nullptr) continue;
    // "custom" wins over the synchronized flag: with both "true" the result is "custom", with both
    // "false" it is "unsynced".
    d->PlanSync = row[2] == "true" ? "custom" : row[1] == "true" ? "synced" : "unsynced";
    // A subscription without a plan name still gets its sync word above, but neither a plan nor an
    // add-on.
    if (row[3].empty()) continue;
    // A domain may have several rows: add-ons pile up, while of several rows of type "domain" the
    // last one sets the plan.
    if (row[4] == "domain") {
      d->Plan = row[3];
    } else {
      d->PlanAddons.emplace_back(row[3]);
    }
  }
  return Status::ok();
}

Status sysUsers(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index) {
  static const std::vector<Shape> shapes = {
      {"hosting", {"dom_id", "sys_user_id"}},
      {"sys_users", {"id", "login"}},
  };
  Result<QueryRows> rows = detailRows(run, shapes, kSysUsersQuery);
  if (!rows) return rows.error();
  for (const Row& row : rows->rows) {
    if (row.size() < 2 || row[1].empty()) continue;
    if (Domain* d = domainOf(row, domains, index)) d->SystemUser = row[1];
  }
  return Status::ok();
}

Status served(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index) {
  static const std::vector<Shape> shapes = {
      {"DomainServices", {"dom_id", "type", "ipCollectionId"}},
      {"IpAddressesCollections", {"ipCollectionId", "ipAddressId"}},
      {"IP_Addresses", {"id", "ip_address"}},
  };
  Result<QueryRows> rows = detailRows(run, shapes, kServedQuery);
  if (!rows) return rows.error();
  for (const Row& row : rows->rows) {
    if (row.size() < 2 || row[1].empty()) continue;
    if (Domain* d = domainOf(row, domains, index)) d->Addresses.emplace_back(row[1]);
  }
  // Sorting makes the result independent of the order of the rows. It compares text, not numbers,
  // so an address ending in ".10" comes before the same one ending in ".9".
  for (Domain& d : domains) std::sort(d.Addresses.begin(), d.Addresses.end());
  return Status::ok();
}

Status mailState(const PanelRun& run, std::vector<Domain>& domains, const DomainIndex& index) {
  static const std::vector<Shape> shapes = {
      {"DomainServices", {"dom_id", "type", "status"}},
  };
  Result<QueryRows> rows = detailRows(run, shapes, kMailQuery);
  if (!rows) return rows.error();
  for (const Row& row : rows->rows) {
    if (row.size() < 2) continue;
    if (Domain* d = domainOf(row, domains, index)) {
      // Here 0 means enabled and any other number disabled. A domain without a row keeps
      // MailService as it was.
      d->MailService = trimmedIntOr0(row[1]) != 0 ? "disabled" : "enabled";
    }
  }
  return Status::ok();
}

// Lists domains of cli that db doesn't know; the other direction isn't checked. At most three
// names are returned, then "…" if there are more: five missing domains give four entries.
std::vector<std::string> absent(const Inventory& cli, const Inventory& db) {
  std::unordered_set<std::string> known;
  known.reserve(db.Domains.size() * 2);
  for (const Domain& d : db.Domains) {
    // Both forms of a name are entered, so a domain matches whether the command line prints its
    // display name or its ASCII name.
    known.insert(text::lower(d.Name));
    known.insert(text::lower(d.ASCIIName));
  }
  std::vector<std::string> missing;
  for (const Domain& d : cli.Domains) {
    if (known.contains(text::lower(d.Name))) continue;
    if (missing.size() == 3) {
      missing.push_back("\u2026");
      break;
    }
    missing.push_back(d.Name);
  }
  return missing;
}

// Chooses between the two readings and never mixes them. A failing or empty command-line list is
// an error; a failing database is not, and leaves the command line's inventory with a problem
// noted.
Status reconcile(const PanelRun& run, Inventory& out) {
  Inventory cli;
  if (Status st = fromCLI(run, cli); !st) {
    // What was read before the failure is handed over along with the error.
    out = std::move(cli);
    return st;
  }
  if (cli.Domains.empty()) {
    out = std::move(cli);
    return Error("plesk: the panel lists no domain");
  }
  Inventory db;
  if (Status st = fromDB(run, db); !st) {
    cli.Method = "cli";
    cli.Problems.push_back("panel database: " + st.error().message() +
                           " \u2014 aliases and owners are missing from this inventory");
    out = std::move(cli);
    return Status::ok();
  }
  // A single missing name is enough to set the whole database reading aside, with its aliases and
  // owners.
  std::vector<std::string> missing = absent(cli, db);
  if (missing.empty()) {
    db.Method = "cli+db";
    out = std::move(db);
    return Status::ok();
  }
  std::string list;
  for (const std::string& name : missing) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  cli.Method = "cli";
  cli.Problems.push_back("panel database disagrees with the panel's own list (" + list +
                         "): keeping what the CLI says");
  out = std::move(cli);
  return Status::ok();
}

Status plesk(const Context& ctx, const Runner& run, Inventory& out, const PleskOptions& options) {
  // Captures by reference, which holds because reconcile is done with it before this function
  // returns. The limit applies to each run of the program, not to the whole collection.
  const PanelRun panel = [&](const std::vector<std::string>& args) {
    return runPlesk(run, ctx, options.limit, args);
  };
  return reconcile(panel, out);
}

}  // namespace qv::inventory
