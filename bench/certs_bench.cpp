// The certificate watch's recheck over 500 sites whose certificate files did not change,
// against its floor: one `stat` of each file. Each site has a file of its own (a certificate
// made here with GnuTLS), and the web server (a table here) served each file's certificate at
// the first pass, so no handshake is due. Prints the ratio of the median thread CPU times.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sources/certs.h"
#include "sources/certs_pem.h"
#include "timing.h"

namespace {

using qv::bench::median;
using qv::bench::threadCpuNanos;

constexpr int kSites = 500;

// Report lines by key, printed by main after the benchmarks. The library may call a benchmark
// function several times while it settles on an iteration count; each call overwrites its line, so
// the last run's figures remain. The digit that starts a key sets the print order.
std::map<std::string, std::string> gSummary;

// 500 certificate files under a temporary directory, and their DER by site.
struct Tree {
  std::filesystem::path root;
  std::vector<std::string> paths;  // real paths
  std::vector<qv::config::SiteFiles> sites;
  // What the benchmarks' server callbacks answer, keyed by the site name that the watch asks for.
  std::map<std::string, std::string> der;

  // One key serves all the certificates, so the slow key generation runs once; the certificates
  // still differ in serial, name and expiry.
  Tree() {
    char dir[] = "/tmp/qv-certs-bench-XXXXXX";
    root = ::mkdtemp(dir);
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    const time_t now = std::time(nullptr);
    for (int i = 0; i < kSites; ++i) {
      const std::string name = "site" + std::to_string(i) + ".example";
      gnutls_x509_crt_t crt = nullptr;
      gnutls_x509_crt_init(&crt);
      gnutls_x509_crt_set_version(crt, 3);
      // The index is spread over the two middle bytes, so serials are distinct: i = 300 gives 1,
      // 1, 44, 1. The leading 1 keeps the number positive.
      const unsigned char serial[4] = {1, static_cast<unsigned char>(i >> 8),
                                       static_cast<unsigned char>(i), 1};
      gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
      gnutls_x509_crt_set_activation_time(crt, now - 86400);
      // Lifetimes cycle from 1 to 90 days (i = 0 and i = 90 both get one day), so no certificate
      // expires during a run.
      gnutls_x509_crt_set_expiration_time(crt, now + 86400 * (1 + i % 90));
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                           static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
      gnutls_x509_crt_set_key(crt, key);
      // Issuer and subject are the same object, which makes the certificate self-signed. Signing
      // comes after every setter because the signature covers those fields.
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
      gnutls_datum_t pem{};
      gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem);
      const std::string path = (root / (name + ".pem")).string();
      if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fwrite(pem.data, 1, pem.size, f);
        std::fclose(f);
      }
      // Parsed from the same PEM bytes that went into the file, so the served certificate equals
      // the one on disk.
      der[name] =
          qv::sources::parseLeafCert(std::string(reinterpret_cast<const char*>(pem.data), pem.size))
              ->der;
      gnutls_free(pem.data);
      gnutls_x509_crt_deinit(crt);
      paths.push_back(path);
      sites.push_back({.Site = name, .Aliases = {"www." + name}, .Cert = path, .TLS = {"443"}});
    }
    gnutls_x509_privkey_deinit(key);
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, outside their timed sections; the
// directory is removed at program exit, when the static is destroyed.
Tree& tree() {
  static Tree t;
  return t;
}

// Returns the sum of the sizes so that the caller has a result to keep alive and the loop is not
// dropped. A file that cannot be stat'ed adds nothing.
int64_t floorStats(const std::vector<std::string>& paths) {
  int64_t sizes = 0;
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) sizes += st.st_size;
  }
  return sizes;
}

void BM_RecheckVsStat(benchmark::State& state) {
  Tree& t = tree();
  int asked = 0;
  const qv::sources::AskServer server =
      [&](const std::vector<std::string>&,
          const std::string& name) -> std::optional<qv::Result<std::string>> {
    ++asked;
    return t.der.at(name);
  };
  // Matched sites are asked again once a day; every pass below is a recheck, many of them
  // within one virtual day: the daily period is set beyond the run.
  qv::sources::CertWatch watch(
      qv::HostFs(), server, nullptr,
      {.recheck = std::chrono::minutes(10), .matched = std::chrono::hours(24 * 365 * 100)});
  watch.setSites(t.sites);
  qv::SteadyTime at{std::chrono::hours(1000)};
  // Untimed: this pass does all the reading and asking, so the loop below measures rechecks only.
  watch.pass(at);
  if (watch.entries().size() != kSites || watch.reads() != kSites || asked != kSites) {
    state.SkipWithError("the first pass did not read every certificate");
    return;
  }
  std::vector<int64_t> floorNs;
  std::vector<int64_t> passNs;
  for (auto _ : state) {
    // The step equals the recheck period, so each pass finds every site due. The matched period of
    // 876,000 hours would take 5,256,000 such steps to reach.
    at += std::chrono::minutes(10);
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorStats(t.paths));
    // One reading ends the floor and starts the pass.
    const int64_t t1 = threadCpuNanos();
    benchmark::DoNotOptimize(watch.pass(at));
    const int64_t t2 = threadCpuNanos();
    floorNs.push_back(t1 - t0);
    passNs.push_back(t2 - t1);
  }
  // Both counters must still stand at the first pass's 500; any more means the timed passes did
  // work beyond a recheck.
  if (watch.reads() != kSites || asked != kSites) {
    state.SkipWithError("an unchanged file was read again, or a server asked");
    return;
  }
  const double f = median(floorNs);
  const double p = median(passNs);
  char line[320];
  std::snprintf(line, sizeof line,
                "recheck of %d unchanged certificates: pass / stat floor = %.2f (median thread "
                "CPU time %.1f us / %.1f us; goal: at most 1.30)\n",
                kSites, f > 0 ? p / f : 0, p / 1e3, f / 1e3);
  gSummary["1 recheck"] = line;
}

void BM_FirstPass(benchmark::State& state) {
  Tree& t = tree();
  const qv::sources::AskServer server =
      [&](const std::vector<std::string>&,
          const std::string& name) -> std::optional<qv::Result<std::string>> {
    return t.der.at(name);
  };
  std::vector<int64_t> floorNs;
  std::vector<int64_t> passNs;
  for (auto _ : state) {
    // A new watch each time, since one that has already passed would only recheck. Building it and
    // setting its sites stay outside the t0 to t2 readings, though the library's own reported time
    // includes them.
    qv::sources::CertWatch watch(qv::HostFs(), server, nullptr);
    watch.setSites(t.sites);
    const int64_t t0 = threadCpuNanos();
    benchmark::DoNotOptimize(floorStats(t.paths));
    const int64_t t1 = threadCpuNanos();
    // The time can stay the same in every iteration because no watch lives to a second pass.
    benchmark::DoNotOptimize(watch.pass(qv::SteadyTime{std::chrono::hours(1000)}));
    const int64_t t2 = threadCpuNanos();
    floorNs.push_back(t1 - t0);
    passNs.push_back(t2 - t1);
  }
  const double f = median(floorNs);
  const double p = median(passNs);
  char line[320];
  std::snprintf(line, sizeof line,
                "first pass over %d certificates (each opened, read and parsed; the server a "
                "table): pass / stat floor = %.1f (median thread CPU time %.2f ms / %.3f ms; "
                "once, at start)\n",
                kSites, f > 0 ? p / f : 0, p / 1e6, f / 1e6);
  gSummary["2 first"] = line;
}

}  // namespace

BENCHMARK(BM_RecheckVsStat)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [key, line] : gSummary) std::fputs(line.c_str(), stdout);
  benchmark::Shutdown();
  return 0;
}
