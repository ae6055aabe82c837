/*
 * Lays out nginx configurations under a host root, taken from the test data or written into a
 * temporary tree, runs the reader on them and compares what it yields. Many tests go through
 * readHost(), which adds a time limit, and sites(), which reduces the record to what a server
 * block decides. Where the blocks themselves matter (claim order, certificates, TLS addresses) the
 * tests call readNginx(), and two drive NginxParse directly. Problems are compared as whole
 * strings, so the wording and the order of the messages are part of what is checked. Cases that
 * depend on file ownership run only as root.
 */
#include "inventory/nginx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "inventory/internal.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace qv::inventory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::expectGolden;
using test::readText;
const std::string kTestdata = test::testdata();

using test::TempHost;

// The target is stored as given and need not exist. A relative target is resolved from the link's
// own directory and so can stay in the temporary tree; an absolute one such as /dev/zero leads out
// of it to the machine's real device. create_symlink makes no parent directories, so they are
// created first.
void symlinkAt(const TempHost& t, const std::string& path, const std::string& target) {
  fs::create_directories(fs::path(t.real(path)).parent_path());
  fs::create_symlink(target, t.real(path));
}

// bind() creates the socket file but not the directories above it. The full temporary path must
// also fit the short path field of a Unix socket address.
void socketAt(const TempHost& t, const std::string& path) {
  fs::create_directories(fs::path(t.real(path)).parent_path());
  test::bindSocket(t.real(path));
}

// The part of a Domain that a server block decides. The ID, hosting type and ASCII name are set
// the same way for all names and are checked once, in DebianLayout.
struct Site {
  std::string name;
  std::string root;
  std::string access;
  std::string errlog;
  bool operator==(const Site&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Site.
// Without it a failed comparison would print the raw bytes of the strings.
void PrintTo(const Site& s, std::ostream* os) {
  *os << "{" << s.name << " root=" << s.root << " access=" << s.access << " errlog=" << s.errlog
      << "}";
}

// Keeps the order of the record, which readNginx() sorts by name. Expected lists must therefore be
// in byte order of the names, not in the order of the configuration.
std::vector<Site> sites(const Inventory& inv) {
  std::vector<Site> out;
  for (const Domain& d : inv.Domains) out.push_back({d.Name, d.DocRoot, d.AccessLog, d.ErrorLog});
  return out;
}

// The default argument is evaluated at each call, so every reading gets its own 60 seconds. A
// reading that runs out of time ends with a problem in the record instead of hanging the test.
Inventory readHost(const HostFs& host, const Context& ctx = Context().withTimeout(60s)) {
  return nginx(ctx, host);
}

TEST(Nginx, DebianLayout) {
  const HostFs host(kTestdata + "/hosts/nginx-debian");
  ASSERT_TRUE(hasNginx(host));
  const Inventory inv = readHost(host);
  // The golden file covers the whole JSON; the checks below spell out the values that matter, so
  // that a regenerated golden file can't hide a changed meaning.
  expectGolden("inventory_nginx_debian.json", encodeIndented(inv));
  EXPECT_TRUE(inv.Problems.empty());
  // The errlog "off" is intended: the reader skips that word for access_log but takes it as a path
  // for error_log.
  EXPECT_EQ(sites(inv),
            (std::vector<Site>{
                {"blog.example.com", "/var/www/example.com/public",
                 "/var/log/nginx/example.com.access.log", "/var/log/nginx/example.com.error.log"},
                // Named first by the redirecting block, which has no root.
                {"example.com", "", "", ""},
                {"shop.example.net", "/srv/shop/htdocs", "", "off"},
                {"status.example.com", "/var/www/status", "/var/log/nginx/status.access.log", ""},
                {"www.example.com", "", "", ""},
            }));
  // IDs are positions in the sorted list, starting at 1. They aren't tied to a name: adding a host
  // that sorts first moves all the others up by one.
  for (size_t i = 0; i < inv.Domains.size(); ++i) {
    EXPECT_EQ(inv.Domains[i].ID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(inv.Domains[i].HostingType, "web");
    EXPECT_EQ(inv.Domains[i].ASCIIName, inv.Domains[i].Name);
  }
}

// The second entry file, a relative include read in byte order, a file that includes
// itself.
TEST(Nginx, LocalBuildLayout) {
  const HostFs host(kTestdata + "/hosts/nginx-local");
  ASSERT_EQ(nginxEntry(host), "/usr/local/nginx/conf/nginx.conf");
  const Inventory inv = readHost(host);
  EXPECT_TRUE(inv.Problems.empty()) << ::testing::PrintToString(inv.Problems);
  // The root "html" stays relative. Only certificate paths are resolved against the directory of
  // the entry file; a root is copied as written.
  EXPECT_EQ(sites(inv), (std::vector<Site>{{"a.example", "/srv/a", "", ""},
                                           {"b.example", "/srv/b", "", ""},
                                           {"local.example", "html", "", ""},
                                           {"shared.example", "/srv/a", "", ""}}));
}

TEST(Nginx, EntryFile) {
  TempHost t;
  EXPECT_FALSE(hasNginx(t.host()));
  // A missing entry file is not a problem in the record: the result is just the source and the
  // method.
  EXPECT_EQ(encode(readHost(t.host())), R"({"source":"nginx","method":"config"})");

  // A directory is no entry; the second place is tried.
  fs::create_directories(t.real("/etc/nginx/nginx.conf"));
  EXPECT_FALSE(hasNginx(t.host()));
  t.write("/usr/local/nginx/conf/nginx.conf", "server {\nserver_name b.example;\n}\n");
  EXPECT_EQ(nginxEntry(t.host()), "/usr/local/nginx/conf/nginx.conf");

  // A link to a file is followed.
  fs::remove(t.real("/etc/nginx/nginx.conf"));
  // Two steps up from /etc/nginx is the temporary root, so this link stays inside the tree. An
  // absolute target would name the machine's own file.
  symlinkAt(t, "/etc/nginx/nginx.conf", "../../usr/local/nginx/conf/nginx.conf");
  // The path of the link is returned, not that of its target, so relative includes are looked up
  // in /etc/nginx.
  EXPECT_EQ(nginxEntry(t.host()), "/etc/nginx/nginx.conf");
}

// One configuration file each, and what it yields.
TEST(Nginx, ServerBlocks) {
  // In the nested case "http" raises the balance to 1 and the outer server opens at 1. The inner
  // one only raises the balance, from 2 to 3, as a block is already open, so both names land in
  // one block. The first brace brings the balance to 2 and closes nothing; the second brings it to
  // 1 and ends the block.
  struct Case {
    std::string name;
    std::string conf;
    // Listed by name. With the extra closing braces the balance falls to -2; the next server then
    // opens at -2 and closes when the balance is back at -2, so b.example is still found.
    std::vector<Site> want;
  } cases[] = {
      {"block on one line", "server { server_name one.example; }\n", {{"one.example", "", "", ""}}},
      {"no usable name", "server {\n server_name _ localhost;\n root /a;\n}\n", {}},
      {"mixed case with a trailing dot",
       "server {\n server_name MiXed.Example.;\n}\n",
       {{"mixed.example", "", "", ""}}},
      {"regular expressions and leading wildcards dropped, leading dot and trailing wildcard kept",
       "server {\n server_name ~^w+\\.example$ *.wild.example .lead.example trail.example.*;\n}\n",
       {{".lead.example", "", "", ""}, {"trail.example.*", "", "", ""}}},
      {"bare host name dropped, IPv4 address kept",
       "server {\n server_name bare 192.0.2.1 \"quoted.example\";\n}\n",
       {{"192.0.2.1", "", "", ""}, {"quoted.example", "", "", ""}}},
      {"access_log off then a path; error_log off kept",
       "server {\n server_name a.example;\n access_log off;\n access_log /log/a main;\n"
       " access_log /log/b;\n error_log off;\n error_log /log/e;\n}\n",
       {{"a.example", "", "/log/a", "off"}}},
      {"root inside a location",
       "server {\n server_name a.example;\n location / {\n"
       "  root /srv/a;\n }\n root /srv/later;\n}\n",
       {{"a.example", "/srv/a", "", ""}}},
      {"a tab separates words as a blank does",
       "server {\n server_name\ttab.example;\n server_name ok.example;\n root\t/tab;\n}\n",
       {{"ok.example", "/tab", "", ""}, {"tab.example", "/tab", "", ""}}},
      {"a # begins a comment only at the start of a word, outside quotes",
       "server {\n server_name a.example; # b.example\n root \"/srv/a#b\";\n}\n",
       {{"a.example", "/srv/a#b", "", ""}}},
      {"the first block that names a host decides",
       "server {\n server_name a.example;\n}\nserver {\n server_name a.example b.example;\n"
       " root /srv/b;\n}\n",
       {{"a.example", "", "", ""}, {"b.example", "/srv/b", "", ""}}},
      {"server and its brace on different lines",
       "server\n{\n server_name a.example;\n}\n",
       {{"a.example", "", "", ""}}},
      {"names sorted, ids by that order, CRLF line endings",
       "server {\r\n server_name z.example y.example;\r\n root /z;\r\n}\r\n",
       {{"y.example", "/z", "", ""}, {"z.example", "/z", "", ""}}},
      {"unbalanced: extra closing braces end the block early",
       "server {\n server_name a.example;\n}\n}\n}\nserver {\n server_name b.example;\n}\n",
       {{"a.example", "", "", ""}, {"b.example", "", "", ""}}},
      {"unbalanced: a block never closed is dropped",
       "server {\n server_name a.example;\n location / {\n",
       {}},
      {"nested server blocks: the outer one counts",
       "http {\n server {\n  server_name a.example;\n  server {\n   server_name b.example;\n"
       "  }\n }\n}\n",
       {{"a.example", "", "", ""}, {"b.example", "", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that no file of an earlier case can be included.
    TempHost t;
    t.write("/etc/nginx/nginx.conf", c.conf);
    const Inventory inv = readHost(t.host());
    EXPECT_EQ(sites(inv), c.want);
    // Odd or unbalanced text is not reported: problems come from files that can't be read, from
    // limits and from the deadline.
    EXPECT_TRUE(inv.Problems.empty());
  }
}

// An include inside a server block is a file of its own: its directives do not reach the
// block, and a block that opens in it must close in it.
TEST(Nginx, IncludesAreFilesOfTheirOwn) {
  TempHost t;
  // Each include gets a FileState of its own. The block that open.part opens is unknown to this
  // file, so lost.example stands outside any block and is ignored, and the brace after it only
  // lowers the balance.
  t.write("/etc/nginx/nginx.conf",
          "server {\n server_name a.example;\n include inc/*.conf;\n}\n"
          "include inc/open.part;\n server_name lost.example;\n}\n");
  // While this file is read no block is open in its own state, so both lines are ignored:
  // a.example gets neither the second name nor the root.
  t.write("/etc/nginx/inc/names.conf", "server_name b.example;\nroot /srv/b;\n");
  // The name doesn't end in .conf, so the glob inside the server block passes it by and it is read
  // only by the include that names it.
  t.write("/etc/nginx/inc/open.part", "server {\n");
  const Inventory inv = readHost(t.host());
  EXPECT_EQ(sites(inv), (std::vector<Site>{{"a.example", "", "", ""}}));
}

// The last rows yield nothing for different reasons: an unclosed bracket and ";" match no file,
// while an empty argument returns before a pattern is built. Otherwise the pattern would be the
// directory /etc/nginx/ itself.
TEST(Nginx, IncludeGlob) {
  TempHost t;
  // Written with b before a, so the expected order can't come from the order of creation.
  t.write("/etc/nginx/conf.d/b.conf", "");
  t.write("/etc/nginx/conf.d/a.conf", "");
  t.write("/etc/nginx/conf.d/c.txt", "");
  const HostFs host = t.host();
  struct Case {
    std::string argument;
    // The argument with ".." comes back as the plain path. That matters because file() recognizes
    // a file it has already read by its path string.
    std::vector<std::string> want;
  } cases[] = {
      {"conf.d/*.conf", {"/etc/nginx/conf.d/a.conf", "/etc/nginx/conf.d/b.conf"}},
      {"/etc/nginx/conf.d/[bc].*", {"/etc/nginx/conf.d/b.conf", "/etc/nginx/conf.d/c.txt"}},
      {"conf.d/?.conf", {"/etc/nginx/conf.d/a.conf", "/etc/nginx/conf.d/b.conf"}},
      {"../nginx/conf.d/a.conf", {"/etc/nginx/conf.d/a.conf"}},
      {"conf.d/missing.conf", {}},
      {"conf.d/[a.conf", {}},
      {";", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(nginxGlob(host, "/etc/nginx/nginx.conf", c.argument), c.want);
  }
}

// "." contains a dot and so passes the test for bare names; it becomes empty only when the
// trailing dot is removed. The semicolon in "a.example;" is kept, since splitting words is the
// tokenizer's work and only blanks and control characters rule a word out here.
TEST(Nginx, CleanServerName) {
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"A.Example.", "a.example"}, {"a.example;", "a.example;"}, {"", ""},     {".", ""},
      {"a b.example", ""},         {"a\nb.example", ""},         {"_", ""},    {"localhost", ""},
      {"~^x\\.example$", ""},      {"*.wild.example", ""},       {"bare", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(cleanServerName(c.word), c.want);
  }
}

// Files that cannot be read, loops, depth, and more problems than are kept.
TEST(Nginx, Problems) {
  TempHost t;
  // The glob results are read in byte order, so the number at the start of each name fixes the
  // order of the problems below.
  std::string conf = "include conf.d/*;\ninclude self.conf;\n";
  // A path is remembered before its text is read. Both the file's include of itself and the one
  // back to the entry therefore return at once, without a problem.
  t.write("/etc/nginx/self.conf", "include self.conf;\ninclude nginx.conf;\n");
  symlinkAt(t, "/etc/nginx/conf.d/01-loop", "02-loop");
  symlinkAt(t, "/etc/nginx/conf.d/02-loop", "01-loop");
  // A link whose target is gone is still an entry of the directory, so the glob finds it and the
  // failure shows when it is opened.
  symlinkAt(t, "/etc/nginx/conf.d/03-gone", "vanished.conf");
  // A directory can be opened for reading and fails only at the first read(), which is why its
  // message has the other form, with the base name first.
  fs::create_directories(t.real("/etc/nginx/conf.d/04-dir"));
  socketAt(t, "/etc/nginx/conf.d/05-socket");
  // A pipe is refused by its type, before it is opened for reading. The socket above is let
  // through to the second open, which then fails with the system's own message.
  ASSERT_EQ(::mkfifo(t.real("/etc/nginx/conf.d/06-fifo").c_str(), 0600), 0);
  t.write("/etc/nginx/conf.d/07-site", "server {\n server_name ok.example;\n}\n");
  t.write("/etc/nginx/nginx.conf", conf);
  const Inventory inv = readHost(t.host());
  EXPECT_EQ(sites(inv), (std::vector<Site>{{"ok.example", "", "", ""}}));
  EXPECT_EQ(inv.Problems,
            (std::vector<std::string>{
                "nginx: open /etc/nginx/conf.d/01-loop: Too many levels of symbolic links",
                "nginx: open /etc/nginx/conf.d/02-loop: Too many levels of symbolic links",
                "nginx: open /etc/nginx/conf.d/03-gone: No such file or directory",
                "nginx 04-dir: read /etc/nginx/conf.d/04-dir: Is a directory",
                "nginx: open /etc/nginx/conf.d/05-socket: No such device or address",
                "nginx: open /etc/nginx/conf.d/06-fifo: not a regular file",
            }));

  // Twelve files that cannot be opened leave ten problems.
  TempHost many;
  // Numbers of three digits sort the same as text and as numbers, so the files are read from 100
  // to 111.
  for (int i = 0; i < 12; ++i)
    symlinkAt(many, "/etc/nginx/conf.d/" + std::to_string(100 + i), "gone");
  many.write("/etc/nginx/nginx.conf", "include conf.d/*;\n");
  const Inventory capped = readHost(many.host());
  ASSERT_EQ(capped.Problems.size(), 10u);
  // The first ten are kept and later ones dropped: 100 to 109 remain, 110 and 111 leave no trace.
  EXPECT_EQ(capped.Problems.back(), "nginx: open /etc/nginx/conf.d/109: No such file or directory");
}

// Every file names a host of its own and then includes the next, so the hosts found show how deep
// the reading went. The entry is at depth 0 and f16.conf at depth 16; f17.conf would be at 17 and
// is skipped before it is opened.
TEST(Nginx, IncludeDepth) {
  TempHost t;
  for (int i = 0; i <= 20; ++i) {
    const std::string next = "include f" + std::to_string(i + 1) + ".conf;\n";
    const std::string block = "server {\n server_name f" + std::to_string(i) + ".example;\n}\n";
    t.write(i == 0 ? "/etc/nginx/nginx.conf" : "/etc/nginx/f" + std::to_string(i) + ".conf",
            block + next);
  }
  const Inventory inv = readHost(t.host());
  std::vector<std::string> names;
  for (const Domain& d : inv.Domains) names.push_back(d.Name);
  // The record has the names in byte order, where f10 comes before f2. stoi() stops at the dot, so
  // "f10.example" without its first letter compares as 10.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
  });
  ASSERT_EQ(names.size(), 17u) << "the entry and 16 levels of includes";
  EXPECT_EQ(names.back(), "f16.example");
  // Stopping at the depth limit is silent, unlike the limits on directives and file size.
  EXPECT_TRUE(inv.Problems.empty());
}

// The long word stands inside an open block between two complete ones. This separates what is
// already stored when the reading stops (before.example), what is still open (open.example) and
// what is not reached (after.example).
TEST(Nginx, LongDirectives) {
  const std::string before = "server {\n server_name before.example;\n}\n";
  const std::string after = "server {\n server_name after.example;\n}\n";
  struct Case {
    std::string name;
    size_t length;  // of the long word, a directive of its own
    std::vector<std::string> want;
    std::vector<std::string> problems;
  } cases[] = {
      {"fits", kMaxDirective, {"after.example", "before.example"}, {}},
      {"one byte too long",
       kMaxDirective + 1,
       {"before.example"},
       {"nginx big.conf: a directive is longer than 4 MiB"}},
      {"far too long",
       3 * kMaxDirective,
       {"before.example"},
       {"nginx big.conf: a directive is longer than 4 MiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    t.write("/etc/nginx/nginx.conf", "include big.conf;\n");
    t.write("/etc/nginx/big.conf", before + "server {\n server_name open.example;\n" +
                                       std::string(c.length, 'x') + ";\n}\n" + after);
    const Inventory inv = readHost(t.host());
    std::vector<std::string> names;
    for (const Domain& d : inv.Domains) names.push_back(d.Name);
    if (c.problems.empty()) {
      // A word of exactly the limit is accepted. As a directive without an argument it has no
      // effect, so the block around it closes normally and all three hosts are found.
      EXPECT_EQ(names,
                (std::vector<std::string>{"after.example", "before.example", "open.example"}));
    } else {
      EXPECT_EQ(names, c.want) << "the block open at the error is dropped";
    }
    EXPECT_EQ(inv.Problems, c.problems);
  }
}

TEST(Nginx, BinaryFile) {
  TempHost t;
  // A fixed seed gives the same bytes on each run. One MiB is below both the directive limit and
  // the file cap, so neither can end the reading early.
  std::mt19937 rng(12);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  t.write("/etc/nginx/nginx.conf", "include noise.bin;\nserver {\nserver_name after.example;\n}\n");
  t.write("/etc/nginx/noise.bin", noise);
  const Inventory inv = readHost(t.host());
  // The noise might happen to form a server block, so the tests below look for the good host and
  // don't compare the whole list.
  ASSERT_FALSE(inv.Domains.empty());
  EXPECT_EQ(inv.Domains.back().Name.find('\0'), std::string::npos);
  const std::string json = encode(inv);
  // The block stands after the include: whatever state the noise ends in must not reach the file
  // that included it.
  EXPECT_NE(json.find("\"after.example\""), std::string::npos);
}

TEST(Nginx, TenThousandIncludedFiles) {
  TempHost t;
  // Many files rather than deep ones: if file() kept its descriptors open after each include, the
  // usual limit per process would be reached and Problems would not be empty.
  for (int i = 0; i < 10'000; ++i) {
    t.write("/etc/nginx/sites/" + std::to_string(i),
            "server {\n server_name site" + std::to_string(i) + ".example;\n}\n");
  }
  t.write("/etc/nginx/nginx.conf", "include sites/*;\n");
  const auto start = std::chrono::steady_clock::now();
  const Inventory inv = readHost(t.host());
  // Well below the 60 seconds of the context, so a slow reading fails here before it is cut short
  // by the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(inv.Domains.size(), 10'000u);
  EXPECT_TRUE(inv.Problems.empty());
}

// A deadline that ends the reading leaves a problem: the record is not complete.
TEST(Nginx, DeadlinePassed) {
  const HostFs host(kTestdata + "/hosts/nginx-debian");
  // Already over before the reading begins. The entry file is still found, as that step doesn't
  // look at the context; file() then stops before opening it and notes the reason once.
  Context ended = Context().withDeadline(Context::Clock::now() - 1s);
  const Inventory inv = nginx(ended, host);
  EXPECT_EQ(encode(inv), R"({"source":"nginx","method":"config",)"
                         R"("problems":["nginx nginx.conf: context deadline exceeded"]})");
}

// An included file that a customer can write may be a link to a device: /dev/urandom was
// read until the deadline and the record came back empty. Only regular files are read.
TEST(Nginx, IncludesReadOnlyRegularFiles) {
  TempHost t;
  const std::string site = "server {\n server_name ok.example;\n}\n";
  symlinkAt(t, "/etc/nginx/conf.d/01-random", "/dev/urandom");
  symlinkAt(t, "/etc/nginx/conf.d/02-zero", "/dev/zero");
  symlinkAt(t, "/etc/nginx/conf.d/03-null", "/dev/null");
  ASSERT_EQ(::mkfifo(t.real("/etc/nginx/conf.d/04-fifo").c_str(), 0600), 0);
  // A link to a regular file is followed. The link and its target count as two files, since they
  // are remembered by the path in the include, so the block is read twice; the first one decides
  // and the host appears once.
  symlinkAt(t, "/etc/nginx/conf.d/05-link", "07-site");
  t.write("/etc/nginx/conf.d/07-site", site);
  t.write("/etc/nginx/nginx.conf", "include conf.d/*;\n");
  const auto start = std::chrono::steady_clock::now();
  // The limit of 20 seconds lies above the 15 checked below, so a device read until the deadline
  // fails the time check as well.
  const Inventory inv = readHost(t.host(), Context().withTimeout(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "a device was read";
  EXPECT_EQ(sites(inv), (std::vector<Site>{{"ok.example", "", "", ""}}));
  EXPECT_EQ(inv.Problems, (std::vector<std::string>{
                              "nginx: open /etc/nginx/conf.d/01-random: not a regular file",
                              "nginx: open /etc/nginx/conf.d/02-zero: not a regular file",
                              "nginx: open /etc/nginx/conf.d/03-null: not a regular file",
                              "nginx: open /etc/nginx/conf.d/04-fifo: not a regular file",
                          }));
}

TEST(Nginx, FileSizeCap) {
  const std::string site = "server {\n server_name a.example;\n}\n";
  // Comment lines of n bytes in all.
  const auto filler = [](size_t n) {
    std::string text;
    while (text.size() < n) text += "# filler line of a comment\n";
    // Cuts the last line short and ends it with a newline, which gives exactly n bytes. Without
    // that newline the server block appended next would become part of the comment. n must be at
    // least 1.
    text.resize(n - 1);
    return text + '\n';
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> problems;
  };
  // The first text is filler of cap minus block plus the block, which is the cap itself and
  // passes, since only a larger total fails. In the second the block begins right after the cap,
  // and the piece that crosses it is not handed to the tokenizer.
  const std::vector<Case> cases = {
      {"exactly the cap", filler(kMaxFileBytes - site.size()) + site, {}},
      {"a block beyond the cap",
       filler(kMaxFileBytes) + site,
       {"nginx big.conf: the file is larger than 16 MiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    t.write("/etc/nginx/nginx.conf",
            "include big.conf;\nserver {\n server_name after.example;\n}\n");
    t.write("/etc/nginx/big.conf", c.text);
    const Inventory inv = readHost(t.host());
    EXPECT_EQ(inv.Problems, c.problems);
    std::vector<std::string> names;
    for (const Domain& d : inv.Domains) names.push_back(d.Name);
    // The lines read before the cap keep their effect; the entry file goes on.
    const std::vector<std::string> want =
        c.problems.empty() ? std::vector<std::string>{"a.example", "after.example"}
                           : std::vector<std::string>{"after.example"};
    EXPECT_EQ(names, want);
  }
}

// What a customer who can write one included file tries, and what the reading keeps: the
// blocks in claim order, as "names access" (and what else a case checks).
TEST(Nginx, CustomerWrittenIncludes) {
  // The site of the server's owner, in a file that stays root's. A case passes if this block keeps
  // its names and its log and comes first.
  const std::string victim =
      "server {\n listen 443 ssl;\n server_name victim.example www.victim.example;\n"
      " access_log /var/log/nginx/victim.log;\n ssl_certificate /etc/ssl/victim.pem;\n}\n";
  struct File {
    std::string path;
    std::string text;
    bool customer = false;  // owned and writable by another account than root
  };
  // In the first case the quote opened before hello ends only at the line that begins with a
  // quote. The braces and the victim's server block between them are one argument of add_header,
  // so a single block remains, with the log written after the string.
  struct Case {
    std::string name;
    std::vector<File> files;
    // A blank follows each name, so a block without an access log ends in a blank, as
    // "alice.example " does.
    std::vector<std::string> want;  // each block: its names, then its access log
  } cases[] = {
      {"a string that spans lines hides a server block",
       {{"/etc/nginx/conf.d/alice.conf",
         "server {\n server_name alice.example;\n add_header X-Note \"hello\n"
         "}\nserver { server_name victim.example; access_log /home/alice/logs/fake.log; }\n"
         "server {\n\";\n access_log /home/alice/logs/alice.log;\n}\n",
         true}},
       {"alice.example /home/alice/logs/alice.log"}},
      {"an include inside a string is not followed",
       {{"/etc/nginx/conf.d/alice.conf",
         "server {\n server_name alice.example;\n add_header X-Note 'a;\n"
         "include /etc/secret/*.conf;\n';\n}\n",
         true},
        {"/etc/secret/hidden.conf", "server {\n server_name secret.example;\n}\n"}},
       {"alice.example "}},
      {"a name that sorts first does not take a root-only site's log",
       {{"/etc/nginx/conf.d/00-alice.conf",
         "server {\n server_name 0.victim.example;\n access_log /var/log/nginx/victim.log;\n}\n",
         true},
        {"/etc/nginx/conf.d/50-victim.conf", victim}},
       {"victim.example www.victim.example /var/log/nginx/victim.log",
        "0.victim.example /var/log/nginx/victim.log"}},
      {"a customer's block loses the names a root-only block declares",
       {{"/etc/nginx/conf.d/00-alice.conf",
         "server {\n server_name victim.example alice.example;\n"
         " access_log /home/alice/logs/fake.log;\n}\n"
         "server {\n server_name www.victim.example;\n}\n",
         true},
        {"/etc/nginx/conf.d/50-victim.conf", victim}},
       {"victim.example www.victim.example /var/log/nginx/victim.log",
        "alice.example /home/alice/logs/fake.log"}},
      {"a root-only file that a customer's file includes is the customer's",
       {{"/etc/nginx/conf.d/00-alice.conf", "include /etc/nginx/alice/site.conf;\n", true},
        {"/etc/nginx/alice/site.conf",
         "server {\n server_name victim.example;\n access_log /home/alice/f.log;\n}\n"},
        {"/etc/nginx/conf.d/50-victim.conf", victim}},
       {"victim.example www.victim.example /var/log/nginx/victim.log"}},
  };
  // Only root can give a file to another account. Run by anyone else, all the files have one owner
  // that isn't root, so no block would rank before another and the ownership cases would prove
  // nothing.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needsRoot = std::any_of(c.files.begin(), c.files.end(), [](const File& f) {
      return f.customer && f.text.find("victim.log") != std::string::npos;
    });
    TempHost t;
    t.write("/etc/nginx/nginx.conf", "http {\n include conf.d/*.conf;\n}\n");
    for (const File& f : c.files) {
      t.write(f.path, f.text);
      if (f.customer && root) {
        // The number only has to differ from 0, as a root-only file must belong to user 0. The
        // directory stays root's, so the other files in it can still count as root-only.
        ASSERT_EQ(::chown(t.real(f.path).c_str(), 65534, 65534), 0);
      }
    }
    // The first two cases are about quoting and give the same result whoever owns the files, so
    // they run without root too.
    if (!root && (needsRoot || c.name.find("root-only") != std::string::npos)) {
      std::cerr << "skipped \"" << c.name << "\": needs root to give a file to another account\n";
      continue;
    }
    const NginxFound found = readNginx(Context().withTimeout(60s), t.host());
    std::vector<std::string> got;
    for (const NginxServer& b : found.servers) {
      std::string line;
      for (const std::string& n : b.names) line += n + " ";
      got.push_back(line + b.access);
    }
    // Order and count both matter. In the last case the included file belongs to root, but the
    // file that includes it doesn't, so its block loses victim.example; with no name left it is
    // dropped and one block remains.
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(found.record.Problems.empty()) << ::testing::PrintToString(found.record.Problems);
  }
}

// What a block records for the certificate checks: its names, its certificate file and the
// addresses where it listens with TLS.
TEST(Nginx, CertificatesAndTlsAddresses) {
  // TLS is decided when the block closes, so "ssl on" also covers a listen line written before it.
  // For the relative file the directory of the entry, /etc/nginx, is put in front of certs/a.pem.
  // Of two certificates the first is kept.
  struct Case {
    std::string name;
    // Written on shared lines on purpose: directives end at the semicolon, not at the end of a
    // line.
    std::string block;  // inside server { }
    std::string cert;
    std::vector<std::string> tls;
  } cases[] = {
      {"absolute file, three TLS addresses, one plain",
       "listen 80; listen 443 ssl; listen 127.0.0.1:8443 ssl http2; listen [::]:443 ssl;\n"
       "ssl_certificate /etc/ssl/a.pem; ssl_certificate /etc/ssl/a-ecdsa.pem;",
       "/etc/ssl/a.pem",
       {"443", "127.0.0.1:8443", "[::]:443"}},
      {"relative file lies beside nginx.conf",
       "listen 443 ssl; ssl_certificate certs/a.pem;",
       "/etc/nginx/certs/a.pem",
       {"443"}},
      {"a variable cannot be resolved",
       "listen 443 ssl; ssl_certificate /etc/ssl/$ssl_server_name.pem;",
       "",
       {"443"}},
      {"a certificate given as data", "ssl_certificate data:$cert;", "", {}},
      {"ssl on makes every address TLS",
       "listen 8443; ssl on; ssl_certificate \"/etc/ssl/b c.pem\";",
       "/etc/ssl/b c.pem",
       {"8443"}},
      {"a quoted listen line", "listen \"443\" \"ssl\";", "", {"443"}},
      {"neither", "listen 80;", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHost t;
    t.write("/etc/nginx/nginx.conf",
            "server {\n server_name a.example www.a.example;\n" + c.block + "\n}\n");
    const NginxFound found = readNginx(Context().withTimeout(60s), t.host());
    ASSERT_EQ(found.servers.size(), 1u);
    const NginxServer& b = found.servers[0];
    EXPECT_EQ(b.names, (std::vector<std::string>{"a.example", "www.a.example"}));
    EXPECT_EQ(b.cert, c.cert);
    EXPECT_EQ(b.tls, c.tls);
  }
}

// nginx itself takes the text that hides a server block in a string, and serves no such
// block: the reader and nginx agree.
TEST(Nginx, NginxAgreesAboutTheHiddenBlock) {
  const char* const nginxPath = "/usr/sbin/nginx";
  if (::access(nginxPath, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  TempHost t;
  const std::string dir = t.real("/conf");
  // The pid file and the logs point into the temporary tree, so that nginx needs no access to the
  // system's own.
  t.write("/conf/nginx.conf",
          "pid " + dir + "/nginx.pid;\nerror_log " + dir +
              "/error.log;\n"
              "events {}\nhttp {\n access_log off;\n server {\n listen 127.0.0.1:1;\n"
              "  server_name alice.example;\n  add_header X-Note \"hello\n }\n"
              "server { server_name victim.example; access_log " +
              dir + "/fake.log; }\n\";\n }\n}\n");
  // With -t nginx checks the configuration and exits without serving; exit status 0 means that it
  // accepted the text, string and all.
  const std::string command =
      std::string(nginxPath) + " -t -q -p " + dir + " -c " + dir + "/nginx.conf 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "nginx refuses the text";
  // The directory itself is the host root here, so the same file that nginx just read is
  // /nginx.conf to the reader.
  const HostFs host(dir);
  const Context ctx;
  NginxParse parse(ctx, host);
  parse.file("/nginx.conf");
  ASSERT_EQ(parse.servers().size(), 1u);
  // The victim's name must be missing from this block too, not only have no block of its own.
  EXPECT_EQ(parse.servers()[0].names, std::vector<std::string>{"alice.example"});
}

// The scanner on its own, as the fuzzer drives it.
TEST(Nginx, ScanText) {
  TempHost t;
  const HostFs host = t.host();
  const Context ctx;
  NginxParse parse(ctx, host);
  // The path is not opened: it serves as the name in problems and as the base for relative
  // includes. The last block is never closed and so doesn't count.
  parse.scan("/etc/nginx/x.conf", "server {\n server_name a.example;\n root /a;\n}\nserver {");
  ASSERT_EQ(parse.servers().size(), 1u);
  EXPECT_EQ(parse.servers()[0].root, "/a");
}

// The machine's own configuration, when nginx is installed: whatever it holds, the reader
// finishes and gives a record.
TEST(Nginx, RealConfiguration) {
  const HostFs host;
  if (!hasNginx(host)) GTEST_SKIP() << "no nginx configuration on this machine";
  // The content is unknown, so only what holds for any configuration is checked: the source and
  // the cap on problems.
  const Inventory inv = nginx(Context().withTimeout(60s), host);
  EXPECT_EQ(inv.Source, "nginx");
  EXPECT_LE(inv.Problems.size(), kMaxProblems);
}

}  // namespace
}  // namespace qv::inventory
