#include "sources/certs_pem.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/fd.h"
#include "sources/site_log_open.h"

namespace qv::sources {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
// A certificate with more names than this is read with the first of them.
constexpr unsigned kMaxNames = 10'000;

struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

struct DatumFree {
  void operator()(unsigned char* p) const { gnutls_free(p); }
};

std::string gnutlsText(int rc) {
  const char* text = gnutls_strerror(rc);
  return text ? text : "error " + std::to_string(rc);
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The DNS names among the subject alternative names.
std::vector<std::string> dnsNames(gnutls_x509_crt_t crt) {
  std::vector<std::string> out;
  char buf[512];
  for (unsigned i = 0; i < kMaxNames; ++i) {
    size_t size = sizeof buf;
    unsigned critical = 0;
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &size, &critical);
    if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) continue;  // longer than any host name
    if (type < 0) break;  // the end of the list, or a list that does not decode
    if (type != GNUTLS_SAN_DNSNAME || size > sizeof buf) continue;
    const std::string_view name(buf, size);
    if (name.empty() || name.find('\0') != std::string_view::npos) continue;
    out.push_back(certName(name));
  }
  return out;
}

std::vector<std::string> commonName(gnutls_x509_crt_t crt) {
  char buf[512];
  size_t size = sizeof buf;
  if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &size) < 0 ||
      size == 0 || size > sizeof buf) {
    return {};
  }
  const std::string_view name(buf, size);
  if (name.find('\0') != std::string_view::npos) return {};
  return {certName(name)};
}

}  // namespace

Result<LeafCert> parseLeafCert(std::string_view pem) {
  const size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return Error("no certificate in the file");
  pem.remove_prefix(begin);
  if (pem.size() > kMaxCertFile) pem = pem.substr(0, kMaxCertFile);

  gnutls_datum_t in{};
  in.data = reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data()));
  in.size = static_cast<unsigned>(pem.size());
  gnutls_datum_t der{};
  if (const int rc = gnutls_pem_base64_decode2("CERTIFICATE", &in, &der); rc < 0) {
    return Error("not a certificate: " + gnutlsText(rc));
  }
  const std::unique_ptr<unsigned char, DatumFree> owned(der.data);

  gnutls_x509_crt_t raw = nullptr;
  if (const int rc = gnutls_x509_crt_init(&raw); rc < 0) return Error(gnutlsText(rc));
  const Crt crt(raw);
  if (const int rc = gnutls_x509_crt_import(raw, &der, GNUTLS_X509_FMT_DER); rc < 0) {
    return Error("not a certificate: " + gnutlsText(rc));
  }
  const time_t notAfter = gnutls_x509_crt_get_expiration_time(raw);
  if (notAfter == static_cast<time_t>(-1)) {
    return Error("not a certificate: no end of validity");
  }
  LeafCert leaf;
  leaf.der.assign(reinterpret_cast<const char*>(der.data), der.size);
  leaf.notAfter = static_cast<int64_t>(notAfter);
  leaf.names = dnsNames(raw);
  if (leaf.names.empty()) leaf.names = commonName(raw);
  return leaf;
}

std::string certName(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool nameCovered(std::string_view name, std::string_view cert) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (cert.size() > 1 && cert.back() == '.') cert.remove_suffix(1);
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
  };
  if (name.empty() || cert.empty()) return false;
  if (same(name, cert)) return true;
  if (cert.size() < 3 || !cert.starts_with("*.")) return false;
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view label = name.substr(0, dot);
  if (label.find('*') != std::string_view::npos) return false;
  return same(name.substr(dot + 1), cert.substr(2));
}

std::vector<std::string> uncoveredNames(const std::vector<std::string>& names,
                                        const std::vector<std::string>& certNames) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    bool covered = false;
    for (const std::string& cert : certNames) {
      if (nameCovered(name, cert)) {
        covered = true;
        break;
      }
    }
    if (!covered) out.push_back(name);
  }
  return out;
}

int64_t daysLeft(int64_t notAfter, int64_t now) {
  constexpr int64_t kDay = 86400;
  // notAfter - now cannot overflow for times of this world; floor division below 0.
  const int64_t span = notAfter - now;
  int64_t days = span / kDay;
  if (span % kDay != 0 && span < 0) --days;
  return days;
}

FileIdentity statIdentity(const std::string& realPath) {
  struct stat st {};
  if (::stat(realPath.c_str(), &st) != 0) return FileIdentity{.err = errno};
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<std::string> readCertFile(const HostFs& host, const std::string& path,
                                 FileIdentity& identity) {
  Fd fd;
  struct stat st {};
  const char* why = nullptr;
  if (const int err = openLogFile(host, path, fd, st, why); err != 0) {
    identity = FileIdentity{.err = err};
    if (why == kKernelFile) return Error("a file of the kernel, not a certificate");
    return Error(why ? why : errnoTextLower(err));
  }
  identity = {.dev = st.st_dev,
              .ino = st.st_ino,
              .size = st.st_size,
              .mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (static_cast<uint64_t>(st.st_size) > kMaxCertFile) return Error("larger than 1 MiB");
  // The size stat gave, and room to see that the file grew past the bound.
  std::string text(std::min<size_t>(static_cast<size_t>(st.st_size) + 1, kMaxCertFile + 1), '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kMaxCertFile) break;
      text.resize(std::min(text.size() * 2 + 4096, kMaxCertFile + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errnoTextLower(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxCertFile) return Error("larger than 1 MiB");
  text.resize(got);
  return text;
}

}  // namespace qv::sources
