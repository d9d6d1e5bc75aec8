// The inventory as a paired companion serves it, read over a fresh connection and decoded.
#pragma once

#include <optional>
#include <string>

#include "core/engine_state.hpp"
#include "support/paired_home.hpp"

namespace quillmere::test {

// GET /inventory with a library session of `account`, sent from `origin`; nothing when the
// request fails, the reply is not 200 or its body does not decode.
std::optional<inventory> fetchInventory(const PairedAccount& account, const std::string& origin);

}  // namespace quillmere::test
