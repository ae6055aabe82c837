// A site's certificate file as the certificate watch reads it: the leaf (the first CERTIFICATE
// block of a PEM file, as nginx's ssl_certificate holds it before the chain), its names and
// the end of its validity; which of a site's names it does not cover; the whole days it has
// left. The parsing is pure; readCertFile is the thin reader over the host's files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hostfs.h"

namespace qv::sources {

// The most of a certificate file that is read: a chain of a few certificates is a few
// kilobytes.
inline constexpr size_t kMaxCertFile = size_t{1} << 20;

// The leaf of a certificate file.
struct LeafCert {
  std::string der{};                 // the certificate as DER, as a server sends it
  int64_t notAfter = 0;              // the end of its validity, Unix seconds
  std::vector<std::string> names{};  // its DNS subject alternative names, else its common
                                     // name; lower case, without a trailing dot

  bool operator==(const LeafCert&) const = default;
};

// The first "-----BEGIN CERTIFICATE-----" block of a PEM text, decoded and read as X.509.
// The error says what is wrong: "no certificate in the file", "not a certificate: <why>".
// Nothing is verified: neither the signature nor the chain.
Result<LeafCert> parseLeafCert(std::string_view pem);

// The name in the form certificates are matched in: ASCII letters in lower case, one
// trailing dot dropped.
std::string certName(std::string_view name);

// Whether a certificate name covers a host name, case-insensitively: the same name, or a
// wildcard "*.<rest>" and a name of exactly one more label before <rest> ("*.example.com"
// covers "www.example.com", not "example.com" nor "a.b.example.com"). A "*" anywhere else
// is a plain character.
bool nameCovered(std::string_view name, std::string_view certName);

// The names (in their order, as given) that none of the certificate's names covers.
std::vector<std::string> uncoveredNames(const std::vector<std::string>& names,
                                        const std::vector<std::string>& certNames);

// Whole days from now to notAfter (both Unix seconds), rounded down: 12 days and 5 hours
// are 12, an hour past the end is -1.
int64_t daysLeft(int64_t notAfter, int64_t now);

// What says that a file is still the one read: a file replaced, rewritten or reached through
// a link set to another target has another.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int err = 0;  // the errno of a stat that failed (the other fields are 0)

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at a real path (following links), one stat.
FileIdentity statIdentity(const std::string& realPath);

// The file at the host path, opened as the site logs are (no link that an account other
// than root could have planted, nothing of the kernel's filesystems, only a regular file,
// without blocking) and read up to kMaxCertFile; identity is the opened file's. The error is
// one of those texts, the system's ("no such file or directory") or "larger than 1 MiB".
Result<std::string> readCertFile(const HostFs& host, const std::string& path,
                                 FileIdentity& identity);

}  // namespace qv::sources
