// The sites' certificates: for every site the last inventory stored with a certificate file,
// when the certificate ends, which of the site's names it does not cover, and whether the web
// server still serves an older one (the file was renewed, the server not reloaded).
//
// CertWatch holds the rules and runs in the time it is given; Certs runs a CertWatch on a
// thread of its own (a handshake may take seconds) and hands its entries to the samples.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/due.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/hostfs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "config/site_files.h"
#include "sources/certs_pem.h"
#include "sources/certs_tls.h"
#include "sources/source_state.h"

namespace qv::sources {

// One site's certificate as the samples carry it.
struct CertEntry {
  std::string site{};
  std::string file{};
  std::optional<int64_t> notAfter{};   // nothing when the file could not be read
  std::vector<std::string> missing{};  // the site's names the certificate does not cover
  bool stale = false;                  // the web server serves another certificate for the site
  std::string error{};                 // why the file or the handshake could not be read

  bool operator==(const CertEntry&) const = default;
};

// The entries in the order the samples carry them: by days left at now (fewest first; an
// entry without a certificate before all), then by site.
void sortCerts(std::vector<CertEntry>& entries, int64_t now);

// Writes the "certs" list of sorted entries: {"site", "file", "not_after", "days",
// "missing", "stale", "error"}, "not_after" and "days" left out without a certificate,
// "missing" when empty, "stale" when false, "error" when empty.
void writeCerts(json::Writer& w, const std::vector<CertEntry>& entries, int64_t now);

// The period of the files' identities, of a handshake that did not match and of the list
// sent again while nothing changed.
inline constexpr std::chrono::minutes kCertsRecheckEvery{10};

// How often things are looked at again.
struct CertPeriods {
  // Every file's identity (a stat); the handshake of a site whose server did not serve the
  // file's certificate (or did not answer); and a sample with the entries while nothing
  // changed.
  std::chrono::nanoseconds recheck = kCertsRecheckEvery;
  // The handshake of a site whose server served the file's certificate.
  std::chrono::nanoseconds matched = std::chrono::hours(24);
  // The longest one handshake takes.
  std::chrono::milliseconds handshake = kHandshakeBound;
};

// What the web server serves for a site, asked on one of its TLS addresses ("tls" of its
// record) with its name: the leaf's DER or why it could not be had; nothing when no address
// may be asked from here.
using AskServer = std::function<std::optional<Result<std::string>>(
    const std::vector<std::string>& tls, const std::string& name)>;

// The real question: a handshake with the first address that is local (localTarget), within
// bound, given up when stopFd becomes readable.
AskServer askLocalServer(int stopFd, std::chrono::milliseconds bound);

class CertWatch {
 public:
  CertWatch(HostFs host, AskServer ask, Logger* log, CertPeriods periods = {});

  // The sites to watch (those without a certificate file are passed over). Files already
  // read are kept; the next pass looks at every file at once.
  void setSites(const std::vector<config::SiteFiles>& sites);

  // Does what is due at steady: every file's identity when a recheck is due (a file read
  // anew when it changed, or when it could not be read before), the handshakes that are due
  // (at once for a site whose certificate changed, then as CertPeriods says). True when the
  // entries changed.
  bool pass(SteadyTime steady);

  // When the next pass has anything to do.
  SteadyTime nextDue() const;

  // One entry per watched site, in the sites' order.
  const std::vector<CertEntry>& entries() const { return entries_; }

  // How many files were read since the start (tests and benchmarks).
  uint64_t reads() const { return reads_; }

 private:
  // A certificate's DER as its SHA-256, by which a file's and a server's are compared: a few
  // bytes kept for each file and site, where the DER takes a kilobyte or two.
  using Digest = std::array<uint8_t, 32>;
  // What is kept of a file's certificate.
  struct Facts {
    Digest digest{};
    int64_t notAfter = 0;
    std::vector<std::string> names{};
  };
  struct File {
    std::string real;         // the path on this machine
    FileIdentity identity{};  // at the last look
    Result<Facts> cert = Error("not read yet");
    bool read = false;
    bool used = false;     // by a site of the current list
    bool changed = false;  // its certificate changed at the last look
  };
  struct Site {
    config::SiteFiles record{};
    File* file = nullptr;                    // its certificate file's, in files_
    std::vector<std::string> names{};        // the site's name and aliases
    std::optional<Result<Digest>> served{};  // the last handshake's answer
    Due retry;                               // the next handshake while it does not match
    Due matched;                             // the next handshake once it matched
    bool asked = false;                      // a handshake was made for the file's certificate
  };

  // Stats the file and reads it when it changed; true when its certificate changed.
  bool look(const std::string& path, File& file);
  bool handshakeDue(const Site& site, SteadyTime steady) const;
  std::vector<CertEntry> build() const;

  HostFs host_;
  AskServer ask_;
  Logger* log_;
  CertPeriods periods_;
  Due recheck_;
  bool lookNow_ = true;
  bool dirty_ = false;  // the entries may have changed since they were built
  std::map<std::string, File> files_;
  std::vector<Site> sites_;
  std::vector<CertEntry> entries_;
  uint64_t reads_ = 0;
};

// The certificate source of the service: its CertWatch on a thread of its own.
class Certs {
 public:
  // The sites come from stored() (the state database's "sites" text), asked from the
  // sampling task at the first sample and then at most once a minute.
  using StoredSites = std::function<std::string()>;
  static constexpr std::chrono::seconds kSitesEvery{60};

  Certs(HostFs host, StoredSites stored, Logger* log, CertPeriods periods = {});
  ~Certs();
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  // Starts the watch's thread; stop ends it (a handshake under way is given up at once).
  void start();
  void stop();

  // The entries for the sample at now: the first the watch made, then at once whenever an
  // entry changed, and every recheck period while nothing changed; nothing between, and
  // nothing while the watch has made none. From the sampling task.
  std::optional<std::vector<CertEntry>> certs(timefmt::SysTime now, SteadyTime steady);

  // What the watch saw, for `status`: "12 certificates, 2 expire within 14 days".
  SourceState state() const;

 private:
  void run();

  StoredSites stored_;
  Due sitesDue_{kSitesEvery};
  std::string sitesText_;
  bool sitesRead_ = false;
  Due send_;
  int64_t lastNow_ = 0;  // Unix seconds of the last sample, for the state's days

  Fd stopFd_;        // an eventfd, readable once stop is asked
  CertWatch watch_;  // touched by the thread alone once it runs

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<std::vector<config::SiteFiles>> newSites_;
  std::optional<std::vector<CertEntry>> published_;
  bool fresh_ = false;
  std::thread thread_;
};

// A CertPeriods whose recheck is the QV_CERTS_RECHECK environment variable's duration
// (1s…10m) when it holds one: for tests, which cannot wait ten minutes. Otherwise the
// default.
CertPeriods certPeriodsFromEnvironment();

}  // namespace qv::sources
