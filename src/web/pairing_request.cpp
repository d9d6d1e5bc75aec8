#include "web/pairing_request.hpp"

#include <array>

#include "util/json_prefix.hpp"
#include "util/json_reader.hpp"

namespace quillmere {
namespace {

// Whether `text` starts with a value that no further byte can change: an object, array or
// string is closed by its own last character, while a number or literal that reaches the end
// of what has arrived so far may still go on.
bool firstValueComplete(std::string_view text) {
  auto value = json::firstValue(text);
  if (!value) return false;
  const char first = value->front();
  if (first == '{' || first == '[' || first == '"') return true;
  return value->data() + value->size() < text.data() + text.size();
}

}  // namespace

Result<http::BodyPrefix> readPairingBody(http::Request& req) {
  http::BodyPrefix out;
  if (req.body == nullptr) return out;
  std::array<char, 512> chunk{};
  while (out.bytes.size() <= kPairingBodyLimit) {
    const std::size_t room = kPairingBodyLimit + 1 - out.bytes.size();
    auto n = req.body->read(std::span(chunk.data(), std::min(room, chunk.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.bytes.append(chunk.data(), *n);
    if (firstValueComplete(std::string_view(out.bytes).substr(0, kPairingBodyLimit))) break;
  }
  if (out.bytes.size() > kPairingBodyLimit) {
    out.bytes.resize(kPairingBodyLimit);
    out.truncated = true;
  }
  return out;
}

std::optional<std::string> pairingCode(std::string_view bodyPrefix) {
  auto value = json::firstValue(bodyPrefix.substr(0, kPairingBodyLimit));
  if (!value) return std::nullopt;
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, *value);
  if (!doc) return std::nullopt;
  auto obj = json::asObject(*doc);
  if (!obj) return std::nullopt;
  std::string code;
  if (*obj && !json::Fields(**obj).field("code", code).status()) return std::nullopt;
  if (code.size() != kPairingCodeBytes) return std::nullopt;
  return code;
}

}  // namespace quillmere
