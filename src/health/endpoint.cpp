#include "health/endpoint.hpp"

#include <new>

#include "health/metrics.hpp"
#include "health/report_assembly.hpp"
#include "log/log.hpp"

void reportHandler(systemOperations& ops, const cpuSampler& sampler, httpResponse& response) {
  response.contentType = "application/json";
  const auto stats = collectStats(ops, sampler);
  countReport(stats.has_value());
  if (!stats) {
    // The cause goes to the log only; clients learn nothing about the host from it.
    logError("health_check failed: " + stats.error().text());
    response.status = 503;
    response.body.assign(metricsFailedBody);
    return;
  }
  try {
    appendStatsJSON(response.body, *stats);
  } catch (const std::bad_alloc& e) {
    // Writing into memory fails only when memory runs out.
    logError(std::string("encode response: ") + e.what());
  }
}

void registerHealthCheck(routeTable& routes, systemOperations& ops, const cpuSampler& sampler) {
  routes.handle(
      std::string(healthCheckPath),
      [&ops, &sampler](const httpRequest&, httpResponse& response) {
        reportHandler(ops, sampler, response);
      },
      routeCost::readsHost);
}
