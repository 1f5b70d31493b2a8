#pragma once

// One complete report, assembled at the moment of a request from fresh readings.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "health/cpu_sampler.hpp"
#include "health/report.hpp"
#include "system/operations.hpp"

// Uptime, memory and disk in that order, stopping at the first failure ("uptime: ",
// "memory: " or "disk: " in front of its text); then the clock, the platform tag and the
// sampler's last value. A complete record or an error, never a part.
Result<Stats> collectStats(systemOperations& ops, const cpuSampler& sampler);

// RFC 3339 in UTC to whole seconds, "2026-12-14T04:26:55Z"; fractions are dropped, never
// rounded up.
std::string formatTimeUTC(std::chrono::system_clock::time_point when);
