/*
 * Splits a second count into whole units by remainders and spells them out.
 */
#include "health/uptime.hpp"

#include "base/text.hpp"

UptimeInfo buildUptime(std::int64_t secs) {
  UptimeInfo info;
  info.TotalSeconds = secs;
  info.Days = secs / 86400;
  // Evaluated left to right: 93784 % 86400 is 7384, and 7384 / 3600 gives 2 hours.
  info.Hours = secs % 86400 / 3600;
  info.Minutes = secs % 3600 / 60;
  info.Seconds = secs % 60;

  // Always every part, always plural: "0 days, 0 hours, 12 minutes, 34 seconds".
  info.Total.reserve(64);
  appendDecimal(info.Total, info.Days);
  info.Total += " days, ";
  appendDecimal(info.Total, info.Hours);
  info.Total += " hours, ";
  appendDecimal(info.Total, info.Minutes);
  info.Total += " minutes, ";
  appendDecimal(info.Total, info.Seconds);
  info.Total += " seconds";
  return info;
}
