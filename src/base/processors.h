// What the process may run on, and the allocator set up for it. Read once at start-up by
// the composition root and the peer service; safe on any thread.
#pragma once

namespace tracker {

// The processors this process may run on (its CPU affinity), at least 1.
int usableProcessors();

// Bounds the allocator's per-thread heaps ("arenas") to eight a processor this process may
// use, unless the operator set MALLOC_ARENA_MAX. That is glibc's own rule, except that glibc
// counts the machine's processors. Fewer heaps than the threads that allocate at once would
// have them queue on each other's heap locks: the handlers that run take turns on a pool of
// many, but the pool wakes the last to sleep, so the sleeping ones allocate little and their
// heaps stay small. Call before any other thread starts.
void boundAllocatorArenas();

}  // namespace tracker
