/*
 * Turns the command line into Options, or into a Usage with the text to print and the exit status.
 * Arguments are read from left to right and the first error or help request ends the parsing, so
 * later arguments are not looked at. When an option is repeated, the last value wins.
 */
#include "options.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace quillmere::standin {
namespace {

constexpr const char* kUsage =
    "Usage: quillmere-standin [-port N] [-scripted] [-matching-polls N] [-web DIR]\n"
    "  -port N            listen on 127.0.0.1:N; 0 picks a free port (default 0)\n"
    "  -scripted          accept scripted replies at /standin/script (tests only)\n"
    "  -matching-polls N  matching polls that still report pending songs (default 2)\n"
    "  -web DIR           folder of the web app served at the origin (default: the source's)\n";

// Accepts 0 to max, both included, and only if the digits fill the whole text: "", "80x" and "-1"
// all give nullopt.
std::optional<std::int64_t> number(std::string_view text, std::int64_t max) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max)
    return std::nullopt;
  return value;
}

Usage usageError(const std::string& line) {
  return Usage{line + "\n" + kUsage, 2};
}

}  // namespace

std::variant<Options, Usage> parseOptions(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with('-')) return usageError("unexpected argument: " + std::string(arg));
    // One dash or two are equal, so -port and --port name the same option.
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    // Without '=' the name is the whole argument. "port=80" splits into "port" and "80", and
    // "port=" yields a value that is present but empty.
    std::string_view name = arg.substr(0, arg.find('='));
    std::optional<std::string_view> value;
    if (name.size() < arg.size()) value = arg.substr(name.size() + 1);

    if (name == "h" || name == "help") return Usage{kUsage, 0};
    // This flag takes a value only after '=': in "-scripted false" the second word is refused as
    // an unexpected argument.
    if (name == "scripted") {
      if (value && *value != "true" && *value != "false")
        return usageError("invalid value for -scripted: " + std::string(*value));
      options.scripted = !value || *value == "true";
      continue;
    }
    if (name != "port" && name != "matching-polls" && name != "web")
      return usageError("unknown option: -" + std::string(name));
    if (!value) {
      if (i + 1 == args.size()) return usageError("option needs a value: -" + std::string(name));
      // Takes the next argument whatever it looks like, so "-port -1" is reported as an invalid
      // port, and moves i so the loop does not read it again.
      value = args[++i];
    }
    if (name == "web") {
      if (value->empty()) return usageError("option needs a value: -web");
      options.webFolder = std::string(*value);
    } else if (name == "port") {
      auto port = number(*value, std::numeric_limits<std::uint16_t>::max());
      if (!port) return usageError("invalid port: " + std::string(*value));
      // The limit passed to number makes this cast lossless.
      options.port = static_cast<std::uint16_t>(*port);
    } else {
      auto polls = number(*value, 1000);
      if (!polls) return usageError("invalid number of polls: " + std::string(*value));
      options.matchingPolls = *polls;
    }
  }
  return options;
}

}  // namespace quillmere::standin
