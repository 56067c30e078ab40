#pragma once
// The C library's heap after bursts of short-lived allocations on worker
// threads. glibc gives every thread that allocates a heap (arena) of its own
// and keeps the pages freed in it, so a sync pass that parses thousands of
// records leaves the process hundreds of MiB larger than what it still uses.
// Elsewhere this does nothing: those heaps hand memory back by themselves.
namespace kavori {

// Fixes the sizes at which glibc hands memory back: blocks from 1 MiB on are
// mapped on their own, and a heap gives back free memory above 512 KiB at
// its end as soon as it is freed. Left to itself glibc raises both to the
// largest block freed so far (up to 32 and 64 MiB), and from then on every
// thread's heap keeps that much free memory resident, which no trim returns.
// Call first thing in main, before any thread starts.
void fix_heap_return_thresholds();

// Hands the free pages of every heap back to the system. It walks every
// heap under its lock: call it off the GUI thread.
void return_free_heap_memory();

}  // namespace kavori
