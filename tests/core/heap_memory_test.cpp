// Memory freed on a worker thread goes back to the system when asked for, as
// the client asks after its sync passes.
#include "core/heap_memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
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
