// Parsing of the companion's command line and its usage summary (see command_line.hpp).
#include "app/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "util/quote.hpp"

namespace quillmere {
namespace {

// The kind of member pointer in target also decides the syntax: a string option needs a value, a
// bool option does not.
struct OptionSpec {
  std::string_view name;
  std::variant<std::string Options::*, bool Options::*> target;
  std::string_view help;
};

// Both the parser and the usage text read this table, so a new entry here, with its Options
// member, is enough for both.
constexpr std::array kOptions{
    OptionSpec{"origin", &Options::origin,
               "exact web app origin allowed to configure this companion"},
    OptionSpec{"config", &Options::config, "override companion config file location"},
    OptionSpec{"open-setup", &Options::openSetup, "open the web setup page after starting"},
    OptionSpec{"headless", &Options::headless, "run without tray UI for automated diagnostics"},
    OptionSpec{"version", &Options::version, "print companion version"},
};

// Matches the whole name, case included. The pointer leads into the constant table, so it stays
// valid; null means unknown.
const OptionSpec* findOption(std::string_view name) {
  const auto it = std::ranges::find(kOptions, name, &OptionSpec::name);
  return it == kOptions.end() ? nullptr : &*it;
}

// Only these spellings count: "yes" or "tRUE" gives nullopt, which the caller reports as an error.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Sorts pointers by name, leaving the table's own order alone. Defaults are read from a fresh
// Options, so the text follows the struct's initializers.
std::string usage(std::string_view program) {
  const Options defaults;
  std::array<const OptionSpec*, kOptions.size()> sorted;
  std::ranges::transform(kOptions, sorted.begin(), [](const OptionSpec& o) { return &o; });
  std::ranges::sort(sorted, {}, &OptionSpec::name);

  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec* option : sorted) {
    out += "  -";
    out += option->name;
    if (const auto* member = std::get_if<std::string Options::*>(&option->target)) {
      out += " string\n    \t";
      out += option->help;
      if (const std::string& value = defaults.*(*member); !value.empty()) {
        out += " (default " + quoteText(value) + ")";
      }
    } else {
      out += "\n    \t";
      out += option->help;
      if (defaults.*std::get<bool Options::*>(option->target)) out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

}  // namespace

CommandLine parseCommandLine(std::string_view program, std::span<const std::string_view> args) {
  CommandLine result;
  // Returns a copy of the result, which still holds the options set before the error.
  const auto usageError = [&](std::string line) {
    result.outcome = CommandLine::Outcome::usageError;
    result.message = std::move(line) + "\n" + usage(program);
    return result;
  };

  while (!args.empty()) {
    const std::string_view arg = args.front();
    if (arg.size() < 2 || arg[0] != '-') break;  // the first operand, or a lone "-"
    // "-config" and "--config" both give "config". For "--" the name is empty, so the break below
    // must come before the syntax check, which would reject it.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    args = args.subspan(1);
    if (arg == "--") break;
    // Catches "---x", whose name is left as "-x", and "-=v", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError(fmt::format("bad flag syntax: {}", arg));
    }

    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-config=a=b" gives the value "a=b". "-config=" gives an empty
    // value that still counts as present, so the next argument is not consumed.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      // Help is recognised only after the table lookup fails, so a table entry with either name
      // would take its place.
      if (name == "h" || name == "help") {
        result.outcome = CommandLine::Outcome::help;
        result.message = usage(program);
        return result;
      }
      return usageError(fmt::format("flag provided but not defined: -{}", name));
    }

    if (const auto* member = std::get_if<bool Options::*>(&option->target)) {
      // A boolean never takes the next argument as its value: "-headless false" leaves
      // "false" as the first operand.
      const std::optional<bool> flag = value ? parseBool(*value) : true;
      // Only a written value can fail: a bare "-headless" is true, while "-headless=" is an error
      // because the empty text is no known spelling.
      if (!flag) {
        return usageError(
            fmt::format("invalid boolean value {} for -{}: parse error", quoteText(*value), name));
      }
      result.options.*(*member) = *flag;
    } else {
      if (!value) {
        if (args.empty()) return usageError(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken as it stands, even with a leading dash: "-config -headless"
        // sets config to "-headless".
        value = args.front();
        args = args.subspan(1);
      }
      // A repeated option overwrites the earlier value, so the last one wins.
      result.options.*std::get<std::string Options::*>(option->target) = std::string(*value);
    }
  }
  return result;
}

}  // namespace quillmere
