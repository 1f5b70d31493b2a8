#include "http/idle_registry.hpp"

#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "http/session.hpp"

void idleRegistry::add(idleEntry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.hook_.is_linked()) return;
  entry.asked_ = false;
  waiting_.push_back(entry);
}

void idleRegistry::remove(idleEntry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.hook_.is_linked()) waiting_.erase(waiting_.iterator_to(entry));
}

void idleRegistry::askAgainLater(idleEntry& entry) {
  std::lock_guard lock(mutex_);
  entry.asked_ = false;
}

std::size_t idleRegistry::closeOldest(std::size_t count) {
  std::vector<std::shared_ptr<httpSession>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (auto entry = waiting_.begin(); entry != waiting_.end() && chosen.size() < count; ++entry) {
      if (entry->asked_) continue;
      // A connection whose last owner is gone is being destroyed and unlists itself once it can
      // take the mutex: it is left alone.
      auto connection = entry->owner_.weak_from_this().lock();
      if (!connection) continue;
      // It stays listed until its pending read ends, so that it is never asked twice meanwhile.
      entry->asked_ = true;
      chosen.push_back(std::move(connection));
    }
  }
  for (auto& connection : chosen) {
    auto executor = connection->executor();
    boost::asio::post(executor,
                      [connection = std::move(connection)] { connection->closeIfIdle(); });
  }
  return chosen.size();
}
