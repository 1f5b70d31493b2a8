#pragma once

// Memory for what a connection holds while it is open (the connection itself, its parser, its
// input buffer and the read it waits on), kept apart from the heap.
//
// Why: the heap hands out memory in the order it is asked for, so a crowd of clients leaves
// each connection's blocks side by side with small objects that outlive it (the event loop keeps
// a record per socket and reuses it rather than freeing it). Once the crowd has gone, those
// records hold most of the pages the crowd grew the heap by, and no trim can give them back.
// Here, blocks come in size classes from runs of pages that hold nothing else; a run is given
// back to the system as soon as its last block is freed, except one spare per class, so that a
// single client opening and closing connections maps nothing.

#include <cstddef>
#include <new>

// A block of at least bytes, aligned for any object of up to 256 bytes' alignment; throws
// std::bad_alloc when the system has no memory to give.
void* allocateConnectionMemory(std::size_t bytes);

// Frees a block that allocateConnectionMemory returned for the same bytes.
void freeConnectionMemory(void* block, std::size_t bytes) noexcept;

// Pages this memory holds from the system, in bytes: the runs in use and the spares.
std::size_t connectionMemoryHeld();

template <class T>
struct connectionAllocator {
  using value_type = T;

  connectionAllocator() = default;
  template <class U>
  connectionAllocator(const connectionAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocateConnectionMemory(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { freeConnectionMemory(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const connectionAllocator<U>&) const noexcept {
    return true;
  }
};
