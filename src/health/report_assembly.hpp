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
