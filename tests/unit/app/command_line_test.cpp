/*
 * Checks how command-line arguments become options, a help text or a usage error. Each case in the
 * table gives the arguments and the expected outcome, and the loop then compares what that outcome
 * fills in: the options for a run, the message for the other two. Two further tests look at the
 * program name and at the quoting of bad values.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

using Outcome = CommandLine::Outcome;

// The whole text is compared, tabs and line ends included, so a changed option or default must be
// changed here too. The name in the first line is the one that parse() passes.
constexpr std::string_view kUsage =
    "Usage of quillmere-companion:\n"
    "  -config string\n"
    "    \toverride companion config file location\n"
    "  -headless\n"
    "    \trun without tray UI for automated diagnostics\n"
    "  -open-setup\n"
    "    \topen the web setup page after starting\n"
    "  -origin string\n"
    "    \texact web app origin allowed to configure this companion (default "
    "\"http://127.0.0.1:8085\")\n"
    "  -version\n"
    "    \tprint companion version\n";

CommandLine parse(const std::vector<std::string_view>& args) {
  return parseCommandLine("quillmere-companion", args);
}

// Starts from the default options and applies one change, so a case states just what differs. The
// parameter is a plain function pointer, which is why the lambdas in the table capture nothing.
Options with(void (*change)(Options&)) {
  Options o;
  change(o);
  return o;
}

// Compares field by field; a field added to Options goes unchecked until it is added here.
bool sameOptions(const Options& a, const Options& b) {
  return a.origin == b.origin && a.config == b.config && a.openSetup == b.openSetup &&
         a.headless == b.headless && a.version == b.version;
}

TEST(CommandLine, ParsesLikeTheDocumentedRules) {
  struct Case {
    std::vector<std::string_view> args;
    Outcome outcome;
    Options options;             // checked for Outcome::run
    std::string_view errorLine;  // checked for Outcome::usageError
  };
  // The table also fixes the order of precedence. A repeated option keeps its last value, so
  // "-headless", "-headless=0" ends as false. Both "--" and "-" end the options, leaving a later
  // "-headless" without effect. Parsing stops at the first error or help request: "-nope" before
  // "-h" is an error, while "--help=1" before "-nope" is help.
  const Case cases[] = {
      {{}, Outcome::run, {}, {}},
      {{"-origin=https://x"}, Outcome::run, with([](Options& o) { o.origin = "https://x"; }), {}},
      {{"--origin", "https://x"},
       Outcome::run,
       with([](Options& o) { o.origin = "https://x"; }),
       {}},
      {{"-origin="}, Outcome::run, with([](Options& o) { o.origin = ""; }), {}},
      // A string option takes the next argument whatever it looks like.
      {{"-config", "-headless"},
       Outcome::run,
       with([](Options& o) { o.config = "-headless"; }),
       {}},
      {{"-config=a=b"}, Outcome::run, with([](Options& o) { o.config = "a=b"; }), {}},
      {{"-config", "a", "-config", "b"},
       Outcome::run,
       with([](Options& o) { o.config = "b"; }),
       {}},
      {{"-headless"}, Outcome::run, with([](Options& o) { o.headless = true; }), {}},
      {{"--headless=false"}, Outcome::run, {}, {}},
      {{"-headless", "-headless=0"}, Outcome::run, {}, {}},
      {{"-open-setup"}, Outcome::run, with([](Options& o) { o.openSetup = true; }), {}},
      {{"-version=T", "--open-setup=TRUE", "-headless=t"},
       Outcome::run,
       with([](Options& o) { o.version = o.openSetup = o.headless = true; }),
       {}},
      // A boolean never takes the next argument, so "false" is the first operand.
      {{"-headless", "false", "-version"},
       Outcome::run,
       with([](Options& o) { o.headless = true; }),
       {}},
      {{"-version", "extra", "-headless"},
       Outcome::run,
       with([](Options& o) { o.version = true; }),
       {}},
      {{"--", "-headless"}, Outcome::run, {}, {}},
      {{"-", "-headless"}, Outcome::run, {}, {}},
      {{"-nope"}, Outcome::usageError, {}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, Outcome::usageError, {}, "flag provided but not defined: -nope"},
      {{"-origin"}, Outcome::usageError, {}, "flag needs an argument: -origin"},
      {{"-headless=maybe"},
       Outcome::usageError,
       {},
       R"(invalid boolean value "maybe" for -headless: parse error)"},
      {{"-headless="},
       Outcome::usageError,
       {},
       R"(invalid boolean value "" for -headless: parse error)"},
      {{"---x"}, Outcome::usageError, {}, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::usageError, {}, "bad flag syntax: -=x"},
      {{"-headless", "-nope", "-h"},
       Outcome::usageError,
       {},
       "flag provided but not defined: -nope"},
      {{"-h"}, Outcome::help, {}, {}},
      {{"-help"}, Outcome::help, {}, {}},
      {{"--h"}, Outcome::help, {}, {}},
      {{"--help"}, Outcome::help, {}, {}},
      {{"-version", "--help=1", "-nope"}, Outcome::help, {}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto a : c.args) label += std::string(a) + " ";
    // Names the arguments in a failure's output, as the cases have no names of their own.
    SCOPED_TRACE("args: " + label);

    const CommandLine line = parse(c.args);
    // Stops the test on a wrong outcome, since the checks below depend on which one it is.
    ASSERT_EQ(line.outcome, c.outcome);
    switch (c.outcome) {
      case Outcome::run:
        EXPECT_TRUE(sameOptions(line.options, c.options));
        EXPECT_EQ(line.message, "");
        break;
      case Outcome::help:
        EXPECT_EQ(line.message, kUsage);
        break;
      case Outcome::usageError:
        // A usage error gives its own line first and then the full usage text.
        EXPECT_EQ(line.message, std::string(c.errorLine) + "\n" + std::string(kUsage));
        break;
    }
  }
}

// The program name appears just as it was passed, with its folders, not cut to the last part.
TEST(CommandLine, UsageNamesTheProgram) {
  const CommandLine line =
      parseCommandLine("/opt/q/bin/companion", std::vector<std::string_view>{"-h"});
  EXPECT_TRUE(line.message.starts_with("Usage of /opt/q/bin/companion:\n  -config string\n"));
}

// The value holds a quote and a line break. Both must come out escaped, so a\"b\n stands in the
// message and the error stays on one line.
TEST(CommandLine, BadBooleanValuesAreQuotedSafely) {
  const CommandLine line = parse({"-headless=a\"b\n"});
  ASSERT_EQ(line.outcome, Outcome::usageError);
  EXPECT_TRUE(line.message.starts_with(
      "invalid boolean value \"a\\\"b\\n\" for -headless: parse error\nUsage of"))
      << line.message;
}

}  // namespace
}  // namespace quillmere
