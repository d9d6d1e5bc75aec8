// Forced into every file of the clang builds (-include; the fuzz and thread-safety presets),
// never into the g++ build.
// libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L, while clang 16
// reports 201907L although it compiles everything <expected> uses. Redefining the macro on
// the command line (-D) only warns and keeps clang's value; undefining it first works.
#pragma once
#if defined(__clang__) && defined(__cpp_concepts) && __cpp_concepts < 202002L
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif
