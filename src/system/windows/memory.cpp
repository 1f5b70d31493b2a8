#include <windows.h>

#include "system/memory.hpp"

namespace platform {

// VirtualAlloc places every allocation at a multiple of the allocation granularity, 64 KiB.
void* allocatePageRun(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void freePageRun(void* run, std::size_t) noexcept {
  VirtualFree(run, 0, MEM_RELEASE);
}

}  // namespace platform
