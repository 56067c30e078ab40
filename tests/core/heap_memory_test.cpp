// Memory freed on a worker thread goes back to the system when asked for, as
// the client asks after its sync passes.
#include "core/heap_memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

TEST(HeapMemory, PagesFreedOnAWorkerThreadGoBackToTheSystem) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc keeps freed pages";
#else
  // Many small blocks, as parsed records are, with a survivor at the end that
  // keeps the heap from shrinking at its top by itself.
  using Block = std::unique_ptr<char[]>;
  Block survivor;
  std::thread worker([&survivor] {
    std::vector<Block> blocks;
    for (int i = 0; i < 400000; ++i) {
      blocks.emplace_back(new char[200]);
      blocks.back()[0] = static_cast<char>(i);
    }
    survivor.reset(new char[200]);
    blocks.clear();
  });
  worker.join();
  const long before = resident_kib();
  kavori::return_free_heap_memory();
  const long after = resident_kib();
  // About 90 MiB were freed; most of it must leave the process.
  EXPECT_LT(after, before - 40 * 1024) << "before " << before << " KiB, after " << after << " KiB";
#endif
}

// Once a big block has been freed, glibc would keep up to twice its size free
// in every thread's heap for good; with the thresholds fixed the worker's heap
// gives back its free end by itself, without a trim.
TEST(HeapMemory, AHeapGivesBackItsFreeEndAfterABigBlockWasFreed) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc keeps freed pages";
#else
  kavori::fix_heap_return_thresholds();
  const long before = resident_kib();
  std::thread worker([] {
    constexpr std::size_t BIG = 24 * 1024 * 1024;
    std::unique_ptr<char[]> big(new char[BIG]);
    std::fill(big.get(), big.get() + BIG, '\1');
    big.reset();
    // About 40 MiB of small blocks, less than twice the big one, all freed.
    std::vector<std::unique_ptr<char[]> > blocks;
    for (int i = 0; i < 200000; ++i) {
      blocks.emplace_back(new char[200]);
      std::fill(blocks.back().get(), blocks.back().get() + 200, static_cast<char>(i));
    }
    blocks.clear();
  });
  worker.join();
  const long after = resident_kib();
  EXPECT_LT(after, before + 8 * 1024) << "before " << before << " KiB, after " << after << " KiB";
#endif
}
