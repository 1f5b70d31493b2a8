/*
 * Pins down the exact text appendStatsJSON writes for a Stats record: key order, number forms,
 * string escapes and the single closing newline. The tests build a record, pass it to the writer,
 * mostly through json, which starts from an empty string, and compare the whole text or look for
 * one key with its value. Expected texts are written out by hand or put together from repeated
 * pieces, so they do not lean on the writer under test.
 */
#include "health/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string json(const Stats& stats) {
  std::string out;
  appendStatsJSON(out, stats);
  return out;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

Stats fullReport() {
  Stats s;
  s.TimeNow = "2026-03-01T12:34:56Z";
  s.Platform = "windows/amd64";
  // In order: total seconds, days, hours, minutes, seconds and the text. The parts agree here, 14
  // * 86400 + 6 * 3600 + 56 * 60 + 7 = 1234567, but the writer prints each as given; another test
  // passes parts that do not add up.
  s.Uptime = {1234567, 14, 6, 56, 7, "14 days, 6 hours, 56 minutes, 7 seconds"};
  s.Disk = {476, 301, 63};
  s.Memory = {31, 17.4, 56};
  s.CPU = {12};
  return s;
}

// A record whose only non-zero parts are the given texts and used_gb.
Stats reportWith(std::string timeNow, std::string platform, std::string total, double usedGB) {
  Stats s;
  s.TimeNow = std::move(timeNow);
  s.Platform = std::move(platform);
  s.Uptime.Total = std::move(total);
  s.Memory.UsedGB = usedGB;
  return s;
}

TEST(StatsJSON, FullReport) {
  EXPECT_EQ(json(fullReport()),
            R"({"time_now":"2026-03-01T12:34:56Z","platform":"windows/amd64",)"
            R"("uptime":{"total_seconds":1234567,"days":14,"hours":6,"minutes":56,"seconds":7,)"
            R"("total":"14 days, 6 hours, 56 minutes, 7 seconds"},)"
            R"("disk":{"size":476,"used":301,"used_percent":63},)"
            R"("memory":{"size_gb":31,"used_gb":17.4,"used_percent":56},)"
            R"("cpu":{"used_percent":12}})"
            "\n");
}

// Empty texts and zeros are written out, so a reader finds the same keys as in a full report.
TEST(StatsJSON, AllZeroReportKeepsEveryKey) {
  EXPECT_EQ(json(Stats{}),
            R"({"time_now":"","platform":"",)"
            R"("uptime":{"total_seconds":0,"days":0,"hours":0,"minutes":0,"seconds":0,"total":""},)"
            R"("disk":{"size":0,"used":0,"used_percent":0},)"
            R"("memory":{"size_gb":0,"used_gb":0,"used_percent":0},)"
            R"("cpu":{"used_percent":0}})"
            "\n");
}

TEST(StatsJSON, AppendsToWhatIsThereAndEndsWithOneNewline) {
  std::string out = "HTTP body: ";
  appendStatsJSON(out, fullReport());
  ASSERT_TRUE(out.starts_with("HTTP body: {\"time_now\""));
  // The first newline is also the last byte, so there is exactly one.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_TRUE(out.ends_with("}}\n"));

  // Integers of any size, negative ones included, stay plain decimal.
  Stats s;
  // The two ends of the 64-bit range. The texts searched for include the closing comma, so missing
  // or extra digits at the end would not match, and the quote after used keeps used_gb and
  // used_percent out.
  s.Uptime.TotalSeconds = std::numeric_limits<std::int64_t>::max();
  s.Disk.Used = std::numeric_limits<std::int64_t>::min();
  const std::string text = json(s);
  EXPECT_NE(text.find(R"("total_seconds":9223372036854775807,)"), std::string::npos);
  EXPECT_NE(text.find(R"("used":-9223372036854775808,)"), std::string::npos);
}

// The longest report there can be: every string made of bytes that each become "\ufffd", and
// every number at the ends of its range, the longest texts of a double among them.
TEST(StatsJSON, LongestValuesAreWrittenWhole) {
  // None of these bytes starts a UTF-8 sequence, whatever follows it.
  const std::string notUtf8 = "\x80\xBF\xC0\xC1\xF5\xFF";
  // Expected text for a string of that many invalid bytes: each becomes six characters, so 600
  // bytes give 3600 between the quotes.
  const auto escaped = [](std::size_t bytes) { return "\"" + repeated("\\ufffd", bytes) + "\""; };
  struct integerCase {
    std::int64_t value;
    std::string text;
  };
  const std::vector<integerCase> integers = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  struct doubleCase {
    double value;
    std::string text;
  };
  // The expected form is plain from 1e-6 up to just under 1e21 and has an exponent outside that.
  // The first row has 25 characters, one more than the 24 of lowest(), so room reckoned from the
  // exponent form alone would be too small.
  const std::vector<doubleCase> doubles = {
      // Seventeen significant digits at the small end of the plain form: the longest text.
      {-1.2345678901234567e-6, "-0.0000012345678901234567"},
      {std::nextafter(-1e21, 0.0), "-999999999999999868928"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& i : integers) {
    for (const auto& d : doubles) {
      Stats s;
      // Six bytes times 100, 200 and 300 give 600, 1200 and 1800 escapes. The lengths differ, so
      // texts swapped between fields would show.
      s.TimeNow = repeated(notUtf8, 100);
      s.Platform = repeated(notUtf8, 200);
      s.Uptime = {i.value, i.value, i.value, i.value, i.value, repeated(notUtf8, 300)};
      s.Disk = {i.value, i.value, i.value};
      s.Memory = {i.value, d.value, i.value};
      s.CPU = {i.value};
      const std::string& n = i.text;
      const std::string want =
          "{\"time_now\":" + escaped(600) + ",\"platform\":" + escaped(1200) +
          ",\"uptime\":{\"total_seconds\":" + n + ",\"days\":" + n + ",\"hours\":" + n +
          ",\"minutes\":" + n + ",\"seconds\":" + n + ",\"total\":" + escaped(1800) +
          "},\"disk\":{\"size\":" + n + ",\"used\":" + n + ",\"used_percent\":" + n +
          "},\"memory\":{\"size_gb\":" + n + ",\"used_gb\":" + d.text + ",\"used_percent\":" + n +
          "},\"cpu\":{\"used_percent\":" + n + "}}\n";
      EXPECT_EQ(json(s), want) << i.text << ", used_gb " << d.text;
    }
  }
}

// Shortest means the fewest digits that still read back as the same double: 0.1, not
// 0.10000000000000001. The rows at 1e20 and 1e21, and at 1e-6 and 1e-7, stand on either side of
// the change to an exponent.
TEST(StatsJSON, UsedGBIsTheShortestPlainDecimal) {
  struct testCase {
    double value;
    const char* text;
  };
  const std::vector<testCase> cases = {
      {8, "8"},
      {7.2, "7.2"},
      {0.1, "0.1"},
      {0, "0"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {-2.5, "-2.5"},
      // JSON has no NaN or infinity.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // The comma after the number keeps a longer one from matching: 8 is not found in 8.5.
    const std::string want = std::string(R"("used_gb":)") + c.text + ",";
    EXPECT_NE(json(reportWith("", "", "", c.value)).find(want), std::string::npos)
        << "want " << want << " in " << json(reportWith("", "", "", c.value));
  }
}

TEST(StatsJSON, TextsAreEscaped) {
  struct testCase {
    const char* name;
    std::string text;
    std::string escaped;
  };
  const std::vector<testCase> cases = {
      {"plain", "windows/amd64", R"("windows/amd64")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html", "<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"UTF-8 kept", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"cut-off sequence", "a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"bad lead byte", "\xFF", R"("\ufffd")"},
      // Six characters for every byte, in all three texts: the most the report can grow by.
      {"long and all escaped", std::string(2000, '\xFF'), "\"" + repeated("\\ufffd", 2000) + "\""},
  };
  for (const auto& c : cases) {
    const std::string text = json(reportWith(c.text, c.text, c.text, 0));
    const std::string escaped = c.escaped;
    EXPECT_TRUE(text.starts_with("{\"time_now\":" + escaped + ",\"platform\":" + escaped + ","))
        << c.name << ": " << text;
    // The total is the last key of uptime, hence the brace right after it.
    EXPECT_NE(text.find("\"total\":" + escaped + "}"), std::string::npos) << c.name << ": " << text;
    // A newline inside a text must come out as an escape; written raw, it would be found before
    // the last byte.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << c.name;
  }
}

}  // namespace
