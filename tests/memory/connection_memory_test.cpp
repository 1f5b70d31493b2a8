#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "memory/memory_policy.hpp"

namespace {

struct heldBlock {
  std::byte* start;
  std::size_t bytes;
  std::byte mark;
};

heldBlock take(std::size_t bytes, int mark) {
  auto* start = static_cast<std::byte*>(allocateConnectionMemory(bytes));
  std::memset(start, mark, bytes);
  return {start, bytes, static_cast<std::byte>(mark)};
}

bool intact(const heldBlock& block) {
  return std::all_of(block.start, block.start + block.bytes,
                     [&](std::byte b) { return b == block.mark; });
}

void give(const heldBlock& block) {
  freeConnectionMemory(block.start, block.bytes);
}

}  // namespace

// Blocks of each size class, of its edges and of large sizes, held together: none overlaps
// another (each keeps the bytes written into it) and each is aligned for any object.
TEST(ConnectionMemory, BlocksOfEverySizeStayWholeWhileHeld) {
  const std::size_t sizes[] = {1, 255, 256, 257, 800, 1024, 4095, 4096, 4097, 32768, 32769, 70000};
  std::vector<heldBlock> held;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t bytes : sizes)
      held.push_back(take(bytes, static_cast<int>(held.size() % 251)));
  }
  for (const auto& block : held) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.start) % alignof(std::max_align_t), 0u);
    EXPECT_TRUE(intact(block)) << block.bytes << " bytes";
  }
  // Freed and taken again in another order, the blocks still never overlap.
  for (std::size_t i = 0; i < held.size(); i += 2) give(held[i]);
  for (std::size_t i = 0; i < held.size(); i += 2) {
    held[i] = take(held[i].bytes, static_cast<int>(i % 251));
  }
  for (const auto& block : held) EXPECT_TRUE(intact(block)) << block.bytes << " bytes";
  for (const auto& block : held) give(block);
}

// What a crowd of connections took goes back to the system once they have gone, whatever the
// order they leave in, but for the spares kept for the next clients, which go back when asked.
// A client that opens and closes connections one after another then takes nothing more, and
// connections that each need a block of their own, one after another, get the same one.
TEST(ConnectionMemory, PagesGoBackWhenACrowdLeaves) {
  const std::size_t before = connectionMemoryHeld();
  std::vector<heldBlock> crowd;
  for (int i = 0; i < 3000; ++i) {
    for (std::size_t bytes : {1000, 4096, 300}) crowd.push_back(take(bytes, i % 251));
  }
  crowd.push_back(take(60 * 1024, 7));
  // Spares left by an earlier test may hold a few of the blocks.
  EXPECT_GE(connectionMemoryHeld() - before, 3000u * (1024 + 4096 + 512) * 9 / 10);
  // Every third connection leaves first, then the others from the last.
  for (std::size_t i = 0; i < crowd.size(); i += 3) give(crowd[i]);
  for (std::size_t i = crowd.size(); i-- > 0;) {
    if (i % 3 != 0) give(crowd[i]);
  }
  EXPECT_LE(connectionMemoryHeld(), before + connectionSpareBytes);
  releaseConnectionSpares();
  EXPECT_LE(connectionMemoryHeld(), before);

  const auto churn = [] {
    const auto session = take(1000, 1);
    const auto buffer = take(4096, 2);
    const auto longRequest = take(68 * 1024, 3);
    give(longRequest);
    give(buffer);
    give(session);
    return longRequest.start;
  };
  const std::byte* first = churn();
  const std::size_t settled = connectionMemoryHeld();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(churn(), first);
  EXPECT_EQ(connectionMemoryHeld(), settled);
  releaseConnectionSpares();
}

// Connections open and close on every serving thread at once.
TEST(ConnectionMemory, ThreadsTakeAndGiveAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> broken(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &broken] {
      std::vector<heldBlock> held;
      for (int i = 0; i < 20000; ++i) {
        const std::size_t bytes = std::size_t{64} << ((i * 7 + t) % 10);
        held.push_back(take(bytes, (t * 50 + i) % 251));
        if (held.size() > 50) {
          const std::size_t leaving = static_cast<std::size_t>(i * 13) % held.size();
          if (!intact(held[leaving])) ++broken[t];
          give(held[leaving]);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(leaving));
        }
      }
      for (const auto& block : held) {
        if (!intact(block)) ++broken[t];
        give(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(broken, std::vector<int>(4, 0));
}
