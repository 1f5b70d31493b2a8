#pragma once

// The system's side of the agent's memory, as thin calls; when to make them is the memory
// policy's (memory/memory_policy.hpp). Memory taken from the system in runs of whole pages,
// outside the heap: freeing a run gives its pages back at once, whatever the heap around it
// holds; and the heap's own settings and trim. One implementation per platform:
// system/windows/memory.cpp and system/linux/memory.cpp.

#include <cstddef>

namespace platform {

// Runs start at a multiple of this (Windows' allocation granularity), so that the run that holds
// an address is found by rounding the address down.
inline constexpr std::size_t pageRunAlignment = 64 * 1024;

// A run of at least bytes, zeroed, aligned to pageRunAlignment; nullptr when the system has no
// memory to give.
void* allocatePageRun(std::size_t bytes) noexcept;

// Gives back a run that allocatePageRun returned for the same bytes.
void freePageRun(void* run, std::size_t bytes) noexcept;

// The heap's settings for serving many clients: on Linux, blocks of 32 KiB and more get pages of
// their own, given back when freed; on Windows, the low-fragmentation heap for the C runtime's
// heap and the process heap. Once, before other threads start.
void prepareHeapForServing();

// Gives the memory the heap holds free back to the system, as far as it can. Takes a moment (it
// walks the heap, holding its lock): call it rarely, and not on a thread that serves.
void releaseFreeMemory();

}  // namespace platform
