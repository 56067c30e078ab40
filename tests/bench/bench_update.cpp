// Background verification of an installation: unthrottled beside sha256sum
// reading the same files (goal: at least 0.9 of its speed), and throttled at
// the default rate (goal: within 5 % of 30 MiB/s, the "rate_error" counter).
#include "update/release_manifest.hpp"
#include "update/sha256.hpp"
#include "update/update_client.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

namespace {

using namespace kavori::update;

// A temporary installation folder together with the manifest that describes it. The files exist
// for as long as the object does.
struct Installation {
  fs::path dir;
  Json manifest;
  std::int64_t bytes = 0;
  Installation(const std::string& name, int files, std::size_t file_size) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kavori-bench-" + name + "-" + std::to_string(rd()));
    fs::create_directories(dir / "_internal");
    // The fixed seed gives the same file contents in every run. The generator runs on from file to
    // file, so the files differ from each other.
    std::mt19937_64 random(42);
    std::string content(file_size, '\0');
    std::vector<ReleaseFile> release;
    for (int i = 0; i < files; ++i) {
      // Fills eight bytes at a time. A size that is not a multiple of 8 would leave up to seven
      // zero bytes at the end.
      for (std::size_t j = 0; j + 8 <= content.size(); j += 8) {
        const auto value = random();
        std::memcpy(content.data() + j, &value, 8);
      }
      const std::string path = "_internal/file-" + std::to_string(i) + ".bin";
      // The temporary stream closes at the end of the statement, so the file is complete before
      // anything reads it.
      std::ofstream(join_manifest_path(dir, path), std::ios::binary).write(content.data(), content.size())
          << std::flush;
      // The hash is taken from the buffer in memory, so verification compares the file on disk
      // with an independent value.
      release.push_back(ReleaseFile{path, sha256_hex(content), static_cast<std::int64_t>(content.size()), ""});
      bytes += static_cast<std::int64_t>(content.size());
    }
    manifest = manifest_to_dict("1", release);
  }
  ~Installation() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Shared by the unthrottled run and sha256sum, so both read the very same files.
Installation& large() {
  static Installation installation("verify", 16, 16 * 1024 * 1024);  // 256 MiB
  return installation;
}

void BM_VerifyUnthrottled(benchmark::State& state) {
  Installation& inst = large();
  for (auto _ : state) {
    // The largest possible rate stands for no throttling. An anomaly fails the benchmark, since a
    // mismatch would make the speed meaningless.
    auto anomalies = verify_manifest_files(inst.dir, inst.manifest, {}, std::numeric_limits<std::int64_t>::max());
    if (!anomalies.empty()) state.SkipWithError("the installation does not match its manifest");
  }
  state.SetBytesProcessed(state.iterations() * inst.bytes);
}

void BM_Sha256sumSameFiles(benchmark::State& state) {
  Installation& inst = large();
  // The shell expands the pattern outside the quotes, so one sha256sum process reads all the
  // files.
  const std::string command = "sha256sum '" + (inst.dir / "_internal").string() + "'/*.bin > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(state.iterations() * inst.bytes);
}

void BM_VerifyThrottledDefaultRate(benchmark::State& state) {
  static Installation inst("throttled", 4, 16 * 1024 * 1024);  // 64 MiB
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Passing no rate selects the default one, which is what this benchmark measures.
    verify_manifest_files(inst.dir, inst.manifest);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double rate = static_cast<double>(inst.bytes) * static_cast<double>(state.iterations()) / seconds;
  state.counters["MiB_per_s"] = rate / (1024 * 1024);
  // A signed fraction: 0 is exactly the default rate, 0.05 is five percent too fast, -0.05 five
  // percent too slow.
  state.counters["rate_error"] = rate / static_cast<double>(VERIFY_BYTES_PER_SECOND) - 1.0;
}

BENCHMARK(BM_VerifyUnthrottled)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// Real time: sha256sum works in a child process, whose CPU time this process does not see.
BENCHMARK(BM_Sha256sumSameFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// At 30 MiB/s one pass over 64 MiB takes about 2.1 s, so two fixed passes are enough and keep the
// run short.
BENCHMARK(BM_VerifyThrottledDefaultRate)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
