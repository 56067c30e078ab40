// The SHA-256 of an invoice PDF before its upload, on a 256 MiB file: the
// program's block-wise digest beside the system's sha256sum on the same file
// (each figure is bytes per second; the goal is at least 0.9 of sha256sum).
#include "mail/file_digest.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t FILE_BYTES = 256u * 1024 * 1024;

// One file for both benchmarks, written once per run and removed at exit.
const std::filesystem::path& sample_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("kavori-bench-sha256-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < FILE_BYTES; written += block.size() * sizeof(std::uint64_t)) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    std::atexit([] { std::filesystem::remove(sample_file()); });
    return p;
  }();
  return path;
}

void BM_Sha256File_256MiB(benchmark::State& state) {
  const auto& path = sample_file();
  for (auto _ : state) benchmark::DoNotOptimize(kavori::sha256_file(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FILE_BYTES));
}
BENCHMARK(BM_Sha256File_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Sha256sum_256MiB(benchmark::State& state) {
  const std::string command = "sha256sum '" + sample_file().string() + "'";
  for (auto _ : state) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("sha256sum could not be started");
      return;
    }
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FILE_BYTES));
}
BENCHMARK(BM_Sha256sum_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
