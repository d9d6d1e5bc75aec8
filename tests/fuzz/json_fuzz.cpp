// libFuzzer target for the JSON helpers: the reader must survive any bytes, and whatever the
// writer produces from any bytes must parse back, unchanged when the input was valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace {

using namespace quillmere;

struct Record {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
  std::vector<std::string> list;
  struct {
    std::int64_t total = 0;
  } inner;
};

Status readInner(json::Element e, decltype(Record::inner)& inner) {
  auto obj = json::asObject(e);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return {};
  return json::Fields(**obj).field("total", inner.total).status();
}

void bindAnything(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = json::parse(parser, text);
  if (!root) return;
  (void)json::typeName(*root);
  auto obj = json::asObject(*root);
  if (!obj || !*obj) return;
  Record r;
  (void)json::Fields(**obj)
      .field("name", r.name)
      .field("count", r.count)
      .field("flag", r.flag)
      .field("list", r.list)
      .field("inner", r.inner, readInner)
      .status();
}

void writeAndReadBack(std::string_view text) {
  std::string out;
  json::Writer w(out, 2);
  w.beginObject();
  w.key(text);
  w.beginArray();
  w.value(text);
  w.endArray();
  w.endObject();

  simdjson::dom::parser parser;
  auto root = json::parse(parser, out);
  if (!root) std::abort();  // the writer produced something that is not JSON
  auto obj = json::asObject(*root);
  if (!obj || !*obj) std::abort();
  if ((*obj)->size() != 1) std::abort();
  const auto member = *(*obj)->begin();
  std::vector<std::string> values;
  if (!json::read(member.value, values) || values.size() != 1) std::abort();
  // Valid text must survive unchanged; invalid bytes were replaced, so only compare valid text.
  if (simdjson::validate_utf8(text.data(), text.size())) {
    if (member.key != text || values[0] != text) std::abort();
    if (!json::find(**obj, text)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bindAnything(text);
  writeAndReadBack(text);
  return 0;
}
