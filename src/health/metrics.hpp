#pragma once

// /metrics, served only when config.json says "metrics": "on": the report's figures in the
// Prometheus text format (version 0.0.4), in base units, read afresh for every scrape by the same
// readings as a report, beside the build and the agent's own counts. A failed reading leaves its
// figures out of that page, says so in brellan_agent_reading_success, and is counted; the page
// itself is always 200.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "health/cpu_sampler.hpp"
#include "health/readings.hpp"
#include "health/report.hpp"
#include "http/routing.hpp"
#include "system/operations.hpp"

inline constexpr std::string_view metricsPath = "/metrics";
inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The readings a report and a scrape take, in the order a report takes them.
enum class reading { uptime, memory, disk };
inline constexpr reading allReadings[] = {reading::uptime, reading::memory, reading::disk};
std::string_view readingName(reading r);

// The agent's own counts since it started: reports answered by status, and readings that failed
// (in reports and scrapes alike). Any thread may count; the counts are atomic.
void countReport(bool answered);
void countReadingFailure(reading r);

struct agentCounts {
  std::uint64_t reportsOk = 0;            // answered 200
  std::uint64_t reportsFailed = 0;        // answered 503
  std::uint64_t readingFailures[3] = {};  // by reading, in allReadings' order
  std::uint64_t closedForRoom = 0;
  std::uint64_t logLinesDropped = 0;
};
agentCounts countsNow();

// One scrape's readings.
struct scrapeReadings {
  Result<UptimeInfo> uptime;
  Result<memoryFigures> memory;
  Result<diskFigures> disk;
  std::int64_t cpuPercent = 0;
};

// The page for these readings and counts.
std::string metricsText(const scrapeReadings& readings, const agentCounts& counts,
                        std::string_view version, std::string_view platform);

// Answers a scrape: reads the host, counts and logs a failed reading, writes the page.
void metricsHandler(systemOperations& ops, const cpuSampler& sampler, httpResponse& response);

// Registers metricsHandler under "/metrics", a route that reads the host as the report's does.
void registerMetrics(routeTable& routes, systemOperations& ops, const cpuSampler& sampler);
