// The JSON form of the engine state records: key order, omitted keys, null lists, sorted
// cache keys; and the lenient reading back.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_state.hpp"
#include "util/error.hpp"
#include "util/file_write.hpp"

namespace quillmere {

namespace json {
class Writer;
}

void encode(json::Writer& w, const inventoryFile& f);
void encode(json::Writer& w, const inventory& inv);
void encode(json::Writer& w, const cachedEntry& e);
void encode(json::Writer& w, const scanTask& t);
void encode(json::Writer& w, const activity& a);
void encode(json::Writer& w, const engineState& s);

// The compact text of the whole state, as the state file holds it.
std::string encodeState(const engineState& s);
// The same text handed to `sink` in pieces of about 1 MiB, so that a large state is never
// held whole in memory; the first error of `sink` is returned (later pieces are not sent).
Status encodeState(const engineState& s, const ByteSink& sink);
// The compact text of `encode(w, inv)` handed to `sink` in pieces in the same way.
Status encodeInventory(const inventory& inv, const ByteSink& sink);
// Decodes `text` into a fresh state; the cache is empty when the file has none. Reads keys
// the lenient way (see util/json_cursor.hpp) without building a tree of the text.
Result<engineState> decodeState(std::string_view text);
// Decodes the text of one inventory (as `encode` writes it) the same way.
Result<inventory> decodeInventory(std::string_view text);

}  // namespace quillmere
