#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::HasSubstr;

const std::string kPath = "/etc/quorvane/agent.yaml";

Config defaulted(Config c) {
  c.defaults();
  return c;
}

TEST(Config, DefaultsFillOnlyZeroFields) {
  Config c;
  c.defaults();
  EXPECT_EQ(c.Interval, seconds(1));
  EXPECT_EQ(c.Describe, minutes(5));
  EXPECT_EQ(c.Discovery, Discovery::Auto);
  EXPECT_EQ(c.Spool.MaxSize, 268435456);
  EXPECT_EQ(c.Server, "");
  EXPECT_EQ(c.Push, seconds(0));

  Config set{.Interval = seconds(7),
             .Describe = hours(2),
             .Discovery = Discovery::Plesk,
             .Spool = {.MaxSize = 4096}};
  Config filled = set;
  filled.defaults();
  EXPECT_EQ(filled, set);
}

// Text that loads: what each key gives after the defaults are filled in.
TEST(Config, ParsesKeysIntoTheRecord) {
  struct Case {
    const char* name;
    std::string yaml;
    Config want;
  } cases[] = {
      {"empty file", "", defaulted({})},
      {"comments only", "# nothing here\n\n   # still nothing\n", defaulted({})},
      {"document start only", "---\n", defaulted({})},
      {"null document", "~\n", defaulted({})},
      {"null values leave fields zero",
       "server:\nname: ~\ninterval: null\npush:\ndescribe:\nlog_file:\ndiscovery:\nlogs:\n"
       "services:\nuplink_mbit:\nspool:\n",
       defaulted({})},
      {"zero values take the defaults",
       "interval: 0\ndescribe: 0s\ndiscovery: \"\"\nspool:\n  max_size: 0\n", defaulted({})},
      {"server with http", "server: http://127.0.0.1:8080\n",
       defaulted({.Server = "http://127.0.0.1:8080"})},
      {"server with https", "server: https://m.example.net\n",
       defaulted({.Server = "https://m.example.net"})},
      {"interval at the low end", "interval: 1s\n", defaulted({.Interval = seconds(1)})},
      {"interval at the high end", "interval: 1h\n", defaulted({.Interval = hours(1)})},
      {"interval quoted with blanks", "interval: \" 1m30s \"\n",
       defaulted({.Interval = seconds(90)})},
      {"push is not checked", "push: -5s\n", defaulted({.Push = seconds(-5)})},
      {"describe at the low end", "describe: 1m\n", defaulted({.Describe = minutes(1)})},
      {"describe at the high end", "describe: 24h\n", defaulted({.Describe = hours(24)})},
      {"discovery read into its setting", "discovery: \" NGINX \"\n",
       defaulted({.Discovery = Discovery::Nginx})},
      {"discovery off", "discovery: off\n", defaulted({.Discovery = Discovery::Off})},
      {"discovery that names no source is off", "discovery: 42\n",
       defaulted({.Discovery = Discovery::Off})},
      {"any scalar is a text", "name: 123\nlog_file: true\n",
       defaulted({.Name = "123", .LogFile = "true"})},
      {"uplink decimal", "uplink_mbit: 1000\n", defaulted({.UplinkMbit = 1000})},
      {"uplink negative", "uplink_mbit: -5\n", defaulted({.UplinkMbit = -5})},
      {"uplink hexadecimal", "uplink_mbit: 0x10\n", defaulted({.UplinkMbit = 16})},
      {"uplink octal", "uplink_mbit: 0o17\n", defaulted({.UplinkMbit = 15})},
      {"max_size in kb", "spool:\n  max_size: 64 kb\n", defaulted({.Spool = {.MaxSize = 65536}})},
      {"max_size bare bytes", "spool: {max_size: 4096}\n", defaulted({.Spool = {.MaxSize = 4096}})},
      {"services", "services: [nginx, \"bind9\"]\n", defaulted({.Services = {"nginx", "bind9"}})},
      {"logs",
       "logs:\n  - site: a.example\n    access: /a.log\n    error: /e.log\n  - site: b.example\n  "
       "- ~\n",
       defaulted({.Logs = {{"a.example", "/a.log", "/e.log"}, {"b.example", "", ""}, {}}})},
      {"empty lists", "logs: []\nservices: []\n", defaulted({})},
      {"site traffic off", "site_traffic: off\n", defaulted({.SiteTraffic = SiteTraffic::Off})},
      {"site traffic auto", "site_traffic: auto\n", defaulted({.SiteTraffic = SiteTraffic::Auto})},
      {"mail queue off", "mail_queue: off\n", defaulted({.MailQueue = MailQueue::Off})},
      {"mail queue auto", "mail_queue: auto\n", defaulted({.MailQueue = MailQueue::Auto})},
      {"certs off", "certs: off\n", defaulted({.Certs = Certs::Off})},
      {"certs auto", "certs: auto\n", defaulted({.Certs = Certs::Auto})},
      {"certs empty", "certs: \"\"\n", defaulted({.Certs = Certs::Auto})},
      {"second document ignored", "interval: 2s\n---\ninterval: [broken\n",
       defaulted({.Interval = seconds(2)})},
      {"second document after an opening marker", "---\ninterval: 2s\n--- ]]]\n",
       defaulted({.Interval = seconds(2)})},
      {"document end marker", "interval: 3s\n...\n]]]: {\n", defaulted({.Interval = seconds(3)})},
      {"empty first document", "---\n---\ninterval: 500ms\n", defaulted({})},
      {"directive before the document", "%YAML 1.2\n---\ninterval: 4s\n---\n{",
       defaulted({.Interval = seconds(4)})},
      {"windows line ends", "interval: 5s\r\n---\r\n[\r\n", defaulted({.Interval = seconds(5)})},
      {"flow mapping", "{server: http://x, interval: 2m}",
       defaulted({.Server = "http://x", .Interval = minutes(2)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parse(c.yaml, kPath);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The discovery text: any letter case and surrounding white space name the same source;
// anything else turns the inventory off rather than failing the load.
TEST(Config, DiscoveryTextNamesItsSetting) {
  struct Case {
    std::string text;
    Discovery want;
  } cases[] = {
      {"", Discovery::Auto},
      {" \t\u3000", Discovery::Auto},  // blank
      {"auto", Discovery::Auto},
      {"AUTO", Discovery::Auto},
      {" Plesk\t", Discovery::Plesk},
      {"PLES\u212A", Discovery::Plesk},  // the Kelvin sign lowers to k
      {"NGINX", Discovery::Nginx},
      {"\u00a0nginx", Discovery::Nginx},
      {"off", Discovery::Off},
      {"none", Discovery::Off},
      {"apache", Discovery::Off},
      {"nginx,plesk", Discovery::Off},
      {"auto auto", Discovery::Off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDiscovery(c.text), c.want);
  }
}

// Text that fails: the whole message, or for the YAML reader's own wording a part of it.
TEST(Config, ReportsEveryFailureAsOneLineNamingThePath) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
    bool exact = true;
  } cases[] = {
      // Scalar types.
      {"bare number for a duration", "interval: 30\n", kPath + ": \"30\" is not a duration"},
      {"empty duration", "push: \"\"\n", kPath + ": \"\" is not a duration"},
      {"duration quoted as written", "describe: \" 5 m\"\n",
       kPath + ": \" 5 m\" is not a duration"},
      {"duration overflow", "push: 9223372036854775808ns\n",
       kPath + ": \"9223372036854775808ns\" is not a duration"},
      {"negative size", "spool:\n  max_size: -1MB\n", kPath + ": \"-1MB\" is not a size"},
      {"fractional size", "spool: {max_size: 1.5GB}\n", kPath + ": \"1.5GB\" is not a size"},
      {"size beyond 64 bits", "spool: {max_size: 8589934592 GB}\n",
       kPath + ": \"8589934592 GB\" is not a size"},
      // Validation, in its order.
      {"server without scheme", "server: monitor.example.net\n",
       kPath + ": server must be a URL, not \"monitor.example.net\""},
      {"server scheme is case-sensitive", "server: HTTPS://m.example.net\n",
       kPath + ": server must be a URL, not \"HTTPS://m.example.net\""},
      {"server quoted with escapes", "server: \"ftp://a\\tb\"\n",
       kPath + ": server must be a URL, not \"ftp://a\\tb\""},
      {"server's password masked", "server: ftp://agent:pw-secret@m.example.net/\n",
       kPath + ": server must be a URL, not \"ftp://agent:xxxxx@m.example.net/\""},
      {"server's password masked without a scheme", "server: agent:pw-secret@m.example.net\n",
       kPath + ": server must be a URL, not \"agent:xxxxx@m.example.net\""},
      {"server before interval", "server: x\ninterval: 2h\n",
       kPath + ": server must be a URL, not \"x\""},
      {"interval too short", "interval: 500ms\n", kPath + ": interval 500ms is outside 1s\u20261h"},
      {"interval too long", "interval: 61m\n", kPath + ": interval 1h1m0s is outside 1s\u20261h"},
      {"interval two hours", "interval: 2h\n", kPath + ": interval 2h0m0s is outside 1s\u20261h"},
      {"interval negative", "interval: -1s\n", kPath + ": interval -1s is outside 1s\u20261h"},
      {"interval before describe", "interval: 2h\ndescribe: 1s\n",
       kPath + ": interval 2h0m0s is outside 1s\u20261h"},
      {"describe too short", "describe: 59s\n", kPath + ": describe 59s is outside 1m\u202624h"},
      {"describe too long", "describe: 24h0m0.001s\n",
       kPath + ": describe 24h0m0.001s is outside 1m\u202624h"},
      {"site traffic neither auto nor off", "site_traffic: no\n",
       kPath + ": site_traffic must be auto or off, not \"no\""},
      {"mail queue neither auto nor off", "mail_queue: yes\n",
       kPath + ": mail_queue must be auto or off, not \"yes\""},
      {"mail queue in capitals", "mail_queue: OFF\n",
       kPath + ": mail_queue must be auto or off, not \"OFF\""},
      {"certs neither auto nor off", "certs: no\n",
       kPath + ": certs must be auto or off, not \"no\""},
      {"certs in another case", "certs: Off\n",
       kPath + ": certs must be auto or off, not \"Off\""},
      {"mail queue before certs", "mail_queue: x\ncerts: x\n",
       kPath + ": mail_queue must be auto or off, not \"x\""},
      {"describe before site traffic", "describe: 1s\nsite_traffic: x\n",
       kPath + ": describe 1s is outside 1m\u202624h"},
      {"site traffic before mail queue", "mail_queue: x\nsite_traffic: y\n",
       kPath + ": site_traffic must be auto or off, not \"y\""},
      // Unknown keys at every level.
      {"misspelt key", "interval: 1s\nintervall: 2s\n",
       kPath + ": line 2: unknown key \"intervall\""},
      {"key in the wrong case", "Server: http://x\n", kPath + ": line 1: unknown key \"Server\""},
      {"unknown key in spool", "spool:\n  max_size: 1MB\n  maxsize: 2MB\n",
       kPath + ": line 3: unknown key \"maxsize\" in \"spool\""},
      {"unknown key in logs", "logs:\n  - site: a\n    acess: /a.log\n",
       kPath + ": line 3: unknown key \"acess\" in \"logs\""},
      {"unknown key in a later logs record", "logs:\n  - site: a\n  - {site: b, path: /x}\n",
       kPath + ": line 3: unknown key \"path\" in \"logs\""},
      {"duplicate key", "interval: 1s\nname: a\ninterval: 2s\n",
       kPath + ": line 3: key \"interval\" is already given at line 1"},
      // Wrong types.
      {"top level list", "- a\n- b\n",
       kPath + ": line 1: the configuration must be a mapping, not a list"},
      {"top level scalar", "hello\n",
       kPath + ": line 1: the configuration must be a mapping, not \"hello\""},
      {"list for a text", "server: [a]\n",
       kPath + ": line 1: \"server\" must be a text, not a list"},
      {"mapping for a duration", "interval: {a: 1}\n",
       kPath + ": line 1: \"interval\" must be a duration, not a mapping"},
      {"list for a size", "spool:\n  max_size: [1]\n",
       kPath + ": line 2: \"max_size\" must be a size, not a list"},
      {"word for an integer", "uplink_mbit: abc\n",
       kPath + ": line 1: \"uplink_mbit\" must be an integer, not \"abc\""},
      {"fraction for an integer", "uplink_mbit: 1.5\n",
       kPath + ": line 1: \"uplink_mbit\" must be an integer, not \"1.5\""},
      {"quoted integer", "uplink_mbit: \"100\"\n",
       kPath + ": line 1: \"uplink_mbit\" must be an integer, not the quoted text \"100\""},
      {"integer overflow", "uplink_mbit: 9223372036854775808\n",
       kPath + ": line 1: \"uplink_mbit\" must be an integer, not \"9223372036854775808\""},
      {"hexadecimal overflow", "uplink_mbit: 0x8000000000000000\n",
       kPath + ": line 1: \"uplink_mbit\" must be an integer, not \"0x8000000000000000\""},
      {"scalar for spool", "spool: 5\n",
       kPath + ": line 1: \"spool\" must be a mapping, not \"5\""},
      {"scalar for logs", "logs: x\n", kPath + ": line 1: \"logs\" must be a list, not \"x\""},
      {"scalar in logs", "logs: [x]\n", kPath + ": line 1: \"logs\" must be a mapping, not \"x\""},
      {"mapping for services", "services: {a: b}\n",
       kPath + ": line 1: \"services\" must be a list, not a mapping"},
      {"list in services", "services:\n  - [a]\n",
       kPath + ": line 2: \"services\" must be a text, not a list"},
      {"list as a key", "[a]: 1\n", kPath + ": line 1: a key must be a plain name, not a list"},
      // The YAML reader's own messages with their place, flattened to one line after the path.
      {"unterminated flow", "server: [a\n", "end of sequence flow not found", false},
      {"bad indentation", "server: a\n  name: b\n", "line 2, column 7: illegal map value", false},
      {"broken first document", "interval: [\n---\ninterval: 1s\n", "", false},
      {"deep nesting", "services: " + std::string(5000, '['), "nested too deeply", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parse(c.yaml, kPath);
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().message();
    if (c.exact) {
      EXPECT_EQ(msg, c.want);
    } else {
      EXPECT_TRUE(msg.starts_with(kPath + ": yaml: line ")) << msg;
      EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    }
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(ConfigFile, MissingFileGivesTheDefaultsWithoutValidation) {
  Result<Config> got = load(dir_ + "/absent.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, defaulted({}));
  // An empty path names no file either.
  Result<Config> empty = load("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, defaulted({}));
}

TEST_F(ConfigFile, EmptyFilePassesValidation) {
  Result<Config> got = load(write("empty.yaml", ""));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, defaulted({}));
}

TEST_F(ConfigFile, ReadFailuresNameThePathWithoutPrefix) {
  const std::string file = write("plain.yaml", "server: http://x\n");
  ASSERT_EQ(symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir_, "read " + dir_ + ": is a directory"},
      {file + "/agent.yaml", "open " + file + "/agent.yaml: not a directory"},
      {dir_ + "/loop", "open " + dir_ + "/loop: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Config> got = load(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(ConfigFile, DecodeErrorsCarryTheFilePath) {
  const std::string path = write("bad.yaml", "interval: 30\n");
  Result<Config> got = load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), path + ": \"30\" is not a duration");
}

TEST(ConfigFixture, FullFileLoadsEveryKey) {
  const std::string path = std::string(QV_TESTDATA) + "/config/full.yaml";
  Result<Config> got = load(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config want{
      .Server = "https://monitor.example.net/",
      .Name = "web-07",
      .Interval = seconds(10),
      .Push = seconds(30),
      .Describe = minutes(90),
      .LogFile = "/var/log/quorvane/agent.log",
      .Discovery = Discovery::Nginx,
      .Logs = {{"example.com", "/var/log/nginx/example.com.access.log",
                "/var/log/nginx/example.com.error.log"},
               {"example.org", "", ""}},
      .Services = {"nginx", "mariadb"},
      .UplinkMbit = 1000,
      .Spool = {.MaxSize = 65536},
  };
  EXPECT_EQ(*got, want);
}

TEST(ConfigFixture, OnlyTheFirstDocumentOfAFileIsRead) {
  Result<Config> got = load(std::string(QV_TESTDATA) + "/config/second-document.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Server, "http://127.0.0.1:8080");
  EXPECT_EQ(got->Interval, seconds(2));
}

TEST(ConfigFixture, ExampleConfigurationLoads) {
  // The example shipped beside the sources names every key and must stay valid; apart from
  // the server and the services it shows the defaults (its site list is empty, so a fresh
  // install counts the inventory's sites).
  Result<Config> got = load(std::string(QV_TESTDATA) + "/../examples/agent.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config want = defaulted({
      .Server = "http://127.0.0.1:8080",
      .Services = {"nginx"},
      .SiteTraffic = SiteTraffic::Auto,
      .MailQueue = MailQueue::Auto,
      .Certs = Certs::Auto,
  });
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace qv::config
