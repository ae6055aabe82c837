#include "inventory/inventory.h"

#include "base/text.h"
#include "inventory/internal.h"

namespace qv::inventory {

namespace {

void optText(json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.key(key).string(value);
}

void optInt(json::Writer& w, std::string_view key, int64_t value) {
  if (value != 0) w.key(key).integer(value);
}

void optTexts(json::Writer& w, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  w.key(key).beginArray();
  for (const std::string& v : values) w.string(v);
  w.endArray();
}

}  // namespace

void writeAlias(json::Writer& w, const Alias& a) {
  w.beginObject();
  w.key("id").integer(a.ID);
  w.key("name").string(a.Name);
  optText(w, "ascii_name", a.ASCIIName);
  w.key("web").boolean(a.Web);
  w.endObject();
}

void writeClient(json::Writer& w, const Client& c) {
  w.beginObject();
  w.key("id").integer(c.ID);
  w.key("login").string(c.Login);
  w.key("type").string(c.Type);
  optText(w, "name", c.Name);
  optText(w, "company", c.Company);
  optText(w, "email", c.Email);
  w.key("status").integer(c.Status);
  optText(w, "state", c.State);
  optText(w, "state_by", c.StateBy);
  optText(w, "owner_login", c.OwnerLogin);
  // Domains is never written: no reader fills it.
  w.endObject();
}

void writeDomain(json::Writer& w, const Domain& d) {
  w.beginObject();
  w.key("id").integer(d.ID);
  w.key("name").string(d.Name);
  optText(w, "ascii_name", d.ASCIIName);
  optText(w, "hosting_type", d.HostingType);
  optInt(w, "base_domain_id", d.BaseDomainID);
  optInt(w, "client_id", d.ClientID);
  optText(w, "mail_service", d.MailService);
  optText(w, "created", d.Created);
  optText(w, "state", d.State);
  optText(w, "state_by", d.StateBy);
  optText(w, "plan", d.Plan);
  optTexts(w, "plan_addons", d.PlanAddons);
  optText(w, "plan_sync", d.PlanSync);
  optText(w, "system_user", d.SystemUser);
  optText(w, "doc_root", d.DocRoot);
  optText(w, "access_log", d.AccessLog);
  optText(w, "error_log", d.ErrorLog);
  optTexts(w, "addresses", d.Addresses);
  if (!d.Aliases.empty()) {
    w.key("aliases").beginArray();
    for (const Alias& a : d.Aliases) writeAlias(w, a);
    w.endArray();
  }
  w.endObject();
}

void writeInventory(json::Writer& w, const Inventory& inv) {
  w.beginObject();
  w.key("source").string(inv.Source);
  optText(w, "collected", inv.Collected);
  optText(w, "method", inv.Method);
  optTexts(w, "problems", inv.Problems);
  if (!inv.Clients.empty()) {
    w.key("clients").beginArray();
    for (const Client& c : inv.Clients) writeClient(w, c);
    w.endArray();
  }
  if (!inv.Domains.empty()) {
    w.key("domains").beginArray();
    for (const Domain& d : inv.Domains) writeDomain(w, d);
    w.endArray();
  }
  w.endObject();
}

std::string encode(const Inventory& inv) {
  std::string out;
  json::Writer w(out);
  writeInventory(w, inv);
  return out;
}

std::string encodeIndented(const Inventory& inv) {
  std::string out;
  json::Writer w(out, 2);
  writeInventory(w, inv);
  return out;
}

std::string_view kind(std::string_view code) {
  if (code == "admin") return "admin";
  if (code == "reseller") return "reseller";
  return "customer";
}

StateWord state(int64_t status) {
  if (status & 0x10) return {"suspended", "admin"};
  if (status & 0x20) return {"suspended", "reseller"};
  if (status & 0x40) return {"disabled", "owner"};
  if (status & 0x100) return {"expired", ""};
  if (status & 0x2) return {"suspended", "admin"};
  return {"active", ""};
}

std::string hosting(std::string_view code) {
  if (code.empty() || code == "none") return "none";
  if (code == "vrt_hst") return "virtual";
  if (code == "std_fwd") return "standard_forwarding";
  if (code == "frm_fwd") return "frame_forwarding";
  return std::string(code);
}

std::string_view nonEmpty(std::string_view a, std::string_view b) {
  return text::trimUnicodeSpace(a).empty() ? b : a;
}

}  // namespace qv::inventory
