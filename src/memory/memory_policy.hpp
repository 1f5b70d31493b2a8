#pragma once

// The agent's memory, in one rule:
//
// - What a connection may hold: its request head up to the header limit and one read
//   (httpLimits::maxPendingInput), its answers up to httpLimits::outputBytes at a time; a body
//   is read and dropped, never kept. A connection that waits for its client keeps no answer,
//   and no buffer larger than idleBufferBytes.
// - What all of them may hold together: requestBytesBudget of request bytes beyond what each
//   keeps while idle (so a crowd of idle connections never reaches it, and 20,000 heads at the
//   header limit cannot take 1.3 GB); past it the requests in progress for longest make room,
//   as when descriptors run out, and a connection whose request grows when none can be asked
//   yet is closed.
// - Where it comes from: what lasts as long as the connection (the connection itself, its
//   parser, its input buffer and the read it waits on) comes from connectionAllocator, runs of
//   64 KiB pages that hold nothing else; everything else from the heap, set up by prepareHeap
//   (on Linux, blocks of 32 KiB and more get pages of their own; on Windows, small blocks come
//   from the low-fragmentation heap's pools).
// - When and how it goes back: a run of pages goes back to the system as soon as its last block
//   is freed, and a connection's block of its own (over 32 KiB) when it is freed, but for up to
//   connectionSpareBytes of them kept for the next connections; a large heap block when it is
//   freed. What the heap and those spares keep of a crowd of connections goes back once the
//   connections open have fallen to a quarter of a peak of at least manyConnections, and again
//   when the last of them has closed: the heap is trimmed then, on a thread of its own, never on
//   a serving thread (trimming walks the heap, and the heap's lock with it).
//
// Why the page runs: the heap hands out memory in the order it is asked for, so a crowd of
// clients leaves each connection's blocks side by side with small objects that outlive it (the
// event loop keeps a record per socket and reuses it rather than freeing it). Once the crowd
// has gone, those records hold most of the pages the crowd grew the heap by, and no trim can
// give them back. docs/performance.md has the figures against a general-purpose allocator.

#include <cstddef>
#include <new>
#include <stop_token>
#include <thread>

#include "base/error.hpp"

// Larger buffers of a connection that waits for its client are freed.
inline constexpr std::size_t idleBufferBytes = 16 * 1024;

// Frees what a buffer holds beyond idleBufferBytes, once its content has gone.
template <class Buffer>
void releaseIdleBuffer(Buffer& buffer) {
  if (buffer.capacity() > idleBufferBytes) buffer.shrink_to_fit();
}

// Request bytes all connections may buffer together beyond idleBufferBytes each.
inline constexpr std::size_t requestBytesBudget = 64 * 1024 * 1024;

// Counts a connection's input buffer going from `before` bytes to `after` (0 when it goes):
// false when it grew and all connections together now hold more than the budget. Shrinking
// always succeeds. Safe from any thread.
bool countRequestBuffer(std::size_t before, std::size_t after) noexcept;

// What all connections hold now against the budget, in bytes.
std::size_t requestBytesHeld() noexcept;

// A block of at least bytes from the connections' page runs, aligned for any object of up to
// 256 bytes' alignment; throws std::bad_alloc when the system has no memory to give.
void* allocateConnectionMemory(std::size_t bytes);

// Frees a block that allocateConnectionMemory returned for the same bytes.
void freeConnectionMemory(void* block, std::size_t bytes) noexcept;

// Pages the connections' memory holds from the system, in bytes: the runs in use and the spares.
std::size_t connectionMemoryHeld();

// Empty runs and freed blocks of their own kept for the next connections, at most, in bytes. A
// churn of clients that each send a long request and reconnect would otherwise map, fault in
// and unmap a run or two for nearly every connection (2 mmap, 4 munmap and 20 page faults per
// connection of 150 such clients, with one spare run per size class: docs/performance.md).
inline constexpr std::size_t connectionSpareBytes = 4 * 1024 * 1024;

// Gives every spare back to the system, for the thread that gives memory back.
void releaseConnectionSpares();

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

// The heap's settings for serving many clients, once at startup, before any thread starts.
void prepareHeap();

// Connections counted as many: below this, what they held is not worth a trim.
inline constexpr std::size_t manyConnections = 64;

// Told of every connection opened and closed (by the connection registry), in the whole
// process. A close that leaves a quarter of the peak or fewer wakes the thread that gives
// memory back, and that count becomes the peak; so each fall to a quarter gives back what the
// last of a crowd held too, and so does the close of the last connection after such a fall.
// Cheap: an atomic count, and a lock only at such a fall.
void connectionOpened() noexcept;
void connectionClosed() noexcept;

// How many times memory was given back since the process started.
std::size_t memoryGivenBack();

// Starts the thread that gives the heap's free memory back when connectionClosed asks. It ends
// when the returned thread is destroyed (or asked to stop). An error when the system refuses
// a thread.
Result<std::jthread> startGivingBackMemory();
