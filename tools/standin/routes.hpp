// The stand-in's route table and the plumbing around every endpoint: the body is read
// (at most 16 MiB), companion calls pass through the script (when enabled) and into the
// request log, and each reply goes out as JSON or as {"error": text}.
#pragma once

#include <cstdint>

#include "http/router.hpp"
#include "script.hpp"
#include "store.hpp"

namespace quillmere::standin {

// Everything the handlers share; lives as long as the HTTP server.
struct Service {
  Store store;
  Script script;
  bool scripted = false;
};

// The router refers to `service`, which must outlive it.
http::Router buildRouter(Service& service);

}  // namespace quillmere::standin
