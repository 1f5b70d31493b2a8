#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/reading_gate.hpp"

using namespace std::chrono_literals;

namespace {

// A waiter that notes, in the order they came, the places it was handed, under its name; one
// made to fail throws bad_alloc instead, as a hand-over with no memory for the resumption does.
struct namedWaiter : readingWaiter {
  namedWaiter(std::string name, std::vector<std::string>& resumed, bool failing = false)
      : readingWaiter(&given), name(std::move(name)), resumed(resumed), failing(failing) {}

  static void given(readingWaiter& waiter, std::optional<readingPlace> place) {
    auto& self = static_cast<namedWaiter&>(waiter);
    if (self.failing) throw std::bad_alloc();
    self.resumed.push_back(place ? self.name : self.name + " dropped");
    self.place = place;
  }

  std::string name;
  std::vector<std::string>& resumed;
  bool failing;
  std::optional<readingPlace> place;
};

}  // namespace

// Two places: the third comes in only when one is left, the fourth after it, in the order they
// came; nobody jumps the queue while someone waits, and a place given back with nobody waiting
// is free again.
TEST(ReadingGate, PlacesAreHandedOverInTheOrderRequestsCame) {
  readingGate gate(2);
  std::vector<std::string> resumed;
  namedWaiter second("never", resumed), third("third", resumed), fourth("fourth", resumed);
  const auto first = gate.tryEnter();
  ASSERT_TRUE(first);
  const auto secondPlace = gate.enter(second);
  ASSERT_TRUE(secondPlace);
  EXPECT_NE(*first, *secondPlace);
  EXPECT_FALSE(gate.tryEnter());
  EXPECT_FALSE(gate.enter(third));
  EXPECT_FALSE(gate.enter(fourth));

  gate.leave(*first);  // handed to the third, which now holds it
  EXPECT_EQ(resumed, std::vector<std::string>{"third"});
  EXPECT_EQ(third.place, first);
  EXPECT_FALSE(gate.tryEnter());  // the fourth still waits: no place for a newcomer
  gate.leave(*secondPlace);
  EXPECT_EQ(resumed, (std::vector<std::string>{"third", "fourth"}));
  EXPECT_EQ(fourth.place, secondPlace);

  gate.leave(*third.place);
  gate.leave(*fourth.place);
  EXPECT_TRUE(gate.tryEnter());
  EXPECT_TRUE(gate.tryEnter());
  EXPECT_FALSE(gate.tryEnter());
  EXPECT_EQ(resumed.size(), 2u);
}

// One place, held: later readings of pipelining connections wait, then first readings of new
// connections come; each goes before them, but every other place still goes to them, in order.
TEST(ReadingGate, AFirstReadingGoesBeforeLaterOnesEveryOtherPlace) {
  using reading = readingGate::reading;
  readingGate gate(1);
  std::vector<std::string> resumed;
  std::deque<namedWaiter> waiters;
  const auto queue = [&](std::string name, reading which) {
    EXPECT_FALSE(gate.enter(waiters.emplace_back(std::move(name), resumed), which));
  };
  auto place = gate.tryEnter();
  ASSERT_TRUE(place);
  queue("later 1", reading::later);
  queue("later 2", reading::later);
  queue("first 1", reading::firstOfConnection);
  queue("first 2", reading::firstOfConnection);
  queue("later 3", reading::later);
  for (int i = 0; i < 5; ++i) gate.leave(*place);  // the one place, passed on each time
  EXPECT_EQ(resumed,
            (std::vector<std::string>{"first 1", "later 1", "first 2", "later 2", "later 3"}));
  gate.leave(*place);
  EXPECT_TRUE(gate.tryEnter());
}

// A place is never lost: a hand-over that runs out of memory passes it on to the next; a waiter
// that closes leaves the queue and is handed nothing; and the waiters still queued when the gate
// goes are told, with no place.
TEST(ReadingGate, APlaceIsNeverLostToAFailedHandOverOrAWaiterThatLeft) {
  std::vector<std::string> resumed;
  namedWaiter failing("failing", resumed, true), gone("gone", resumed), next("next", resumed),
      last("last", resumed);
  {
    readingGate gate(1);
    const auto place = gate.tryEnter();
    ASSERT_TRUE(place);
    EXPECT_FALSE(gate.enter(failing));
    EXPECT_FALSE(gate.enter(gone));
    EXPECT_FALSE(gate.enter(next));
    EXPECT_FALSE(gate.enter(last));
    EXPECT_TRUE(gate.withdraw(gone));
    EXPECT_FALSE(gate.withdraw(gone));  // not queued any more

    gate.leave(*place);
    EXPECT_EQ(resumed, std::vector<std::string>{"next"});
    EXPECT_EQ(next.place, place);
    EXPECT_FALSE(gate.withdraw(next));  // a place is on its way to it already
  }
  EXPECT_EQ(resumed, (std::vector<std::string>{"next", "last dropped"}));
}

// What the server checks once serving has ended: a place handed to a waiter is on its way, not
// in a reading, until the waiter says it arrived; one taken and never given back stays counted.
TEST(ReadingGate, CountsThePlacesInReadingsApartFromThoseOnTheirWay) {
  std::vector<std::string> resumed;
  namedWaiter waiter("waiter", resumed), failing("failing", resumed, true);
  readingGate gate(2);
  const auto first = gate.tryEnter();
  const auto second = gate.tryEnter();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(gate.placesInReadings(), 2u);
  EXPECT_FALSE(gate.enter(failing));
  EXPECT_FALSE(gate.enter(waiter));
  gate.leave(*first);  // the failed hand-over passes it on to the waiter
  EXPECT_EQ(resumed, std::vector<std::string>{"waiter"});
  EXPECT_EQ(gate.placesInReadings(), 1u);  // on its way
  gate.handOverReceived();
  EXPECT_EQ(gate.placesInReadings(), 2u);
  gate.leave(*waiter.place);
  EXPECT_EQ(gate.placesInReadings(), 1u);  // the second, never given back
  gate.leave(*second);
  EXPECT_EQ(gate.placesInReadings(), 0u);
}

// What the standby sees: since when the longest-held place is held, whether any is, and how
// many were taken (a hand-over is a new taking, which starts its time again).
TEST(ReadingGate, TheStandbySeesHowLongThePlacesAreHeld) {
  using clock = readingGate::clock;
  readingGate gate(2);
  std::vector<std::string> resumed;
  namedWaiter third("third", resumed);
  EXPECT_FALSE(gate.look(clock::now()).held);
  const auto before = clock::now();
  const auto first = gate.tryEnter();
  const auto second = gate.tryEnter();
  ASSERT_TRUE(first && second);
  const auto held = gate.look(before + 1h);
  EXPECT_TRUE(held.held);
  EXPECT_GE(held.longest, 59min);
  EXPECT_LE(held.longest, 1h);
  EXPECT_EQ(held.taken, 2u);

  EXPECT_FALSE(gate.enter(third));
  const auto handedAt = clock::now();
  gate.leave(*first);
  gate.leave(*second);
  const auto handed = gate.look(handedAt + 1min);
  EXPECT_TRUE(handed.held);
  EXPECT_LE(handed.longest, 1min);
  EXPECT_EQ(handed.taken, 3u);
  gate.leave(*third.place);
  EXPECT_FALSE(gate.look(clock::now() + 1h).held);
}

// The standby's sleep: it lasts its time while nothing happens; with wakeOnEntry it ends as soon
// as a place is taken, also one taken before it began; it ends at once when watching has ended.
TEST(ReadingGate, TheStandbysSleepEndsAtAnEntryOrTheEnd) {
  using clock = readingGate::clock;
  readingGate gate(1);
  const auto taken = gate.look(clock::now()).taken;
  auto start = clock::now();
  EXPECT_TRUE(gate.sleepWatching(30ms, true, taken));
  EXPECT_GE(clock::now() - start, 30ms);

  // Taken while it sleeps, on another thread: it wakes.
  std::optional<readingPlace> place;
  std::thread entering([&] {
    std::this_thread::sleep_for(20ms);
    place = gate.tryEnter();
  });
  start = clock::now();
  EXPECT_TRUE(gate.sleepWatching(10s, true, taken));
  EXPECT_LT(clock::now() - start, 5s);
  entering.join();
  ASSERT_TRUE(place);
  gate.leave(*place);

  // Taken before it sleeps: it wakes at once.
  start = clock::now();
  EXPECT_TRUE(gate.sleepWatching(10s, true, taken));
  EXPECT_LT(clock::now() - start, 5s);

  gate.endWatching();
  start = clock::now();
  EXPECT_FALSE(gate.sleepWatching(10s, false, taken));
  EXPECT_LT(clock::now() - start, 5s);
}
