# Writes OUTPUT, a C++ source that defines quillmere::NAME as a span over the bytes of INPUT.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=identifier -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT} by embed_file.cmake.\n"
  "#include <cstdint>\n#include <span>\n\n"
  "namespace quillmere {\n"
  "namespace {\nconst std::uint8_t bytes[] = {${bytes}};\n}  // namespace\n"
  "extern const std::span<const std::uint8_t> ${NAME};\n"
  "const std::span<const std::uint8_t> ${NAME}(bytes);\n"
  "}  // namespace quillmere\n")
