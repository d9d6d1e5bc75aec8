// The command line: long options with one or two leading dashes, "-name=value" or
// "-name value" for strings, "-name" or "-name=true|false" for booleans. Parsing stops at the
// first argument that is not an option, or after a lone "--"; the rest is ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/addresses.hpp"

namespace quillmere {

struct Options {
  std::string origin{kDefaultOrigin};
  std::string config;
  bool openSetup = false;
  bool headless = false;
  bool version = false;
};

struct CommandLine {
  enum class Outcome { run, help, usageError };
  Outcome outcome = Outcome::run;
  Options options;
  // For help and usageError: the text to write to standard error (the error line, if any,
  // followed by the usage summary). The exit status is 0 for help and 2 for usageError.
  std::string message;
};

// `args` excludes the program name; `program` names it in the usage summary.
CommandLine parseCommandLine(std::string_view program, std::span<const std::string_view> args);

}  // namespace quillmere
