#include "http/connection_registry.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "http/session.hpp"
#include "system/process.hpp"

namespace {

// Connections counted as many: below this, what they held is not worth giving back. Memory is
// given back at each fall to a quarter, so that what the last of a crowd held goes back too.
constexpr std::size_t manyConnections = 64;

}  // namespace

void connectionRegistry::progressed(connectionEntry& entry, clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (entry.hook_.is_linked()) listed_.erase(listed_.iterator_to(entry));
  entry.progressAt_ = now;
  entry.asked_ = false;
  listed_.push_back(entry);
  peak_ = std::max(peak_, listed_.size());
}

void connectionRegistry::remove(connectionEntry& entry) {
  bool giveBack = false;
  {
    std::lock_guard lock(mutex_);
    if (!entry.hook_.is_linked()) return;
    listed_.erase(listed_.iterator_to(entry));
    if (peak_ >= manyConnections && listed_.size() * 4 <= peak_) {
      peak_ = listed_.size();
      giveBack = true;
    }
  }
  // Once per fall from a peak: the heap keeps what the crowd's buffers freed otherwise.
  if (giveBack) platform::releaseFreeMemory();
}

void connectionRegistry::askAgainLater(connectionEntry& entry) {
  std::lock_guard lock(mutex_);
  entry.asked_ = false;
}

std::optional<connectionRegistry::clock::time_point> connectionRegistry::nextStall(
    clock::duration quiet) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : listed_) {
    if (!entry.asked_) return entry.progressAt_ + quiet;
  }
  return std::nullopt;
}

std::size_t connectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return listed_.size();
}

std::size_t connectionRegistry::closeStalled(std::size_t count, clock::time_point now,
                                             clock::duration quiet) {
  std::vector<std::shared_ptr<httpSession>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (auto entry = listed_.begin(); entry != listed_.end() && chosen.size() < count; ++entry) {
      // The rest made progress later still.
      if (now - entry->progressAt_ < quiet) break;
      if (entry->asked_) continue;
      // A connection whose last owner is gone is being destroyed and unlists itself once it can
      // take the mutex: it is left alone.
      auto connection = entry->owner_.weak_from_this().lock();
      if (!connection) continue;
      // It stays listed until it closes, so that it is never asked twice meanwhile.
      entry->asked_ = true;
      chosen.push_back(std::move(connection));
    }
  }
  for (auto& connection : chosen) {
    auto executor = connection->executor();
    boost::asio::post(executor,
                      [connection = std::move(connection)] { connection->closeForRoom(); });
  }
  return chosen.size();
}
