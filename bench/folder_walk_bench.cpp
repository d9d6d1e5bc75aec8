// The folder walk over a warm (cached) synthetic library: one Scan per iteration, including
// the final sort and the result strings. The trees are made before timing starts.
//
//   folder_walk_bench [benchmark flags] [--library-files=N]...   (default: 10000 and 100000)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/folder_walk.hpp"
#include "library_tree.hpp"

namespace {

void walkWarm(benchmark::State& state, const quillmere::bench::TempLibrary& library) {
  const std::string root = library.root().string();
  std::size_t files = 0;
  for (auto _ : state) {
    auto result = quillmere::libraryscan::Scan(root);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    files = result->Files.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<int> sizes;
  constexpr std::string_view kFilesFlag = "--library-files=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with(kFilesFlag)) {
      benchmark::ReportUnrecognizedArguments(argc, argv);
      return 1;
    }
    sizes.push_back(std::atoi(arg.substr(kFilesFlag.size()).data()));
  }
  if (sizes.empty()) sizes = {10'000, 100'000};

  std::vector<std::unique_ptr<quillmere::bench::TempLibrary>> libraries;
  try {
    for (int size : sizes) {
      libraries.push_back(std::make_unique<quillmere::bench::TempLibrary>(size));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "folder_walk_bench: making the library failed: %s\n", e.what());
    return 2;
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto& library = *libraries[i];
    // Walk once untimed so that the listings and details come from the cache.
    (void)quillmere::libraryscan::Scan(library.root().string());
    benchmark::RegisterBenchmark(("FolderWalk/warm/" + std::to_string(sizes[i])).c_str(), walkWarm,
                                 std::cref(library))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
