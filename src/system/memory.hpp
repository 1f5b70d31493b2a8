#pragma once

// Memory taken from the system in runs of whole pages, outside the heap: freeing a run gives its
// pages back at once, whatever the heap around it holds. One implementation per platform:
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

}  // namespace platform
