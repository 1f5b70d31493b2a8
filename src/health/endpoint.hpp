#pragma once

// The health-check route: a fresh report as JSON with 200, or 503 with a fixed body when a
// reading fails.

#include <string_view>

#include "health/cpu_sampler.hpp"
#include "http/routing.hpp"
#include "system/operations.hpp"

inline constexpr std::string_view healthCheckPath = "/health_check";
inline constexpr std::string_view metricsFailedBody = R"({"error":"failed to collect metrics"})";

// Answers one request. The request itself is not looked at: every method, header, query and
// body gets the same answer.
void reportHandler(systemOperations& ops, const cpuSampler& sampler, httpResponse& response);

// Registers reportHandler, bound to the sampler, under "/health_check".
void registerHealthCheck(routeTable& routes, systemOperations& ops, const cpuSampler& sampler);
