// The hosting inventory: what a web-hosting server hosts (the panel's clients, the domains
// with their aliases, plans, system accounts, addresses, document roots and log files) and
// what the reader that built it failed to read. One Inventory is built per run of the
// inventory command, by the panel reader (plesk.h) or the nginx reader (nginx.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::inventory {

// In every record the fields are in the order of their JSON keys. A field marked "omitted"
// is left out of the JSON when it is empty, has no element or is 0.

struct Alias {
  int64_t ID = 0;           // "id"
  std::string Name{};       // "name": display name, lower case
  std::string ASCIIName{};  // "ascii_name", omitted: stored (ASCII) name, lower case
  bool Web = false;         // "web": served for the web too; false is written
};

// A client of the panel (not the server client of the transport module).
struct Client {
  int64_t ID = 0;                  // "id"
  std::string Login{};             // "login"
  std::string Type{};              // "type": "admin", "reseller" or "customer"
  std::string Name{};              // "name", omitted: contact person
  std::string Company{};           // "company", omitted
  std::string Email{};             // "email", omitted
  int64_t Status = 0;              // "status": the panel's raw status word
  std::string State{};             // "state", omitted
  std::string StateBy{};           // "state_by", omitted
  std::string OwnerLogin{};        // "owner_login", omitted: login of the parent client
  std::vector<int64_t> Domains{};  // "domains": never filled, so never written
};

struct Domain {
  int64_t ID = 0;                         // "id"
  std::string Name{};                     // "name": display name, lower case
  std::string ASCIIName{};                // "ascii_name", omitted
  std::string HostingType{};              // "hosting_type", omitted
  int64_t BaseDomainID = 0;               // "base_domain_id", omitted
  int64_t ClientID = 0;                   // "client_id", omitted
  std::string MailService{};              // "mail_service", omitted: "enabled" or "disabled"
  std::string Created{};                  // "created", omitted: as the panel's database prints it
  std::string State{};                    // "state", omitted
  std::string StateBy{};                  // "state_by", omitted
  std::string Plan{};                     // "plan", omitted
  std::vector<std::string> PlanAddons{};  // "plan_addons", omitted
  std::string PlanSync{};                 // "plan_sync", omitted: "custom", "synced", "unsynced"
  std::string SystemUser{};               // "system_user", omitted
  std::string DocRoot{};                  // "doc_root", omitted
  std::string AccessLog{};                // "access_log", omitted
  std::string ErrorLog{};                 // "error_log", omitted
  std::vector<std::string> Addresses{};   // "addresses", omitted: sorted in byte order
  std::vector<Alias> Aliases{};           // "aliases", omitted
};

struct Inventory {
  std::string Source{};                 // "source": "plesk" or "nginx"
  std::string Collected{};              // "collected", omitted: "agent" from the panel reader
  std::string Method{};                 // "method", omitted: "cli+db", "cli" or "config"
  std::vector<std::string> Problems{};  // "problems", omitted: what could not be read
  std::vector<Client> Clients{};        // "clients", omitted
  std::vector<Domain> Domains{};        // "domains", omitted
};

void writeAlias(json::Writer& w, const Alias& a);
void writeClient(json::Writer& w, const Client& c);
void writeDomain(json::Writer& w, const Domain& d);
void writeInventory(json::Writer& w, const Inventory& inv);

// The compact form: the body of the inventory request.
std::string encode(const Inventory& inv);
// The printed form: indented by two blanks per level, without a final newline.
std::string encodeIndented(const Inventory& inv);

}  // namespace qv::inventory
