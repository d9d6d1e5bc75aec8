#include "web/import_names.hpp"

#include "library/audio_formats.hpp"
#include "util/crypto.hpp"
#include "util/utf8.hpp"

namespace quillmere::web {

bool importNameAllowed(std::string_view name) {
  if (name.empty() || name.size() > kMaxImportNameBytes) return false;
  if (name.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos) return false;
  if (name.front() == '.') return false;
  // The reply names the file in JSON, which cannot carry bytes that are not UTF-8: such a
  // name would be stored under one name and reported under another.
  if (!validUtf8(name)) return false;
  return !libraryscan::audioFormat(name).empty();
}

std::string candidateName(std::string_view name, int k) {
  if (k <= 1) return std::string(name);
  auto dot = name.rfind('.');
  std::string out(name.substr(0, dot));
  out += " (";
  out += std::to_string(k);
  out += ')';
  out += name.substr(dot);
  return out;
}

std::string temporaryImportName(const std::array<std::uint8_t, 12>& random) {
  return ".quillmere-import-" + crypto::hex(random) + ".partial";
}

}  // namespace quillmere::web
