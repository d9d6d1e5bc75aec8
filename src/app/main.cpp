// Entry point of quillmere-companion.
#include <curl/curl.h>

#include <string_view>
#include <vector>

#include "app/companion.hpp"

int main(int argc, char** argv) {
  // Runs before any other thread exists, because libcurl's global setup is not always thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string_view> args(argv, argv + argc);
  return quillmere::runCompanion(args);
}
