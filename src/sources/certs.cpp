/*
 * Watches the certificate files of the configured sites and checks whether the local web server
 * serves the same certificate that is on disk. A caller polls certs(), which passes changed site
 * text through newSites_ to a worker thread. There run() hands the sites to CertWatch, whose
 * pass() rereads files, asks the server where due and builds a new list of entries. The worker
 * publishes that list under mu_, and certs() and state() read it from there. File and handshake
 * work stays outside the lock, so a slow server doesn't block the callers.
 */
#include "sources/certs.h"

#include <gnutls/crypto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/thread_name.h"

namespace qv::sources {

namespace {

// The status text in state() spells out the number 14, so the two must change together.
constexpr int64_t kSoonDays = 14;

int64_t unixSeconds(timefmt::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::array<uint8_t, 32> digestOf(std::string_view der) {
  std::array<uint8_t, 32> out{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data());
  return out;
}

// True only for an answer that holds an error of kind kCanceled. An empty answer, meaning no local
// address to ask, doesn't count as stopped.
bool stopped(const std::optional<Result<std::string>>& answer) {
  return answer && !*answer && answer->error().is(ErrorCode::kCanceled);
}

}  // namespace

// Most urgent first: entries without an expiry date get the smallest possible value and lead, then
// fewest days left, then site name. Days of 30, 3 and none come out as none, 3, 30.
void sortCerts(std::vector<CertEntry>& entries, int64_t now) {
  auto days = [now](const CertEntry& e) {
    return e.notAfter ? daysLeft(*e.notAfter, now) : std::numeric_limits<int64_t>::min();
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const CertEntry& a, const CertEntry& b) {
    const int64_t da = days(a);
    const int64_t db = days(b);
    if (da != db) return da < db;
    return a.site < b.site;
  });
}

void writeCerts(json::Writer& w, const std::vector<CertEntry>& entries, int64_t now) {
  w.beginArray();
  for (const CertEntry& e : entries) {
    w.beginObject();
    w.key("site").string(e.site);
    w.key("file").string(e.file);
    if (e.notAfter) {
      w.key("not_after").integer(*e.notAfter);
      // Days are worked out at write time and not kept in the entry. Otherwise the passing of a
      // day alone would make pass() report a change.
      w.key("days").integer(daysLeft(*e.notAfter, now));
    }
    if (!e.missing.empty()) {
      w.key("missing").beginArray();
      for (const std::string& name : e.missing) w.string(name);
      w.endArray();
    }
    if (e.stale) w.key("stale").boolean(true);
    w.nonEmpty("error", e.error);
    w.endObject();
  }
  w.endArray();
}

// The returned function asks one address: the first listen entry that localTarget accepts. If that
// handshake fails, its error is the answer and later entries aren't tried. Own addresses are read
// anew on each call, so a changed interface is noticed.
AskServer askLocalServer(int stopFd, std::chrono::milliseconds bound) {
  return [stopFd, bound](const std::vector<std::string>& tls,
                         const std::string& name) -> std::optional<Result<std::string>> {
    const std::vector<IpEndpoint> own = ownAddresses();
    for (const std::string& listen : tls) {
      if (const std::optional<IpEndpoint> at = localTarget(listen, own)) {
        return servedLeaf(*at, name, bound, stopFd);
      }
    }
    return std::nullopt;
  };
}

// CertWatch

CertWatch::CertWatch(HostFs host, AskServer ask, Logger* log, CertPeriods periods)
    : host_(std::move(host)),
      ask_(std::move(ask)),
      log_(log),
      periods_(periods),
      recheck_(periods.recheck) {}

// Replaces the site list but keeps handshake results that still apply. The views in the lookup map
// point into sites_, so sites_ may be replaced only after the loop is done with them. Sites
// sharing a path share one File, which is therefore read once per look.
void CertWatch::setSites(const std::vector<config::SiteFiles>& sites) {
  std::map<std::string_view, Site*> before;
  for (Site& s : sites_) before.emplace(s.record.Site, &s);
  std::vector<Site> next;
  for (const config::SiteFiles& record : sites) {
    if (record.Cert.empty()) continue;
    Site site{.record = record, .retry = Due(periods_.recheck), .matched = Due(periods_.matched)};
    site.names.push_back(record.Site);
    site.names.insert(site.names.end(), record.Aliases.begin(), record.Aliases.end());
    if (auto it = before.find(record.Site); it != before.end() &&
                                            it->second->record.Cert == record.Cert &&
                                            it->second->record.TLS == record.TLS) {
      // The same site on the same file and addresses: what its server served still holds.
      site.served = std::move(it->second->served);
      site.retry = it->second->retry;
      site.matched = it->second->matched;
      site.asked = it->second->asked;
    }
    next.push_back(std::move(site));
  }
  sites_ = std::move(next);
  for (auto& [path, file] : files_) file.used = false;
  for (Site& s : sites_) {
    File& file = files_[s.record.Cert];
    if (file.real.empty()) file.real = host_.real(s.record.Cert);
    file.used = true;
    s.file = &file;  // a map's elements stay where they are
  }
  // Runs after the new sites have marked their files, so no pointer in sites_ refers to an erased
  // element.
  std::erase_if(files_, [](const auto& entry) { return !entry.second.used; });
  lookNow_ = true;
  dirty_ = true;
}

// Returns whether the outcome differs from the last look: first read, good turned bad or back,
// another digest, or another error text. A file rewritten with the same certificate is read again
// but counts as unchanged.
bool CertWatch::look(const std::string& path, File& file) {
  const FileIdentity now = statIdentity(file.real);
  // The shortcut needs a good earlier result. A file that failed is retried at each look even if
  // its identity is the same.
  if (file.read && file.cert && now == file.identity) return false;
  FileIdentity opened;
  const Result<std::string> text = readCertFile(host_, path, opened);
  ++reads_;
  Result<LeafCert> leaf = text ? parseLeafCert(*text) : Result<LeafCert>(text.error());
  Result<Facts> cert = leaf ? Result<Facts>(Facts{.digest = digestOf(leaf->der),
                                                  .notAfter = leaf->notAfter,
                                                  .names = std::move(leaf->names)})
                            : Result<Facts>(leaf.error());
  // Keeps the identity of the file that was actually opened. If the path was replaced between the
  // stat and the open, the stored identity still belongs to the certificate parsed here.
  file.identity = text ? opened : now;

  // Logging happens on the change between good and bad, so a file that stays unreadable gives one
  // warning rather than one per look.
  const bool wasBad = file.read && !file.cert;
  if (!cert && !wasBad && log_) {
    log_->warn("certificate unreadable", {{"path", path}, {"err", cert.error()}});
  } else if (cert && wasBad && log_) {
    log_->info("certificate readable again", {{"path", path}});
  }
  bool changed = !file.read || cert.has_value() != file.cert.has_value();
  if (!changed) {
    changed = cert ? cert->digest != file.cert->digest
                   : cert.error().message() != file.cert.error().message();
  }
  file.cert = std::move(cert);
  file.read = true;
  return changed;
}

// Picks the period by the last outcome: the matched one when server and disk agree, the retry one
// after an error, a different certificate or no address to ask. nextDue() makes the same choice,
// and the two must stay in step or the worker wakes at the wrong time.
bool CertWatch::handshakeDue(const Site& site, SteadyTime steady) const {
  if (!site.asked) return true;
  const File& file = *site.file;
  const bool matches =
      site.served && *site.served && file.cert && **site.served == file.cert->digest;
  return matches ? site.matched.due(steady) : site.retry.due(steady);
}

// Returns true when entries_ has changed. Files are looked at first, because the handshake step
// compares against their digests.
bool CertWatch::pass(SteadyTime steady) {
  const bool looked = lookNow_ || recheck_.due(steady);
  if (looked) {
    recheck_.mark(steady);
    lookNow_ = false;
    for (auto& [path, file] : files_) {
      file.changed = look(path, file);
      if (file.changed) dirty_ = true;
    }
  }
  for (Site& site : sites_) {
    const File& file = *site.file;
    // The changed flag keeps its value between looks, so without the test of looked an old change
    // would trigger a handshake on every pass.
    if (looked && file.changed) {
      // A new certificate: what the server serves is asked again at once.
      site.asked = false;
      site.served.reset();
    }
    if (!file.cert || site.record.TLS.empty() || !handshakeDue(site, steady)) continue;
    std::optional<Result<std::string>> answer = ask_(site.record.TLS, site.record.Site);
    // Leaves before marking the timers or storing the answer, so a cancelled handshake is never
    // shown as a server error.
    if (stopped(answer)) return false;  // the watch ends: nothing more is asked or told
    site.retry.mark(steady);
    site.matched.mark(steady);
    site.asked = true;
    const bool wasBad = site.served && !*site.served;
    const bool isBad = answer && !*answer;
    if (isBad && !wasBad && log_) {
      log_->warn("certificate not fetched from the web server",
                 {{"site", site.record.Site}, {"err", answer->error()}});
    } else if (wasBad && !isBad && log_) {
      log_->info("certificate fetched from the web server again", {{"site", site.record.Site}});
    }
    site.served.reset();
    if (answer) {
      site.served = *answer ? Result<Digest>(digestOf(**answer)) : Result<Digest>(answer->error());
    }
    dirty_ = true;
  }
  if (!dirty_) return false;
  dirty_ = false;
  std::vector<CertEntry> next = build();
  // A handshake marks the list dirty whatever it finds, so the comparison keeps an unchanged
  // result from being reported as news.
  if (next == entries_) return false;
  entries_ = std::move(next);
  return true;
}

std::vector<CertEntry> CertWatch::build() const {
  std::vector<CertEntry> out;
  out.reserve(sites_.size());
  for (const Site& site : sites_) {
    const File& file = *site.file;
    if (!file.read) continue;
    CertEntry e{.site = site.record.Site, .file = site.record.Cert};
    if (!file.cert) {
      e.error = file.cert.error().message();
    } else {
      e.notAfter = file.cert->notAfter;
      e.missing = uncoveredNames(site.names, file.cert->names);
      if (site.asked && site.served) {
        if (*site.served) {
          e.stale = **site.served != file.cert->digest;
        } else {
          // The expiry date is already set here. An entry with both a date and an error thus means
          // a failed handshake, while an error without a date means an unreadable file; state()
          // relies on this.
          e.error = site.served->error().message();
        }
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The earliest moment pass() has work. The minimum time stands for "at once", and run() raises it
// to the current time.
SteadyTime CertWatch::nextDue() const {
  if (lookNow_ || !recheck_.last()) return SteadyTime::min();
  SteadyTime next = *recheck_.last() + recheck_.every();
  for (const Site& site : sites_) {
    const File& file = *site.file;
    if (!file.cert || site.record.TLS.empty()) continue;
    if (!site.asked) return SteadyTime::min();
    const bool matches = site.served && *site.served && **site.served == file.cert->digest;
    const Due& due = matches ? site.matched : site.retry;
    if (due.last()) next = std::min(next, *due.last() + due.every());
  }
  return next;
}

// Certs

Certs::Certs(HostFs host, StoredSites stored, Logger* log, CertPeriods periods)
    : stored_(std::move(stored)),
      send_(periods.recheck),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      watch_(std::move(host), askLocalServer(stopFd_.get(), periods.handshake), log, periods) {}

Certs::~Certs() { stop(); }

// Does nothing when already running, and nothing after stop(), since stopping_ is never cleared.
void Certs::start() {
  if (thread_.joinable()) return;
  {
    const std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  thread_ = std::thread([this] { run(); });
}

void Certs::stop() {
  {
    const std::lock_guard lock(mu_);
    // Set before the descriptor is signalled, so that a worker whose handshake is cancelled finds
    // the flag and ends its loop instead of asking again.
    stopping_ = true;
  }
  if (stopFd_.valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Certs::run() {
  nameThisThread("qv-certs");
  bool haveSites = false;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::optional<std::vector<config::SiteFiles>> sites = std::exchange(newSites_, std::nullopt);
    lock.unlock();
    if (sites) {
      watch_.setSites(*sites);
      haveSites = true;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    // Without sites there is nothing to do until they come; the wait is bounded all the same.
    SteadyTime next = now + std::chrono::hours(1);
    bool changed = false;
    if (haveSites) {
      changed = watch_.pass(now);
      next = std::min(next, std::max(watch_.nextDue(), now));
    }
    lock.lock();
    // The first pass is published even if it found nothing, which lets state() tell an empty list
    // from one not looked at yet.
    if (haveSites && (changed || !published_)) {
      published_ = watch_.entries();
      fresh_ = true;
    }
    // The condition is checked under the lock before sleeping, so sites or a stop that arrived
    // during the pass aren't missed.
    wake_.wait_until(lock, next, [this] { return stopping_ || newSites_.has_value(); });
  }
}

std::optional<std::vector<CertEntry>> Certs::certs(timefmt::SysTime now, SteadyTime steady) {
  lastNow_ = unixSeconds(now);
  if (sitesDue_.take(steady)) {
    std::string text = stored_ ? stored_() : std::string();
    if (!sitesRead_ || text != sitesText_) {
      sitesRead_ = true;
      sitesText_ = std::move(text);
      std::vector<config::SiteFiles> sites = config::parseSiteFiles(sitesText_);
      {
        const std::lock_guard lock(mu_);
        // Overwrites a list the worker hasn't fetched yet; only the newest matters.
        newSites_ = std::move(sites);
      }
      wake_.notify_all();
    }
  }
  const std::lock_guard lock(mu_);
  // A list goes out when newly published, and otherwise again once the send period has passed.
  // Before the first publication there is nothing to return.
  if (!published_ || (!fresh_ && !send_.due(steady))) return std::nullopt;
  fresh_ = false;
  send_.mark(steady);
  return *published_;
}

SourceState Certs::state() const {
  SourceState s{.name = "certs", .works = true};
  const std::lock_guard lock(mu_);
  if (!published_) {
    s.seen = "not looked at yet";
    return s;
  }
  if (published_->empty()) {
    s.seen = "no site with a certificate";
    return s;
  }
  // Expiry and readability belong to the file, so sites sharing one are counted once: three sites
  // on one expired file give "1 expired". Stale and unfetched are counted per site in the loop
  // below.
  std::map<std::string_view, const CertEntry*> files;  // the first entry of each file
  int64_t stale = 0;
  int64_t unfetched = 0;
  const CertEntry* firstUnfetched = nullptr;
  for (const CertEntry& e : *published_) {
    files.emplace(e.file, &e);
    if (e.stale) ++stale;
    if (e.notAfter && !e.error.empty()) {
      if (!firstUnfetched) firstUnfetched = &e;
      ++unfetched;
    }
  }
  int64_t soon = 0;
  int64_t expired = 0;
  int64_t unreadable = 0;
  const CertEntry* firstUnreadable = nullptr;
  for (const auto& [file, e] : files) {
    if (!e->notAfter) {
      if (!firstUnreadable) firstUnreadable = e;
      ++unreadable;
      continue;
    }
    const int64_t days = daysLeft(*e->notAfter, lastNow_);
    // With the limit at 14, days 0 to 13 count as soon, 14 does not, and negative values are
    // expired.
    if (days < 0) {
      ++expired;
    } else if (days < kSoonDays) {
      ++soon;
    }
  }
  s.seen = counted(static_cast<int64_t>(files.size()), "certificate", "certificates");
  if (soon > 0)
    s.seen += ", " + grouped(soon) + (soon == 1 ? " expires" : " expire") + " within 14 days";
  if (expired > 0) s.seen += ", " + grouped(expired) + " expired";
  if (stale > 0) s.seen += ", " + counted(stale, "site", "sites") + " served an older one";
  if (unreadable > 0) {
    s.works = false;
    s.seen += ", " + grouped(unreadable) + " unreadable: " + firstUnreadable->file + " (" +
              firstUnreadable->error + ")";
  }
  if (unfetched > 0) {
    s.works = false;
    s.seen += ", " + grouped(unfetched) +
              " not fetched from the web server: " + firstUnfetched->site + " (" +
              firstUnfetched->error + ")";
  }
  return s;
}

CertPeriods certPeriodsFromEnvironment() {
  CertPeriods periods;
  const char* text = std::getenv("QV_CERTS_RECHECK");
  if (text == nullptr) return periods;
  const std::optional<Duration> every = parseDuration(text);
  // A value outside one second to ten minutes is ignored, not clamped: fifteen minutes leaves the
  // default period in place.
  if (every && *every >= std::chrono::seconds(1) && *every <= std::chrono::minutes(10)) {
    periods.recheck = *every;
  }
  return periods;
}

}  // namespace qv::sources
