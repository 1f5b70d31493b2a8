/*
 * Pairs a stop request with a stop function under one mutex, so whichever arrives second triggers
 * the call.
 */
#include "app/stop_control.hpp"

bool stopControl::requestStop() {
  std::lock_guard lock(mutex_);
  // A repeated request ends here without calling stop_ again.
  if (requested_) return false;
  requested_ = true;
  if (stop_) stop_();
  return true;
}

bool stopControl::serverReady(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  stop_ = std::move(stop);
  if (!requested_) return true;
  if (stop_) stop_();
  return false;
}

void stopControl::serverGone() {
  std::lock_guard lock(mutex_);
  stop_ = nullptr;
}

bool stopControl::stopRequested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}
