/*
 * Formats a UTC second as RFC 3339 and HTTP date text through a one-entry cache per thread. Both
 * public functions floor their time to a whole second and look it up; only a second other than the
 * cached one is formatted. As each thread has its own entry, no lock is needed.
 */
#include "base/time_text.hpp"

#include <cstdio>

namespace {

using std::chrono::sys_seconds;

// Both texts of one second, formatted together from one breakdown of it.
struct secondTexts {
  // The minimum marks an entry not yet filled, so the first real lookup misses.
  sys_seconds second{std::chrono::seconds::min()};
  char rfc3339[32] = {};
  std::size_t rfc3339Length = 0;
  char httpDate[32] = {};
  std::size_t httpDateLength = 0;
};

const secondTexts& textsOf(sys_seconds second) {
  thread_local secondTexts texts;
  if (texts.second == second) return texts;
  using namespace std::chrono;
  // Rounding down keeps times before 1970 right: second -1 falls on day -1 at 23:59:59.
  const sys_days day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  const int y = static_cast<int>(date.year());
  const auto m = static_cast<unsigned>(date.month());
  const auto d = static_cast<unsigned>(date.day());
  const auto hh = static_cast<int>(clock.hours().count());
  const auto mm = static_cast<int>(clock.minutes().count());
  const auto ss = static_cast<int>(clock.seconds().count());
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int rfcLength = std::snprintf(texts.rfc3339, sizeof texts.rfc3339,
                                      "%04d-%02u-%02uT%02d:%02d:%02dZ", y, m, d, hh, mm, ss);
  // c_encoding() counts from Sunday as 0, but months count from 1, hence m - 1.
  const int httpLength =
      std::snprintf(texts.httpDate, sizeof texts.httpDate, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                    weekdays[weekday{day}.c_encoding()], d, months[m - 1], y, hh, mm, ss);
  texts.rfc3339Length = static_cast<std::size_t>(rfcLength);
  texts.httpDateLength = static_cast<std::size_t>(httpLength);
  texts.second = second;
  return texts;
}

}  // namespace

std::string formatTimeUTC(std::chrono::system_clock::time_point when) {
  const secondTexts& texts = textsOf(std::chrono::floor<std::chrono::seconds>(when));
  return std::string(texts.rfc3339, texts.rfc3339Length);
}

std::string_view httpDateNow() {
  const secondTexts& texts =
      textsOf(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // The view points into this thread's cache: a later call here for another second overwrites it.
  return {texts.httpDate, texts.httpDateLength};
}
