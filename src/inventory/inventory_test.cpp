/*
 * Compares hand-built records with the literal JSON text they must give, and checks the small
 * functions that turn codes into the words stored in a record. String equality pins key order as
 * well as content, so a moved field fails even though the JSON would mean the same. The compact
 * form serves the cases about what is left out, the indented form a record with its lists filled.
 * The tests read no files and share no state.
 */
#include "inventory/inventory.h"

#include <gtest/gtest.h>

#include "inventory/internal.h"

namespace qv::inventory {
namespace {

// Fields that an initializer doesn't name keep their defaults, which is how a case asks for an
// omission. The same zero is treated differently by key: a domain with ClientID 0 has no
// "client_id", while "id":0, "status":0, an empty "name" and "web":false are still written.
TEST(InventoryJson, Omissions) {
  struct Case {
    std::string name;
    Inventory inv;
    std::string want;
  } cases[] = {
      {"nginx reader that found nothing",
       {.Source = "nginx", .Method = "config"},
       R"({"source":"nginx","method":"config"})"},
      {"client from the command line, filled Domains never written",
       {.Source = "plesk",
        .Collected = "agent",
        .Method = "cli",
        .Clients = {{.ID = 1, .Login = "admin", .Type = "admin", .Domains = {1, 2}}}},
       R"({"source":"plesk","collected":"agent","method":"cli","clients":)"
       R"([{"id":1,"login":"admin","type":"admin","status":0}]})"},
      {"zero ids and a non-web alias",
       {.Source = "plesk",
        .Domains =
            {{.ID = 0, .Name = "", .Aliases = {{.ID = 0, .Name = "a.example", .Web = false}}}}},
       R"({"source":"plesk","domains":[{"id":0,"name":"","aliases":)"
       R"([{"id":0,"name":"a.example","web":false}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.inv), c.want);
  }
}

// Every field written, in declaration order.
TEST(InventoryJson, FullRecordIndented) {
  Inventory inv{
      .Source = "plesk",
      .Collected = "agent",
      .Method = "cli+db",
      .Problems = {"p \u2014 q"},
      .Clients = {{.ID = 3,
                   .Login = "jdoe",
                   .Type = "customer",
                   .Name = "John",
                   .Company = "Doe Ltd",
                   .Email = "j@example.com",
                   .Status = 16,
                   .State = "suspended",
                   .StateBy = "admin",
                   .OwnerLogin = "rita"}},
      .Domains =
          {{.ID = 1,
            .Name = "café.example",
            .ASCIIName = "xn--caf-dma.example",
            .HostingType = "virtual",
            .BaseDomainID = 2,
            .ClientID = 3,
            .MailService = "enabled",
            .Created = "2024-01-15",
            .State = "active",
            .StateBy = "owner",
            .Plan = "Default",
            .PlanAddons = {"A", "B"},
            .PlanSync = "synced",
            .SystemUser = "web1",
            .DocRoot = "/var/www",
            .AccessLog = "/var/log/a",
            .ErrorLog = "/var/log/e",
            .Addresses = {"10.0.0.1"},
            .Aliases = {{.ID = 4, .Name = "b.example", .ASCIIName = "b.example", .Web = true}}}},
  };
  // The raw string begins right at the brace and ends right after the last one, so a newline at
  // either end would fail. A list with one element still takes a line of its own.
  EXPECT_EQ(encodeIndented(inv), R"({
  "source": "plesk",
  "collected": "agent",
  "method": "cli+db",
  "problems": [
    "p — q"
  ],
  "clients": [
    {
      "id": 3,
      "login": "jdoe",
      "type": "customer",
      "name": "John",
      "company": "Doe Ltd",
      "email": "j@example.com",
      "status": 16,
      "state": "suspended",
      "state_by": "admin",
      "owner_login": "rita"
    }
  ],
  "domains": [
    {
      "id": 1,
      "name": "café.example",
      "ascii_name": "xn--caf-dma.example",
      "hosting_type": "virtual",
      "base_domain_id": 2,
      "client_id": 3,
      "mail_service": "enabled",
      "created": "2024-01-15",
      "state": "active",
      "state_by": "owner",
      "plan": "Default",
      "plan_addons": [
        "A",
        "B"
      ],
      "plan_sync": "synced",
      "system_user": "web1",
      "doc_root": "/var/www",
      "access_log": "/var/log/a",
      "error_log": "/var/log/e",
      "addresses": [
        "10.0.0.1"
      ],
      "aliases": [
        {
          "id": 4,
          "name": "b.example",
          "ascii_name": "b.example",
          "web": true
        }
      ]
    }
  ]
})");
}

// The combined values fix which bit wins: 96 is 64 + 32 and gives the reseller's suspension, not
// the owner's disabling. 258 is 256 + 2 and stays expired, yet -1, with every bit set, is a
// suspension by the admin.
TEST(InventoryCodes, State) {
  struct Case {
    int64_t status;
    std::string state;
    std::string by;
  } cases[] = {
      {0, "active", ""},
      {1, "active", ""},
      {4, "active", ""},
      {8, "active", ""},
      {2, "suspended", "admin"},
      {16, "suspended", "admin"},
      {18, "suspended", "admin"},
      {32, "suspended", "reseller"},
      {96, "suspended", "reseller"},
      {64, "disabled", "owner"},
      {256, "expired", ""},
      {258, "expired", ""},
      {-1, "suspended", "admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const StateWord s = state(c.status);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.StateBy, c.by);
  }
}

TEST(InventoryCodes, KindHostingNonEmptyLower) {
  // The match is by exact case, and whatever is neither "admin" nor "reseller" becomes "customer",
  // the empty word included.
  EXPECT_EQ(kind("admin"), "admin");
  EXPECT_EQ(kind("reseller"), "reseller");
  EXPECT_EQ(kind("client"), "customer");
  EXPECT_EQ(kind("Admin"), "customer");
  EXPECT_EQ(kind(""), "customer");

  // Unlike kind(), an unknown word is passed through as it stands, so "VRT_HST" is not taken for
  // "vrt_hst".
  EXPECT_EQ(hosting(""), "none");
  EXPECT_EQ(hosting("none"), "none");
  EXPECT_EQ(hosting("vrt_hst"), "virtual");
  EXPECT_EQ(hosting("std_fwd"), "standard_forwarding");
  EXPECT_EQ(hosting("frm_fwd"), "frame_forwarding");
  EXPECT_EQ(hosting("VRT_HST"), "VRT_HST");

  // Blanks decide only whether the fallback is used: " a " is returned untrimmed, while a tab with
  // a no-break space counts as empty.
  EXPECT_EQ(nonEmpty(" a ", "b"), " a ");
  EXPECT_EQ(nonEmpty(" \t\u00a0", "b"), "b");
  EXPECT_EQ(nonEmpty("", ""), "");
}

}  // namespace
}  // namespace qv::inventory
