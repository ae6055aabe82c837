// Fuzzes the reading of a site's certificate file: the first CERTIFICATE block of a PEM text,
// decoded and read as X.509, its names and its end. A text either gives an error or a leaf
// whose names are in lower case, non-empty and each covered by itself, and whose DER, written
// again as PEM, reads back to the very same leaf. Any other result, crash or sanitizer report
// is a finding.
#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sources/certs_pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qv::Result<qv::sources::LeafCert> leaf = qv::sources::parseLeafCert(text);
  if (!leaf) {
    if (leaf.error().message().empty()) std::abort();
    return 0;
  }
  if (leaf->der.empty()) std::abort();
  for (const std::string& name : leaf->names) {
    if (name.empty()) std::abort();
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  if (!qv::sources::uncoveredNames(leaf->names, leaf->names).empty()) std::abort();

  gnutls_datum_t der{};
  der.data = reinterpret_cast<unsigned char*>(const_cast<char*>(leaf->der.data()));
  der.size = static_cast<unsigned>(leaf->der.size());
  gnutls_datum_t pem{};
  if (gnutls_pem_base64_encode2("CERTIFICATE", &der, &pem) < 0) std::abort();
  const std::string again(reinterpret_cast<const char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  const qv::Result<qv::sources::LeafCert> reread = qv::sources::parseLeafCert(again);
  if (!reread || !(*reread == *leaf)) std::abort();
  return 0;
}
