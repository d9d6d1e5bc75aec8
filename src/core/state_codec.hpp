// The JSON form of the engine state records: key order, omitted keys, null lists, sorted
// cache keys; and the lenient reading back.
#pragma once

#include <cstddef>
#include <functional>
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
// Told of stretches [from, to) of the text (byte offsets) that the decoding has read and will
// not need again soon; it may read them again later, so they must stay readable.
using TextReleased = std::function<void(std::size_t from, std::size_t to)>;

// Decodes `text` into a fresh state; the cache is empty when the file has none. Reads keys
// the lenient way (see util/json_cursor.hpp) without building a tree of the text. Equal
// repeated texts of the records (see engine_state.hpp) come out as one shared object each.
// `released` hears of the text read so far, every few megabytes, so that a caller holding a
// large file mapped can hand those pages back while the rest is read.
Result<engineState> decodeState(std::string_view text, const TextReleased& released = {});
// Decodes the text of one inventory (as `encode` writes it) the same way.
Result<inventory> decodeInventory(std::string_view text);

}  // namespace quillmere
