// The request bytes all connections hold together, beyond what each keeps while idle.

#include <atomic>

#include "memory/memory_policy.hpp"

namespace {

std::atomic<std::size_t> held{0};

std::size_t beyondIdle(std::size_t bytes) {
  return bytes > idleBufferBytes ? bytes - idleBufferBytes : 0;
}

}  // namespace

bool countRequestBuffer(std::size_t before, std::size_t after) noexcept {
  const std::size_t was = beyondIdle(before);
  const std::size_t now = beyondIdle(after);
  // Nearly every call: a buffer within its idle size, or unchanged. No shared write then.
  if (now == was) return true;
  if (now < was) {
    held.fetch_sub(was - now, std::memory_order_relaxed);
    return true;
  }
  return held.fetch_add(now - was, std::memory_order_relaxed) + (now - was) <= requestBytesBudget;
}

std::size_t requestBytesHeld() noexcept {
  return held.load(std::memory_order_relaxed);
}
