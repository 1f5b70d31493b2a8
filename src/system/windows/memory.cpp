#include <windows.h>

#include <malloc.h>

#include <initializer_list>

#include "system/memory.hpp"

namespace platform {

// VirtualAlloc places every allocation at a multiple of the allocation granularity, 64 KiB.
void* allocatePageRun(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void freePageRun(void* run, std::size_t) noexcept {
  VirtualFree(run, 0, MEM_RELEASE);
}

// With the low-fragmentation heap, small blocks come from pools of their own instead of being
// cut from the space a large request freed, so that space serves the next large request rather
// than growing the heap. (Windows turns it on by default; Wine does not.)
void prepareHeapForServing() {
  ULONG lowFragmentation = 2;
  for (HANDLE heap : {reinterpret_cast<HANDLE>(_get_heap_handle()), GetProcessHeap()}) {
    HeapSetInformation(heap, HeapCompatibilityInformation, &lowFragmentation,
                       sizeof lowFragmentation);
  }
}

// The C runtime's heap and the process heap: free blocks coalesced, and what is free at the end
// given back.
void releaseFreeMemory() {
  _heapmin();
  for (HANDLE heap : {reinterpret_cast<HANDLE>(_get_heap_handle()), GetProcessHeap()}) {
    HeapCompact(heap, 0);
  }
}

}  // namespace platform
