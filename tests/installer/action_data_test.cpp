// What the installer's immediate action hands its deferred actions.

#include "installer/action_data.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace installer;

TEST(ActionData, FieldsRoundTrip) {
  const actionFields fields = {{"path", "C:\\ProgramData\\brellan-agent\\config.json"},
                               {"existed", "1"},
                               {"content", ""},
                               {"remote", "192.0.2.0/24,LocalSubnet"},
                               {"equals", "a=b=c"}};
  // One field name or value per awkward case: backslashes, an empty value, commas, and further
  // equals signs in a value. "a=b=c" comes back whole only if the first equals sign alone ends the
  // name.
  const std::string packed = packFields(fields);
  EXPECT_EQ(packed.find('\r'), std::string::npos);
  const auto unpacked = unpackFields(packed);
  ASSERT_EQ(unpacked.size(), fields.size());
  for (const auto& [name, value] : fields) EXPECT_EQ(unpacked.at(name), value) << name;
  EXPECT_TRUE(unpackFields("").empty());
  // A line without an equals sign is dropped and does not spoil the lines after it, so one field
  // remains.
  EXPECT_EQ(unpackFields("no equals sign\nrestart=1").size(), 1u);
  // When a name is repeated, the later value wins.
  EXPECT_EQ(unpackFields("a=1\na=2").at("a"), "2");
}

TEST(ActionData, HexRoundTripsEveryByte) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  const std::string hex = toHex(bytes);
  // Two digits for each of 256 bytes make 512, so offset 504 starts the last four bytes, 252 to
  // 255.
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(fromHex(hex), bytes);
  EXPECT_EQ(fromHex("7B0D0a7d"), "{\r\n}");
  EXPECT_EQ(fromHex(""), "");
  // Odd lengths, letters past f and a leading space are all refused.
  for (const char* bad : {"a", "abc", "zz", "0g", " 00"}) EXPECT_FALSE(fromHex(bad)) << bad;
}

}  // namespace
