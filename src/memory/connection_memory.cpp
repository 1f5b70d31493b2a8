// The connections' memory: blocks in size classes from runs of pages that hold nothing else
// (memory/memory_policy.hpp says why).

#include "memory/memory_policy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

#include "system/memory.hpp"

// Under AddressSanitizer, the blocks not handed out and the bytes beyond what was asked are
// marked unreadable, so that it checks connections' memory as it checks the heap.
#if defined(__SANITIZE_ADDRESS__)
#define CONNECTION_MEMORY_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONNECTION_MEMORY_CHECKED 1
#endif
#endif
#ifdef CONNECTION_MEMORY_CHECKED
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(start, bytes) ((void)(start), (void)(bytes))
#define ASAN_UNPOISON_MEMORY_REGION(start, bytes) ((void)(start), (void)(bytes))
#endif

namespace {

constexpr std::size_t smallestBlock = 256;
constexpr std::size_t largestBlock = 32 * 1024;  // larger blocks get page runs of their own
constexpr std::size_t runBytes = platform::pageRunAlignment;
constexpr std::size_t classCount = std::countr_zero(largestBlock / smallestBlock) + 1;
// Empty runs and freed large blocks are kept for the next connections, up to
// connectionSpareBytes together (memory_policy.hpp).
constexpr std::size_t spareBytes = connectionSpareBytes;
constexpr std::size_t largeSpareCount = spareBytes / runBytes;  // a large block takes a run or more

// A run of pages cut into blocks of one size. The run's record takes its first block, so that
// the record of any block is found by rounding the block's address down.
struct run {
  std::size_t blockBytes = 0;
  std::size_t used = 0;       // blocks handed out and not freed
  std::size_t untouched = 1;  // blocks from this index on were never handed out
  void* freed = nullptr;      // blocks freed since, each holding the address of the next

  std::size_t capacity() const { return runBytes / blockBytes - 1; }
  std::byte* start() { return reinterpret_cast<std::byte*>(this); }
};
static_assert(sizeof(run) <= smallestBlock);

struct sizeClass {
  std::vector<run*> withRoom;  // runs with a block to give, empty ones included
};

// A block of its own, kept: Windows commits only the pages of the bytes asked for, so it serves
// a later block of no more bytes, in as many runs.
struct largeBlock {
  void* start = nullptr;
  std::size_t bytes = 0;   // as its last owner asked for them
  std::size_t mapped = 0;  // whole runs
};

// The mutex guards all of it: connections are opened and closed on every serving thread.
struct pool {
  std::mutex mutex;
  std::array<sizeClass, classCount> classes;
  std::array<largeBlock, largeSpareCount> largeSpares;  // the first largeSparesKept of them
  std::size_t largeSparesKept = 0;
  std::size_t held = 0;  // bytes of the runs, and of the large blocks
  // Bytes of the empty runs and of the large blocks kept: spareBytes at most.
  std::size_t spare = 0;
};

pool& thePool() {
  static pool instance;
  return instance;
}

std::size_t classIndex(std::size_t bytes) {
  return bytes <= smallestBlock ? 0 : std::bit_width((bytes - 1) / smallestBlock);
}

std::size_t largeBytes(std::size_t bytes) {
  return (bytes + runBytes - 1) / runBytes * runBytes;
}

run& newRun(pool& memory, std::size_t index) {
  void* pages = platform::allocatePageRun(runBytes);
  if (pages == nullptr) throw std::bad_alloc();
  run* created = new (pages) run{.blockBytes = smallestBlock << index};
  ASAN_POISON_MEMORY_REGION(created->start() + created->blockBytes, runBytes - created->blockBytes);
  memory.classes[index].withRoom.push_back(created);
  memory.held += runBytes;
  memory.spare += runBytes;  // empty until its first block is handed out
  return *created;
}

// A kept large block that serves these bytes, taken out of the spares; nullptr when none.
void* takeLargeSpare(pool& memory, std::size_t bytes) {
  const std::size_t mapped = largeBytes(bytes);
  const auto kept = memory.largeSpares.begin() + memory.largeSparesKept;
  const auto found = std::find_if(memory.largeSpares.begin(), kept, [&](const largeBlock& spare) {
    return spare.mapped == mapped && spare.bytes >= bytes;
  });
  if (found == kept) return nullptr;
  void* block = found->start;
  *found = *(kept - 1);
  --memory.largeSparesKept;
  memory.spare -= mapped;
  return block;
}

}  // namespace

void* allocateConnectionMemory(std::size_t bytes) {
  pool& memory = thePool();
  if (bytes > largestBlock) {
    {
      const std::lock_guard lock(memory.mutex);
      if (void* kept = takeLargeSpare(memory, bytes)) {
        ASAN_UNPOISON_MEMORY_REGION(kept, bytes);
        return kept;
      }
    }
    void* block = platform::allocatePageRun(bytes);
    if (block == nullptr) throw std::bad_alloc();
    const std::lock_guard lock(memory.mutex);
    memory.held += largeBytes(bytes);
    return block;
  }
  const std::size_t index = classIndex(bytes);
  const std::lock_guard lock(memory.mutex);
  sizeClass& size = memory.classes[index];
  run& from = size.withRoom.empty() ? newRun(memory, index) : *size.withRoom.back();
  void* block = from.freed;
  if (block != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
    from.freed = *static_cast<void**>(block);
  } else {
    block = from.start() + from.untouched * from.blockBytes;
    ++from.untouched;
  }
  if (from.used++ == 0) memory.spare -= runBytes;
  if (from.used == from.capacity()) size.withRoom.pop_back();
  ASAN_POISON_MEMORY_REGION(block, from.blockBytes);
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  return block;
}

void freeConnectionMemory(void* block, std::size_t bytes) noexcept {
  pool& memory = thePool();
  if (bytes > largestBlock) {
    const std::size_t mapped = largeBytes(bytes);
    {
      const std::lock_guard lock(memory.mutex);
      if (memory.spare + mapped <= spareBytes) {  // kept for the next connection
        memory.largeSpares[memory.largeSparesKept++] = {block, bytes, mapped};
        memory.spare += mapped;
        ASAN_POISON_MEMORY_REGION(block, mapped);
        return;
      }
      memory.held -= mapped;
    }
    ASAN_UNPOISON_MEMORY_REGION(block, mapped);  // a block once kept is poisoned past its bytes
    platform::freePageRun(block, bytes);
    return;
  }
  auto& to = *reinterpret_cast<run*>(reinterpret_cast<std::uintptr_t>(block) & ~(runBytes - 1));
  const std::lock_guard lock(memory.mutex);
  sizeClass& size = memory.classes[classIndex(to.blockBytes)];
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
  *static_cast<void**>(block) = to.freed;
  to.freed = block;
  ASAN_POISON_MEMORY_REGION(block, to.blockBytes);
  if (to.used-- == to.capacity()) size.withRoom.push_back(&to);
  if (to.used > 0) return;
  if (memory.spare + runBytes <= spareBytes) {
    memory.spare += runBytes;  // kept for the next connection
    return;
  }
  std::erase(size.withRoom, &to);
  ASAN_UNPOISON_MEMORY_REGION(&to, runBytes);  // the pages may come back as anything
  platform::freePageRun(&to, runBytes);
  memory.held -= runBytes;
}

void releaseConnectionSpares() {
  pool& memory = thePool();
  std::array<largeBlock, largeSpareCount> going;  // every spare takes a run or more
  std::size_t count = 0;
  {
    const std::lock_guard lock(memory.mutex);
    for (sizeClass& size : memory.classes) {
      std::erase_if(size.withRoom, [&](run* empty) {
        if (empty->used > 0) return false;
        going[count++] = {empty, runBytes, runBytes};
        return true;
      });
    }
    for (std::size_t i = 0; i < memory.largeSparesKept; ++i) going[count++] = memory.largeSpares[i];
    memory.largeSparesKept = 0;
    for (std::size_t i = 0; i < count; ++i) memory.held -= going[i].mapped;
    memory.spare = 0;
  }
  // The system calls outside the lock, which the serving threads take for every connection.
  for (std::size_t i = 0; i < count; ++i) {
    ASAN_UNPOISON_MEMORY_REGION(going[i].start, going[i].mapped);
    platform::freePageRun(going[i].start, going[i].bytes);
  }
}

std::size_t connectionMemoryHeld() {
  pool& memory = thePool();
  const std::lock_guard lock(memory.mutex);
  return memory.held;
}
