/*
 * Writes an inventory as JSON and translates the panel's codes into the words the records use.
 * Both encode functions run writeInventory on a writer over a local string; it nests clients and
 * domains, and domains nest their aliases. Keys are written in a fixed order, and empty lists
 * leave their key out. The translators at the end are independent of the writer and keep no state.
 */
#include "inventory/inventory.h"

#include "base/text.h"
#include "inventory/internal.h"

namespace qv::inventory {

namespace {

void optTexts(json::Writer& w, std::string_view key, const std::vector<std::string>& values) {
  // Returning before the key is written leaves it out altogether, so an empty list does not appear
  // as [].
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
  w.nonEmpty("ascii_name", a.ASCIIName);
  // Written even when false, unlike the optional ASCII name above it.
  w.key("web").boolean(a.Web);
  w.endObject();
}

void writeClient(json::Writer& w, const Client& c) {
  w.beginObject();
  w.key("id").integer(c.ID);
  w.key("login").string(c.Login);
  w.key("type").string(c.Type);
  w.nonEmpty("name", c.Name);
  w.nonEmpty("company", c.Company);
  w.nonEmpty("email", c.Email);
  // The raw status number is kept beside the state words, and 0 is written too.
  w.key("status").integer(c.Status);
  w.nonEmpty("state", c.State);
  w.nonEmpty("state_by", c.StateBy);
  w.nonEmpty("owner_login", c.OwnerLogin);
  // Domains is never written: no reader fills it.
  w.endObject();
}

void writeDomain(json::Writer& w, const Domain& d) {
  w.beginObject();
  w.key("id").integer(d.ID);
  w.key("name").string(d.Name);
  w.nonEmpty("ascii_name", d.ASCIIName);
  w.nonEmpty("hosting_type", d.HostingType);
  // These two ids go through nonZero, while the domain's own id is written whatever its value.
  w.nonZero("base_domain_id", d.BaseDomainID);
  w.nonZero("client_id", d.ClientID);
  w.nonEmpty("mail_service", d.MailService);
  w.nonEmpty("created", d.Created);
  w.nonEmpty("state", d.State);
  w.nonEmpty("state_by", d.StateBy);
  w.nonEmpty("plan", d.Plan);
  optTexts(w, "plan_addons", d.PlanAddons);
  w.nonEmpty("plan_sync", d.PlanSync);
  w.nonEmpty("system_user", d.SystemUser);
  w.nonEmpty("doc_root", d.DocRoot);
  w.nonEmpty("access_log", d.AccessLog);
  w.nonEmpty("error_log", d.ErrorLog);
  optTexts(w, "addresses", d.Addresses);
  // Same rule as optTexts, but the elements are objects, so the array is built here.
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
  w.nonEmpty("collected", inv.Collected);
  w.nonEmpty("method", inv.Method);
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
  // The second argument is the sole difference from encode; the keys and their order are the same.
  json::Writer w(out, 2);
  writeInventory(w, inv);
  return out;
}

// The results are literals, not views of code, so they outlive the argument. An empty or unknown
// code counts as "customer".
std::string_view kind(std::string_view code) {
  if (code == "admin") return "admin";
  if (code == "reseller") return "reseller";
  return "customer";
}

// Several bits may be set, so the order of the tests is the priority. 0x60 gives suspended by the
// reseller, as 0x20 is tested before 0x40; 0x102 gives expired, as 0x2 comes last.
StateWord state(int64_t status) {
  if (status & 0x10) return {"suspended", "admin"};
  if (status & 0x20) return {"suspended", "reseller"};
  if (status & 0x40) return {"disabled", "owner"};
  if (status & 0x100) return {"expired", ""};
  if (status & 0x2) return {"suspended", "admin"};
  return {"active", ""};
}

std::string hosting(std::string_view code) {
  // An empty code is folded into "none" here, so it does not reach the fallback that copies
  // unknown codes.
  if (code.empty() || code == "none") return "none";
  if (code == "vrt_hst") return "virtual";
  if (code == "std_fwd") return "standard_forwarding";
  if (code == "frm_fwd") return "frame_forwarding";
  return std::string(code);
}

// The result views a or b, so the chosen text must outlive it.
std::string_view nonEmpty(std::string_view a, std::string_view b) {
  return text::trimUnicodeSpace(a).empty() ? b : a;
}

}  // namespace qv::inventory
