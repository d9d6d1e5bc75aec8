# The compiler of the clang presets (thread-safety, fuzz): the newest clang++-N installed.
# scripts/install-deps installs the one the Debian release offers (16 on 12, 19 on 13).
find_program(CMAKE_CXX_COMPILER NAMES clang++-19 clang++-18 clang++-17 clang++-16 REQUIRED
  DOC "clang for the lock check and the fuzz targets")
