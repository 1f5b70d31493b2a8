// The agent's entry: resolve the listening address, wire the endpoint, announce, serve; as the
// console program, or as the Windows service when the Service Control Manager started it.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "app/agent.hpp"
#include "app/config.hpp"
#include "app/service.hpp"
#include "health/cpu_sampler.hpp"
#include "health/endpoint.hpp"
#include "health/metrics.hpp"
#include "http/address.hpp"
#include "http/routing.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "memory/memory_policy.hpp"
#include "system/operations.hpp"
#include "system/platform_tag.hpp"
#include "system/process.hpp"
#include "system/sockets.hpp"

namespace {

Result<void> runAgent(const listeningHook& listening) {
  const Config config = loadConfig();
  const std::string address = config.Host + ":" + config.Port;

  // The one sampler lives as long as the agent; requests read its last value.
  cpuSampler sampler(hostOperations());
  // The sampler's errors name the sampler already.
  if (const auto started = sampler.start(std::chrono::seconds(1)); !started) {
    return failWith(started.error());
  }
  registerHealthCheck(defaultRoutes(), hostOperations(), sampler);
  if (metricsOn(config)) registerMetrics(defaultRoutes(), hostOperations(), sampler);

  logInfo("Brellan Agent running on http://" + shownAddress(address) + "/health_check (" +
          std::string(platformTag) + ")");

  // The platform's serving threads, and a standby so that a reading the system is slow to answer
  // does not hold up other requests.
  const auto server = std::make_shared<httpServer>(address, defaultRoutes());
  if (const auto listened = server->listen(); !listened) {
    return failWith(wrapError("server failed: ", listened.error()));
  }
  if (listening) {
    listening([weak = std::weak_ptr<httpServer>(server)] {
      if (const auto alive = weak.lock()) alive->stop();
    });
  }
  if (const auto served = server->serve(platform::servingThreads(), standby::on); !served) {
    return failWith(wrapError("server failed: ", served.error()));
  }
  return {};
}

}  // namespace

int main() {
  platform::prepareProcess();
  prepareHeap();
  return platform::runServiceOrConsole(runAgent);
}
