#include "http/connection_registry.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "http/session.hpp"
#include "memory/memory_policy.hpp"

void connectionRegistry::stand(connectionEntry& entry, standing where, clock::time_point since) {
  std::lock_guard lock(mutex_);
  if (entry.hook_.is_linked()) {
    (entry.inRequest_ ? inRequest_ : answered_).erase(list::s_iterator_to(entry));
  } else {
    connectionOpened();
  }
  entry.since_ = since;
  entry.inRequest_ = where == standing::inRequest;
  entry.asked_ = false;
  list& listed = entry.inRequest_ ? inRequest_ : answered_;
  // Calls from different threads may come a moment out of the order of their times.
  auto at = listed.end();
  while (at != listed.begin() && std::prev(at)->since_ > since) --at;
  listed.insert(at, entry);
}

void connectionRegistry::remove(connectionEntry& entry) {
  {
    std::lock_guard lock(mutex_);
    if (!entry.hook_.is_linked()) return;
    (entry.inRequest_ ? inRequest_ : answered_).erase(list::s_iterator_to(entry));
  }
  connectionClosed();
}

void connectionRegistry::askAgainLater(connectionEntry& entry) {
  std::lock_guard lock(mutex_);
  entry.asked_ = false;
}

std::optional<connectionRegistry::clock::time_point> connectionRegistry::nextStall(
    clock::duration quiet, clock::duration keepAliveGrace) const {
  std::lock_guard lock(mutex_);
  const auto firstUnasked = [](const list& listed) -> const connectionEntry* {
    for (const auto& entry : listed) {
      if (!entry.asked_) return &entry;
    }
    return nullptr;
  };
  const connectionEntry* request = firstUnasked(inRequest_);
  const connectionEntry* idle = firstUnasked(answered_);
  if (!request) return idle ? std::optional(idle->since_ + quiet) : std::nullopt;
  // A recently answered connection waits for the requests in progress.
  auto next = request->since_ + quiet;
  if (idle && idle->since_ + keepAliveGrace < next) next = idle->since_ + keepAliveGrace;
  return next;
}

std::size_t connectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return inRequest_.size() + answered_.size();
}

std::size_t connectionRegistry::closeStalled(std::size_t count, clock::time_point now,
                                             clock::duration quiet,
                                             clock::duration keepAliveGrace) {
  std::vector<std::shared_ptr<httpSession>> chosen;
  // Asks the entry unless it was asked already or is being destroyed (its last owner is gone:
  // it unlists itself once it can take the mutex). It stays listed until it closes, so that
  // it is never asked twice meanwhile.
  const auto ask = [&](connectionEntry& entry) {
    if (entry.asked_) return;
    auto connection = entry.owner_.weak_from_this().lock();
    if (!connection) return;
    entry.asked_ = true;
    chosen.push_back(std::move(connection));
  };
  {
    std::lock_guard lock(mutex_);
    // Requests in progress for the quiet time, and connections answered longer ago than a
    // keep-alive client polls, the longest first.
    auto request = inRequest_.begin();
    auto idle = answered_.begin();
    while (chosen.size() < count) {
      const bool requestDue = request != inRequest_.end() && now - request->since_ >= quiet;
      const bool idleDue = idle != answered_.end() && now - idle->since_ >= keepAliveGrace;
      if (!requestDue && !idleDue) break;
      if (requestDue && (!idleDue || request->since_ <= idle->since_)) {
        ask(*request++);
      } else {
        ask(*idle++);
      }
    }
    // Then keep-alive connections answered more recently, the least recent first.
    // Then, while no request is in progress at all (a younger one is closed once it has lasted
    // the quiet time), keep-alive connections answered more recently, the least recent first.
    const bool requestsLeft =
        std::any_of(request, inRequest_.end(), [](const connectionEntry& e) { return !e.asked_; });
    for (; !requestsLeft && idle != answered_.end() && chosen.size() < count; ++idle) {
      if (now - idle->since_ < quiet) break;  // the rest were answered later still
      ask(*idle);
    }
  }
  for (auto& connection : chosen) {
    auto executor = connection->executor();
    boost::asio::post(executor,
                      [connection = std::move(connection)] { connection->closeForRoom(); });
  }
  return chosen.size();
}

namespace {

std::atomic<std::uint64_t> closedForRoom{0};

}  // namespace

std::uint64_t connectionsClosedForRoom() {
  return closedForRoom.load(std::memory_order_relaxed);
}

void countClosedForRoom() {
  closedForRoom.fetch_add(1, std::memory_order_relaxed);
}
