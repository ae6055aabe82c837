// Command-line flags: single words before the command, written -name or --name. A text
// flag takes its value as the next word or after "="; a switch is set by its bare name and
// takes a value only in the "=" form (-t=false). Parsing stops at the first word that is
// not a flag ("-" alone is a word) or after a lone "--", which is consumed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cmd {

// A switch's value: 1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False; nothing
// for any other text.
std::optional<bool> parseBool(std::string_view s);

class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string help;
    bool* boolTarget = nullptr;         // set for a switch
    std::string* textTarget = nullptr;  // set for a text flag
  };

  enum class Outcome {
    kOk,     // the flags were read; `words` holds what follows them
    kHelp,   // -h, -help, --h or --help: the caller prints the usage
    kError,  // `error` names the problem; the caller prints it and the usage
  };

  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string error;
    std::vector<std::string> words;
  };

  // Registers a flag; its target keeps its current value as the default.
  void addBool(std::string name, bool* target, std::string help);
  void addText(std::string name, std::string* target, std::string help);

  // Reads the arguments after the program name, setting the targets of the flags given.
  // Errors: "flag provided but not defined: -x", "flag needs an argument: -config",
  // `invalid boolean value "x" for -t: parse error`, "bad flag syntax: ---x".
  Parsed parse(std::span<const std::string> args);

  const std::vector<Flag>& flags() const { return flags_; }

 private:
  Flag* find(std::string_view name);

  std::vector<Flag> flags_;
};

}  // namespace qv::cmd
