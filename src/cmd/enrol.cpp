#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "base/hostfs.h"
#include "base/run.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/version.h"
#include "hostinfo/info.h"
#include "spool/spool.h"
#include "transport/transport.h"

namespace qv::cmd {

namespace {

constexpr std::chrono::seconds kEnrolDeadline{60};
constexpr std::chrono::seconds kRestartLimit{60};
constexpr std::string_view kUnit = "quorvane-agent.service";
// The most of standard input that `enrol -` reads.
constexpr size_t kMaxTokenInput = 64 * 1024;

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

void restartService(const HostFs& host, const Runner& run, std::FILE* out, std::FILE* err) {
  if (!host.exists("/run/systemd/system")) return;
  RunOptions options;
  options.timeout = kRestartLimit;
  options.combinedOutput = true;
  Result<RunResult> ran = run(Context(), "systemctl", {"restart", std::string(kUnit)}, options);
  std::optional<Error> failure;
  std::string output;
  if (!ran.has_value()) {
    failure = ran.error();
  } else {
    failure = ran->failure();
    output = ran->out;
  }
  if (!failure) {
    fmt::print(out, "agent restarted, pushing every second\n");
    return;
  }
  fmt::print(err, "{}: the service did not restart ({}): systemctl restart quorvane-agent\n{}",
             kProgram, failure->message(), output);
}

std::string joinToken(const std::string& word, std::FILE* in) {
  if (word != "-") return word;
  std::string text(kMaxTokenInput, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const size_t n = std::fread(text.data() + got, 1, text.size() - got, in);
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return std::string(text::trimUnicodeSpace(text));
}

int enrol(const config::Config& cfg, const std::string& statePath, const std::string& token,
          const Runner& run) {
  if (token.empty()) {
    fmt::print(stderr, "usage: {} enrol <join-token>\n", kProgram);
    return 2;
  }
  if (cfg.Server.empty()) {
    fmt::print(stderr, "{}: name the server first (`server:` in the configuration)\n", kProgram);
    return 2;
  }
  Result<std::unique_ptr<spool::Spool>> opened = spool::Spool::open(statePath, cfg.Spool.MaxSize);
  if (!opened.has_value()) {
    fmt::print(stderr, "{}\n", opened.error().message());
    return 1;
  }
  spool::Spool& spool = **opened;

  const HostFs host;
  protocol::EnrolRequest request;
  request.Token = token;
  request.Name = cfg.Name.empty() ? systemHostName() : cfg.Name;
  request.Version = std::string(buildVersion());
  const Context ctx = Context().withTimeout(kEnrolDeadline);
  transport::Client client(cfg.Server);
  request.Info = hostinfo::info(host, cfg.UplinkMbit);

  protocol::EnrolResponse reply;
  if (Status st = client.enrol(ctx, request, reply); !st) {
    fmt::print(stderr, "{}: enrol: {}\n", kProgram, text::shown(st.error().message()));
    (void)spool.close();
    return 1;
  }
  if (Status st = spool.set(spool::kKeyCredential, reply.Credential); !st) {
    fmt::print(stderr, "{}\n", st.error().message());
    (void)spool.close();
    return 1;
  }
  (void)spool.set(spool::kKeyHost, reply.Host);
  (void)spool.close();

  fmt::print("enrolled as {} at {}\n", text::shown(reply.Host),
             transport::maskPassword(cfg.Server));
  std::fflush(stdout);
  restartService(host, run, stdout, stderr);
  return 0;
}

}  // namespace qv::cmd
