#pragma once

#include <cstdint>

#include "health/report.hpp"

// Breaks a count of seconds into days, hours, minutes and seconds, with the sentence
// "%d days, %d hours, %d minutes, %d seconds".
UptimeInfo buildUptime(std::int64_t secs);
