/*
 * Sets glibc's heap thresholds and trims its heaps on request; with any other C library both
 * functions do nothing.
 */
#include "core/heap_memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavori {

void fix_heap_return_thresholds() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);
#endif
}

void return_free_heap_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kavori
