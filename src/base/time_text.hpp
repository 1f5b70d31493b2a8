#pragma once

// The texts of the current time that answers carry. Formatting a date costs more than the rest
// of a small answer, and every answer in the same second carries the same texts: they are made
// once per second per thread, here and nowhere else.

#include <chrono>
#include <string>
#include <string_view>

// RFC 3339 in UTC to whole seconds, "2026-12-14T04:26:55Z"; fractions are dropped, never
// rounded up.
std::string formatTimeUTC(std::chrono::system_clock::time_point when);

// The current time as an HTTP date, "Mon, 14 Dec 2026 04:26:55 GMT".
std::string_view httpDateNow();
