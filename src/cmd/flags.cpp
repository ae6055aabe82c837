#include "cmd/flags.h"

#include "base/text.h"

namespace qv::cmd {

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

void FlagSet::addBool(std::string name, bool* target, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), target, nullptr});
}

void FlagSet::addText(std::string name, std::string* target, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), nullptr, target});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Parsed FlagSet::parse(std::span<const std::string> args) {
  Parsed out;
  const auto fail = [&out](std::string message) {
    out.outcome = Outcome::kError;
    out.error = std::move(message);
    return out;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') break;  // the first word that is no flag
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;

    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = Outcome::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (flag->boolTarget != nullptr) {
      if (!value) {
        *flag->boolTarget = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        return fail("invalid boolean value " + text::quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      *flag->boolTarget = *b;
      continue;
    }

    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    *flag->textTarget = std::string(*value);
  }
  out.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace qv::cmd
