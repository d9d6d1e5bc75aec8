// One request as the stand-in's endpoints see it, its body already read, and the helpers
// every endpoint uses to read a JSON object and to answer with one.
#pragma once

#include <simdjson.h>

#include <map>
#include <string>
#include <string_view>

#include "refusal.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere::standin {

struct Call {
  std::string path;
  std::string authorization;  // the "Authorization" header as sent
  std::string body;
  std::string rawQuery;
  std::map<std::string, std::string, std::less<>> params;  // {name} segments of the route
};

// 200 with this JSON text, or a refusal.
using Reply = Outcome<std::string>;

// The body as one JSON object (an empty body counts as {} when `emptyIsObject`);
// 400 `invalid` otherwise. The object lives as long as `parser`.
Outcome<json::Object> parseObject(simdjson::dom::parser& parser, std::string_view body,
                                  std::string_view invalid, bool emptyIsObject = false);

// The JSON text that `encode` writes.
template <class Encode>
std::string jsonText(Encode&& encode) {
  std::string out;
  json::Writer w(out);
  encode(w);
  return out;
}

}  // namespace quillmere::standin
