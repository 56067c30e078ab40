#pragma once
// The C library's heap after bursts of short-lived allocations on worker
// threads. glibc gives every thread that allocates a heap (arena) of its own
// and keeps the pages freed in it, so a sync pass that parses thousands of
// records leaves the process hundreds of MiB larger than what it still uses.
// Elsewhere this does nothing: those heaps hand memory back by themselves.
namespace kavori {

// Hands the free pages of every heap back to the system. It walks every
// heap under its lock: call it off the GUI thread.
void return_free_heap_memory();

}  // namespace kavori
