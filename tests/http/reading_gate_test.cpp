#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/reading_gate.hpp"

// Two places: the third comes in only when one is left, the fourth after it, in the order they
// came; nobody jumps the queue while someone waits, and a place given back with nobody waiting
// is free again.
TEST(ReadingGate, PlacesAreHandedOverInTheOrderRequestsCame) {
  readingGate gate(2);
  std::vector<std::string> resumed;
  EXPECT_TRUE(gate.tryEnter());
  EXPECT_TRUE(gate.enterOrQueue([&] { resumed.push_back("never"); }));
  EXPECT_FALSE(gate.tryEnter());
  EXPECT_FALSE(gate.enterOrQueue([&] { resumed.push_back("third"); }));
  EXPECT_FALSE(gate.enterOrQueue([&] { resumed.push_back("fourth"); }));

  gate.leave();  // handed to the third, which now holds it
  EXPECT_EQ(resumed, std::vector<std::string>{"third"});
  EXPECT_FALSE(gate.tryEnter());  // the fourth still waits: no place for a newcomer
  gate.leave();
  EXPECT_EQ(resumed, (std::vector<std::string>{"third", "fourth"}));

  gate.leave();
  gate.leave();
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
  const auto queue = [&](std::string name, reading which) {
    EXPECT_FALSE(gate.enterOrQueue([&resumed, name] { resumed.push_back(name); }, which));
  };
  EXPECT_TRUE(gate.tryEnter());
  queue("later 1", reading::later);
  queue("later 2", reading::later);
  queue("first 1", reading::firstOfConnection);
  queue("first 2", reading::firstOfConnection);
  queue("later 3", reading::later);
  for (int i = 0; i < 5; ++i) gate.leave();
  EXPECT_EQ(resumed,
            (std::vector<std::string>{"first 1", "later 1", "first 2", "later 2", "later 3"}));
  gate.leave();
  EXPECT_TRUE(gate.tryEnter());
}
