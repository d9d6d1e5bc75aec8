/*
 * Signs a new token for each fetch, so no call leans on an earlier session, and folds each kind of
 * failure into the same empty optional.
 */
#include "support/inventory_fetch.hpp"

#include "core/state_codec.hpp"
#include "support/raw_http.hpp"

namespace quillmere::test {

std::optional<inventory> fetchInventory(const PairedAccount& account, const std::string& origin) {
  auto r = exchange(request("GET", "/inventory", origin,
                            "X-Quillmere-Session: " + sessionToken(account, "library") + "\r\n"));
  if (!r || r->status != 200) return std::nullopt;
  auto inv = decodeInventory(r->body);
  if (!inv) return std::nullopt;
  return std::move(*inv);
}

}  // namespace quillmere::test
