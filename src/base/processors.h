// What the process may run on, and the allocator set up for it. Read once at start-up by
// the composition root and the peer service; safe on any thread.
#pragma once

namespace tracker {

// The processors this process may run on (its CPU affinity), at least 1.
int usableProcessors();

// Bounds the allocator's per-thread heaps ("arenas") to one a processor, unless the operator
// set MALLOC_ARENA_MAX: glibc's own bound is eight a processor of the machine, and with more
// handler threads than processors the extra heaps each keep freed memory resident. Call
// before any other thread starts.
void boundAllocatorArenas();

}  // namespace tracker
