#include "http/reading_gate.hpp"

#include <new>

void readingGate::setPlaces(unsigned places) {
  std::lock_guard lock(mutex_);
  free_ = places;
}

bool readingGate::tryEnter() {
  std::lock_guard lock(mutex_);
  if (free_ == 0 || !firsts_.empty() || !later_.empty()) return false;
  --free_;
  return true;
}

bool readingGate::enterOrQueue(std::function<void()> resume, reading which) {
  std::lock_guard lock(mutex_);
  if (free_ > 0 && firsts_.empty() && later_.empty()) {
    --free_;
    return true;
  }
  (which == reading::firstOfConnection ? firsts_ : later_).push_back(std::move(resume));
  return false;
}

void readingGate::leave() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (firsts_.empty() && later_.empty()) {
      ++free_;
      return;
    }
    lastWentToFirst_ = !firsts_.empty() && (later_.empty() || !lastWentToFirst_);
    auto& queue = lastWentToFirst_ ? firsts_ : later_;
    next = std::move(queue.front());
    queue.pop_front();
  }
  // Outside the lock: it may post, or take other locks.
  try {
    next();
  } catch (const std::bad_alloc&) {
    // No memory to resume the one it was handed to: the place goes on to the next, or back,
    // never lost.
    leave();
  }
}
