/*
 * Lends out a fixed number of numbered places, with one mutex over the counts, the hold times and
 * two queues of waiters. A request takes a free place at once or joins a queue, and a place given
 * back goes straight to a waiter or, with both queues empty, becomes free again. Waiters'
 * callbacks run with the mutex released, so they may call back into the gate. A separate watcher
 * reads the hold times and sleeps until its time is up, an entry wakes it or watching ends.
 */
#include "http/reading_gate.hpp"

#include <algorithm>
#include <new>
#include <utility>

readingGate::readingGate(unsigned places) : heldSince_(places, freePlace), free_(places) {}

readingGate::~readingGate() {
  for (queue* waiting : {&firsts_, &later_}) {
    while (!waiting->empty()) {
      readingWaiter& waiter = waiting->front();
      waiting->pop_front();
      waiter.given_(waiter, std::nullopt);
    }
  }
}

void readingGate::setPlaces(unsigned places) {
  std::lock_guard lock(mutex_);
  heldSince_.assign(places, freePlace);
  free_ = places;
}

// Needs the mutex held. It leaves free_ alone, since a place handed from one holder to the next
// was never free.
readingPlace readingGate::hold(readingPlace place, clock::time_point now) {
  heldSince_[place] = now;
  ++taken_;
  return place;
}

std::optional<readingPlace> readingGate::takeFree() {
  if (free_ == 0 || !firsts_.empty() || !later_.empty()) return std::nullopt;
  --free_;
  const auto at = std::find(heldSince_.begin(), heldSince_.end(), freePlace);
  return hold(static_cast<readingPlace>(at - heldSince_.begin()), clock::now());
}

std::optional<readingPlace> readingGate::tryEnter() {
  std::optional<readingPlace> place;
  bool wakeWatcher = false;
  {
    std::lock_guard lock(mutex_);
    place = takeFree();
    // The exchange lets only the first entry after the watcher dozes off pay for a notify; a
    // failed entry leaves the flag set.
    wakeWatcher = place && std::exchange(watcherIdle_, false);
  }
  if (wakeWatcher) watcherWake_.notify_one();
  return place;
}

std::optional<readingPlace> readingGate::enter(readingWaiter& waiter, reading which) {
  std::optional<readingPlace> place;
  bool wakeWatcher = false;
  {
    std::lock_guard lock(mutex_);
    place = takeFree();
    wakeWatcher = place && std::exchange(watcherIdle_, false);
    if (!place) {
      waiter.firstOfConnection_ = which == reading::firstOfConnection;
      (waiter.firstOfConnection_ ? firsts_ : later_).push_back(waiter);
    }
  }
  if (wakeWatcher) watcherWake_.notify_one();
  return place;
}

bool readingGate::withdraw(readingWaiter& waiter) {
  std::lock_guard lock(mutex_);
  if (!waiter.hook_.is_linked()) return false;
  (waiter.firstOfConnection_ ? firsts_ : later_).erase(queue::s_iterator_to(waiter));
  return true;
}

void readingGate::leave(readingPlace place) {
  readingWaiter* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (firsts_.empty() && later_.empty()) {
      heldSince_[place] = freePlace;
      ++free_;
      return;
    }
    // With both queues waiting and the flag false, places go first, later, first, later; if one
    // queue is empty, the other gets every place.
    lastWentToFirst_ = !firsts_.empty() && (later_.empty() || !lastWentToFirst_);
    auto& waiting = lastWentToFirst_ ? firsts_ : later_;
    next = &waiting.front();
    waiting.pop_front();
    hold(place, clock::now());
    ++handedOver_;
  }
  // Outside the lock: it may post, or take other locks.
  try {
    next->given_(*next, place);
  } catch (const std::bad_alloc&) {
    // No memory to resume the one it was handed to: the place goes on to the next, or back,
    // never lost.
    handOverReceived();
    // The failed waiter has left its queue already, so this call picks another one or frees the
    // place.
    leave(place);
  }
}

void readingGate::handOverReceived() {
  std::lock_guard lock(mutex_);
  --handedOver_;
}

unsigned readingGate::placesInReadings() {
  std::lock_guard lock(mutex_);
  // With 4 places, 1 free and 1 on its way to a waiter, 2 are in readings.
  return static_cast<unsigned>(heldSince_.size()) - free_ - handedOver_;
}

readingGate::holding readingGate::look(clock::time_point now) {
  std::lock_guard lock(mutex_);
  holding seen{.taken = taken_};
  for (const auto since : heldSince_) {
    if (since == freePlace) continue;
    seen.held = true;
    // A place taken after the caller read now gives a negative time, which the zero start value
    // hides.
    seen.longest = std::max(seen.longest, now - since);
  }
  return seen;
}

bool readingGate::sleepWatching(clock::duration upTo, bool wakeOnEntry, std::uint64_t taken) {
  std::unique_lock lock(mutex_);
  watcherIdle_ = wakeOnEntry;
  watcherWake_.wait_for(lock, upTo,
                        [&] { return watchEnded_ || (wakeOnEntry && taken_ != taken); });
  watcherIdle_ = false;
  return !watchEnded_;
}

void readingGate::endWatching() {
  {
    std::lock_guard lock(mutex_);
    watchEnded_ = true;
  }
  watcherWake_.notify_all();
}
