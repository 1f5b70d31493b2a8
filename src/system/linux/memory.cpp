#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "system/memory.hpp"

namespace platform {

namespace {

std::size_t roundedToRuns(std::size_t bytes) {
  return (bytes + pageRunAlignment - 1) / pageRunAlignment * pageRunAlignment;
}

}  // namespace

// mmap aligns to a page only: a run one alignment longer is mapped, and what lies before and
// after the aligned part is unmapped again.
void* allocatePageRun(std::size_t bytes) noexcept {
  const std::size_t length = roundedToRuns(bytes);
  const std::size_t mapped = length + pageRunAlignment;
  void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const auto aligned = (start + pageRunAlignment - 1) & ~(pageRunAlignment - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  const std::size_t after = start + mapped - (aligned + length);
  if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + length), after);
  return reinterpret_cast<void*>(aligned);
}

void freePageRun(void* run, std::size_t bytes) noexcept {
  ::munmap(run, roundedToRuns(bytes));
}

void prepareHeapForServing() {
  // Blocks of 32 KiB and more (what a large request needs for a moment) get pages of their
  // own, given back to the system when freed, instead of staying in the heap between smaller
  // blocks. A fixed threshold also stops the allocator from raising it after such a free.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024);
}

void releaseFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace platform
