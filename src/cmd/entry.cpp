#include "cmd/entry.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/hostfs.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/version.h"
#include "service/service.h"
#include "transport/transport.h"

namespace qv::cmd {

namespace {

using Action = int (*)(const config::Config&, const std::string& statePath,
                       std::span<const std::string> words);

struct Command {
  std::string_view word;
  Action action;
};

// Command words are compared exactly; "" stands for no word at all.
constexpr Command kCommands[] = {
    {"", [](const config::Config& c, const std::string& state,
            std::span<const std::string>) { return service::run(c, state, buildVersion()); }},
    {"enrol",
     [](const config::Config& c, const std::string& state, std::span<const std::string> words) {
       return enrol(c, state, joinToken(words.size() > 1 ? words[1] : std::string(), stdin));
     }},
    {"status", [](const config::Config& c, const std::string& state,
                  std::span<const std::string>) { return status(c, state); }},
    {"firewall", [](const config::Config&, const std::string& state,
                    std::span<const std::string>) { return reportFirewall(state); }},
    {"inventory", [](const config::Config& c, const std::string& state,
                     std::span<const std::string>) { return reportInventory(c, state); }},
    {"sample",
     [](const config::Config& c, const std::string& state, std::span<const std::string> words) {
       return reportSample(c, state, words.subspan(1));
     }},
};

void printErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }
void printOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

std::string usageText() {
  return fmt::format(
      "usage: {} [-config file] [-state file] [-t] [-version] [command]\n"
      "\n"
      "  (none)     run the agent\n"
      "  enrol      <join-token>   register with the server named in the configuration\n"
      "  status     what the agent knows: enrolment, queue, last delivery\n"
      "  inventory  print what the agent would report about this host and exit\n",
      kProgram);
}

int checkConfiguration(const config::Config& cfg, std::string_view configPath) {
  if (cfg.Server.empty()) {
    printErr(fmt::format("{}: no server is named; set `server:` and enrol\n", configPath));
    return 2;
  }
  printOut(fmt::format("{}: configuration OK (server {}, every {})\n", configPath,
                       transport::maskPassword(cfg.Server), formatDuration(cfg.Interval)));
  return 0;
}

int dispatch(const config::Config& cfg, const std::string& statePath,
             std::span<const std::string> words) {
  const std::string_view word = words.empty() ? std::string_view() : std::string_view(words[0]);
  for (const Command& c : kCommands) {
    if (c.word == word) return c.action(cfg, statePath, words);
  }
  printErr(usageText());
  return 2;
}

int agentMain(std::span<const std::string> args, const HideArgument& hide) {
  std::string configPath(config::kDefaultPath);
  std::string statePath(kDefaultStatePath);
  bool check = false;
  bool version = false;

  FlagSet flags;
  flags.addBool("version", &version, "print version information and exit");
  flags.addText("config", &configPath, "configuration file");
  flags.addText("state", &statePath, "durable state: spool, credential, last inventory");
  flags.addBool("t", &check, "validate the configuration and exit");

  const FlagSet::Parsed parsed = flags.parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      printErr(usageText());
      return 0;
    case FlagSet::Outcome::kError:
      printErr(parsed.error + "\n" + usageText());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }

  // The join token leaves the visible command line before anything else is done; the
  // words are the last of the arguments.
  if (hide && parsed.words.size() > 1 && parsed.words[0] == "enrol") {
    hide(args.size() - parsed.words.size() + 1);
  }

  if (version) {
    printOut(versionText());
    return 0;
  }

  Result<config::Config> cfg = config::load(configPath);
  if (!cfg) {
    printErr(cfg.error().message() + "\n");
    return 2;
  }

  if (check) return checkConfiguration(*cfg, configPath);

  return dispatch(*cfg, statePath, parsed.words);
}

}  // namespace qv::cmd
