/*
 * Parses a request body into a JSON object for the endpoints and answers each failure with the
 * caller's own text.
 */
#include "call.hpp"

namespace quillmere::standin {

Outcome<json::Object> parseObject(simdjson::dom::parser& parser, std::string_view body,
                                  std::string_view invalid, bool emptyIsObject) {
  if (emptyIsObject && body.find_first_not_of(" \t\r\n") == std::string_view::npos) body = "{}";
  auto doc = json::parse(parser, body);
  if (!doc) return refuse(400, std::string(invalid));
  simdjson::dom::object obj;
  // Valid JSON such as [] or 5 is refused too.
  if (doc->get_object().get(obj) != simdjson::SUCCESS) return refuse(400, std::string(invalid));
  return obj;
}

}  // namespace quillmere::standin
