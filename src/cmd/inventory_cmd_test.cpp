#include "cmd/inventory_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostinfo/disks.h"
#include "spool/spool.h"
#include "testing/capture.h"
#include "testing/golden.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace qv::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::golden;
const std::string kTestdata = test::testdata();

using test::Capture;

// A temporary directory holding a host root (disks and, when asked, an nginx tree), the
// state database path and PATH with the fake smartctl and, when asked, the fake plesk.
class InventoryCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path().string();
    root_ = dir_ + "/root";
    state_ = dir_ + "/state/agent.db";
    fs::copy(kTestdata + "/hosts/disks-mixed", root_, fs::copy_options::recursive);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    usePlesk(false);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("QV_PLESK_CASE");
  }

  void usePlesk(bool present) {
    const std::string bins = (present ? kTestdata + "/plesk/bin:" : "") + kTestdata + "/bin";
    ::setenv("PATH", (bins + ":/usr/bin:/bin").c_str(), 1);
  }
  void addNginx() {
    fs::copy(kTestdata + "/hosts/nginx-debian/etc", root_ + "/etc",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // Makes the panel's site list fail.
  void breakPanel() {
    const std::string c = dir_ + "/panel";
    fs::create_directories(c);
    std::ofstream(c + "/site.exit") << 1;
    ::setenv("QV_PLESK_CASE", c.c_str(), 1);
  }

  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  Outcome report(const config::Config& cfg, const std::string& state = "") {
    Capture out;
    Capture err;
    InventorySetup setup;
    setup.host = HostFs(root_);
    setup.deadline = 60s;
    setup.out = out.file();
    setup.err = err.file();
    const int code = reportInventory(cfg, state.empty() ? state_ : state, setup);
    return {code, out.text(), err.text()};
  }
  // The line of the disk step for the fixture's disks.
  std::string disksLine() {
    return "quorvane-agent: " + std::to_string(hostinfo::disks(HostFs(root_), true).size()) +
           " disks read\n";
  }
  std::string stored(std::string_view key) {
    Result<std::unique_ptr<spool::Spool>> db = spool::Spool::open(state_, 0);
    if (!db) return "(no database)";
    return (*db)->get(key);
  }
  std::string storedDisks() { return stored(spool::kKeyDisks); }

  test::TempDir tmp_;
  std::string dir_;
  std::string root_;
  std::string state_;
  std::string oldPath_;
};

const std::string kNoneFound =
    "quorvane-agent: no panel and no web server configuration on this host\n";

// The sites of the nginx fixture that name log files; "error_log off" names none.
// In nginx's reading order; the redirecting block has no file and is left out, the
// TLS block's first usable name is the site.
const std::string kDebianSites =
    R"([{"site":"status.example.com","access":"/var/log/nginx/status.access.log"},)"
    R"({"site":"example.com","access":"/var/log/nginx/example.com.access.log",)"
    R"("error":"/var/log/nginx/example.com.error.log",)"
    R"("aliases":["www.example.com","blog.example.com"],"tls":["443","[::]:443"]}])";

TEST_F(InventoryCommand, MessagesAndStatuses) {
  const std::string debianJson = golden("inventory_nginx_debian.json");
  const std::string pleskJson = golden("inventory_plesk.json");
  const std::string pleskSites = "[]";  // the panel fixture names no log files
  using enum config::Discovery;
  struct Case {
    std::string name;
    config::Discovery discovery;
    bool plesk;
    bool nginx;
    bool panelFails;
    std::string out;
    std::string errAfterDisks;
    std::string sites = "";  // stored when a reader ran
  } cases[] = {
      {"discovery off with both readers there", Off, true, true, false, "",
       "quorvane-agent: discovery is off in the configuration\n"},
      {"discovery off with neither there", Off, false, false, false, "",
       "quorvane-agent: discovery is off in the configuration\n"},
      {"nothing on this host", Auto, false, false, false, "", kNoneFound},
      {"nginx asked for, but not there", Nginx, true, false, false, "", kNoneFound},
      {"plesk asked for, but not there", Plesk, false, true, false, "", kNoneFound},
      {"panel fails: nginx is not tried", Auto, true, true, true, "", kNoneFound},
      {"nginx runs beside the panel", Nginx, true, true, false, debianJson, "", kDebianSites},
      {"plesk runs beside nginx", Plesk, true, true, false, pleskJson, "", pleskSites},
      {"auto picks nginx without the panel", Auto, false, true, false, debianJson, "",
       kDebianSites},
      {"auto picks the panel", Auto, true, true, false, pleskJson, "", pleskSites},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/etc");
    fs::remove_all(dir_ + "/state");
    ::unsetenv("QV_PLESK_CASE");
    if (c.nginx) addNginx();
    usePlesk(c.plesk);
    if (c.panelFails) breakPanel();
    const Outcome got = report({.Server = "http://127.0.0.1:9", .Discovery = c.discovery});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, disksLine() + c.errAfterDisks);
    // Stored on every run, whatever discovery found.
    EXPECT_EQ(storedDisks(), hostinfo::encodeDisks(
                                 hostinfo::disks(HostFs(root_), true, hostinfo::SmartOptions())));
    EXPECT_EQ(stored(spool::kKeySites), c.sites);
  }
}

TEST_F(InventoryCommand, StateDatabaseDoesNotOpen) {
  addNginx();
  const Outcome got = report({.Discovery = config::Discovery::Auto}, "/dev/null/agent.db");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, golden("inventory_nginx_debian.json"));
}

// The entry file exists but cannot be opened: the reader still counts as found.
TEST_F(InventoryCommand, EntryFileCannotBeOpened) {
  fs::create_directories(root_ + "/etc/nginx");
  test::bindSocket(root_ + "/etc/nginx/nginx.conf");

  const Outcome got = report({.Server = "", .Discovery = config::Discovery::Nginx});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.err,
            disksLine() +
                "quorvane-agent: nginx: open /etc/nginx/nginx.conf: No such device or address\n");
  EXPECT_EQ(got.out,
            "{\n"
            "  \"source\": \"nginx\",\n"
            "  \"method\": \"config\",\n"
            "  \"problems\": [\n"
            "    \"nginx: open /etc/nginx/nginx.conf: No such device or address\"\n"
            "  ]\n"
            "}\n");
}

// A server but no credential: the record is printed, nothing is sent.
TEST_F(InventoryCommand, NotEnrolledPrints) {
  addNginx();
  {
    Result<std::unique_ptr<spool::Spool>> db = spool::Spool::open(state_, 0);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->set(spool::kKeyHost, "web1").has_value());
  }
  const Outcome got =
      report({.Server = "http://127.0.0.1:9", .Discovery = config::Discovery::Nginx});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, golden("inventory_nginx_debian.json"));
}

// A file name a customer chose and a server's error text reach the terminal quoted when
// they hold a control character: they cannot forge a line or a terminal sequence.
TEST_F(InventoryCommand, OutsideTextsCannotForgeLines) {
  addNginx();
  const std::string forgedName = "x\nquorvane-agent: 99 domains, 0 clients, read by config";
  fs::create_symlink("gone", root_ + "/etc/nginx/sites-enabled/" + forgedName);
  test::HttpServer server(test::HttpServer::canned(
      500, R"({"error":"disk full\u001b[2J\nquorvane-agent: 3 domains, 0 clients, read by x"})"));
  {
    Result<std::unique_ptr<spool::Spool>> db = spool::Spool::open(state_, 0);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->set(spool::kKeyCredential, "c-123").has_value());
  }
  const Outcome got = report({.Server = server.url(), .Discovery = config::Discovery::Nginx});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            disksLine() +
                "quorvane-agent: \"nginx: open /etc/nginx/sites-enabled/x\\nquorvane-agent: 99 "
                "domains, 0 clients, read by config: No such file or directory\"\n"
                "quorvane-agent: sending the inventory: \"/agent/v1/inventory: disk "
                "full\\x1b[2J\\nquorvane-agent: 3 domains, 0 clients, read by x (HTTP 500)\"\n");
}

// The stored sites of the two readers: nginx's blocks in claim order, the panel's domains
// in the order of their ids; a site with a certificate and no log is kept.
TEST(InventorySites, FromBothReaders) {
  using config::SiteFiles;
  const std::vector<inventory::NginxServer> blocks = {
      {.names = {"b.example", "www.b.example"}, .cert = "/etc/ssl/b.pem", .tls = {"443"}},
      {.names = {"a.example"}, .access = "logs/a.log", .errlog = "off"},
      {.names = {"c.example"}, .access = "/var/log/c.log", .tls = {"[::]:443"}},
  };
  EXPECT_EQ(siteFiles(blocks),
            (std::vector<SiteFiles>{
                {.Site = "b.example",
                 .Aliases = {"www.b.example"},
                 .Cert = "/etc/ssl/b.pem",
                 .TLS = {"443"}},
                {.Site = "c.example", .Access = "/var/log/c.log", .TLS = {"[::]:443"}}}));
  inventory::Inventory panel;
  panel.Domains = {
      {.ID = 7, .Name = "a.example", .AccessLog = "/l/a"},
      {.ID = 3,
       .Name = "z.example",
       .ErrorLog = "/l/z",
       .Aliases = {{.Name = "www.z.example", .Web = true}, {.Name = "mail.z.example"}}}};
  EXPECT_EQ(
      siteFiles(panel),
      (std::vector<SiteFiles>{{.Site = "z.example", .Error = "/l/z", .Aliases = {"www.z.example"}},
                              {.Site = "a.example", .Access = "/l/a"}}));
}

}  // namespace
}  // namespace qv::cmd
