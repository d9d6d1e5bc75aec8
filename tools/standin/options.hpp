// The stand-in's command line: "-port N" (0: any free port), "-scripted" (enables the
// script endpoints), "-matching-polls N" (polls that still report pending songs), "-web DIR" (the
// web app's files), "-h". Options take one or two leading dashes and "-name value" or
// "-name=value".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere::standin {

struct Options {
  std::uint16_t port = 0;
  bool scripted = false;
  std::int64_t matchingPolls = 2;
  std::string webFolder = QUILLMERE_STANDIN_WEB_DIR;
};

struct Usage {
  std::string message;  // for standard error
  int exitStatus = 2;   // 0 for -h
};

std::variant<Options, Usage> parseOptions(std::span<const std::string_view> args);

}  // namespace quillmere::standin
