/*
 * Keeps process-wide counts of reports and failed readings, and renders them with fresh host
 * readings as a text page. A scrape enters at metricsHandler, which takes the readings, counts and
 * logs the failed ones, then snapshots the counts and hands both to metricsText, which builds the
 * page from its arguments and reads no counter itself. The report path adds to the same counters
 * through countReport and countReadingFailure, from whatever thread answers.
 */
#include "health/metrics.hpp"

#include <atomic>
#include <charconv>
#include <new>

#include "base/version.hpp"
#include "http/connection_registry.hpp"
#include "log/log.hpp"
#include "system/platform_tag.hpp"

namespace {

// Relaxed order is enough for these counters: each is a tally on its own, and no other data is
// published through it.
std::atomic<std::uint64_t> reportsOk{0};
std::atomic<std::uint64_t> reportsFailed{0};
// One slot per enumerator of reading. A new enumerator needs a longer array here and in
// agentCounts, and its own entry in metricsText's succeeded.
std::atomic<std::uint64_t> readingFailures[3]{};

std::size_t indexOf(reading r) {
  return static_cast<std::size_t>(r);
}

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale: 7 / 100.0 gives "0.07". That form takes at most 24 characters, so 32 bytes
// always hold it and the error code need not be looked at.
std::string number(double value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// A label value as the format takes it: backslash, quote and line feed escaped.
std::string labelValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Only the escape goes in here; the character itself follows at the end of the loop, so a"b
    // becomes a\"b. A line feed is replaced outright and must skip that last append.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// One metric family: its help, its type and its samples (each "name{labels} value" after the
// name).
struct family {
  // Borrowed, not owned: the string must outlive the family.
  std::string& out;

  // Called once per family, before its samples. The help text goes in unescaped, so it must hold
  // no line feed or backslash.
  void begin(std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // Labels arrive already joined and escaped; with none, the braces are left out too.
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
  }
  void gauge(std::string_view name, std::string_view help, std::string_view value) {
    begin(name, "gauge", help);
    sample(name, "", value);
  }
  void counter(std::string_view name, std::string_view help, std::uint64_t value) {
    begin(name, "counter", help);
    sample(name, "", std::to_string(value));
  }
};

}  // namespace

std::string_view readingName(reading r) {
  switch (r) {
    case reading::uptime:
      return "uptime";
    case reading::memory:
      return "memory";
    case reading::disk:
      return "disk";
  }
  // Reached only by a value that is none of the enumerators.
  return "uptime";
}

void countReport(bool answered) {
  (answered ? reportsOk : reportsFailed).fetch_add(1, std::memory_order_relaxed);
}

void countReadingFailure(reading r) {
  readingFailures[indexOf(r)].fetch_add(1, std::memory_order_relaxed);
}

// Each load is atomic but the set is not: a report counted meanwhile may show in one figure and
// not yet in another.
agentCounts countsNow() {
  agentCounts counts;
  counts.reportsOk = reportsOk.load(std::memory_order_relaxed);
  counts.reportsFailed = reportsFailed.load(std::memory_order_relaxed);
  for (const reading r : allReadings) {
    counts.readingFailures[indexOf(r)] =
        readingFailures[indexOf(r)].load(std::memory_order_relaxed);
  }
  counts.closedForRoom = connectionsClosedForRoom();
  counts.logLinesDropped = logLinesDropped();
  return counts;
}

std::string metricsText(const scrapeReadings& readings, const agentCounts& counts,
                        std::string_view version, std::string_view platform) {
  std::string out;
  family f{out};
  // The value is a constant 1; the facts are in the labels.
  f.begin("brellan_agent_build_info", "gauge", "The agent's build: its version and platform.");
  f.sample("brellan_agent_build_info",
           "version=\"" + labelValue(version) + "\",platform=\"" + labelValue(platform) + "\"",
           "1");

  // Listed in the enum's order, because indexOf picks the entry.
  const bool succeeded[] = {readings.uptime.has_value(), readings.memory.has_value(),
                            readings.disk.has_value()};
  f.begin("brellan_agent_reading_success", "gauge",
          "Whether this scrape's reading succeeded (1) or failed (0); a failed one's figures "
          "are left out.");
  // Every reading gets a sample, failed or not, so a missing figure below can be told from a
  // failed reading.
  for (const reading r : allReadings) {
    f.sample("brellan_agent_reading_success", "reading=\"" + std::string(readingName(r)) + "\"",
             succeeded[indexOf(r)] ? "1" : "0");
  }

  if (readings.uptime) {
    f.gauge("brellan_agent_uptime_seconds", "Time since the system started, whole seconds.",
            std::to_string(readings.uptime->TotalSeconds));
  }
  if (readings.memory) {
    f.gauge("brellan_agent_memory_size_bytes", "Physical memory known to the system.",
            std::to_string(readings.memory->totalBytes));
    f.gauge("brellan_agent_memory_used_bytes", "Physical memory in use.",
            std::to_string(readings.memory->usedBytes));
    // The load is a whole percentage, so 37 is written as 0.37.
    f.gauge("brellan_agent_memory_load_ratio", "The system's memory-load figure, 0 to 1.",
            number(readings.memory->load / 100.0));
  }
  if (readings.disk) {
    f.gauge("brellan_agent_disk_size_bytes", "Size of the system drive.",
            std::to_string(readings.disk->totalBytes));
    f.gauge("brellan_agent_disk_used_bytes", "Space in use on the system drive.",
            std::to_string(readings.disk->usedBytes));
  }
  // Written without a check: the sampler hands over a plain number, not a Result.
  f.gauge("brellan_agent_cpu_busy_ratio",
          "Busy share of all processors over the last second, 0 to 1 (0 in the first second).",
          number(static_cast<double>(readings.cpuPercent) / 100.0));

  f.begin("brellan_agent_reports_total", "counter",
          "Reports answered on /health_check, by status.");
  f.sample("brellan_agent_reports_total", "status=\"200\"", std::to_string(counts.reportsOk));
  f.sample("brellan_agent_reports_total", "status=\"503\"", std::to_string(counts.reportsFailed));
  f.begin("brellan_agent_reading_failures_total", "counter",
          "Readings that failed, in reports and scrapes alike, by reading.");
  for (const reading r : allReadings) {
    f.sample("brellan_agent_reading_failures_total",
             "reading=\"" + std::string(readingName(r)) + "\"",
             std::to_string(counts.readingFailures[indexOf(r)]));
  }
  f.counter("brellan_agent_connections_closed_for_room_total",
            "Connections closed to make room when the agent ran out of descriptors.",
            counts.closedForRoom);
  f.counter("brellan_agent_log_lines_dropped_total",
            "Log lines dropped because the log could not take them.", counts.logLinesDropped);
  return out;
}

void metricsHandler(systemOperations& ops, const cpuSampler& sampler, httpResponse& response) {
  response.contentType = metricsContentType;
  // All the readings are taken even when one fails, unlike in collectStats, so the page keeps the
  // figures that did succeed.
  scrapeReadings readings{readUptime(ops), readMemoryFigures(ops), readDiskFigures(ops),
                          sampler.get()};
  const auto failed = [](reading r, const Error& error) {
    countReadingFailure(r);
    logWarning("metrics: " + std::string(readingName(r)) + ": " + error.text());
  };
  // Failures are counted before countsNow runs below, so the page already includes those of its
  // own scrape.
  if (!readings.uptime) failed(reading::uptime, readings.uptime.error());
  if (!readings.memory) failed(reading::memory, readings.memory.error());
  if (!readings.disk) failed(reading::disk, readings.disk.error());
  try {
    response.body = metricsText(readings, countsNow(), agentVersion(), platformTag);
  } catch (const std::bad_alloc& e) {
    // Writing into memory fails only when memory runs out.
    logError(std::string("encode response: ") + e.what());
  }
}

void registerMetrics(routeTable& routes, systemOperations& ops, const cpuSampler& sampler) {
  // The handler holds references to ops and sampler, so both must live as long as the route can be
  // called.
  routes.handle(
      std::string(metricsPath),
      [&ops, &sampler](const httpRequest&, httpResponse& response) {
        metricsHandler(ops, sampler, response);
      },
      routeCost::readsHost);
}
