// The /metrics page: its families and units, a failed reading's figures left out, the counts.

#include "health/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Renders the metrics page from fixed readings and counts, then checks its text line by line. Each
// test starts from the same successful set of readings and changes only what it is about: the
// counts, one failed reading or the version label. Sizes are given in whole GiB, so the expected
// byte figures are exact.
scrapeReadings allRead() {
  UptimeInfo uptime;
  uptime.TotalSeconds = 1125;
  return {uptime, memoryFigures{8ull << 30, 3ull << 30, 37}, diskFigures{250ull << 30, 17ull << 30},
          12};
}

// Matches a whole line, so an expected "total 3" is not satisfied by "total 30". The leading
// newline means the page's first line can never match; the test checks that one with starts_with.
bool has(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsPage, FiguresInBaseUnits) {
  agentCounts counts;
  counts.reportsOk = 5;
  // Index 1 is the memory reading, as the expected failures line below shows.
  counts.readingFailures[1] = 2;
  counts.closedForRoom = 3;
  const std::string page = metricsText(allRead(), counts, "1.0.230", "windows/amd64");
  EXPECT_TRUE(page.starts_with("# HELP brellan_agent_build_info "));
  for (const std::string line : {
           R"(brellan_agent_build_info{version="1.0.230",platform="windows/amd64"} 1)",
           R"(brellan_agent_reading_success{reading="disk"} 1)",
           "brellan_agent_uptime_seconds 1125",
           "brellan_agent_memory_size_bytes 8589934592",
           "brellan_agent_memory_used_bytes 3221225472",
           "brellan_agent_memory_load_ratio 0.37",
           "brellan_agent_disk_size_bytes 268435456000",
           "brellan_agent_disk_used_bytes 18253611008",
           "brellan_agent_cpu_busy_ratio 0.12",
           "# TYPE brellan_agent_reports_total counter",
           R"(brellan_agent_reports_total{status="200"} 5)",
           R"(brellan_agent_reports_total{status="503"} 0)",
           R"(brellan_agent_reading_failures_total{reading="memory"} 2)",
           "brellan_agent_connections_closed_for_room_total 3",
           "brellan_agent_log_lines_dropped_total 0",
       }) {
    EXPECT_TRUE(has(page, line)) << line << "\n" << page;
  }
  EXPECT_TRUE(page.ends_with("\n"));
}

TEST(MetricsPage, AFailedReadingIsLeftOutAndSaidSo) {
  scrapeReadings readings = allRead();
  // Replaces the figures with an error, leaving the other readings good.
  readings.memory = fail("GlobalMemoryStatusEx failed");
  const std::string page = metricsText(readings, {}, "1.0.230", "linux/amd64");
  EXPECT_TRUE(has(page, R"(brellan_agent_reading_success{reading="memory"} 0)"));
  EXPECT_TRUE(has(page, R"(brellan_agent_reading_success{reading="disk"} 1)"));
  // Searching for the bare prefix also catches HELP and TYPE lines of the memory families, not
  // just their samples.
  EXPECT_EQ(page.find("brellan_agent_memory_"), std::string::npos) << page;
  EXPECT_TRUE(has(page, "brellan_agent_disk_used_bytes 18253611008"));
}

TEST(MetricsPage, LabelValuesAreEscaped) {
  // The version is four characters: 1, a quote, a backslash and a newline. The raw string below
  // expects the last three as two-character escapes; an unescaped newline would split the sample
  // line.
  const std::string page = metricsText(allRead(), {}, "1\"\\\n", "p");
  EXPECT_TRUE(has(page, R"(brellan_agent_build_info{version="1\"\\\n",platform="p"} 1)")) << page;
}

}  // namespace
