/*
 * Splits a count of seconds into days, hours, minutes and seconds and spells out the same four
 * numbers as text.
 */
#include "uptime.hpp"

#include <charconv>

namespace {

void appendInteger(std::string& out, std::int64_t value) {
  // The longest value, the lowest int64, takes 20 characters with its sign, so to_chars has room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

UptimeInfo buildUptime(std::int64_t secs) {
  UptimeInfo info;
  info.TotalSeconds = secs;
  info.Days = secs / 86400;
  // The remainder drops the larger units first: 90061 gives 1 day, then 3661 / 3600 = 1 hour.
  info.Hours = secs % 86400 / 3600;
  info.Minutes = secs % 3600 / 60;
  info.Seconds = secs % 60;

  // Always every part, always plural: "0 days, 0 hours, 12 minutes, 34 seconds".
  info.Total.reserve(64);
  appendInteger(info.Total, info.Days);
  info.Total += " days, ";
  appendInteger(info.Total, info.Hours);
  info.Total += " hours, ";
  appendInteger(info.Total, info.Minutes);
  info.Total += " minutes, ";
  appendInteger(info.Total, info.Seconds);
  info.Total += " seconds";
  return info;
}
