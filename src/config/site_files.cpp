#include "config/site_files.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"

namespace qv::config {

namespace {

std::string absolute(std::string path) { return path.starts_with('/') ? path : std::string(); }

}  // namespace

std::vector<SiteFiles> siteList(std::vector<SiteFiles> sites) {
  std::vector<SiteFiles> out;
  out.reserve(sites.size());
  for (SiteFiles& s : sites) {
    s.Access = absolute(std::move(s.Access));
    s.Error = absolute(std::move(s.Error));
    s.Cert = absolute(std::move(s.Cert));
    if (s.Site.empty() || (s.Access.empty() && s.Error.empty() && s.Cert.empty())) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string encodeSiteFiles(const std::vector<SiteFiles>& sites) {
  std::string out;
  json::Writer w(out);
  const auto list = [&w](std::string_view key, const std::vector<std::string>& words) {
    if (words.empty()) return;
    w.key(key).beginArray();
    for (const std::string& word : words) w.string(word);
    w.endArray();
  };
  w.beginArray();
  for (const SiteFiles& s : sites) {
    w.beginObject();
    w.key("site").string(s.Site);
    w.nonEmpty("access", s.Access);
    w.nonEmpty("error", s.Error);
    list("aliases", s.Aliases);
    w.nonEmpty("cert", s.Cert);
    list("tls", s.TLS);
    w.endObject();
  }
  w.endArray();
  return out;
}

std::vector<SiteFiles> parseSiteFiles(std::string_view stored) {
  std::vector<SiteFiles> out;
  const nlohmann::json doc = nlohmann::json::parse(stored, nullptr, false);
  if (!doc.is_array()) return out;
  const auto text = [](const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto words = [](const nlohmann::json& o, const char* key) {
    std::vector<std::string> list;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return list;
    for (const nlohmann::json& e : *it) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) {
        list.push_back(e.get<std::string>());
      }
    }
    return list;
  };
  for (const nlohmann::json& e : doc) {
    if (!e.is_object()) continue;
    out.push_back(SiteFiles{.Site = text(e, "site"),
                            .Access = text(e, "access"),
                            .Error = text(e, "error"),
                            .Aliases = words(e, "aliases"),
                            .Cert = text(e, "cert"),
                            .TLS = words(e, "tls")});
  }
  return siteList(std::move(out));
}

}  // namespace qv::config
