// Feeds arbitrary bytes to the resolution of an nginx include argument, over a small host
// tree made once in a temporary directory: the first line is the including file (below
// "/"), the rest the argument. Every file found is an absolute path inside the host tree,
// without a ".." element, and the list comes sorted.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "inventory/internal.h"

namespace {

std::string* root = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (std::filesystem::temp_directory_path() / "qv-include-fuzz.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  for (const char* file : {"/etc/nginx/nginx.conf", "/etc/nginx/conf.d/a.conf",
                           "/etc/nginx/conf.d/b.conf", "/etc/nginx/sites-enabled/example.com",
                           "/etc/nginx/snippets/ssl params.conf", "/etc/passwd"}) {
    const std::filesystem::path p = dir + file;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "# fixture\n";
  }
  root = new std::string(dir);  // kept for the whole run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  // The including file is always a path the reader found, so an absolute one.
  const std::string current =
      "/" + std::string(newline == std::string_view::npos ? "etc/nginx/nginx.conf"
                                                          : input.substr(0, newline));
  const std::string_view argument =
      newline == std::string_view::npos ? input : input.substr(newline + 1);
  const qv::HostFs host(*root);
  const std::vector<std::string> paths = qv::inventory::nginxGlob(host, current, argument);
  if (!std::is_sorted(paths.begin(), paths.end())) std::abort();
  for (const std::string& p : paths) {
    if (p.empty() || p[0] != '/' || p.find("/../") != std::string::npos || p.ends_with("/..")) {
      std::abort();
    }
    if (!std::filesystem::exists(*root + p)) std::abort();
  }
  return 0;
}
