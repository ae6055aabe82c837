// The inventory readers on large inputs, each at a size and at twice that size, against a
// floor measured in the same run:
// - the nginx reader on a generated tree of server blocks in included files (5,000 blocks
//   in 500 files, then 10,000 in 1,000); floor: expanding the same include pattern and
//   reading every file whole without scanning it;
// - fromDB on canned panel answers (10,000 domains with two aliases and two addresses each,
//   then 20,000); floor: fetching the same answers (copying their bytes) without reading
//   them.
// Goals: each reader under 100 ms at the first size, and linear: twice the input at most
// 2.2 times the time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hostfs.h"
#include "inventory/internal.h"
#include "inventory/nginx.h"
#include "recorder.h"

namespace {

namespace fs = std::filesystem;
namespace inv = qv::inventory;

// Times two readers against baselines that only fetch the same input, then prints whether each
// meets its goals. Inputs are built once per size and kept in function statics, so setup stays
// outside the timed loops and a reader and its floor see identical data. The nginx pair reads real
// files through HostFs, while the fromDB pair looks up prepared strings through a callback. Both
// readers check their domain counts, so lost input shows as an error rather than a fast time. main
// runs the benchmarks first, then finds their times by name.
constexpr int kBlocksPerFile = 10;

// A generated nginx tree of n server blocks in n / 10 files, removed at exit.
class NginxTree {
 public:
  explicit NginxTree(int blocks) {
    std::string pattern = (fs::temp_directory_path() / "inventory_bench.XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real directory
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "etc/nginx/sites");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The include path is absolute as on a real host; the benchmarks reach the tree by giving
    // HostFs its root.
    std::ofstream(root_ / "etc/nginx/nginx.conf")
        << "user www-data;\nevents {\n worker_connections 768;\n}\nhttp {\n"
           " include /etc/nginx/sites/*.conf;\n}\n";
    // Whole files only: a count that is not a multiple of ten loses its remainder, and
    // BM_NginxReader's check would then fail.
    for (int f = 0; f < blocks / kBlocksPerFile; ++f) {
      std::ofstream out(root_ / "etc/nginx/sites" / ("site" + std::to_string(f) + ".conf"));
      for (int b = 0; b < kBlocksPerFile; ++b) {
        // Numbers run on across files (file 3, block 4 is site34), so no server name repeats and
        // each block adds exactly two names.
        const std::string n = std::to_string(f * kBlocksPerFile + b);
        out << "# site " << n << "\nserver {\n    listen 80;\n    listen [::]:80;\n"
            << "    server_name site" << n << ".example www.site" << n << ".example;\n"
            << "    root /var/www/site" << n << "/public;\n"
            << "    access_log /var/log/nginx/site" << n << ".access.log combined;\n"
            << "    error_log /var/log/nginx/site" << n << ".error.log;\n"
            << "    location / {\n        try_files $uri $uri/ =404;\n    }\n"
            << "    location ~ \\.php$ {\n        fastcgi_pass unix:/run/php/fpm.sock;\n"
            << "    }\n}\n\n";
      }
    }
  }
  ~NginxTree() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, since an exception leaving a
    // destructor would end the program.
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

// The library may call a benchmark function several times while it settles the iteration count, so
// each size is generated on first use and reused. Holding the tree by pointer avoids copies, whose
// destructors would delete the shared directory.
NginxTree& tree(int blocks) {
  static std::map<int, std::unique_ptr<NginxTree>> trees;
  auto& t = trees[blocks];
  if (!t) t = std::make_unique<NginxTree>(blocks);
  return *t;
}

void BM_NginxFloor(benchmark::State& state) {
  const qv::HostFs host(tree(static_cast<int>(state.range(0))).root());
  for (auto _ : state) {
    size_t bytes = host.readFile("/etc/nginx/nginx.conf").size();
    for (const std::string& path : host.globAll("/etc/nginx/sites/*.conf")) {
      bytes += host.readFile(path).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_NginxReader(benchmark::State& state) {
  const qv::HostFs host(tree(static_cast<int>(state.range(0))).root());
  size_t domains = 0;
  for (auto _ : state) {
    const inv::Inventory record = inv::nginx(qv::Context(), host);
    domains = record.Domains.size();
    benchmark::DoNotOptimize(domains);
  }
  // Checked once after timing, on the last iteration's count: 5,000 blocks must give 10,000
  // domains, a plain and a www name for each.
  if (domains != static_cast<size_t>(2 * state.range(0))) state.SkipWithError("domains missing");
}

// The panel's answers for n domains, keyed by the arguments after "plesk".
using Answers = std::map<std::vector<std::string>, std::string>;

// Builds one line of six tab-separated fields per column, in the layout of SHOW COLUMNS; only the
// name varies, and key and extra stay empty.
std::string columns(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + "\tvarchar(255)\tNO\t\tNULL\t\n";
  return out;
}

// Fills the answers for n on the first call and returns the same map later. The reference stays
// valid because std::map does not move its elements when others are added. n must be at least 10,
// or nClients is 0 and the modulo below divides by zero.
const Answers& answers(int n) {
  static std::map<int, Answers> all;
  Answers& a = all[n];
  if (!a.empty()) return a;
  const auto db = [](std::string_view statement) {
    return std::vector<std::string>{"db", "-Ne", std::string(statement)};
  };
  const auto show = [&](const std::string& table) { return db("SHOW COLUMNS FROM " + table); };
  a[show("clients")] =
      columns({"id", "login", "type", "status", "parent_id", "pname", "cname", "email"});
  a[show("domains")] =
      columns({"id", "name", "displayName", "webspace_id", "cl_id", "htype", "status", "cr_date"});
  a[show("domain_aliases")] = columns({"id", "name", "displayName", "dom_id", "web"});
  a[show("Subscriptions")] = columns({"id", "object_id", "object_type", "synchronized", "custom"});
  a[show("PlansSubscriptions")] = columns({"subscription_id", "plan_id"});
  a[show("Templates")] = columns({"id", "name", "type"});
  a[show("hosting")] = columns({"dom_id", "sys_user_id"});
  a[show("sys_users")] = columns({"id", "login"});
  a[show("DomainServices")] = columns({"id", "dom_id", "type", "status", "ipCollectionId"});
  a[show("IpAddressesCollections")] = columns({"ipCollectionId", "ipAddressId"});
  a[show("IP_Addresses")] = columns({"id", "ip_address"});

  std::string clients, domains, aliases, plans, users, served, mail;
  const int nClients = n / 10;
  for (int c = 1; c <= nClients; ++c) {
    const std::string id = std::to_string(c);
    clients += id + "\tclient" + id + "\tclient\t0\t1\tClient " + id + "\tCompany " + id +
               "\tclient" + id + "@example.com\n";
  }
  for (int d = 1; d <= n; ++d) {
    const std::string id = std::to_string(d);
    const std::string name = "site" + id + ".example";
    // Spreads domains evenly over client ids 1 to nClients: with n = 10,000 there are 1,000
    // clients, so domain 999 belongs to client 1000 and domain 1000 to client 1.
    domains += id + "\t" + name + "\t" + name + "\t0\t" + std::to_string(1 + d % nClients) +
               "\tvrt_hst\t0\t2024-01-15\n";
    for (int k = 0; k < 2; ++k) {
      // Ids 2d and 2d + 1 never collide between domains: domain 1 gets 2 and 3, domain 2 gets 4
      // and 5.
      const std::string alias = std::to_string(2 * d + k);
      aliases += alias + "\talias" + alias + ".example\tNULL\t" + id + "\ttrue\n";
      served += id + "\t10.0." + std::to_string(d % 250) + "." + std::to_string(10 - k) + "\n";
    }
    plans += id + "\ttrue\tfalse\tDefault Domain\tdomain\n";
    users += id + "\tuser" + id + "\n";
    mail += id + "\t0\n";
  }
  // Keyed by the reader's own query constants, because the lookup needs the exact statement text.
  a[db(inv::kClientsQuery)] = clients;
  a[db(inv::kDomainsQuery)] = domains;
  a[db(inv::kAliasesQuery)] = aliases;
  a[db(inv::kPlansQuery)] = plans;
  a[db(inv::kSysUsersQuery)] = users;
  a[db(inv::kServedQuery)] = served;
  a[db(inv::kMailQuery)] = mail;
  return a;
}

// The callback keeps a reference to the map, so the map must outlive it; the statics in answers()
// do. Each call returns a copy of the text, a cost that floor and reader both pay.
inv::PanelRun cannedRun(const Answers& a) {
  return [&a](const std::vector<std::string>& args) -> qv::Result<std::string> {
    auto it = a.find(args);
    if (it == a.end()) return qv::Error("no canned answer");
    return it->second;
  };
}

void BM_FromDBFloor(benchmark::State& state) {
  const Answers& a = answers(static_cast<int>(state.range(0)));
  const inv::PanelRun run = cannedRun(a);
  for (auto _ : state) {
    size_t bytes = 0;
    // The arguments are the map's own keys, so the lookup always succeeds and the result can be
    // dereferenced unchecked.
    for (const auto& [args, out] : a) bytes += (*run(args)).size();
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_FromDB(benchmark::State& state) {
  const inv::PanelRun run = cannedRun(answers(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    inv::Inventory record;
    // An unknown statement yields an error from the callback, so a changed query surfaces here
    // instead of being timed on partial data. Aliases must not raise the count: n domains give
    // exactly n records.
    if (!inv::fromDB(run, record).has_value() || !record.Problems.empty() ||
        record.Domains.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("fromDB did not read every answer");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
}

// The second size must be double the first, and the first must equal the size in main's pairs,
// since main builds names such as BM_NginxReader/10000 from it.
BENCHMARK(BM_NginxFloor)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxReader)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromDBFloor)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromDB)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  struct Pair {
    const char* what;
    const char* ours;
    const char* floor;
    int size;
  } pairs[] = {
      {"nginx reader, 5,000 blocks in 500 files", "BM_NginxReader", "BM_NginxFloor", 5000},
      {"fromDB, 10,000 domains", "BM_FromDB", "BM_FromDBFloor", 10000},
  };
  auto& t = rec.times;
  for (const Pair& p : pairs) {
    const std::string one = std::string(p.ours) + "/" + std::to_string(p.size);
    const std::string two = std::string(p.ours) + "/" + std::to_string(2 * p.size);
    const std::string floor = std::string(p.floor) + "/" + std::to_string(p.size);
    // A filtered run may lack some of the three times; the pair is then skipped without a line.
    if (!t.count(one) || !t.count(two) || !t.count(floor)) continue;
    const double ms = t[one].real / 1e6;
    // Doubling the input from 40 ms to 84 ms gives 2.1, which meets the goal; exactly 2.2 still
    // does, whereas exactly 100 ms misses the other.
    const double growth = t[two].real / t[one].real;
    std::printf(
        "%s: %.2f ms, %.2f x the floor (%.2f ms); twice the input %.2f x the time "
        "(goals under 100 ms: %s; at most 2.2x: %s)\n",
        p.what, ms, t[one].real / t[floor].real, t[floor].real / 1e6, growth,
        ms < 100 ? "met" : "missed", growth <= 2.2 ? "met" : "missed");
  }
  // Missed goals are only printed; they do not change the exit status.
  return 0;
}
