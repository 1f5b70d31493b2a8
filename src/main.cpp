// The agent's entry: resolve the listening address, wire the endpoint, announce, serve.

#include <chrono>
#include <string>

#include "app/config.hpp"
#include "app/log.hpp"
#include "health/cpu_sampler.hpp"
#include "health/endpoint.hpp"
#include "http/routing.hpp"
#include "http/server.hpp"
#include "system/operations.hpp"
#include "system/platform_tag.hpp"

int main() {
  const Config config = loadConfig();
  const std::string address = config.Host + ":" + config.Port;

  // The one sampler lives as long as the process; requests read its last value.
  cpuSampler sampler(hostOperations());
  // The sampler's errors name the sampler already.
  if (const auto started = sampler.start(std::chrono::seconds(1)); !started) {
    logFatal(started.error().text());
  }
  registerHealthCheck(defaultRoutes(), hostOperations(), sampler);

  logLine("Brellan Agent running on http://" + address + "/health_check (" +
          std::string(platformTag) + ")");

  if (const auto served = listenAndServe(address, defaultRoutes()); !served) {
    logFatal("server failed: " + served.error().text());
  }
  return 0;
}
