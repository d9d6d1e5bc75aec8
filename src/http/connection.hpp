// One accepted connection: the loop that reads requests, runs the handler and writes replies
// on the connection's own thread, in the slot the server keeps for it (connection_slot.hpp).
#pragma once

#include "http/connection_slot.hpp"
#include "http/http_server.hpp"

namespace quillmere::http {

void serveConnection(ConnectionSlot& slot, const Handler& handler, const ServerLimits& limits);

}  // namespace quillmere::http
