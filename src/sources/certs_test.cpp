#include "sources/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "sources/certs_pem.h"
#include "sources/certs_tls.h"
#include "sources/site_log_open.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qv::sources {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test::TempHost;

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'780'000'000;  // a fixed "now" for the certificates made here

// A self-signed certificate made with GnuTLS, in PEM: its DNS names, common name, IPv4
// addresses among its alternative names, and its end.
struct MadeCert {
  std::vector<std::string> dns{};
  std::string cn{};
  int64_t notAfter = kNow + 30 * kDay;
  std::vector<std::string> ips{};
};

std::string makeCert(const MadeCert& made) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_x509_crt_set_version(crt, 3);
  // A random serial, so that no two certificates made here share one.
  unsigned char number[8] = {};
  EXPECT_EQ(gnutls_rnd(GNUTLS_RND_NONCE, number, sizeof number), 0);
  number[0] = static_cast<unsigned char>((number[0] & 0x7f) | 0x10);  // positive, not zero
  gnutls_x509_crt_set_serial(crt, number, sizeof number);
  gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(made.notAfter - 60 * kDay));
  gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(made.notAfter));
  if (!made.cn.empty()) {
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, made.cn.data(),
                                  static_cast<unsigned>(made.cn.size()));
  } else {
    const std::string org = "qv test";
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, org.data(),
                                  static_cast<unsigned>(org.size()));
  }
  for (const std::string& name : made.dns) {
    EXPECT_EQ(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                   static_cast<unsigned>(name.size()),
                                                   GNUTLS_FSAN_APPEND),
              0);
  }
  for (const std::string& ip : made.ips) {
    unsigned char raw[4];
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), raw), 1);
    EXPECT_EQ(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, sizeof raw,
                                                   GNUTLS_FSAN_APPEND),
              0);
  }
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), 0);
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return pem;
}

// The DER of a PEM certificate, as a server would send it.
std::string derOf(const std::string& pem) {
  Result<LeafCert> leaf = parseLeafCert(pem);
  EXPECT_TRUE(leaf.has_value()) << leaf.error().message();
  return leaf ? leaf->der : std::string();
}

TEST(CertNames, WildcardsCoverOneLabelAndCaseDoesNotMatter) {
  struct Case {
    const char* name;
    std::string host;
    std::string cert;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same name", "shop.example", "shop.example", true},
      {"letter case", "Shop.EXAMPLE", "shop.example", true},
      {"letter case in the certificate", "shop.example", "SHOP.Example", true},
      {"trailing dot on the host", "shop.example.", "shop.example", true},
      {"trailing dot in the certificate", "shop.example", "shop.example.", true},
      {"another name", "shop.example", "shop.example.org", false},
      {"suffix is not a match", "myshop.example", "shop.example", false},
      {"wildcard covers one label", "www.shop.example", "*.shop.example", true},
      {"wildcard in another case", "WWW.shop.example", "*.SHOP.example", true},
      {"wildcard does not cover the bare name", "shop.example", "*.shop.example", false},
      {"wildcard does not cover two labels", "a.b.shop.example", "*.shop.example", false},
      {"wildcard only at the start", "www.shop.example", "www.*.example", false},
      {"partial-label wildcard is a plain star", "www.shop.example", "w*.shop.example", false},
      {"lone star", "example", "*", false},
      {"star and dot alone", "a.", "*.", false},
      {"empty label before the rest", ".shop.example", "*.shop.example", false},
      {"a site named by a wildcard, the same wildcard", "*.shop.example", "*.shop.example", true},
      {"a site named by a wildcard is not one label", "*.shop.example", "*.example", false},
      {"empty host", "", "shop.example", false},
      {"empty certificate name", "shop.example", "", false},
      {"non-ASCII bytes compare as they are", "\xc3\xa9.example", "\xc3\x89.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameCovered(c.host, c.cert), c.want);
  }
}

TEST(CertNames, UncoveredNamesKeepTheSitesOrderAndSpelling) {
  const std::vector<std::string> cert = {"shop.example", "*.shop.example"};
  EXPECT_EQ(uncoveredNames({"Shop.example", "WWW.shop.example", "shop.example.org",
                            "a.b.shop.example", "img.shop.example"},
                           cert),
            (std::vector<std::string>{"shop.example.org", "a.b.shop.example"}));
  EXPECT_EQ(uncoveredNames({"shop.example"}, {}), (std::vector<std::string>{"shop.example"}));
  EXPECT_TRUE(uncoveredNames({}, cert).empty());
}

TEST(CertDays, WholeDaysRoundedDown) {
  struct Case {
    const char* name;
    int64_t notAfter;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"exactly now", kNow, 0},
      {"a second left", kNow + 1, 0},
      {"a day less a second", kNow + kDay - 1, 0},
      {"a day", kNow + kDay, 1},
      {"twelve days and five hours", kNow + 12 * kDay + 5 * 3600, 12},
      {"a second past", kNow - 1, -1},
      {"a day past", kNow - kDay, -1},
      {"a day and a second past", kNow - kDay - 1, -2},
      {"ninety days", kNow + 90 * kDay, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daysLeft(c.notAfter, kNow), c.want);
  }
}

TEST(CertPem, ReadsTheLeafNamesAndEnd) {
  struct Case {
    const char* name;
    MadeCert cert;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"alternative names, common name ignored",
       {.dns = {"Shop.Example", "*.shop.example"}, .cn = "other.example"},
       {"shop.example", "*.shop.example"}},
      {"common name when there is no alternative name", {.cn = "Solo.Example"}, {"solo.example"}},
      {"addresses are not names", {.dns = {"a.example"}, .ips = {"192.0.2.1"}}, {"a.example"}},
      {"only an address: the common name does not count",
       {.cn = "c.example", .ips = {"192.0.2.1"}},
       {"c.example"}},
      {"no name at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LeafCert> leaf = parseLeafCert(makeCert(c.cert));
    ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
    EXPECT_EQ(leaf->names, c.want);
    EXPECT_EQ(leaf->notAfter, c.cert.notAfter);
    EXPECT_FALSE(leaf->der.empty());
  }
}

TEST(CertPem, TheLeafIsTheFirstCertificateWhateverComesBefore) {
  const std::string leaf = makeCert({.dns = {"leaf.example"}});
  const std::string chain = makeCert({.cn = "Issuer CA"});
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
      "-----END PRIVATE KEY-----\n";
  for (const std::string& text : {leaf + chain, key + leaf + chain, "junk\r\n" + leaf}) {
    Result<LeafCert> got = parseLeafCert(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->names, std::vector<std::string>{"leaf.example"});
    EXPECT_EQ(got->der, derOf(leaf));
  }
}

TEST(CertPem, BadInputIsAnErrorNeverACrash) {
  const std::string good = makeCert({.dns = {"a.example"}});
  const size_t body = good.find('\n') + 1;
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the error's beginning
  };
  const std::vector<Case> cases = {
      {"empty", "", "no certificate in the file"},
      {"a key only", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "no certificate in the file"},
      {"binary", std::string("\0\x01\xff\x30\x82", 5), "no certificate in the file"},
      {"begin without end", good.substr(0, good.size() - 30), "not a certificate: "},
      {"not base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "not a certificate: "},
      {"base64 that is not DER",
       "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n",
       "not a certificate: "},
      {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       "not a certificate: "},
      {"truncated DER", good.substr(0, body + 40) + "\n-----END CERTIFICATE-----\n",
       "not a certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LeafCert> got = parseLeafCert(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

TEST(CertFile, ReadsThroughRootsLinksAndRefusesWhatIsNotAFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root's links are followed";
  TempHost tmp;
  const std::string pem = makeCert({.dns = {"le.example"}});
  // Let's Encrypt's layout: live/<name>/fullchain.pem links to ../../archive/<name>/.
  tmp.write("/etc/letsencrypt/archive/le.example/fullchain1.pem", pem);
  std::filesystem::create_directories(tmp.real("/etc/letsencrypt/live/le.example"));
  std::filesystem::create_symlink("../../archive/le.example/fullchain1.pem",
                                  tmp.real("/etc/letsencrypt/live/le.example/fullchain.pem"));
  // A customer's directory, with a link to root's file and a FIFO.
  tmp.write("/home/customer/readme", "x");
  ::chmod(tmp.real("/home/customer").c_str(), 0777);
  std::filesystem::create_symlink("/etc/letsencrypt/archive/le.example/fullchain1.pem",
                                  tmp.real("/home/customer/cert.pem"));
  ASSERT_EQ(::mkfifo(tmp.real("/home/customer/fifo.pem").c_str(), 0666), 0);
  tmp.write("/etc/ssl/big.pem", std::string(kMaxCertFile + 1, 'x'));
  tmp.write("/etc/ssl/limit.pem", pem + std::string(kMaxCertFile - pem.size(), '\n'));

  struct Case {
    const char* name;
    std::string path;
    std::string wantError;  // empty: read
  };
  const std::vector<Case> cases = {
      {"root's link in root's directories", "/etc/letsencrypt/live/le.example/fullchain.pem", ""},
      {"the file itself", "/etc/letsencrypt/archive/le.example/fullchain1.pem", ""},
      {"exactly the bound", "/etc/ssl/limit.pem", ""},
      {"a link in a customer's directory", "/home/customer/cert.pem", kPlantedLink},
      {"a FIFO is never opened", "/home/customer/fifo.pem", kNotRegular},
      {"a directory", "/etc/ssl", kNotRegular},
      {"missing", "/etc/ssl/none.pem", "no such file or directory"},
      {"over the bound", "/etc/ssl/big.pem", "larger than 1 MiB"},
  };
  const HostFs host = tmp.host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity id;
    Result<std::string> got = readCertFile(host, c.path, id);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(parseLeafCert(*got)->names, std::vector<std::string>{"le.example"});
      EXPECT_EQ(id, statIdentity(tmp.real(c.path)));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST(CertTls, ListenAddressesBecomeLocalTargets) {
  IpEndpoint own{.family = AF_INET, .addr = {192, 0, 2, 10}};
  IpEndpoint own6{.family = AF_INET6,
                  .addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}};
  const std::vector<IpEndpoint> mine = {own, own6};
  struct Case {
    const char* name;
    std::string listen;
    std::string want;  // endpointText of the target, empty for none
  };
  const std::vector<Case> cases = {
      {"a port alone: every IPv4 address", "443", "127.0.0.1:443"},
      {"star", "*:8443", "127.0.0.1:8443"},
      {"IPv4 wildcard", "0.0.0.0:443", "127.0.0.1:443"},
      {"IPv6 wildcard", "[::]:443", "[::1]:443"},
      {"loopback", "127.0.0.1:8443", "127.0.0.1:8443"},
      {"another loopback address", "127.0.0.2:443", "127.0.0.2:443"},
      {"IPv6 loopback", "[::1]:443", "[::1]:443"},
      {"localhost", "localhost:443", "127.0.0.1:443"},
      {"an address of this host", "192.0.2.10:443", "192.0.2.10:443"},
      {"an IPv6 address of this host", "[2001:db8::10]:443", "[2001:db8::10]:443"},
      {"an address elsewhere", "192.0.2.99:443", ""},
      {"an IPv6 address elsewhere", "[2001:db8::99]:443", ""},
      {"no port: 80", "127.0.0.1", "127.0.0.1:80"},
      {"IPv6 without a port", "[::1]", "[::1]:80"},
      {"a host name", "shop.example:443", ""},
      {"a UNIX socket", "unix:/run/nginx.sock", ""},
      {"port 0", "0", ""},
      {"port too large", "65536", ""},
      {"bad port", "127.0.0.1:https", ""},
      {"unclosed bracket", "[::1:443", ""},
      {"junk after the bracket", "[::1]x443", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<IpEndpoint> got = localTarget(c.listen, mine);
    EXPECT_EQ(got ? endpointText(*got) : "", c.want);
  }
}

// A loopback listener that accepts into its backlog and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

TEST(CertTls, AServerThatNeverAnswersCostsTheBoundAndAStopEndsItAtOnce) {
  SilentListener silent;
  const IpEndpoint at{.family = AF_INET, .addr = {127, 0, 0, 1}, .port = silent.port()};
  const auto bound = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  Result<std::string> got = servedLeaf(at, "shop.example", bound, -1);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "TLS handshake with " + endpointText(at) + ": no answer within 300ms");
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + seconds(20));  // the bound, and a loaded machine's room

  // A stop asked while the handshake waits ends it without waiting for the bound.
  const Fd stop(::eventfd(0, EFD_CLOEXEC));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop.get(), &one, sizeof one), 8);
  });
  t0 = std::chrono::steady_clock::now();
  got = servedLeaf(at, "shop.example", hours(1), stop.get());
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorCode::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, minutes(1));

  // Nobody listening: refused.
  const IpEndpoint closed{.family = AF_INET, .addr = {127, 0, 0, 1}, .port = 1};
  got = servedLeaf(closed, "shop.example", seconds(5), -1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "connect 127.0.0.1:1: connection refused");
}

TEST(CertsJson, SortedByDaysThenSiteWithEmptyKeysLeftOut) {
  std::vector<CertEntry> entries = {
      {.site = "b.example", .file = "/b.pem", .notAfter = kNow + 12 * kDay + 100},
      {.site = "a.example",
       .file = "/a.pem",
       .notAfter = kNow + 12 * kDay + 5000,
       .missing = {"www.a.example"},
       .stale = true},
      {.site = "z.example", .file = "/z.pem", .error = "no such file or directory"},
      {.site = "old.example",
       .file = "/o.pem",
       .notAfter = kNow - 10,
       .error = "connect 127.0.0.1:443: connection refused"},
  };
  sortCerts(entries, kNow);
  std::string out;
  json::Writer w(out);
  writeCerts(w, entries, kNow);
  EXPECT_EQ(out,
            "[{\"site\":\"z.example\",\"file\":\"/z.pem\",\"error\":\"no such file or "
            "directory\"},"
            "{\"site\":\"old.example\",\"file\":\"/o.pem\",\"not_after\":1779999990,\"days\":-1,"
            "\"error\":\"connect 127.0.0.1:443: connection refused\"},"
            "{\"site\":\"a.example\",\"file\":\"/a.pem\",\"not_after\":1781041800,\"days\":12,"
            "\"missing\":[\"www.a.example\"],\"stale\":true},"
            "{\"site\":\"b.example\",\"file\":\"/b.pem\",\"not_after\":1781036900,\"days\":12}]");
}

// A web server as a table: what it serves for each site, and how often it was asked.
struct TableServer {
  std::map<std::string, std::optional<Result<std::string>>> serves;
  std::map<std::string, int> asked;

  AskServer ask() {
    return [this](const std::vector<std::string>&,
                  const std::string& name) -> std::optional<Result<std::string>> {
      ++asked[name];
      auto it = serves.find(name);
      return it == serves.end() ? std::nullopt : it->second;
    };
  }
};

config::SiteFiles site(const std::string& name, const std::string& cert,
                       std::vector<std::string> aliases = {}) {
  return {.Site = name, .Aliases = std::move(aliases), .Cert = cert, .TLS = {"443"}};
}

TEST(CertWatch, ChangesAreSeenAtTheRecheckAndHandshakesFollowTheirRules) {
  TempHost tmp;
  const std::string shared = makeCert({.dns = {"a.example", "b.example"}, .notAfter = kNow});
  const std::string renewed =
      makeCert({.dns = {"a.example", "b.example"}, .notAfter = kNow + 90 * kDay});
  tmp.write("/ssl/shared.pem", shared);
  tmp.write("/ssl/c.pem", makeCert({.dns = {"c.example"}}));
  TableServer server;
  server.serves["a.example"] = derOf(shared);
  server.serves["b.example"] = derOf(shared);
  server.serves["c.example"] = Error("connect 127.0.0.1:443: connection refused");
  test::LogCapture log;
  CertWatch watch(tmp.host(), server.ask(), &log.log());
  watch.setSites({site("a.example", "/ssl/shared.pem", {"www.a.example"}),
                  site("b.example", "/ssl/shared.pem"),
                  site("c.example", "/ssl/c.pem"),
                  {.Site = "nocert.example", .Access = "/log"}});
  const SteadyTime t0{hours(1000)};

  // The first pass reads each file once, and asks the server for each site.
  ASSERT_TRUE(watch.pass(t0));
  EXPECT_EQ(watch.reads(), 2u);
  ASSERT_EQ(watch.entries().size(), 3u);
  EXPECT_EQ(watch.entries()[0].missing, std::vector<std::string>{"www.a.example"});
  EXPECT_EQ(watch.entries()[0].notAfter, kNow);
  EXPECT_FALSE(watch.entries()[0].stale);
  EXPECT_EQ(watch.entries()[2].error, "connect 127.0.0.1:443: connection refused");
  EXPECT_EQ(server.asked,
            (std::map<std::string, int>{{"a.example", 1}, {"b.example", 1}, {"c.example", 1}}));
  // The unanswered site is asked again after the recheck period; nothing else is due first.
  EXPECT_EQ(watch.nextDue(), t0 + minutes(10));

  // The file is renewed as certbot does it, a new file moved into place; the server still
  // serves the old certificate.
  tmp.write("/ssl/shared.pem.new", renewed);
  std::filesystem::rename(tmp.real("/ssl/shared.pem.new"), tmp.real("/ssl/shared.pem"));
  struct Step {
    const char* name;
    std::chrono::nanoseconds at;
    bool changed;
    uint64_t reads;
    std::map<std::string, int> asked;
  };
  const std::vector<Step> steps = {
      {"within the period nothing is looked at",
       minutes(9),
       false,
       2,
       {{"a.example", 1}, {"b.example", 1}, {"c.example", 1}}},
      {"the recheck reads the changed file, and asks at once",
       minutes(10),
       true,
       3,
       {{"a.example", 2}, {"b.example", 2}, {"c.example", 2}}},
      {"stale: asked again after the period",
       minutes(20),
       false,
       3,
       {{"a.example", 3}, {"b.example", 3}, {"c.example", 3}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(watch.pass(t0 + s.at), s.changed);
    EXPECT_EQ(watch.reads(), s.reads);
    EXPECT_EQ(server.asked, s.asked);
  }
  EXPECT_EQ(watch.entries()[0].notAfter, kNow + 90 * kDay);
  EXPECT_TRUE(watch.entries()[0].stale);
  EXPECT_TRUE(watch.entries()[1].stale);

  // The server is reloaded: the next retry sees it, and stale goes.
  server.serves["a.example"] = derOf(renewed);
  server.serves["b.example"] = derOf(renewed);
  EXPECT_TRUE(watch.pass(t0 + minutes(30)));
  EXPECT_FALSE(watch.entries()[0].stale);
  EXPECT_FALSE(watch.entries()[1].stale);
  // Matched: asked once a day only, while the unanswered site goes on every 10 minutes.
  for (int i = 4; i <= 10; ++i) watch.pass(t0 + minutes(10 * i));
  EXPECT_EQ(server.asked["a.example"], 4);
  EXPECT_EQ(server.asked["c.example"], 11);
  watch.pass(t0 + minutes(30) + hours(24));
  EXPECT_EQ(server.asked["a.example"], 5);
  EXPECT_EQ(watch.reads(), 3u);  // the files never changed again
}

TEST(CertWatch, AChangedCertificateIsComparedAtOnceWhateverTheHandshakesPeriod) {
  TempHost tmp;
  const std::string old = makeCert({.dns = {"a.example"}});
  tmp.write("/ssl/a.pem", old);
  TableServer server;
  server.serves["a.example"] = derOf(old);
  CertWatch watch(tmp.host(), server.ask(), nullptr);
  const std::vector<config::SiteFiles> sites = {site("a.example", "/ssl/a.pem")};
  watch.setSites(sites);
  const SteadyTime t0{hours(1000)};
  ASSERT_TRUE(watch.pass(t0));
  // The inventory stores the same sites again a minute later: every file is looked at, none
  // changed, and a server that matched is not asked before its day is over.
  watch.setSites(sites);
  EXPECT_FALSE(watch.pass(t0 + minutes(1)));
  EXPECT_EQ(server.asked["a.example"], 1);
  // Two minutes later the file was renewed when the sites are stored again: the server is
  // asked at once, long before either handshake period is over.
  tmp.write("/ssl/a.pem.new", makeCert({.dns = {"a.example"}, .notAfter = kNow + 90 * kDay}));
  std::filesystem::rename(tmp.real("/ssl/a.pem.new"), tmp.real("/ssl/a.pem"));
  watch.setSites(sites);
  EXPECT_TRUE(watch.pass(t0 + minutes(2)));
  EXPECT_EQ(server.asked["a.example"], 2);
  EXPECT_TRUE(watch.entries()[0].stale);
}

TEST(CertWatch, AnUnreadableFileLogsOnceWhenItStartsAndOnceWhenItEnds) {
  TempHost tmp;
  TableServer server;
  test::LogCapture log;
  CertWatch watch(tmp.host(), server.ask(), &log.log());
  watch.setSites({site("a.example", "/ssl/a.pem")});
  const SteadyTime t0{hours(1000)};
  ASSERT_TRUE(watch.pass(t0));
  ASSERT_EQ(watch.entries().size(), 1u);
  EXPECT_EQ(watch.entries()[0].error, "no such file or directory");
  EXPECT_FALSE(watch.entries()[0].notAfter);
  EXPECT_TRUE(server.asked.empty());  // nothing to compare with: the server is not asked
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(watch.pass(t0 + minutes(10 * i)));
  tmp.write("/ssl/a.pem", "not a certificate");  // a new file: the identity changes
  EXPECT_TRUE(watch.pass(t0 + minutes(60)));
  EXPECT_EQ(watch.entries()[0].error, "no certificate in the file");
  const std::string pem = makeCert({.dns = {"a.example"}});
  server.serves["a.example"] = derOf(pem);
  tmp.write("/ssl/a.pem.new", pem);
  std::filesystem::rename(tmp.real("/ssl/a.pem.new"), tmp.real("/ssl/a.pem"));
  EXPECT_TRUE(watch.pass(t0 + minutes(70)));
  EXPECT_EQ(watch.entries()[0].error, "");
  EXPECT_EQ(server.asked["a.example"], 1);

  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"certificate unreadable\" path=/ssl/a.pem "
                          "err=\"no such file or directory\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=INFO msg=\"certificate readable again\" path=/ssl/a.pem"),
            std::string::npos)
      << lines[1];
}

TEST(CertWatch, NewSitesAreLookedAtAtOnceAndKnownOnesKeepWhatTheServerSaid) {
  TempHost tmp;
  const std::string a = makeCert({.dns = {"a.example"}});
  tmp.write("/ssl/a.pem", a);
  tmp.write("/ssl/b.pem", makeCert({.dns = {"b.example"}}));
  TableServer server;
  server.serves["a.example"] = derOf(a);
  CertWatch watch(tmp.host(), server.ask(), nullptr);
  watch.setSites({site("a.example", "/ssl/a.pem")});
  const SteadyTime t0{hours(1000)};
  ASSERT_TRUE(watch.pass(t0));
  watch.setSites({site("a.example", "/ssl/a.pem"), site("b.example", "/ssl/b.pem")});
  EXPECT_EQ(watch.nextDue(), SteadyTime::min());
  ASSERT_TRUE(watch.pass(t0 + seconds(1)));
  EXPECT_EQ(watch.entries().size(), 2u);
  EXPECT_EQ(watch.reads(), 2u);  // a.pem's identity is the same: not read again
  EXPECT_EQ(server.asked, (std::map<std::string, int>{{"a.example", 1}, {"b.example", 1}}));
  // A site no longer listed is dropped; without a certificate file none is listed.
  watch.setSites({site("b.example", "/ssl/b.pem")});
  EXPECT_TRUE(watch.pass(t0 + seconds(2)));
  ASSERT_EQ(watch.entries().size(), 1u);
  EXPECT_EQ(watch.entries()[0].site, "b.example");
  watch.setSites({});
  EXPECT_TRUE(watch.pass(t0 + seconds(3)));
  EXPECT_TRUE(watch.entries().empty());
}

TEST(Certs, TheTestsRecheckPeriodIsTakenOnlyWithinItsBounds) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, minutes(10)},
      {"two seconds", "2s", seconds(2)},
      {"the least", "1s", seconds(1)},
      {"the most", "10m", minutes(10)},
      {"below", "999ms", minutes(10)},
      {"above", "10m1s", minutes(10)},
      {"not a duration", "2", minutes(10)},
      {"empty", "", minutes(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      ::setenv("QV_CERTS_RECHECK", c.value, 1);
    } else {
      ::unsetenv("QV_CERTS_RECHECK");
    }
    const CertPeriods got = certPeriodsFromEnvironment();
    EXPECT_EQ(got.recheck, c.want);
    EXPECT_EQ(got.matched, hours(24));
  }
  ::unsetenv("QV_CERTS_RECHECK");
}

TEST(Certs, SendsAtTheFirstPassWhenAnEntryChangesAndEveryRecheckPeriod) {
  TempHost tmp;
  tmp.write("/ssl/a.pem", makeCert({.dns = {"a.example"}, .notAfter = kNow + 3 * kDay}));
  const std::string stored = config::encodeSiteFiles(
      {{.Site = "a.example", .Cert = "/ssl/a.pem", .TLS = {"127.0.0.1:1"}},
       {.Site = "b.example", .Cert = "/ssl/b.pem"}});
  Certs certs(tmp.host(), [&] { return stored; }, nullptr);
  EXPECT_EQ(certs.state().seen, "not looked at yet");
  certs.start();
  const timefmt::SysTime wall{seconds(kNow)};
  const SteadyTime t0{hours(1000)};
  // The watch's thread makes its first list soon after the sites came (the first sample).
  std::optional<std::vector<CertEntry>> first;
  const auto giveUp = std::chrono::steady_clock::now() + seconds(60);
  while (!(first = certs.certs(wall, t0)) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].error, "connect 127.0.0.1:1: connection refused");
  EXPECT_EQ((*first)[1].error, "no such file or directory");
  // Nothing changed: nothing until the period is over.
  EXPECT_FALSE(certs.certs(wall, t0 + seconds(1)));
  EXPECT_FALSE(certs.certs(wall, t0 + minutes(9)));
  EXPECT_EQ(certs.certs(wall, t0 + minutes(10)), first);
  EXPECT_FALSE(certs.certs(wall, t0 + minutes(11)));
  const SourceState state = certs.state();
  EXPECT_FALSE(state.works);
  EXPECT_EQ(state.seen,
            "2 certificates, 1 expires within 14 days, 1 unreadable: /ssl/b.pem (no such file "
            "or directory), 1 not fetched from the web server: a.example (connect 127.0.0.1:1: "
            "connection refused)");
  certs.stop();
}

TEST(Certs, ASampleNeverWaitsForAHandshakeAndAStopEndsOne) {
  SilentListener silent;
  TempHost tmp;
  tmp.write("/ssl/a.pem", makeCert({.dns = {"a.example"}}));
  const std::string stored = config::encodeSiteFiles(
      {{.Site = "a.example",
        .Cert = "/ssl/a.pem",
        .TLS = {"127.0.0.1:" + std::to_string(silent.port())}}});
  test::LogCapture log;
  // A handshake that would wait an hour for the silent server.
  Certs certs(tmp.host(), [&] { return stored; }, &log.log(),
              {.handshake = std::chrono::hours(1)});
  certs.start();
  const timefmt::SysTime wall{seconds(kNow)};
  const SteadyTime t0{hours(1000)};
  EXPECT_FALSE(certs.certs(wall, t0));  // hands the sites to the watch
  // The watch connects; the server accepts (the connection waits in its backlog) and says
  // nothing, so the handshake waits.
  pollfd pending{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 60'000), 1) << "the watch did not connect";
  // Samples go on without the watch's answer.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(certs.certs(wall, t0 + seconds(i)));
  EXPECT_EQ(certs.state().seen, "not looked at yet");
  // The stop ends the handshake under way (well before its hour) and nothing is logged.
  certs.stop();
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace qv::sources
