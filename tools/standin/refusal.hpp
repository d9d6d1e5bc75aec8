// How the stand-in says no, in the service's error form: a status other than 200 and the body
// {"error": text}. The companion shows that text to the user as it stands, so it is worded
// for the user.
#pragma once

#include <expected>
#include <string>

#include "http/response.hpp"

namespace quillmere::standin {

struct Refusal {
  unsigned status = 400;
  std::string error;
};

template <class T>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(unsigned status, std::string error) {
  return std::unexpected(Refusal{status, std::move(error)});
}

// Writes {"error": text} with the refusal's status.
void writeRefusal(http::Response& res, const Refusal& refusal);

}  // namespace quillmere::standin
